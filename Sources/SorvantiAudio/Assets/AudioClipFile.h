#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "SorvantiCore/PCMClip.h"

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
};

}  // namespace sorvanti
