#include "SorvantiAudio/Assets/PlaybackPCMDigest.h"

#include <bit>
#include <cmath>
#include <cstring>

namespace sorvanti {
namespace {

static_assert(std::endian::native == std::endian::little, "the digests bind little-endian float bytes");

}  // namespace

PlaybackPCMDigest::PlaybackPCMDigest(bool withMono)
    : withMono_(withMono), stereo_(static_cast<std::size_t>(blockFrames) * 8), mono_(withMono ? static_cast<std::size_t>(blockFrames) * 4 : 0) {}

void PlaybackPCMDigest::addBlock(const PCMFrameSource& source, std::int64_t start, std::int64_t count) {
    stereoSize_ = 0;
    monoSize_ = 0;
    std::uint8_t* stereo = stereo_.data();
    std::uint8_t* mono = mono_.data();
    for (std::int64_t i = 0; i < count; ++i) {
        const StereoFrame f = source.frame(start + i);
        std::memcpy(stereo + 8 * i, &f.left, 4);
        std::memcpy(stereo + 8 * i + 4, &f.right, 4);
        samplePeak32_ = std::fmax(samplePeak32_, std::fmax(std::fabs(f.left), std::fabs(f.right)));
        if (withMono_) {
            const float sum = f.left + f.right;
            const float m = sum * 0.5f;
            std::memcpy(mono + 4 * i, &m, 4);
            monoPeak32_ = std::fmax(monoPeak32_, std::fabs(m));
        }
    }
    stereoSize_ = static_cast<std::size_t>(count) * 8;
    stereoDigest_.update(stereo, stereoSize_);
    if (withMono_) {
        monoSize_ = static_cast<std::size_t>(count) * 4;
        monoDigest_.update(mono, monoSize_);
    }
}

void PlaybackPCMDigest::finish() {
    stereoHex_ = stereoDigest_.finishHex();
    monoHex_ = monoDigest_.finishHex();
    samplePeak_ = samplePeak32_;
    monoPeak_ = monoPeak32_;
}

}  // namespace sorvanti
