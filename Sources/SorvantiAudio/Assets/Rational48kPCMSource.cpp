/*
 * Turns 44100 Hz frames into 48000 Hz ones by weighing 96 neighbouring input frames per output
 * frame, and forwards 48000 Hz sources untouched. A request goes to the block cache, which on a
 * miss refills a whole aligned block: the input window is shifted, completed from the inner
 * source, checked, and handed to a render function chosen once for the processor. Window, output
 * block and failure flag are shared mutable state behind const methods. Positions are published
 * only after their data is complete, and any error during a refill empties both caches for good.
 */
#include "SorvantiAudio/Assets/Rational48kPCMSource.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <numbers>
#include <type_traits>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "SorvantiAudio/Assets/AudioFileFailure.h"
#include "SorvantiCore/PCMPlaybackError.h"

namespace sorvanti {
namespace {

// The window is uneven: 47 frames before the base, the base itself and 48 after it, because the
// output position lies at the base or between it and the next frame.
constexpr std::int64_t halfTaps = 47;  // tap k reads inner frame base - 47 + k

// One row of weights per phase. Output frame n lies at inner position n * 147 / 160, so its
// fraction is one of 160 values p / 160. The work is done in double and rounded to float once, at
// the end.
std::vector<float> buildKernel() {
    constexpr std::int64_t phases = Rational48kPCMSource::phases;
    constexpr std::int64_t taps = Rational48kPCMSource::taps;
    std::vector<float> table(static_cast<std::size_t>(phases * taps));
    std::vector<double> row(static_cast<std::size_t>(taps));
    const double pi = std::numbers::pi;
    for (std::int64_t p = 0; p < phases; ++p) {
        for (std::int64_t k = 0; k < taps; ++k) {
            std::int64_t i = k - halfTaps;
            // Distance of the tap from the output position, in inner frames. For p = 80, taps 47
            // and 48 lie at -0.5 and 0.5 and get equal weight.
            double x = static_cast<double>(i) - static_cast<double>(p) / 160.0;
            double value = 0.0;
            // False only for p = 0, k = 95, where x is exactly 48; for the other phases x stays
            // strictly between -48 and 48.
            if (std::fabs(x) < 48.0) {
                // At phase 0 the output falls on an inner frame, so the row is a single 1 and the
                // frame keeps its value. This also avoids 0 / 0 in the sinc, since x is not an
                // integer at any other phase.
                if (p == 0) {
                    value = i == 0 ? 1.0 : 0.0;
                } else {
                    double window = 0.42 + 0.5 * std::cos(pi * x / 48.0) + 0.08 * std::cos(2.0 * pi * x / 48.0);
                    value = std::sin(pi * x) / (pi * x) * window;
                }
            }
            row[static_cast<std::size_t>(k)] = value;
        }
        // Dividing by the sum makes each row add up to 1 before rounding; otherwise the level of a
        // constant signal would vary slightly with the phase.
        double sum = 0.0;
        for (double v : row) sum += v;
        for (std::int64_t k = 0; k < taps; ++k) {
            table[static_cast<std::size_t>(p * taps + k)] = static_cast<float>(row[static_cast<std::size_t>(k)] / sum);
        }
    }
    return table;
}

// False for NaN and infinities as well.
inline bool inRange(float v) { return std::fabs(v) <= 1.0f; }

// Single-precision dot product of 96 terms in a fixed order: eight running sums over the taps
// (sum j takes taps j, j + 8, ...), combined pairwise. The order is part of the output's
// identity, so it must not depend on the optimiser: IEEE operations are never reassociated or
// contracted without -ffast-math / -ffp-contract=fast, which this code base does not use. The
// eight sums are one 256-bit or two 128-bit vectors, so the AVX and SSE forms below give the
// same bits.
__attribute__((always_inline)) inline float dot96(const float* a, const float* b) {
    float s[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    for (int k = 0; k < 96; k += 8) {
        for (int j = 0; j < 8; ++j) s[j] += a[k + j] * b[k + j];
    }
    return ((s[0] + s[1]) + (s[2] + s[3])) + ((s[4] + s[5]) + (s[6] + s[7]));
}

// Output frames start ... start + span - 1 from the window; false when one is out of range.
__attribute__((always_inline)) inline bool renderBody(const float* left, const float* right, const float* weights,
                                                      std::int64_t start, std::int64_t span, std::int64_t inputStart,
                                                      StereoFrame* out) {
    bool ok = true;
    for (std::int64_t n = 0; n < span; ++n) {
        // Position in 160ths of an inner frame: the quotient is the base, the remainder the phase.
        // Output frame 1 gives 147, base 0 and phase 147; frame 2 gives 294, base 1 and phase 134.
        const std::int64_t t = (start + n) * 147;
        const float* row = weights + (t % 160) * Rational48kPCMSource::taps;
        // Index of tap 0 in the window. The first block has inputStart = -47, so frame 0 gets
        // offset 0 and frame 2 gets offset 1.
        const std::size_t offset = static_cast<std::size_t>(t / 160 - halfTaps - inputStart);
        const float l = dot96(left + offset, row);
        const float r = dot96(right + offset, row);
        // A bad sample does not stop the loop; the remaining frames are still written and the
        // caller discards the block.
        ok = ok && inRange(l) && inRange(r);
        out[n] = StereoFrame(l, r);
    }
    return ok;
}

bool renderPortable(const float* left, const float* right, const float* weights, std::int64_t start, std::int64_t span,
                    std::int64_t inputStart, StereoFrame* out) {
    return renderBody(left, right, weights, start, span, inputStart, out);
}

#if defined(__x86_64__)
// AVX without FMA: the eight running sums of each channel are one register, the kernel row is
// loaded once for both channels, and the pairwise combination runs as two horizontal adds:
// hadd(l, r) gives (l0+l1, l2+l3, r0+r1, r2+r3 | l4+l5, l6+l7, r4+r5, r6+r7), a second hadd
// pairs those, and adding the halves gives ((l0+l1)+(l2+l3))+((l4+l5)+(l6+l7)): the same
// operations as the portable form, so the same bits.
// One output frame: the running sums of both channels, then their pairwise combination.
__attribute__((target("avx"), always_inline)) inline __m128 frameAVX(const float* l, const float* r, const float* row) {
    __m256 sumL = _mm256_setzero_ps();
    __m256 sumR = _mm256_setzero_ps();
    for (int k = 0; k < 96; k += 8) {
        const __m256 w = _mm256_loadu_ps(row + k);
        sumL = _mm256_add_ps(sumL, _mm256_mul_ps(_mm256_loadu_ps(l + k), w));
        sumR = _mm256_add_ps(sumR, _mm256_mul_ps(_mm256_loadu_ps(r + k), w));
    }
    __m256 pairs = _mm256_hadd_ps(sumL, sumR);
    pairs = _mm256_hadd_ps(pairs, pairs);
    return _mm_add_ps(_mm256_castps256_ps128(pairs), _mm256_extractf128_ps(pairs, 1));
}

__attribute__((target("avx"))) bool renderAVX(const float* left, const float* right, const float* weights,
                                              std::int64_t start, std::int64_t span, std::int64_t inputStart,
                                              StereoFrame* out) {
    // -0.0f has only the sign bit set, so and-not with it yields the absolute value.
    const __m128 signBits = _mm_set1_ps(-0.0f);
    const __m128 one = _mm_set1_ps(1.0f);
    // Starts with all bits set and is and-ed with each comparison, so one failing sample clears
    // its lane for the rest of the block.
    __m128 inRangeAll = _mm_castsi128_ps(_mm_set1_epi32(-1));
    auto position = [&](std::int64_t n, const float*& row) {
        const std::int64_t t = (start + n) * 147;
        row = weights + (t % 160) * Rational48kPCMSource::taps;
        return static_cast<std::size_t>(t / 160 - halfTaps - inputStart);
    };
    // Two frames at a time keep four independent sums in flight; each frame's own operations
    // are unchanged.
    std::int64_t n = 0;
    // Takes frames in pairs. A span of 5 runs n = 0 and n = 2 here and leaves frame 4 to the tail
    // below.
    for (; n + 1 < span; n += 2) {
        const float* row0 = nullptr;
        const float* row1 = nullptr;
        const std::size_t offset0 = position(n, row0);
        const std::size_t offset1 = position(n + 1, row1);
        const __m128 frame0 = frameAVX(left + offset0, right + offset0, row0);
        const __m128 frame1 = frameAVX(left + offset1, right + offset1, row1);
        // The low two lanes of each result are its left and right sample, so this packs L0, R0,
        // L1, R1, just as two StereoFrames lie in memory.
        const __m128 both = _mm_movelh_ps(frame0, frame1);
        // |x| <= 1 is false for NaN, and for infinities.
        inRangeAll = _mm_and_ps(inRangeAll, _mm_cmple_ps(_mm_andnot_ps(signBits, both), one));
        _mm_storeu_ps(reinterpret_cast<float*>(out + n), both);
    }
    if (n < span) {
        const float* row = nullptr;
        const std::size_t offset = position(n, row);
        const __m128 frame = frameAVX(left + offset, right + offset, row);
        const __m128 both = _mm_movelh_ps(frame, frame);
        inRangeAll = _mm_and_ps(inRangeAll, _mm_cmple_ps(_mm_andnot_ps(signBits, both), one));
        // Stores 8 bytes only; a full 16-byte store would write one frame beyond the span.
        _mm_storel_pi(reinterpret_cast<__m64*>(out + n), frame);
    }
    return _mm_movemask_ps(inRangeAll) == 0xF;
}
#endif

using RenderFunction = bool (*)(const float*, const float*, const float*, std::int64_t, std::int64_t, std::int64_t,
                                StereoFrame*);

RenderFunction chooseRender() {
#if defined(__x86_64__)
    // renderAVX is compiled for AVX whatever the rest of the build targets, so it may only be
    // called once the processor has reported support.
    if (__builtin_cpu_supports("avx")) return renderAVX;
#endif
    return renderPortable;
}

// renderAVX writes frames through a float pointer, two per 16-byte store, which relies on this
// size.
static_assert(sizeof(StereoFrame) == 8 && std::is_standard_layout_v<StereoFrame>, "frames are stored as two floats");

const RenderFunction render = chooseRender();


[[noreturn]] void invalidSamples() { throw AudioFileFailure(AudioFileFailure::Case::invalidSamples); }

}  // namespace

// The table is filled once and not resized afterwards, so the data pointer each resampling source
// keeps in weights_ remains valid.
const std::vector<float>& Rational48kPCMSource::kernel() {
    static std::once_flag once;
    static std::vector<float> table;
    std::call_once(once, [] { table = buildKernel(); });
    return table;
}

Rational48kPCMSource::Rational48kPCMSource(PCMFrameSourceHandle source, std::optional<std::string> id) {
    if (!source) throw PCMPlaybackError(PCMPlaybackError::Case::invalidClip);
    const std::int64_t rate = source->sampleRate();
    const std::int64_t inner = source->frameCount();
    // The length limit also bounds the products with 160 and 147 used for positions, which stay
    // far below the 64-bit range.
    if ((rate != 44100 && rate != 48000) || inner < 1 || inner > rate * 3600) {
        throw PCMPlaybackError(PCMPlaybackError::Case::invalidClip);
    }
    passthrough_ = rate == 48000;
    // Rounds inner * 160 / 147 up: 147 frames give 160, a single frame gives 2. The last output
    // frame therefore still has its base inside the source.
    frameCount_ = passthrough_ ? inner : (inner * 160 + 146) / 147;
    id_ = id ? std::move(*id) : source->id() + "@" + (passthrough_ ? passthroughAlgorithm : algorithm);
    if (!passthrough_) {
        // 4192 is 4096 + 96, the largest window refill() accepts.
        left_.assign(static_cast<std::size_t>(inputCapacity), 0.0f);
        right_.assign(static_cast<std::size_t>(inputCapacity), 0.0f);
        output_.assign(static_cast<std::size_t>(blockFrames), StereoFrame::silence());
        window_.assign(static_cast<std::size_t>(inputCapacity), StereoFrame::silence());
        weights_ = kernel().data();
    }
    source_ = std::move(source);
}

void Rational48kPCMSource::cache(std::int64_t at) const {
    // Tested before the range, so a failed source reports incompleteRead even for a bad index. The
    // range error is thrown outside the try block and leaves the source usable.
    if (failed_) throw AudioFileFailure(AudioFileFailure::Case::incompleteRead);
    if (at < 0 || at >= frameCount_) throw PCMPlaybackError(PCMPlaybackError::Case::invalidFrame);
    if (at >= outputStart_ && at < outputStart_ + outputCount_) return;
    try {
        // Rounds down to the block's first frame, 5000 to 4096 for example. The mask needs
        // blockFrames to be a power of two.
        refill(at & ~std::int64_t{blockFrames - 1});
    } catch (...) {
        failed_ = true;
        outputStart_ = -1;
        outputCount_ = 0;
        inputCount_ = 0;
        throw;
    }
}

StereoFrame Rational48kPCMSource::frame(std::int64_t at) const {
    if (passthrough_ && !failed_ && at >= 0 && at < frameCount_) {
        try {
            return source_->frame(at);
        } catch (...) {
            failed_ = true;
            throw;
        }
    }
    // A passthrough source gets here only when it has failed or `at` is out of range, and cache()
    // throws in both cases, so its unallocated output_ is never indexed.
    cache(at);
    return output_[static_cast<std::size_t>(at - outputStart_)];
}

void Rational48kPCMSource::readFrames(std::int64_t start, std::span<StereoFrame> out) const {
    const std::int64_t end = start + static_cast<std::int64_t>(out.size());
    if (passthrough_ && !failed_ && start >= 0 && end <= frameCount_) {
        try {
            source_->readFrames(start, out);
            return;
        } catch (...) {
            failed_ = true;
            throw;
        }
    }
    StereoFrame* to = out.data();
    for (std::int64_t at = start; at < end;) {
        // Reached when the range leaves the source or it has already failed. Going frame by frame
        // delivers the valid frames first: with 10 frames, a read from 8 stores 8 and 9, then
        // throws invalidFrame.
        if (passthrough_) {
            *to++ = frame(at++);
            continue;
        }
        cache(at);
        // A read can cross blocks: 100 frames from 4050 take 46 from the first and 54 from the
        // next. cache() guarantees that `at` lies in the block, so each round advances.
        const std::int64_t stop = std::min(end, outputStart_ + outputCount_);
        to = std::copy(output_.begin() + (at - outputStart_), output_.begin() + (stop - outputStart_), to);
        at = stop;
    }
}

void Rational48kPCMSource::refill(std::int64_t start) const {
    outputStart_ = -1;
    outputCount_ = 0;
    const std::int64_t span = std::min(frameCount_ - start, blockFrames);
    const std::int64_t firstBase = start * 147 / 160;
    const std::int64_t lastBase = (start + span - 1) * 147 / 160;
    const std::int64_t need = lastBase - firstBase;
    // Keeps need + taps within the buffers' 4192 frames. A full block needs only 3762 or 3763.
    if (need > blockFrames) throw AudioFileFailure(AudioFileFailure::Case::incompleteRead);
    const std::int64_t windowStart = firstBase - halfTaps;
    const std::int64_t windowCount = need + taps;

    std::int64_t keep = 0;
    // Block 0 holds inner frames -47 to 3810 and block 1 starts at 3716, so 95 frames are kept.
    // After a jump elsewhere nothing is kept and the window is read whole.
    if (windowStart >= inputStart_ && windowStart < inputStart_ + inputCount_) {
        keep = std::min(inputStart_ + inputCount_ - windowStart, windowCount);
        std::size_t from = static_cast<std::size_t>(windowStart - inputStart_);
        // Source and target may overlap, which memmove allows and memcpy does not.
        std::memmove(left_.data(), left_.data() + from, static_cast<std::size_t>(keep) * sizeof(float));
        std::memmove(right_.data(), right_.data() + from, static_cast<std::size_t>(keep) * sizeof(float));
    }
    // The shifted buffers no longer match inputStart_, so the window counts as empty until it is
    // complete.
    inputCount_ = 0;
    const std::int64_t inner = source_->frameCount();
    // Positions before the inner start and past its end are silence; those between are read.
    const std::int64_t firstRead = std::clamp<std::int64_t>(-windowStart, keep, windowCount);
    // With 1000 inner frames the window holds 1095 entries and reading ends at 1047, so the last
    // 48 are silence.
    const std::int64_t endRead = std::clamp<std::int64_t>(inner - windowStart, firstRead, windowCount);
    float* left = left_.data();
    float* right = right_.data();
    std::fill(left + keep, left + firstRead, 0.0f);
    std::fill(right + keep, right + firstRead, 0.0f);
    if (endRead > firstRead) {
        const std::span<StereoFrame> read(window_.data(), static_cast<std::size_t>(endRead - firstRead));
        source_->readFrames(windowStart + firstRead, read);
        inputFramesRead_ += endRead - firstRead;
        bool valid = true;
        for (std::size_t i = 0; i < read.size(); ++i) {
            // Plain & evaluates both channels without a branch; the result is looked at once,
            // after the loop.
            valid &= inRange(read[i].left) & inRange(read[i].right);
            left[static_cast<std::size_t>(firstRead) + i] = read[i].left;
            right[static_cast<std::size_t>(firstRead) + i] = read[i].right;
        }
        if (!valid) invalidSamples();
    }
    std::fill(left + endRead, left + windowCount, 0.0f);
    std::fill(right + endRead, right + windowCount, 0.0f);
    inputStart_ = windowStart;
    inputCount_ = windowCount;

    // The output block is published only after this succeeds, so samples that failed the check
    // cannot be served from the cache.
    if (!render(left_.data(), right_.data(), weights_, start, span, inputStart_, output_.data())) invalidSamples();
    outputStart_ = start;
    outputCount_ = span;
    ++refills_;
    peakInputFrames_ = std::max(peakInputFrames_, windowCount);
    peakOutputFrames_ = std::max(peakOutputFrames_, span);
}

}  // namespace sorvanti
