#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>

#include "SorvantiSupport/Error.h"

namespace sorvanti {

// Failures of the audio file stand-in. `cannotOpen` carries the errno of the failed open;
// `unsupportedFormat` means the data is not in an accepted container (WAV, AIFF, CAF, FLAC, MP3);
// `readFailed`, `seekFailed` and `writeFailed` carry the library's message.
class AudioFileError : public Error {
public:
    SORVANTI_ERROR_CASES(AudioFileError, cannotOpen, unsupportedFormat, readFailed, seekFailed, writeFailed)
};

// The identifier of the encoding inside the file, as the platform's stream description names it.
enum class AudioFileFormatID { linearPCM, mpegLayer3, flac, other };

// The platform's audio file opened for reading: WAV, AIFF, CAF and FLAC through libsndfile, MP3
// through the libmpg123 decoder (gapless). Samples are delivered as 32-bit float, one array per
// channel (the processing format); integer data is scaled to [-1, 1), float data is passed as
// stored (NaN and values beyond 1 included). Not thread-safe; one owner.
class AudioFile {
public:
    virtual ~AudioFile() = default;

    // Opens without following a symbolic link. Throws AudioFileError: cannotOpen(errno),
    // unsupportedFormat for data that is none of the accepted containers, readFailed when the
    // library cannot take a file of an accepted container; MP3 data that the decoder refuses
    // throws its MP3FileError unchanged.
    static std::unique_ptr<AudioFile> openForReading(const std::filesystem::path& path);

    virtual AudioFileFormatID formatID() const = 0;
    // The processing format: the file's own rate and channel count.
    virtual double sampleRate() const = 0;
    virtual std::uint32_t channelCount() const = 0;
    // Length in frames.
    virtual std::int64_t length() const = 0;
    virtual std::int64_t framePosition() const = 0;
    // Throws AudioFileError seekFailed.
    virtual void setFramePosition(std::int64_t position) = 0;
    // Reads up to `count` frames from the read position into `channels` (one pointer per channel,
    // each with room for `count` floats) and advances the position; returns the frames read,
    // fewer only at the end of the data. Throws AudioFileError readFailed.
    virtual std::int64_t read(std::span<float* const> channels, std::int64_t count) = 0;
};

// The containers AudioFileWriter produces, both holding 32-bit float linear PCM.
enum class AudioFileType { caf, wav };

// A new audio file of interleaved 32-bit float linear PCM (Core Audio Format unless asked for
// WAV). Created exclusively (an existing entry fails with cannotOpen(EEXIST)) unless
// `replaceExisting`, which truncates an existing file; with the default mode (0666 less the
// umask); a symbolic link is never followed. The file is complete once close() returned.
// Not thread-safe; one owner.
class AudioFileWriter {
public:
    // Throws AudioFileError cannotOpen(errno) or writeFailed.
    AudioFileWriter(const std::filesystem::path& path, double sampleRate, std::uint32_t channels,
                    AudioFileType type = AudioFileType::caf, bool replaceExisting = false);
    ~AudioFileWriter();
    AudioFileWriter(const AudioFileWriter&) = delete;
    AudioFileWriter& operator=(const AudioFileWriter&) = delete;

    // Appends `frames` frames given as one array per channel. Throws writeFailed.
    void write(std::span<const float* const> channels, std::int64_t frames);
    // Appends the whole frames of interleaved samples (a trailing partial frame is dropped).
    // Throws writeFailed.
    void writeInterleaved(std::span<const float> samples);
    // Rewrites the header after every later write, so the file is readable up to its last write
    // even if it is never closed. Throws writeFailed.
    void keepHeaderCurrent();
    // Completes the header and closes the file; a second call does nothing. Throws writeFailed.
    void close();

private:
    void* file_ = nullptr;
    int descriptor_ = -1;
    std::uint32_t channels_;
};

}  // namespace sorvanti
