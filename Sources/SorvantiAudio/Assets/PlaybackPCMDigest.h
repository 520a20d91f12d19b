#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "SorvantiCore/PCMFrameSource.h"
#include "SorvantiSupport/Sha256.h"

namespace sorvanti {

// Running digests and peaks of a decoded stream, block by block: the stereo stream as
// interleaved little-endian 32-bit floats L, R, and (when asked) its mono down-mix, one float
// (L + R) * 0.5 computed in 32-bit arithmetic per frame. Peaks are the largest absolute 32-bit
// sample values widened to double. One owner.
class PlaybackPCMDigest {
public:
    static constexpr std::int64_t blockFrames = 4096;

    explicit PlaybackPCMDigest(bool withMono);

    // Reads frames [start, start + count) of `source` in order (count at most 4096), lays them
    // out and feeds both digests. The source's errors pass through.
    void addBlock(const PCMFrameSource& source, std::int64_t start, std::int64_t count);
    // Feeds frames in order; frames are digested in blocks of 4096, the rest by `finish`. Gives
    // the same digests and peaks as `addBlock` over the same frames; the two are not mixed.
    void addFrames(std::span<const StereoFrame> frames);
    // The bytes of the last block.
    std::span<const std::uint8_t> stereoBytes() const {
        return {reinterpret_cast<const std::uint8_t*>(frames_.data()), stereoSize_};
    }
    std::span<const std::uint8_t> monoBytes() const {
        return {reinterpret_cast<const std::uint8_t*>(mono_.data()), monoSize_};
    }

    // Ends both streams; call once.
    void finish();
    const std::string& stereoSHA256() const { return stereoHex_; }
    const std::string& monoSHA256() const { return monoHex_; }
    double samplePeak() const { return samplePeak_; }
    double monoSamplePeak() const { return monoPeak_; }

private:
    // Peaks and mono down-mix of frames_[from, to).
    void lay(std::size_t from, std::size_t to);
    void digestLaid(std::size_t count);

    bool withMono_;
    Sha256 stereoDigest_;
    Sha256 monoDigest_;
    // Frames are stored as the stereo stream's bytes: two little-endian floats each.
    std::vector<StereoFrame> frames_;
    std::vector<float> mono_;
    std::size_t stereoSize_ = 0;
    std::size_t monoSize_ = 0;
    std::size_t pending_ = 0;  // frames laid by addFrames and not yet digested
    float samplePeak32_ = 0;
    float monoPeak32_ = 0;
    double samplePeak_ = 0;
    double monoPeak_ = 0;
    std::string stereoHex_;
    std::string monoHex_;
};

}  // namespace sorvanti
