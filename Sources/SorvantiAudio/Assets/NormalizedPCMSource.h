#pragma once

#include "SorvantiCore/AudioRepresentation.h"
#include "SorvantiCore/PCMFrameSource.h"

namespace sorvanti {

// A gain stage over another frame source: stereo scales both channels, mono plays the mono sum
// (L + R) * 0.5 scaled on both channels, all in 32-bit arithmetic. Neither clips nor checks, so a
// gain above 1 may give samples beyond ±1. Id, rate and length are the wrapped source's. As
// thread-safe as the source it wraps.
class NormalizedPCMSource final : public PCMFrameSource {
public:
    // Stores the values; checks nothing.
    NormalizedPCMSource(PCMFrameSourceHandle source, float gain, AudioRepresentation representation)
        : source_(std::move(source)), gain_(gain), representation_(representation) {}

    const std::string& id() const override { return source_->id(); }
    std::int64_t sampleRate() const override { return source_->sampleRate(); }
    std::int64_t frameCount() const override { return source_->frameCount(); }
    // Throws what the wrapped source throws.
    StereoFrame frame(std::int64_t at) const override;

    const PCMFrameSourceHandle& source() const { return source_; }
    float gain() const { return gain_; }
    AudioRepresentation representation() const { return representation_; }

private:
    PCMFrameSourceHandle source_;
    float gain_;
    AudioRepresentation representation_;
};

// The largest 32-bit float not above `value`, widened back: a gain stored this way is exact in
// single precision and never scales a peak beyond what `value` allowed.
double singlePrecisionNotAbove(double value);

}  // namespace sorvanti
