#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "SorvantiPlatform/AudioConverter.h"

namespace sorvanti {

// The engines' 48 kHz stereo stream brought to a device that plays another rate, one device
// period at a time, through the platform's converter at the quality assets are imported with.
//
// The engines' timeline stays exact however long the device plays: for the first K frames the
// converter delivered, the engines have rendered exactly floor(K × 48000 / device rate) frames,
// counted in integers. The converter starts with a lead of silence so that it always holds the
// input a period's output needs, and takes each period in slices of the length the lead is
// sized for, so that a long period needs no more; the lead and what the converter's filter
// holds are part of the latency (heldSeconds). Should the converter still come short in a
// period, the rest of it is silence, counted, and everything after plays that much later, which
// heldSeconds does not see and the device's own delay does.
//
// One owner thread (the device thread). Nothing is allocated after construction.
class DeviceRateStage {
public:
    static constexpr std::int64_t engineRate = 48000;

    // A stage for a device at `deviceRate` whose periods hold at most `maximumDeviceFrames`
    // frames, converting with what `makeConverter` makes. Throws AudioConverterError
    // cannotCreate for a rate of 0 or a maximum below 1, and what the factory throws.
    DeviceRateStage(std::uint32_t deviceRate, std::int64_t maximumDeviceFrames,
                    const AudioConverterFactory& makeConverter = AudioConverter::make);
    DeviceRateStage(const DeviceRateStage&) = delete;
    DeviceRateStage& operator=(const DeviceRateStage&) = delete;

    std::uint32_t deviceRate() const { return deviceRate_; }
    // The most engine frames one period of at most the maximum device frames takes.
    std::int64_t maximumEngineFrames() const { return maximumEngineFrames_; }

    // floor(deviceFrames × 48000 / device rate), exact for any frame count a device reaches.
    std::int64_t engineFramesAt(std::int64_t deviceFrames) const;
    // The engine frames the next `deviceFrames` device frames take.
    std::int64_t engineFramesFor(std::int64_t deviceFrames) const;

    // Converts engineFramesFor(deviceFrames) interleaved stereo frames at `engine` into
    // `deviceFrames` interleaved stereo frames at `device`. Throws AudioConverterError
    // processingFailed for more frames than the maximum and for a failure of the converter.
    void convert(const float* engine, std::int64_t deviceFrames, float* device);

    // Seconds from the end of the frames the converter delivered so far to the end of the engine
    // frames it took: what it still holds.
    double heldSeconds() const;
    // Device frames the converter delivered, and those it came short by (given as silence).
    std::int64_t convertedFrames() const { return converted_; }
    std::int64_t silentFrames() const { return silent_; }

private:
    std::uint32_t deviceRate_;
    std::int64_t maximumDeviceFrames_;
    std::int64_t lead_;
    std::int64_t maximumEngineFrames_;
    std::unique_ptr<AudioConverter> converter_;
    std::int64_t converted_ = 0;
    std::int64_t silent_ = 0;
    // Deinterleaved channels: engine frames in, device frames out.
    std::vector<float> inLeft_;
    std::vector<float> inRight_;
    std::vector<float> outLeft_;
    std::vector<float> outRight_;
};

}  // namespace sorvanti
