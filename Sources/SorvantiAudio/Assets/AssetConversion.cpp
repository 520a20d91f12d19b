// The conversion of a source into playback PCM and the re-reading of a playback file: the steps
// of AssetImporter that touch audio data.
#include <algorithm>
#include <bit>
#include <cmath>
#include <exception>
#include <new>
#include <vector>

#include "SorvantiAudio/Assets/AssetImporter.h"
#include "SorvantiPlatform/AudioFile.h"
#include "SorvantiSupport/FileSystem.h"

namespace sorvanti {
namespace {

constexpr double outputRate = 48000;

[[noreturn]] void fail(AssetImportError::Case errorCase) { throw AssetImportError(errorCase); }

// Deinterleaved float blocks of a fixed capacity.
struct Block {
    // One buffer per channel, sized once. `pointers` holds the addresses of these buffers, so they
    // must not be resized, and a copied Block would still point into the block it came from.
    std::vector<std::vector<float>> samples;
    std::vector<float*> pointers;
    // Frames that hold current data. Samples past it are left over from earlier blocks, so view()
    // must be used together with this length.
    std::int64_t frameLength = 0;

    Block(std::uint32_t channels, std::int64_t capacity)
        : samples(channels, std::vector<float>(static_cast<std::size_t>(capacity))) {
        for (auto& channel : samples) pointers.push_back(channel.data());
    }
    std::span<const float* const> view() const { return {pointers.data(), pointers.size()}; }
};

// Only an unsupported format is translated into an import error; other audio file errors keep
// their type and reach the caller of convert.
std::unique_ptr<AudioFile> openSource(const std::filesystem::path& source) {
    try {
        return AudioFile::openForReading(source);
    } catch (const AudioFileError& error) {
        if (error == AudioFileError::Case::unsupportedFormat) fail(AssetImportError::Case::unsupportedFormat);
        throw;
    }
}

}  // namespace

// Full scale itself passes: 1.0 and -1.0 are accepted, the next larger float is not. With `frames`
// at 0 or below, only the channel pointers are checked.
void AssetImporter::validate(std::span<const float* const> channels, std::int64_t frames) {
    if (channels.empty()) fail(AssetImportError::Case::invalidSamples);
    for (const float* channel : channels) {
        if (channel == nullptr) fail(AssetImportError::Case::invalidSamples);
        for (std::int64_t i = 0; i < frames; ++i) {
            // NaN fails the comparison too.
            if (!(std::fabs(channel[i]) <= 1.0f)) fail(AssetImportError::Case::invalidSamples);
        }
    }
}

// convert asks for 8 bytes per output frame (two 4-byte samples), plus 1048576 and the reserve.
// One second is 48000 frames, so 384000 + 1048576 = 1432576 bytes plus the reserve.
void AssetImporter::requireSpace(const std::filesystem::path& path, std::int64_t bytes) {
    std::uint64_t free = posix::freeSpace(path);
    if (bytes < 0 || free < static_cast<std::uint64_t>(bytes)) fail(AssetImportError::Case::insufficientSpace);
}

AssetConversion AssetImporter::convert(const std::filesystem::path& source, const std::filesystem::path& output,
                                       const std::filesystem::path& store, const AssetImportLimits& limits,
                                       const AssetImportProgress& progress, const AudioConverterFactory& makeConverter) {
    std::unique_ptr<AudioFile> file = openSource(source);
    const double rate = file->sampleRate();
    const std::uint32_t channels = file->channelCount();
    const std::int64_t length = file->length();
    // The rate test is written as a negated range so that NaN is refused as well.
    if (!(rate >= 8000 && rate <= 192000) || (channels != 1 && channels != 2) || length < 1) {
        fail(AssetImportError::Case::unsupportedFormat);
    }
    // Rounded up, so a partial frame counts whole: 100 frames at 44100 Hz give 108.84, hence 109.
    const double expected = std::ceil(static_cast<double>(length) * outputRate / rate);
    // Settles the limit before an output file is begun, and keeps the conversion to an integer
    // below within range.
    if (!(expected > 0) || !std::isfinite(expected) || expected > static_cast<double>(limits.maximumOutputFrames())) {
        fail(AssetImportError::Case::durationLimit);
    }
    // Bounded by one day of frames, so this cannot overflow.
    requireSpace(store, static_cast<std::int64_t>(expected) * 8 + 1048576 + limits.freeSpaceReserveBytes());

    // Held empty first so that they can be built inside the try block, where a refused converter
    // and a failed allocation both become conversionFailed. The writer comes later, so these
    // failures happen before output is begun.
    std::unique_ptr<AudioConverter> converter;
    std::optional<Block> input;
    std::optional<Block> converted;
    std::optional<Block> outputBlock;
    try {
        converter = makeConverter(rate, outputRate, channels);
        // The first two blocks have the source's channel count; the output block has two channels
        // even for a mono source.
        input.emplace(channels, blockFrames);
        converted.emplace(channels, blockFrames);
        outputBlock.emplace(2, blockFrames);
    } catch (const AudioConverterError&) {
        fail(AssetImportError::Case::conversionFailed);
    } catch (const std::bad_alloc&) {
        fail(AssetImportError::Case::conversionFailed);
    }
    if (!converter) fail(AssetImportError::Case::conversionFailed);

    AudioFileWriter writer(output, outputRate, 2);
    if (progress) progress(AssetImportPhase::converting);

    std::int64_t framesRead = 0;
    std::int64_t total = 0;
    // Widening a float to double is exact, which lets ingest compare this peak with the one
    // inspectPCM finds by plain equality.
    double peak = 0;
    int emptyRounds = 0;
    std::exception_ptr slot;
    // The output limit as source time, with one second of tolerance: a limit of 480000 frames
    // gives 11 seconds, which is 485100 source frames at 44100 Hz.
    const double readLimitSeconds = static_cast<double>(limits.maximumOutputFrames()) / outputRate + 1;

    // The converter calls this whenever it wants source frames; failures wait in `slot` for the
    // loop, because the converter cannot carry them.
    auto inputStep = [&](std::int64_t framesWanted) -> AudioConverterInput {
        AudioConverterInput endOfStream;
        const std::int64_t remaining = length - file->framePosition();
        if (remaining < 1) return endOfStream;
        // Asks for at least one frame, and for no more than what is left or one block. If 10000
        // are wanted with 5000 left, this reads 4096, and the next call at most the remaining 904.
        const std::int64_t count = std::min(std::max<std::int64_t>(framesWanted, 1), std::min(remaining, blockFrames));
        try {
            input->frameLength = file->read(input->pointers, count);
        } catch (...) {
            slot = std::current_exception();
            return endOfStream;
        }
        // Frames were still due according to the file's length, so an empty read means that the
        // source ends early.
        if (input->frameLength <= 0) {
            slot = std::make_exception_ptr(AssetImportError(AssetImportError::Case::incompleteConversion));
            return endOfStream;
        }
        try {
            // Bad source samples are caught here, before they enter the converter.
            validate(input->view(), input->frameLength);
        } catch (...) {
            slot = std::current_exception();
            return endOfStream;
        }
        framesRead += input->frameLength;
        if (static_cast<double>(framesRead) / rate > readLimitSeconds) {
            slot = std::make_exception_ptr(AssetImportError(AssetImportError::Case::durationLimit));
            return endOfStream;
        }
        AudioConverterInput data;
        data.status = AudioConverterInputStatus::haveData;
        // Hands over addresses inside `input`, not samples. The next call overwrites that block,
        // so the data holds only until then.
        data.channels.assign(input->pointers.begin(), input->pointers.end());
        data.frames = input->frameLength;
        return data;
    };

    while (true) {
        converted->frameLength = 0;
        AudioConverterResult result = converter->convert(converted->pointers, blockFrames, inputStep);
        // Must come before the status is looked at: the callback reports its own failures to the
        // converter as end of stream, which would otherwise pass for a normal end.
        if (slot) std::rethrow_exception(slot);
        if (result.status == AudioConverterOutputStatus::error) fail(AssetImportError::Case::conversionFailed);
        // Keeps the loops below inside the buffers, whatever count the converter reports.
        converted->frameLength = std::clamp<std::int64_t>(result.frames, 0, blockFrames);
        const bool ended = result.status == AudioConverterOutputStatus::endOfStream;
        if (converted->frameLength > 0) {
            // Checked again because resampling can overshoot: a source that stays within full
            // scale may yield samples beyond it.
            validate(converted->view(), converted->frameLength);
            const float* left = converted->samples[0].data();
            // A mono source feeds both output channels from the same samples.
            const float* right = channels == 2 ? converted->samples[1].data() : left;
            float* outLeft = outputBlock->samples[0].data();
            float* outRight = outputBlock->samples[1].data();
            outputBlock->frameLength = converted->frameLength;
            for (std::int64_t i = 0; i < converted->frameLength; ++i) {
                outLeft[i] = left[i];
                outRight[i] = right[i];
                peak = std::max({peak, static_cast<double>(std::fabs(left[i])), static_cast<double>(std::fabs(right[i]))});
            }
            total += converted->frameLength;
            // Tested before the write, so a block that passes the limit is not written.
            if (total > limits.maximumOutputFrames()) fail(AssetImportError::Case::durationLimit);
            writer.write(outputBlock->view(), outputBlock->frameLength);
            // The last frames may arrive together with the end of the stream, so the loop ends
            // only after writing them.
            if (ended) break;
            emptyRounds = 0;
        } else {
            if (ended) break;
            // Tested before counting: seven empty rounds in a row are tolerated and the eighth
            // fails. A round with frames resets the count, so a converter that stalls cannot loop
            // forever.
            if (emptyRounds > 6) fail(AssetImportError::Case::incompleteConversion);
            ++emptyRounds;
        }
        if (progress) progress(AssetImportPhase::converting);
    }
    // Closed before the result is returned, because ingest reads the file back next.
    writer.close();

    // Every source frame must have been read, and the output may differ from the exact ratio by
    // two frames: 44100 frames at 44100 Hz accept 47998 to 48002.
    const double ideal = static_cast<double>(framesRead) * outputRate / rate;
    if (framesRead != length || total <= 0 || std::fabs(static_cast<double>(total) - ideal) > 2) {
        fail(AssetImportError::Case::incompleteConversion);
    }
    return {total, peak, rate, channels};
}

PCMInspection AssetImporter::inspectPCM(const std::filesystem::path& path) {
    std::unique_ptr<AudioFile> file = AudioFile::openForReading(path);
    const std::int64_t length = file->length();
    if (file->formatID() != AudioFileFormatID::linearPCM || file->sampleRate() != outputRate ||
        file->channelCount() != 2 || length < 1) {
        fail(AssetImportError::Case::corruptCache);
    }
    std::optional<Block> buffer;
    try {
        buffer.emplace(2, blockFrames);
    } catch (const std::bad_alloc&) {
        fail(AssetImportError::Case::corruptCache);
    }
    PCMInspection inspection;
    while (inspection.frames < length) {
        const std::int64_t count = std::min(length - inspection.frames, blockFrames);
        buffer->frameLength = file->read(buffer->pointers, count);
        // Without this, a file shorter than its stated length would keep the loop running without
        // progress.
        if (buffer->frameLength <= 0) fail(AssetImportError::Case::corruptCache);
        // One integer maximum of the magnitudes' bit patterns validates and measures the block in
        // a single pass that vectorises: non-negative floats order like their bits, and NaN and
        // infinity lie above 1.0f.
        std::uint32_t largest = 0;
        const auto frames = static_cast<std::size_t>(buffer->frameLength);
        for (const auto& channel : buffer->samples) {
            for (std::size_t i = 0; i < frames; ++i) {
                // The mask clears the sign bit, leaving the magnitude: -0.5f is 0xBF000000 and
                // becomes 0x3F000000, below the 0x3F800000 of 1.0f.
                largest = std::max(largest, std::bit_cast<std::uint32_t>(channel[i]) & 0x7FFFFFFFU);
            }
        }
        if (largest > std::bit_cast<std::uint32_t>(1.0f)) fail(AssetImportError::Case::invalidSamples);
        inspection.peak = std::max(inspection.peak, static_cast<double>(std::bit_cast<float>(largest)));
        inspection.frames += buffer->frameLength;
    }
    // The loop ends at or past `length`, so this refuses a total that overshoots it.
    if (inspection.frames != length) fail(AssetImportError::Case::corruptCache);
    return inspection;
}

}  // namespace sorvanti
