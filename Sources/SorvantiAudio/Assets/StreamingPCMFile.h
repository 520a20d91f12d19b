#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "SorvantiCore/PCMFrameSource.h"
#include "SorvantiPlatform/AudioFile.h"

namespace sorvanti {

// A linear-PCM file (in practice an asset's "playback.caf") as a frame source, read on demand:
// the file stays open for the object's lifetime and one aligned block of 4096 frames is cached.
// A failed refill leaves the cache empty and the source usable. Not thread-safe: it is read only
// on its mixer owner's thread.
class StreamingPCMFile final : public PCMFrameSource {
public:
    static constexpr std::int64_t cacheCapacity = 4096;
    static constexpr std::int64_t maximumFrames = 16588800000;

    // Throws PCMPlaybackError::invalidClip for an empty id (before the file is touched);
    // AudioFileFailure::unsupportedFormat (not linear PCM, rate not 44100/48000, not 1-2
    // channels), emptyOrTooLong (0 or more than 16588800000 frames), allocationFailed; the audio
    // file's own failures pass on.
    StreamingPCMFile(const std::filesystem::path& url, std::string id);

    const std::string& id() const override { return id_; }
    std::int64_t sampleRate() const override { return sampleRate_; }
    std::int64_t frameCount() const override { return frameCount_; }
    // Throws PCMPlaybackError::invalidFrame outside [0, frameCount) without reading;
    // AudioFileFailure::incompleteRead (short read), invalidSamples (non-finite or beyond ±1) and
    // the audio file's failures when the block cannot be read.
    StereoFrame frame(std::int64_t at) const override;

    // Diagnostics: the largest number of frames ever cached, and successful file reads.
    std::int64_t peakCachedFrames() const { return peakCachedFrames_; }
    std::int64_t readOperations() const { return readOperations_; }

private:
    void refill(std::int64_t start) const;

    std::string id_;
    std::int64_t sampleRate_ = 0;
    std::int64_t frameCount_ = 0;
    std::uint32_t channels_ = 0;
    std::unique_ptr<AudioFile> file_;
    mutable std::vector<std::vector<float>> buffer_;
    mutable std::vector<float*> pointers_;
    mutable std::int64_t cacheStart_ = -1;
    mutable std::int64_t cacheCount_ = 0;
    mutable std::int64_t peakCachedFrames_ = 0;
    mutable std::int64_t readOperations_ = 0;
};

}  // namespace sorvanti
