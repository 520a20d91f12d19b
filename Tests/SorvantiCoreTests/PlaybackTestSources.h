#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "SorvantiCore/PCMClip.h"
#include "SorvantiCore/PCMPlaylist.h"

namespace sorvanti::testing {

// A clip whose every frame is (value, value).
inline PCMFrameSourceHandle constantClip(const std::string& id, std::int64_t frames, float value = 1.0f,
                                         std::int64_t rate = 48000) {
    return PCMClip::make(id, rate, std::vector<StereoFrame>(static_cast<std::size_t>(frames), {value, value}));
}

// A clip whose frame i is (base + i × step, −(base + i × step)), so every frame tells where it came from.
inline PCMFrameSourceHandle countingClip(const std::string& id, std::int64_t frames, float base = 0.0f,
                                         float step = 0.001f, std::int64_t rate = 48000) {
    std::vector<StereoFrame> f;
    for (std::int64_t i = 0; i < frames; ++i) {
        const float v = base + static_cast<float>(i) * step;
        f.emplace_back(v, -v);
    }
    return PCMClip::make(id, rate, std::move(f));
}

class SourceReadFailure : public std::runtime_error {
public:
    SourceReadFailure() : std::runtime_error("read failed") {}
};

// A source that reports what it is told and fails to read frame `failAt` (and beyond, when
// `failFromThereOn`), or returns `badFrame` there.
class ScriptedSource final : public PCMFrameSource {
public:
    ScriptedSource(std::string id, std::int64_t frames, std::int64_t rate = 48000, float value = 0.5f)
        : id_(std::move(id)), frames_(frames), rate_(rate), value_(value) {}

    std::int64_t failAt = -1;
    std::optional<StereoFrame> badFrame;

    const std::string& id() const override { return id_; }
    std::int64_t sampleRate() const override { return rate_; }
    std::int64_t frameCount() const override { return frames_; }
    StereoFrame frame(std::int64_t at) const override {
        if (at == failAt) {
            if (badFrame) return *badFrame;
            throw SourceReadFailure();
        }
        return {value_, value_};
    }

private:
    std::string id_;
    std::int64_t frames_;
    std::int64_t rate_;
    float value_;
};

// A track that opens a fresh copy of `source`.
inline PlaylistTrack trackOf(PCMFrameSourceHandle source, std::optional<std::string> revision = std::nullopt) {
    std::string id = source->id();
    return PlaylistTrack(std::move(id), std::move(revision), [source] { return source; });
}

inline PCMPlaylist playlistOf(const std::string& id, std::vector<PCMFrameSourceHandle> sources,
                              PlaylistOrder order = PlaylistOrder::inOrder, std::uint64_t seed = 0,
                              std::int64_t edgeFade = 0, std::int64_t rate = 48000) {
    std::vector<PlaylistTrack> tracks;
    for (auto& s : sources) tracks.push_back(trackOf(s));
    return PCMPlaylist(id, rate, std::move(tracks), order, seed, edgeFade);
}

}  // namespace sorvanti::testing
