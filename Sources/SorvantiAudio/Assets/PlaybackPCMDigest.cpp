#include "SorvantiAudio/Assets/PlaybackPCMDigest.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <utility>

namespace sorvanti {
namespace {

static_assert(std::endian::native == std::endian::little, "the digests bind little-endian float bytes");

}  // namespace

PlaybackPCMDigest::PlaybackPCMDigest(bool withMono)
    : withMono_(withMono), stereo_(static_cast<std::size_t>(blockFrames) * 8), mono_(withMono ? static_cast<std::size_t>(blockFrames) * 4 : 0) {}

inline void PlaybackPCMDigest::lay(std::size_t i, const StereoFrame& f) {
    std::memcpy(stereo_.data() + 8 * i, &f.left, 4);
    std::memcpy(stereo_.data() + 8 * i + 4, &f.right, 4);
    samplePeak32_ = std::fmax(samplePeak32_, std::fmax(std::fabs(f.left), std::fabs(f.right)));
    if (withMono_) {
        const float sum = f.left + f.right;
        const float m = sum * 0.5f;
        std::memcpy(mono_.data() + 4 * i, &m, 4);
        monoPeak32_ = std::fmax(monoPeak32_, std::fabs(m));
    }
}

void PlaybackPCMDigest::digestLaid(std::size_t count) {
    stereoSize_ = count * 8;
    stereoDigest_.update(stereo_.data(), stereoSize_);
    if (withMono_) {
        monoSize_ = count * 4;
        monoDigest_.update(mono_.data(), monoSize_);
    }
}

void PlaybackPCMDigest::addBlock(const PCMFrameSource& source, std::int64_t start, std::int64_t count) {
    stereoSize_ = 0;
    monoSize_ = 0;
    for (std::int64_t i = 0; i < count; ++i) lay(static_cast<std::size_t>(i), source.frame(start + i));
    digestLaid(static_cast<std::size_t>(count));
}

void PlaybackPCMDigest::addFrame(const StereoFrame& frame) {
    lay(pending_, frame);
    if (++pending_ == static_cast<std::size_t>(blockFrames)) {
        digestLaid(pending_);
        pending_ = 0;
    }
}

void PlaybackPCMDigest::finish() {
    if (pending_ > 0) digestLaid(std::exchange(pending_, 0));
    stereoHex_ = stereoDigest_.finishHex();
    monoHex_ = monoDigest_.finishHex();
    samplePeak_ = samplePeak32_;
    monoPeak_ = monoPeak32_;
}

}  // namespace sorvanti
