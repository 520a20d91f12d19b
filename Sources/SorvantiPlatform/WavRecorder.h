#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <vector>

#include "SorvantiSupport/Error.h"

namespace sorvanti {

class WavRecorderError : public Error {
    SORVANTI_ERROR_CASES(WavRecorderError, openFailed, writeFailed, readFailed)
};

class AudioFileWriter;

// Writes interleaved 32-bit float frames to a WAV file (through the audio file layer). The
// header is rewritten after every write, so the file is readable up to its last write even when
// it is never closed. One thread at a time.
class WavRecorder {
public:
    // Creates or truncates the file (a symbolic link is not followed). Throws WavRecorderError
    // openFailed.
    WavRecorder(const std::filesystem::path& path, int sampleRate, int channels);
    ~WavRecorder();
    WavRecorder(const WavRecorder&) = delete;
    WavRecorder& operator=(const WavRecorder&) = delete;

    // Appends whole frames. Throws writeFailed.
    void write(std::span<const float> interleaved);
    // Completes the file; later calls do nothing. Throws writeFailed when it cannot be completed.
    void close();

    // Reads a whole float WAV file back as interleaved samples (tests). Throws readFailed.
    struct Contents {
        int sampleRate = 0;
        int channels = 0;
        std::vector<float> samples;
    };
    static Contents read(const std::filesystem::path& path);

private:
    std::unique_ptr<AudioFileWriter> file_;
};

}  // namespace sorvanti
