#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "SorvantiAudio/Assets/MP3FileSnapshot.h"
#include "SorvantiAudio/Assets/MP3PlaybackTimeline.h"
#include "SorvantiCore/PCMFrameSource.h"
#include "SorvantiPlatform/MP3FilePlatform.h"

namespace sorvanti {

// An MP3 file's music frames as a frame source, decoded on demand in blocks of 4096 frames.
// The file must keep the snapshot it was inspected with: it is compared before opening, after
// opening and around every block. Sequential reading never repositions the decoder; random
// access repositions up to 8192 frames early and discards them as warm-up, so that a block
// decodes to the same samples however it is reached. The first failure of a frame read makes the
// source permanently failed (AudioFileFailure::incompleteRead). Used by one thread at a time.
class MP3PCMSource final : public PCMFrameSource {
public:
    static constexpr std::int64_t blockFrames = 4096;
    static constexpr std::int64_t warmupFrames = 8192;

    // Throws MP3AssetFailure::sourceChanged when the file differs from `snapshot`,
    // AudioFileFailure::unsupportedFormat (not MPEG Layer III, rate not 44100/48000, not 1-2
    // channels), emptyOrTooLong (no frames or more than `maximumSeconds`), allocationFailed,
    // MP3AssetFailure::invalidTimeline, and the platform's MP3FileError unchanged.
    MP3PCMSource(std::string path, MP3FileSnapshot snapshot, std::string id, std::int64_t maximumSeconds,
                 std::shared_ptr<const MP3FilePlatform> platform = MP3FilePlatform::system());

    const std::string& id() const override { return id_; }
    std::int64_t sampleRate() const override { return sampleRate_; }
    std::int64_t frameCount() const override { return frameCount_; }
    // Throws PCMPlaybackError::invalidFrame outside [0, frameCount) (the source stays usable);
    // MP3AssetFailure::sourceChanged, AudioFileFailure::incompleteRead / invalidSamples and
    // platform errors otherwise, after which the source is failed.
    StereoFrame frame(std::int64_t at) const override;
    // As `frame` for each frame in order, a block at a time.
    void readFrames(std::int64_t start, std::span<StereoFrame> out) const override;

    std::int64_t channels() const { return channels_; }
    const MP3PlaybackTimeline& timeline() const { return timeline_; }
    // Diagnostics.
    std::int64_t peakCachedFrames() const { return peakCachedFrames_; }
    std::int64_t readOperations() const { return readOperations_; }
    std::int64_t seekOperations() const { return seekOperations_; }
    std::int64_t seekWarmupFrames() const { return seekWarmupFrames_; }

private:
    void read(std::int64_t count) const;
    void loadBlock(std::int64_t blockStart) const;
    // Makes `at` cached, as `frame` does before it answers.
    void cache(std::int64_t at) const;

    std::string id_;
    std::int64_t sampleRate_ = 0;
    std::int64_t frameCount_ = 0;
    std::int64_t channels_ = 0;
    MP3PlaybackTimeline timeline_;
    std::string path_;
    MP3FileSnapshot snapshot_;
    std::unique_ptr<MP3FileDecoder> decoder_;

    mutable std::int64_t peakCachedFrames_ = 0;
    mutable std::int64_t readOperations_ = 0;
    mutable std::int64_t seekOperations_ = 0;
    mutable std::int64_t seekWarmupFrames_ = 0;
    mutable std::vector<float> channel0_;
    mutable std::vector<float> channel1_;
    mutable std::int64_t cacheStart_ = -1;
    mutable std::int64_t cacheCount_ = 0;
    mutable bool failed_ = false;
};

}  // namespace sorvanti
