/*
 * Hashes a stereo float stream, and optionally its mono mean, while tracking the largest absolute
 * sample of each. Frames land in one reusable block buffer, lay scans them for peaks and fills the
 * mono buffer, and digestLaid then feeds the bytes to the running hashes. addBlock runs this chain
 * once per call, while addFrames first gathers full blocks. finish flushes what is left and
 * publishes the hex digests and peaks, which stay empty and zero until then.
 */
#include "SorvantiAudio/Assets/PlaybackPCMDigest.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <type_traits>
#include <utility>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

namespace sorvanti {
namespace {

static_assert(std::endian::native == std::endian::little, "the digests bind little-endian float bytes");
// Frames are hashed as raw bytes and loaded two at a time as four floats, so padding inside a
// frame would break both.
static_assert(sizeof(StereoFrame) == 8 && std::is_standard_layout_v<StereoFrame>, "frames are stored as two floats");

// std::fmax without the library call it compiles to on every sample: the larger value, and the
// other one when either is NaN.
inline float larger(float a, float b) { return (b > a || a != a) ? b : a; }

}  // namespace

// Without the down-mix mono_ has no elements, so writes to it must stay behind withMono_.
PlaybackPCMDigest::PlaybackPCMDigest(bool withMono)
    : withMono_(withMono), frames_(static_cast<std::size_t>(blockFrames)), mono_(withMono ? static_cast<std::size_t>(blockFrames) : 0) {}

void PlaybackPCMDigest::lay(std::size_t from, std::size_t to) {
    const StereoFrame* frames = frames_.data();
    float* mono = mono_.data();
    std::size_t i = from;
#if defined(__SSE2__)
    // Four frames at a time. maxps(v, m) is v > m ? v : m, which is `larger` for a peak that is
    // never NaN; the maximum of the lanes does not depend on order, and the down-mix is the same
    // two operations per frame.
    const __m128 magnitude = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
    const __m128 half = _mm_set1_ps(0.5f);
    __m128 peak = _mm_setzero_ps();
    __m128 monoPeak = _mm_setzero_ps();
    for (; i + 4 <= to; i += 4) {
        const __m128 a = _mm_loadu_ps(&frames[i].left);
        const __m128 b = _mm_loadu_ps(&frames[i + 2].left);
        // The sample is the first operand because maxps returns the second when either is NaN. A
        // NaN sample thus leaves the peak as it was; swapping the operands would let it in.
        peak = _mm_max_ps(_mm_and_ps(a, magnitude), peak);
        peak = _mm_max_ps(_mm_and_ps(b, magnitude), peak);
        if (withMono_) {
            // a holds L0 R0 L1 R1 and b holds L2 R2 L3 R3; lanes 0 and 2 of each give the four
            // lefts, lanes 1 and 3 the four rights.
            const __m128 left = _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));
            const __m128 right = _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1));
            const __m128 m = _mm_mul_ps(_mm_add_ps(left, right), half);
            _mm_storeu_ps(mono + i, m);
            monoPeak = _mm_max_ps(_mm_and_ps(m, magnitude), monoPeak);
        }
    }
    float lanes[4];
    _mm_storeu_ps(lanes, peak);
    // Folding into the member keeps the peak of earlier calls.
    for (float v : lanes) samplePeak32_ = larger(samplePeak32_, v);
    _mm_storeu_ps(lanes, monoPeak);
    for (float v : lanes) monoPeak32_ = larger(monoPeak32_, v);
#endif
    // Takes the frames left over from the groups of four: for a range of 10 it handles the last
    // two. Without SSE2 it does the whole range.
    for (; i < to; ++i) {
        const StereoFrame& f = frames[i];
        samplePeak32_ = larger(samplePeak32_, larger(std::fabs(f.left), std::fabs(f.right)));
        if (withMono_) {
            const float sum = f.left + f.right;
            // Add, then halve, exactly as in the vector loop: the mono digest covers these bits,
            // so both paths must round alike.
            const float m = sum * 0.5f;
            mono[i] = m;
            monoPeak32_ = larger(monoPeak32_, std::fabs(m));
        }
    }
}

void PlaybackPCMDigest::digestLaid(std::size_t count) {
    stereoSize_ = count * 8;
    stereoDigest_.update(frames_.data(), stereoSize_);
    if (withMono_) {
        monoSize_ = count * 4;
        monoDigest_.update(mono_.data(), monoSize_);
    }
}

void PlaybackPCMDigest::addBlock(const PCMFrameSource& source, std::int64_t start, std::int64_t count) {
    // Clearing the sizes first means that a throwing read leaves the byte views empty instead of
    // describing a half-overwritten buffer.
    stereoSize_ = 0;
    monoSize_ = 0;
    source.readFrames(start, std::span<StereoFrame>(frames_.data(), static_cast<std::size_t>(count)));
    lay(0, static_cast<std::size_t>(count));
    digestLaid(static_cast<std::size_t>(count));
}

void PlaybackPCMDigest::addFrames(std::span<const StereoFrame> frames) {
    while (!frames.empty()) {
        // With 4000 frames pending and 200 arriving, 96 complete and digest a block, then the
        // other 104 start the next one.
        const std::size_t take = std::min(frames.size(), static_cast<std::size_t>(blockFrames) - pending_);
        std::copy_n(frames.begin(), take, frames_.begin() + static_cast<std::ptrdiff_t>(pending_));
        lay(pending_, pending_ + take);
        pending_ += take;
        frames = frames.subspan(take);
        if (pending_ == static_cast<std::size_t>(blockFrames)) {
            digestLaid(pending_);
            pending_ = 0;
        }
    }
}

void PlaybackPCMDigest::finish() {
    // Resetting pending_ in the same step keeps the tail from being digested twice.
    if (pending_ > 0) digestLaid(std::exchange(pending_, 0));
    stereoHex_ = stereoDigest_.finishHex();
    // When the down-mix is off, no bytes were fed to this hash, so the text describes no audio.
    monoHex_ = monoDigest_.finishHex();
    samplePeak_ = samplePeak32_;
    monoPeak_ = monoPeak32_;
}

}  // namespace sorvanti
