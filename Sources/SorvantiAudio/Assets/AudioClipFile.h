#pragma once

#include <filesystem>
#include <memory>
#include <span>
#include <string>

#include "SorvantiCore/PCMClip.h"
#include "SorvantiCore/StereoFrame.h"
#include "SorvantiPlatform/AudioEngine.h"

namespace sorvanti {

// Short audio files read whole into memory. Stateless; any thread may call.
class AudioClipFile {
public:
    AudioClipFile() = delete;

    static constexpr double largestSeconds = 120;

    // Reads a file of any format the platform decodes (MP3 included) at 44100 or 48000 Hz with 1
    // or 2 channels (mono becomes left = right) and at most `maximumSeconds` long. Throws
    // AudioFileFailure invalidLimit (maximumSeconds not finite, <= 0 or > 120),
    // unsupportedFormat, emptyOrTooLong, allocationFailed, incompleteRead, invalidSamples;
    // PCMPlaybackError::invalidClip from the clip; the audio file's failures pass on.
    static std::shared_ptr<PCMClip> load(const std::filesystem::path& url, const std::string& id,
                                         double maximumSeconds);

    static constexpr std::size_t largestBufferFrames = 16384;

    // Copies 1 to 16384 frames into a new buffer of `format` (left into channel 0, right into
    // channel 1, as they are), or zeros for every frame when `forceSilence` is true; the frame
    // length is the frame count. Throws AudioFileFailure allocationFailed for another frame
    // count, a format without exactly 2 channels or a buffer that cannot be created.
    static AudioPCMBuffer buffer(std::span<const StereoFrame> frames, const AudioFormat& format, bool forceSilence);
};

}  // namespace sorvanti
