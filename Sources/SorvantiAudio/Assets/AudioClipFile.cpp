/*
 * Turns a short audio file into a stereo clip in memory, and stereo frames into a buffer for the
 * audio engine. `load` checks limit, format and length before it reserves sample memory, then
 * decodes in blocks into one scratch array per channel and joins these into frames. `buffer` goes
 * the other way, splitting frames into two channel arrays. The two share no state and can be
 * called in any order.
 */
#include "SorvantiAudio/Assets/AudioClipFile.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <optional>
#include <vector>

#include "SorvantiAudio/Assets/AudioFileFailure.h"
#include "SorvantiPlatform/AudioFile.h"

namespace sorvanti {

std::shared_ptr<PCMClip> AudioClipFile::load(const std::filesystem::path& url, const std::string& id,
                                             double maximumSeconds) {
    using Failure = AudioFileFailure;
    // The finiteness test is needed for NaN, which would pass both comparisons that follow it.
    if (!std::isfinite(maximumSeconds) || maximumSeconds <= 0 || maximumSeconds > largestSeconds) {
        throw Failure(Failure::Case::invalidLimit);
    }
    std::unique_ptr<AudioFile> file = AudioFile::openForReading(url);
    const double rate = file->sampleRate();
    const std::uint32_t channels = file->channelCount();
    if ((rate != 44100.0 && rate != 48000.0) || (channels != 1 && channels != 2)) {
        throw Failure(Failure::Case::unsupportedFormat);
    }
    // Rounds down, and is at most 48000 * 120 = 5,760,000 frames, which also bounds the
    // reservation below.
    const auto limit = static_cast<std::int64_t>(rate * maximumSeconds);
    const std::int64_t length = file->length();
    if (length < 1 || length > limit) throw Failure(Failure::Case::emptyOrTooLong);

    constexpr std::int64_t blockFrames = 4096;
    std::vector<std::vector<float>> buffer;
    std::vector<float*> pointers;
    std::vector<StereoFrame> frames;
    try {
        buffer.assign(channels, std::vector<float>(blockFrames));
        for (auto& channel : buffer) pointers.push_back(channel.data());
        // Reserving the full length here keeps the later appends from reallocating outside this
        // try block.
        frames.reserve(static_cast<std::size_t>(length));
    } catch (const std::bad_alloc&) {
        throw Failure(Failure::Case::allocationFailed);
    }
    // A read may deliver less than was asked, and the loop then asks for the rest. With full
    // reads, 10000 frames arrive as 4096, 4096 and 1808.
    while (static_cast<std::int64_t>(frames.size()) < length) {
        const std::int64_t count = std::min(length - static_cast<std::int64_t>(frames.size()), blockFrames);
        const std::int64_t got = file->read(pointers, count);
        if (got <= 0) throw Failure(Failure::Case::incompleteRead);
        for (std::int64_t i = 0; i < got; ++i) {
            const float left = buffer[0][static_cast<std::size_t>(i)];
            const float right = channels == 2 ? buffer[1][static_cast<std::size_t>(i)] : left;
            // Written as a negated `<=` so that NaN is refused too; `> 1.0f` would let it through.
            if (!(std::fabs(left) <= 1.0f) || !(std::fabs(right) <= 1.0f)) throw Failure(Failure::Case::invalidSamples);
            frames.emplace_back(left, right);
        }
    }
    if (static_cast<std::int64_t>(frames.size()) != length) throw Failure(Failure::Case::incompleteRead);
    return std::make_shared<PCMClip>(id, static_cast<std::int64_t>(rate), std::move(frames));
}

AudioPCMBuffer AudioClipFile::buffer(std::span<const StereoFrame> frames, const AudioFormat& format,
                                     bool forceSilence) {
    using Failure = AudioFileFailure;
    if (frames.empty() || frames.size() > largestBufferFrames || format.channelCount != 2) {
        throw Failure(Failure::Case::allocationFailed);
    }
    const auto count = static_cast<std::uint32_t>(frames.size());
    std::optional<AudioPCMBuffer> result;
    try {
        result.emplace(format, count);
    } catch (const std::bad_alloc&) {
        throw Failure(Failure::Case::allocationFailed);
    } catch (const AudioEngineError&) {
        throw Failure(Failure::Case::allocationFailed);
    }
    result->setFrameLength(count);
    float* left = result->channelData(0);
    float* right = result->channelData(1);
    for (std::uint32_t i = 0; i < count; ++i) {
        left[i] = forceSilence ? 0.0f : frames[i].left;
        right[i] = forceSilence ? 0.0f : frames[i].right;
    }
    // The explicit move is needed because `*result` is not a plain local variable, so returning it
    // would otherwise copy.
    return std::move(*result);
}

}  // namespace sorvanti
