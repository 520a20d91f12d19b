#include "SorvantiPlatform/DeviceRateStage.h"

#include <algorithm>

namespace sorvanti {

namespace {

// The converter's filter needs about 1900 frames of input ahead at 44.1 kHz and about 900 above
// 88.2 kHz, and twice and four times that at a half and a quarter of 44.1 kHz: a lead of 2048
// frames at the device's rate, and never less than 2048 engine frames, covers them with room.
std::int64_t leadFor(std::uint32_t deviceRate) {
    constexpr std::int64_t frames = 2048;
    return std::max(frames, (frames * DeviceRateStage::engineRate + deviceRate - 1) / deviceRate);
}

// The lead covers what the converter holds back when its input comes in pieces of about 40 ms,
// as short periods give it. Handed a long period at once it holds back more (thousands of frames
// at 11025 Hz with periods of 4096 frames and their multiples), so a period goes in in slices.
constexpr std::int64_t sliceFrames = 2048;

}  // namespace

DeviceRateStage::DeviceRateStage(std::uint32_t deviceRate, std::int64_t maximumDeviceFrames,
                                 const AudioConverterFactory& makeConverter)
    : deviceRate_(deviceRate), maximumDeviceFrames_(maximumDeviceFrames) {
    if (deviceRate == 0 || maximumDeviceFrames < 1) throw AudioConverterError(AudioConverterError::Case::cannotCreate);
    lead_ = leadFor(deviceRate);
    maximumEngineFrames_ = engineFramesAt(maximumDeviceFrames) + 1;
    converter_ = makeConverter(static_cast<double>(engineRate), deviceRate, 2);
    inLeft_.assign(static_cast<std::size_t>(std::max(maximumEngineFrames_, lead_)), 0.0f);
    inRight_.assign(inLeft_.size(), 0.0f);
    outLeft_.assign(static_cast<std::size_t>(maximumDeviceFrames), 0.0f);
    outRight_.assign(outLeft_.size(), 0.0f);
    const float* lead[] = {inLeft_.data(), inRight_.data()};
    float* none[] = {outLeft_.data(), outRight_.data()};
    converter_->process(lead, lead_, none, 0);
}

std::int64_t DeviceRateStage::engineFramesAt(std::int64_t deviceFrames) const {
    // Whole seconds first, so that the product cannot overflow.
    return deviceFrames / deviceRate_ * engineRate + deviceFrames % deviceRate_ * engineRate / deviceRate_;
}

std::int64_t DeviceRateStage::engineFramesFor(std::int64_t deviceFrames) const {
    return engineFramesAt(converted_ + deviceFrames) - engineFramesAt(converted_);
}

void DeviceRateStage::convert(const float* engine, std::int64_t deviceFrames, float* device) {
    if (deviceFrames < 0 || deviceFrames > maximumDeviceFrames_) {
        throw AudioConverterError(AudioConverterError::Case::processingFailed, "period longer than the maximum");
    }
    const std::int64_t engineFrames = engineFramesFor(deviceFrames);
    for (std::int64_t i = 0; i < engineFrames; ++i) {
        inLeft_[static_cast<std::size_t>(i)] = engine[2 * i];
        inRight_[static_cast<std::size_t>(i)] = engine[2 * i + 1];
    }
    std::int64_t taken = 0;
    std::int64_t made = 0;
    do {
        const std::int64_t slice = std::min(sliceFrames, engineFrames - taken);
        const float* in[] = {inLeft_.data() + taken, inRight_.data() + taken};
        float* out[] = {outLeft_.data() + made, outRight_.data() + made};
        made += converter_->process(in, slice, out, deviceFrames - made);
        taken += slice;
    } while (taken < engineFrames);
    for (std::int64_t i = 0; i < made; ++i) {
        device[2 * i] = outLeft_[static_cast<std::size_t>(i)];
        device[2 * i + 1] = outRight_[static_cast<std::size_t>(i)];
    }
    std::fill(device + 2 * made, device + 2 * deviceFrames, 0.0f);
    converted_ += made;
    silent_ += deviceFrames - made;
}

double DeviceRateStage::heldSeconds() const {
    // Taken: lead + floor(K × 48000 / rate) engine frames for K delivered; what exceeds K × 48000 /
    // rate is held: (lead × rate − (K × 48000 mod rate)) / (48000 × rate) seconds.
    const std::int64_t remainder = converted_ % deviceRate_ * engineRate % deviceRate_;
    return static_cast<double>(lead_ * deviceRate_ - remainder) / (static_cast<double>(engineRate) * deviceRate_);
}

}  // namespace sorvanti
