#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "SorvantiCore/PCMFrameSource.h"

namespace sorvanti {

// A 44100 or 48000 Hz frame source served at 48000 Hz. A 48000 Hz source passes through; a
// 44100 Hz source is converted by a fixed polyphase windowed-sinc filter with the exact ratio
// 160/147. The output is bit-for-bit reproducible: the kernel, its rounding to 32-bit floats,
// the tap alignment, the block layout and the dot product's summation order are fixed, and the
// digests of prepared MP3s bind them through `algorithm`.
//
// Output is computed in cached blocks of 4096 frames; consecutive blocks reuse the 95 shared
// input frames. The first failure makes the source permanently failed: every later `frame`
// throws AudioFileFailure::incompleteRead. Used by one thread at a time.
class Rational48kPCMSource final : public PCMFrameSource {
public:
    static constexpr const char* algorithm = "blackman-sinc96-rational147-160-v1";
    static constexpr const char* passthroughAlgorithm = "identity48-v1";
    static constexpr std::int64_t blockFrames = 4096;
    static constexpr std::int64_t inputCapacity = 4192;
    static constexpr std::int64_t phases = 160;
    static constexpr std::int64_t taps = 96;

    // Takes the inner source (shared ownership; the inner source is read only through this
    // object). Throws PCMPlaybackError::invalidClip unless the inner rate is 44100 or 48000 and
    // it holds 1 to one hour of frames. Without `id` the identifier is the inner id, "@" and
    // the algorithm ("identity48-v1" when passing through). Builds the process-wide kernel table
    // on the first resampling construction (safe when constructions race).
    Rational48kPCMSource(PCMFrameSourceHandle source, std::optional<std::string> id = std::nullopt);

    const std::string& id() const override { return id_; }
    std::int64_t sampleRate() const override { return 48000; }
    std::int64_t frameCount() const override { return frameCount_; }
    // Throws PCMPlaybackError::invalidFrame outside [0, frameCount) (the source stays usable),
    // AudioFileFailure::invalidSamples for an input or output sample that is not finite or
    // outside [-1, 1], the inner source's own error, and incompleteRead after any failure. An
    // input window is read whole before it is checked, so the inner source's error wins over an
    // input sample out of range earlier in the same window.
    StereoFrame frame(std::int64_t at) const override;
    // As `frame` for each frame in order; the inner source is read a window at a time.
    void readFrames(std::int64_t start, std::span<StereoFrame> out) const override;

    bool passthrough() const { return passthrough_; }
    // Diagnostics: frames read from the inner source, the largest input window and output block
    // of one refill, and the number of refills.
    std::int64_t inputFramesRead() const { return inputFramesRead_; }
    std::int64_t peakInputFrames() const { return peakInputFrames_; }
    std::int64_t peakOutputFrames() const { return peakOutputFrames_; }
    std::int64_t refills() const { return refills_; }

    // The kernel table, 160 phases x 96 taps, phase-major; built on first use.
    static const std::vector<float>& kernel();

private:
    void refill(std::int64_t start) const;
    // Makes output frame `at` cached, as `frame` does before it answers.
    void cache(std::int64_t at) const;

    std::string id_;
    std::int64_t frameCount_ = 0;
    PCMFrameSourceHandle source_;
    bool passthrough_ = false;
    const float* weights_ = nullptr;

    mutable std::int64_t inputFramesRead_ = 0;
    mutable std::int64_t peakInputFrames_ = 0;
    mutable std::int64_t peakOutputFrames_ = 0;
    mutable std::int64_t refills_ = 0;
    mutable std::vector<float> left_;
    mutable std::vector<float> right_;
    mutable std::vector<StereoFrame> output_;
    mutable std::vector<StereoFrame> window_;
    mutable std::int64_t inputStart_ = 0;
    mutable std::int64_t inputCount_ = 0;
    mutable std::int64_t outputStart_ = -1;
    mutable std::int64_t outputCount_ = 0;
    mutable bool failed_ = false;
};

}  // namespace sorvanti
