// The converter stand-in over libsoxr. This is the only file that includes soxr.h.
#include "SorvantiPlatform/AudioConverter.h"

#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace sorvanti {
namespace {

// Owns one soxr handle for its whole life, so it can't be copied. convert() keeps its place in the
// input between calls through pending_, offset_ and inputEnded_; process() uses only the handle
// and touches none of these.
class SoxrConverter final : public AudioConverter {
public:
    SoxrConverter(double inputRate, double outputRate, std::uint32_t channels)
        : channels_(channels), ratio_(outputRate / inputRate), equalRates_(inputRate == outputRate) {
        // Also at equal rates, for process(): there the library passes samples through unchanged.
        soxr_error_t error = nullptr;
        // The _S sample types mean split channels: soxr then takes and fills arrays of channel
        // pointers, which is why convert() and process() hand it pointer tables instead of one
        // interleaved block.
        soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_S, SOXR_FLOAT32_S);
        soxr_quality_spec_t quality = soxr_quality_spec(SOXR_VHQ, 0);
        soxr_ = soxr_create(inputRate, outputRate, channels, &error, &io, &quality, nullptr);
        if (soxr_ == nullptr || error != nullptr) {
            // The destructor doesn't run when a constructor throws, so a handle that came back
            // along with an error has to be released here.
            if (soxr_ != nullptr) soxr_delete(soxr_);
            throw AudioConverterError(AudioConverterError::Case::cannotCreate, error != nullptr ? error : "");
        }
    }
    ~SoxrConverter() override {
        if (soxr_ != nullptr) soxr_delete(soxr_);
    }
    SoxrConverter(const SoxrConverter&) = delete;
    SoxrConverter& operator=(const SoxrConverter&) = delete;

    // Loops until `capacity` frames are written, asking the block for more only when the pending
    // input is used up. A capacity of 0 returns haveData with no frames and never calls the block.
    AudioConverterResult convert(std::span<float* const> output, std::int64_t capacity,
                                 const AudioConverterInputBlock& input) override {
        if (output.size() < channels_ || capacity < 0) {
            throw AudioConverterError(AudioConverterError::Case::processingFailed, "invalid output buffer");
        }
        std::int64_t produced = 0;
        std::vector<const float*> in(channels_);
        std::vector<float*> out(channels_);
        while (produced < capacity) {
            if (!inputEnded_ && offset_ >= pending_.frames) {
                // Converts the room left into input frames, rounded up: 1000 output frames from
                // 44100 to 48000 Hz need 918.75, so 919 are requested. The block may give more or
                // fewer.
                auto wanted = static_cast<std::int64_t>(std::ceil(static_cast<double>(capacity - produced) / ratio_));
                AudioConverterInput next = input(std::max<std::int64_t>(wanted, 1));
                if (next.status == AudioConverterInputStatus::endOfStream) {
                    // The end is remembered, so the block isn't called again, and later calls go
                    // straight to draining what soxr still holds.
                    inputEnded_ = true;
                    pending_ = {};
                    offset_ = 0;
                } else if (next.status == AudioConverterInputStatus::noDataNow || next.frames <= 0) {
                    // inputEnded_ stays false, so the next convert() call asks the block again and
                    // the stream carries on.
                    return {AudioConverterOutputStatus::inputRanDry, produced};
                } else {
                    if (next.channels.size() < channels_) {
                        throw AudioConverterError(AudioConverterError::Case::processingFailed, "invalid input buffer");
                    }
                    pending_ = std::move(next);
                    offset_ = 0;
                }
            }
            std::int64_t available = pending_.frames - offset_;
            if (equalRates_) {
                if (inputEnded_) return {AudioConverterOutputStatus::endOfStream, produced};
                // With 300 frames pending and room for 200, 200 are copied and offset_ moves on by
                // 200; the other 100 start the next call.
                std::int64_t count = std::min(available, capacity - produced);
                for (std::uint32_t channel = 0; channel < channels_; ++channel) {
                    std::memcpy(output[channel] + produced, pending_.channels[channel] + offset_,
                                static_cast<std::size_t>(count) * sizeof(float));
                }
                offset_ += count;
                produced += count;
                continue;
            }
            for (std::uint32_t channel = 0; channel < channels_; ++channel) {
                // Null input tells soxr that the stream is over and makes it flush its remaining
                // frames.
                in[channel] = inputEnded_ ? nullptr : pending_.channels[channel] + offset_;
                out[channel] = output[channel] + produced;
            }
            std::size_t consumed = 0;
            std::size_t made = 0;
            soxr_error_t error = soxr_process(soxr_, inputEnded_ ? nullptr : in.data(),
                                              inputEnded_ ? 0 : static_cast<std::size_t>(available), &consumed,
                                              out.data(), static_cast<std::size_t>(capacity - produced), &made);
            if (error != nullptr) throw AudioConverterError(AudioConverterError::Case::processingFailed, error);
            // soxr may use less than it was offered; the unused rest stays in pending_ and is
            // offered again on the next pass.
            offset_ += static_cast<std::int64_t>(consumed);
            produced += static_cast<std::int64_t>(made);
            // Only a flush that yields nothing proves soxr is empty. If the last frames fill the
            // buffer exactly, this call returns haveData and the next one reports the end with 0
            // frames.
            if (inputEnded_ && made == 0) return {AudioConverterOutputStatus::endOfStream, produced};
            // A converter that neither takes input nor gives output would spin: let the caller decide.
            if (!inputEnded_ && consumed == 0 && made == 0) return {AudioConverterOutputStatus::inputRanDry, produced};
        }
        return {AudioConverterOutputStatus::haveData, produced};
    }

    std::int64_t process(std::span<const float* const> input, std::int64_t inputFrames,
                         std::span<float* const> output, std::int64_t capacity) override {
        if (input.size() < channels_ || output.size() < channels_ || inputFrames < 0 || capacity < 0) {
            throw AudioConverterError(AudioConverterError::Case::processingFailed, "invalid buffer");
        }
        std::size_t made = 0;
        // No count of input used asked for: the library then takes all of it.
        soxr_error_t error = soxr_process(soxr_, input.data(), static_cast<std::size_t>(inputFrames), nullptr,
                                          const_cast<float**>(output.data()), static_cast<std::size_t>(capacity),
                                          &made);
        if (error != nullptr) throw AudioConverterError(AudioConverterError::Case::processingFailed, error);
        return static_cast<std::int64_t>(made);
    }

    double delay() const override { return soxr_delay(soxr_); }

private:
    std::uint32_t channels_;
    double ratio_;
    bool equalRates_;
    soxr_t soxr_ = nullptr;
    // Holds the block's channel pointers, not copies of the samples, so they are read again in
    // later convert() calls until offset_ reaches pending_.frames.
    AudioConverterInput pending_;
    std::int64_t offset_ = 0;
    // Never goes back to false, so a new stream through convert() needs a new converter.
    bool inputEnded_ = false;
};

}  // namespace

std::unique_ptr<AudioConverter> AudioConverter::make(double inputRate, double outputRate, std::uint32_t channels) {
    // NaN compares false with everything and would pass the `<= 0` tests, so finiteness is checked
    // separately.
    if (!std::isfinite(inputRate) || !std::isfinite(outputRate) || inputRate <= 0 || outputRate <= 0 || channels == 0) {
        throw AudioConverterError(AudioConverterError::Case::cannotCreate);
    }
    return std::make_unique<SoxrConverter>(inputRate, outputRate, channels);
}

}  // namespace sorvanti
