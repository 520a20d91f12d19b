#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "SorvantiSupport/Error.h"

namespace sorvanti {

// A failure reported by the converter itself (its error object): `cannotCreate` when it cannot
// be made for the formats asked, `processingFailed` with the library's message.
class AudioConverterError : public Error {
public:
    SORVANTI_ERROR_CASES(AudioConverterError, cannotCreate, processingFailed)
};

// What the input block answers (the platform's input status values).
enum class AudioConverterInputStatus { haveData = 0, noDataNow = 1, endOfStream = 2 };
// What one conversion call reports (the platform's output status values).
enum class AudioConverterOutputStatus { haveData = 0, inputRanDry = 1, endOfStream = 2, error = 3 };

// Input handed to the converter: one pointer per channel to `frames` floats, which must stay
// valid and unchanged until the block is called again or the conversion ends.
struct AudioConverterInput {
    AudioConverterInputStatus status = AudioConverterInputStatus::endOfStream;
    std::vector<const float*> channels;
    std::int64_t frames = 0;
};

// Called by the converter whenever it needs input, with the number of frames it would like.
using AudioConverterInputBlock = std::function<AudioConverterInput(std::int64_t framesWanted)>;

struct AudioConverterResult {
    AudioConverterOutputStatus status = AudioConverterOutputStatus::haveData;
    std::int64_t frames = 0;
};

// The platform's sample-rate converter between two deinterleaved 32-bit float formats with the
// same channel count: streaming, at its highest quality. Not thread-safe; one owner.
class AudioConverter {
public:
    virtual ~AudioConverter() = default;

    // Fills `output` (one pointer per channel, each with room for `capacity` frames) from input
    // pulled through `input`. Returns haveData with `capacity` frames, inputRanDry when the block
    // answered noDataNow (with the frames made so far), endOfStream once the block reported the
    // end and everything was delivered (the last frames may come with it). Throws
    // AudioConverterError for a failure of the converter and passes on what the block throws.
    virtual AudioConverterResult convert(std::span<float* const> output, std::int64_t capacity,
                                         const AudioConverterInputBlock& input) = 0;

    // Streaming without an input block, for a thread that must not allocate once warm: takes all
    // `inputFrames` frames of `input` (one pointer per channel) and writes at most `capacity`
    // frames to `output`; returns the frames written. What it cannot deliver yet it holds for the
    // next call. Not to be mixed with convert() on one converter. Throws AudioConverterError
    // processingFailed.
    virtual std::int64_t process(std::span<const float* const> input, std::int64_t inputFrames,
                                 std::span<float* const> output, std::int64_t capacity) = 0;
    // The output frames process() has taken in but not delivered yet (its delay), fractional.
    virtual double delay() const = 0;

    // The system converter over libsoxr, very high quality, delay-compensated; at equal rates it
    // copies samples unchanged. Throws AudioConverterError cannotCreate for rates that are not
    // finite and positive or a channel count of 0.
    static std::unique_ptr<AudioConverter> make(double inputRate, double outputRate, std::uint32_t channels);
};

// Makes converters; a seam so that tests can substitute one that misbehaves.
using AudioConverterFactory =
    std::function<std::unique_ptr<AudioConverter>(double inputRate, double outputRate, std::uint32_t channels)>;

}  // namespace sorvanti
