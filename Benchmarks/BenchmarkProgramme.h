/*
 * Builds a started mixer from synthetic audio with fixed seeds, so a benchmark only has to render.
 * Generated noise fills a few shared buffers, playlists wrap them as many tracks created on
 * demand, and the mixer joins two such playlists with a schedule of chimes installed before it
 * starts.
 */
#pragma once

// The continuous two-lane programme the mixer and producer benchmarks render: two shuffled
// playlists of ten-second noise tracks under the "mix" route, with a 1.5-second chime every
// three seconds.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "SorvantiCore/PCMClip.h"
#include "SorvantiCore/PCMPlaybackMixer.h"

namespace sorvanti::bench {

constexpr std::int64_t programmeRate = 48000;
constexpr std::int64_t chimeEvery = 3 * programmeRate;

// A track reading a buffer shared by every track, so that 10000 tracks cost no memory.
class SharedBufferTrack final : public PCMFrameSource {
public:
    // Shares ownership of the frames, so a track stays valid after the playlist's builder has
    // returned. Reads are not bounds-checked: positions must lie in 0 to frameCount() - 1.
    SharedBufferTrack(std::string id, std::shared_ptr<const std::vector<StereoFrame>> frames)
        : id_(std::move(id)), frames_(std::move(frames)) {}
    const std::string& id() const override { return id_; }
    std::int64_t sampleRate() const override { return programmeRate; }
    std::int64_t frameCount() const override { return static_cast<std::int64_t>(frames_->size()); }
    StereoFrame frame(std::int64_t at) const override { return (*frames_)[static_cast<std::size_t>(at)]; }

private:
    std::string id_;
    std::shared_ptr<const std::vector<StereoFrame>> frames_;
};

inline std::vector<StereoFrame> noise(std::int64_t frames, float amplitude, std::uint32_t seed) {
    std::vector<StereoFrame> out;
    out.reserve(static_cast<std::size_t>(frames));
    std::uint32_t state = seed;
    const auto next = [&state, amplitude] {
        // A linear congruential step that wraps modulo 2^32. Its low bits are the least random, so
        // the upper 24 are used, scaled to -1 up to just under 1: 4194304 / 8388608 - 1 = -0.5,
        // times amplitude 0.5 gives -0.25.
        state = state * 1664525u + 1013904223u;
        return amplitude * (static_cast<float>(state >> 8) / 8388608.0f - 1.0f);
    };
    for (std::int64_t i = 0; i < frames; ++i) out.emplace_back(next(), next());
    return out;
}

inline PCMPlaylist noisePlaylist(const std::string& id, int tracks, std::uint64_t seed) {
    // Ten-second tracks of slightly different lengths.
    std::vector<std::shared_ptr<const std::vector<StereoFrame>>> buffers;
    // Lengths are 480000, 480997, 481994 and 482991 frames.
    for (int i = 0; i < 4; ++i) {
        buffers.push_back(std::make_shared<const std::vector<StereoFrame>>(
            noise(10 * programmeRate + 997 * i, 0.5f, static_cast<std::uint32_t>(seed) + static_cast<std::uint32_t>(i))));
    }
    std::vector<PlaylistTrack> list;
    list.reserve(static_cast<std::size_t>(tracks));
    // Tracks take the buffers in turn, so track 5 reads buffer 1. The factory captures its ID and
    // buffer by value because it can run after this function has returned.
    for (int i = 0; i < tracks; ++i) {
        std::string trackID = id + "-" + std::to_string(i);
        auto buffer = buffers[static_cast<std::size_t>(i) % buffers.size()];
        list.emplace_back(trackID, "rev-" + trackID,
                          [trackID, buffer] { return std::make_shared<SharedBufferTrack>(trackID, buffer); });
    }
    return PCMPlaylist(id, programmeRate, std::move(list), PlaylistOrder::shuffle, seed, programmeRate / 100);
}

// A started mixer playing the programme with `tracks` tracks per lane.
inline std::unique_ptr<PCMPlaybackMixer> programmeMixer(int tracks) {
    auto mixer = std::make_unique<PCMPlaybackMixer>(noisePlaylist("a", tracks, 1), noisePlaylist("b", tracks, 2),
                                                    PlaybackRoute::mix, 0.8, 0.7, 0.5);
    auto chime = PCMClip::make("chime", programmeRate, noise(programmeRate * 3 / 2, 0.9f, 99));
    std::vector<PCMPlaybackCommand> commands;
    // The first chime falls at frame 144000 and the last at 144000000, 50 minutes in; longer
    // renders have none after that. Each lasts 72000 frames, half the spacing, so they do not
    // overlap.
    for (int i = 1; i <= 1000; ++i) {
        commands.emplace_back("chime-" + std::to_string(i), i * chimeEvery,
                              PCMPlaybackCommand::Chime{chime, programmeRate / 10, programmeRate / 10});
    }
    mixer->installCommands(std::move(commands));
    mixer->start(programmeRate / 10);
    return mixer;
}

}  // namespace sorvanti::bench
