#include "SorvantiAudio/Assets/Rational48kPCMSource.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <numbers>

#include "SorvantiAudio/Assets/AudioFileFailure.h"
#include "SorvantiCore/PCMPlaybackError.h"

namespace sorvanti {
namespace {

constexpr std::int64_t halfTaps = 47;  // tap k reads inner frame base - 47 + k

std::vector<float> buildKernel() {
    constexpr std::int64_t phases = Rational48kPCMSource::phases;
    constexpr std::int64_t taps = Rational48kPCMSource::taps;
    std::vector<float> table(static_cast<std::size_t>(phases * taps));
    std::vector<double> row(static_cast<std::size_t>(taps));
    const double pi = std::numbers::pi;
    for (std::int64_t p = 0; p < phases; ++p) {
        for (std::int64_t k = 0; k < taps; ++k) {
            std::int64_t i = k - halfTaps;
            double x = static_cast<double>(i) - static_cast<double>(p) / 160.0;
            double value = 0.0;
            if (std::fabs(x) < 48.0) {
                if (p == 0) {
                    value = i == 0 ? 1.0 : 0.0;
                } else {
                    double window = 0.42 + 0.5 * std::cos(pi * x / 48.0) + 0.08 * std::cos(2.0 * pi * x / 48.0);
                    value = std::sin(pi * x) / (pi * x) * window;
                }
            }
            row[static_cast<std::size_t>(k)] = value;
        }
        double sum = 0.0;
        for (double v : row) sum += v;
        for (std::int64_t k = 0; k < taps; ++k) {
            table[static_cast<std::size_t>(p * taps + k)] = static_cast<float>(row[static_cast<std::size_t>(k)] / sum);
        }
    }
    return table;
}

// Single-precision dot product of 96 terms in a fixed order: eight running sums over the taps
// (sum j takes taps j, j + 8, ...), combined pairwise. The order is part of the output's
// identity, so it must not depend on the optimiser: IEEE operations are never reassociated or
// contracted without -ffast-math / -ffp-contract=fast, which this code base does not use.
inline float dot96(const float* a, const float* b) {
    float s[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    for (int k = 0; k < 96; k += 8) {
        for (int j = 0; j < 8; ++j) s[j] += a[k + j] * b[k + j];
    }
    return ((s[0] + s[1]) + (s[2] + s[3])) + ((s[4] + s[5]) + (s[6] + s[7]));
}

bool inRange(float v) { return std::isfinite(v) && std::fabs(v) <= 1.0f; }

[[noreturn]] void invalidSamples() { throw AudioFileFailure(AudioFileFailure::Case::invalidSamples); }

}  // namespace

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
    if ((rate != 44100 && rate != 48000) || inner < 1 || inner > rate * 3600) {
        throw PCMPlaybackError(PCMPlaybackError::Case::invalidClip);
    }
    passthrough_ = rate == 48000;
    frameCount_ = passthrough_ ? inner : (inner * 160 + 146) / 147;
    id_ = id ? std::move(*id) : source->id() + "@" + (passthrough_ ? passthroughAlgorithm : algorithm);
    if (!passthrough_) {
        left_.assign(static_cast<std::size_t>(inputCapacity), 0.0f);
        right_.assign(static_cast<std::size_t>(inputCapacity), 0.0f);
        output_.assign(static_cast<std::size_t>(blockFrames), StereoFrame::silence());
        weights_ = kernel().data();
    }
    source_ = std::move(source);
}

StereoFrame Rational48kPCMSource::frame(std::int64_t at) const {
    if (failed_) throw AudioFileFailure(AudioFileFailure::Case::incompleteRead);
    if (at < 0 || at >= frameCount_) throw PCMPlaybackError(PCMPlaybackError::Case::invalidFrame);
    try {
        if (passthrough_) return source_->frame(at);
        if (at < outputStart_ || at >= outputStart_ + outputCount_) refill(at & ~std::int64_t{blockFrames - 1});
        return output_[static_cast<std::size_t>(at - outputStart_)];
    } catch (...) {
        failed_ = true;
        outputStart_ = -1;
        outputCount_ = 0;
        inputCount_ = 0;
        throw;
    }
}

void Rational48kPCMSource::refill(std::int64_t start) const {
    outputStart_ = -1;
    outputCount_ = 0;
    const std::int64_t span = std::min(frameCount_ - start, blockFrames);
    const std::int64_t firstBase = start * 147 / 160;
    const std::int64_t lastBase = (start + span - 1) * 147 / 160;
    const std::int64_t need = lastBase - firstBase;
    if (need > blockFrames) throw AudioFileFailure(AudioFileFailure::Case::incompleteRead);
    const std::int64_t windowStart = firstBase - halfTaps;
    const std::int64_t windowCount = need + taps;

    std::int64_t keep = 0;
    if (windowStart >= inputStart_ && windowStart < inputStart_ + inputCount_) {
        keep = std::min(inputStart_ + inputCount_ - windowStart, windowCount);
        std::size_t from = static_cast<std::size_t>(windowStart - inputStart_);
        std::memmove(left_.data(), left_.data() + from, static_cast<std::size_t>(keep) * sizeof(float));
        std::memmove(right_.data(), right_.data() + from, static_cast<std::size_t>(keep) * sizeof(float));
    }
    inputCount_ = 0;
    const std::int64_t inner = source_->frameCount();
    for (std::int64_t i = keep; i < windowCount; ++i) {
        const std::int64_t j = windowStart + i;
        StereoFrame f = StereoFrame::silence();
        if (j >= 0 && j < inner) {
            f = source_->frame(j);
            ++inputFramesRead_;
            if (!inRange(f.left) || !inRange(f.right)) invalidSamples();
        }
        left_[static_cast<std::size_t>(i)] = f.left;
        right_[static_cast<std::size_t>(i)] = f.right;
    }
    inputStart_ = windowStart;
    inputCount_ = windowCount;

    for (std::int64_t n = 0; n < span; ++n) {
        const std::int64_t t = (start + n) * 147;
        const std::int64_t base = t / 160;
        const std::int64_t phase = t % 160;
        const float* row = weights_ + phase * taps;
        const std::size_t offset = static_cast<std::size_t>(base - halfTaps - inputStart_);
        const float l = dot96(left_.data() + offset, row);
        const float r = dot96(right_.data() + offset, row);
        if (!inRange(l) || !inRange(r)) invalidSamples();
        output_[static_cast<std::size_t>(n)] = StereoFrame(l, r);
    }
    outputStart_ = start;
    outputCount_ = span;
    ++refills_;
    peakInputFrames_ = std::max(peakInputFrames_, windowCount);
    peakOutputFrames_ = std::max(peakOutputFrames_, span);
}

}  // namespace sorvanti
