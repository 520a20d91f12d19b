// The audio file stand-in over libsndfile (and the MP3 decoder). This is the only file that
// includes sndfile.h.
#include "SorvantiPlatform/AudioFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <sndfile.h>

#include <array>
#include <cerrno>
#include <string>
#include <vector>

#include "SorvantiPlatform/MP3FilePlatform.h"

namespace sorvanti {
namespace {

// Owns one file descriptor and closes it on destruction; a negative number stands for none. A copy
// would close the same number twice, and the second close could hit another file that had since
// been given that number, so copying is deleted.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    // Hands the descriptor to the caller, who must then close it; with fd_ at -1 the destructor
    // has nothing left to do.
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

// Returns a descriptor that the caller must close. An open interrupted by a signal is retried,
// while another failure throws with errno as text. O_NOFOLLOW refuses a symbolic link only as the
// last component of the path, and `mode` matters only when `flags` holds O_CREAT.
int openOrThrow(const std::filesystem::path& path, int flags, mode_t mode = 0) {
    int fd = -1;
    do {
        fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) throw AudioFileError(AudioFileError::Case::cannotOpen, std::to_string(errno));
    return fd;
}

// An MPEG audio stream starts with an ID3v2 tag or a Layer III frame header; libsndfile's own
// MPEG support is bypassed so that every MP3 decodes through the one gapless decoder.
bool looksLikeMP3(int fd) {
    std::array<unsigned char, 3> head {};
    ssize_t n = 0;
    do {
        // pread leaves the file offset where it was, so libsndfile still starts at byte 0 when it
        // gets the same descriptor afterwards.
        n = ::pread(fd, head.data(), head.size(), 0);
    } while (n < 0 && errno == EINTR);
    // A failed read or a file under three bytes counts as no MP3 and is left for libsndfile to
    // judge.
    if (n < 3) return false;
    if (head[0] == 'I' && head[1] == 'D' && head[2] == '3') return true;
    // The first 11 bits must be set and the two layer bits must be 01. For bytes FF FB, FB & E0 is
    // E0 and (FB >> 1) & 3 is 1, so they match; FF F1, which can start an AAC stream in ADTS,
    // gives layer bits 0 and does not.
    return head[0] == 0xFF && (head[1] & 0xE0) == 0xE0 && ((head[1] >> 1) & 0x3) == 0x1;
}

// Reads through libsndfile and owns both the library handle and the descriptor. The handle was
// opened with SF_FALSE, so sf_close leaves the descriptor open; the destructor body closes the
// handle first, and the member fd_ closes the descriptor after it.
class SndfileReader final : public AudioFile {
public:
    SndfileReader(int fd, SNDFILE* file, const SF_INFO& info) : fd_(fd), file_(file), info_(info) {}
    ~SndfileReader() override { sf_close(file_); }

    AudioFileFormatID formatID() const override {
        // FLAC files carry a PCM subtype as well, such as SF_FORMAT_PCM_16, so the container has
        // to be tested first or they would be reported as linearPCM.
        if ((info_.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_FLAC) return AudioFileFormatID::flac;
        switch (info_.format & SF_FORMAT_SUBMASK) {
        case SF_FORMAT_PCM_S8:
        case SF_FORMAT_PCM_U8:
        case SF_FORMAT_PCM_16:
        case SF_FORMAT_PCM_24:
        case SF_FORMAT_PCM_32:
        case SF_FORMAT_FLOAT:
        case SF_FORMAT_DOUBLE:
            return AudioFileFormatID::linearPCM;
        default:
            return AudioFileFormatID::other;
        }
    }
    double sampleRate() const override { return info_.samplerate; }
    std::uint32_t channelCount() const override { return static_cast<std::uint32_t>(info_.channels); }
    std::int64_t length() const override { return info_.frames; }
    std::int64_t framePosition() const override { return position_; }

    void setFramePosition(std::int64_t position) override {
        // A position equal to the length is allowed and puts the next read at the end of the data.
        // position_ changes only after the seek succeeded.
        if (position < 0 || position > info_.frames || sf_seek(file_, position, SEEK_SET) < 0) {
            throw AudioFileError(AudioFileError::Case::seekFailed, sf_strerror(file_));
        }
        position_ = position;
    }

    std::int64_t read(std::span<float* const> channels, std::int64_t count) override {
        const auto channelCount = static_cast<std::size_t>(info_.channels);
        if (channels.size() < channelCount || count < 0) {
            throw AudioFileError(AudioFileError::Case::readFailed, "invalid buffer");
        }
        scratch_.resize(static_cast<std::size_t>(count) * channelCount);
        sf_count_t got = sf_readf_float(file_, scratch_.data(), count);
        // A short count alone is the normal end of the data; it is a failure only when the library
        // also reports an error.
        if (got < 0 || (got < count && sf_error(file_) != SF_ERR_NO_ERROR)) {
            throw AudioFileError(AudioFileError::Case::readFailed, sf_strerror(file_));
        }
        for (sf_count_t frame = 0; frame < got; ++frame) {
            for (std::size_t channel = 0; channel < channelCount; ++channel) {
                // The library delivers interleaved samples: in stereo, frame 2 of channel 1 comes
                // from index 2 * 2 + 1 = 5.
                channels[channel][frame] = scratch_[static_cast<std::size_t>(frame) * channelCount + channel];
            }
        }
        position_ += got;
        return got;
    }

private:
    Descriptor fd_;
    SNDFILE* file_;
    SF_INFO info_;
    std::int64_t position_ = 0;
    std::vector<float> scratch_;
};

class MP3Reader final : public AudioFile {
public:
    explicit MP3Reader(std::unique_ptr<MP3FileDecoder> decoder) : decoder_(std::move(decoder)) {}
    AudioFileFormatID formatID() const override { return AudioFileFormatID::mpegLayer3; }
    double sampleRate() const override { return static_cast<double>(decoder_->sampleRate()); }
    std::uint32_t channelCount() const override { return static_cast<std::uint32_t>(decoder_->channelCount()); }
    std::int64_t length() const override { return decoder_->length(); }
    std::int64_t framePosition() const override { return decoder_->framePosition(); }
    void setFramePosition(std::int64_t position) override { decoder_->setFramePosition(position); }
    std::int64_t read(std::span<float* const> channels, std::int64_t count) override {
        // Passes on exactly as many pointers as the decoder has channels, so a longer list is cut
        // to fit.
        return decoder_->read(channels.first(static_cast<std::size_t>(decoder_->channelCount())), count);
    }

private:
    std::unique_ptr<MP3FileDecoder> decoder_;
};

// Looks at the container only: a WAV file with an ADPCM encoding passes, and formatID() then
// reports it as other.
bool acceptedContainer(int format) {
    switch (format & SF_FORMAT_TYPEMASK) {
    case SF_FORMAT_WAV:
    case SF_FORMAT_WAVEX:
    case SF_FORMAT_AIFF:
    case SF_FORMAT_CAF:
    case SF_FORMAT_FLAC:
        return true;
    default:
        return false;
    }
}

}  // namespace

std::unique_ptr<AudioFile> AudioFile::openForReading(const std::filesystem::path& path) {
    int fd = openOrThrow(path, O_RDONLY);
    {
        // The guard closes the descriptor on each way out except the successful SndfileReader one.
        // The MP3 branches hand over the path instead of the descriptor, so it is closed there
        // too.
        Descriptor guard(fd);
        if (looksLikeMP3(fd)) return std::make_unique<MP3Reader>(openMPG123Decoder(path.string(), true));
        SF_INFO info {};
        SNDFILE* file = sf_open_fd(fd, SFM_READ, &info, SF_FALSE);
        if (file == nullptr) {
            // With no handle to ask, the error comes from the library's global state, so it is
            // read before another libsndfile call can overwrite it.
            int error = sf_error(nullptr);
            if (error == SF_ERR_UNRECOGNISED_FORMAT) throw AudioFileError(AudioFileError::Case::unsupportedFormat);
            throw AudioFileError(AudioFileError::Case::readFailed, sf_error_number(error));
        }
        // Catches MPEG data that the three-byte check missed but libsndfile recognised.
        if ((info.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_MPEG) {
            sf_close(file);
            return std::make_unique<MP3Reader>(openMPG123Decoder(path.string(), true));
        }
        if (!acceptedContainer(info.format) || info.channels < 1 || info.frames < 0) {
            sf_close(file);
            throw AudioFileError(AudioFileError::Case::unsupportedFormat);
        }
        try {
            // If the allocation throws, no reader exists: the catch closes the handle and the
            // guard still closes the descriptor. Releasing the guard any earlier would leak the
            // descriptor on that path.
            auto reader = std::make_unique<SndfileReader>(fd, file, info);
            guard.release();  // the reader owns the descriptor from here
            return reader;
        } catch (...) {
            sf_close(file);
            throw;
        }
    }
}

AudioFileWriter::AudioFileWriter(const std::filesystem::path& path, double sampleRate, std::uint32_t channels,
                                 AudioFileType type, bool replaceExisting)
    : channels_(channels) {
    // Checked before the open, so a format rejected here neither creates nor truncates a file. The
    // upper limit is the largest 32-bit int, the type of the samplerate field.
    if (channels < 1 || sampleRate < 1 || sampleRate > 2147483647.0) {
        throw AudioFileError(AudioFileError::Case::writeFailed, "invalid format");
    }
    descriptor_ = openOrThrow(path, O_RDWR | O_CREAT | (replaceExisting ? O_TRUNC : O_EXCL), 0666);
    SF_INFO info {};
    // A fraction is cut off: 44100.5 is stored as 44100.
    info.samplerate = static_cast<int>(sampleRate);
    info.channels = static_cast<int>(channels);
    info.format = (type == AudioFileType::wav ? SF_FORMAT_WAV : SF_FORMAT_CAF) | SF_FORMAT_FLOAT;
    SNDFILE* file = sf_open_fd(descriptor_, SFM_WRITE, &info, SF_FALSE);
    if (file == nullptr) {
        // The destructor does not run for a constructor that throws, so this branch has to close
        // the descriptor itself.
        std::string message = sf_strerror(nullptr);
        ::close(descriptor_);
        throw AudioFileError(AudioFileError::Case::writeFailed, message);
    }
    file_ = file;
}

void AudioFileWriter::keepHeaderCurrent() {
    // file_ is null only after close(), because the constructor either sets it or throws.
    if (file_ == nullptr) throw AudioFileError(AudioFileError::Case::writeFailed, "closed");
    sf_command(static_cast<SNDFILE*>(file_), SFC_SET_UPDATE_HEADER_AUTO, nullptr, SF_TRUE);
}

// Does nothing after close(), which resets both members. Without it the file is still finished
// here, but errors are dropped, so a caller that must know of them calls close() first.
AudioFileWriter::~AudioFileWriter() {
    if (file_ != nullptr) sf_close(static_cast<SNDFILE*>(file_));
    if (descriptor_ >= 0) ::close(descriptor_);
}

void AudioFileWriter::write(std::span<const float* const> channels, std::int64_t frames) {
    if (file_ == nullptr || channels.size() < channels_ || frames < 0) {
        throw AudioFileError(AudioFileError::Case::writeFailed, "invalid buffer");
    }
    std::vector<float> interleaved(static_cast<std::size_t>(frames) * channels_);
    for (std::int64_t frame = 0; frame < frames; ++frame) {
        for (std::uint32_t channel = 0; channel < channels_; ++channel) {
            interleaved[static_cast<std::size_t>(frame) * channels_ + channel] = channels[channel][frame];
        }
    }
    auto* file = static_cast<SNDFILE*>(file_);
    // A partial write counts as a failure, although some of the frames may already be in the file.
    if (sf_writef_float(file, interleaved.data(), frames) != frames) {
        throw AudioFileError(AudioFileError::Case::writeFailed, sf_strerror(file));
    }
}

void AudioFileWriter::writeInterleaved(std::span<const float> samples) {
    if (file_ == nullptr) throw AudioFileError(AudioFileError::Case::writeFailed, "closed");
    auto* file = static_cast<SNDFILE*>(file_);
    // Integer division drops the partial frame: 7 stereo samples give 3 frames. The constructor
    // has ensured that channels_ is at least 1.
    const auto frames = static_cast<sf_count_t>(samples.size() / channels_);
    if (sf_writef_float(file, samples.data(), frames) != frames) {
        throw AudioFileError(AudioFileError::Case::writeFailed, sf_strerror(file));
    }
}

void AudioFileWriter::close() {
    if (file_ == nullptr) return;
    auto* file = static_cast<SNDFILE*>(file_);
    // Cleared before anything can fail, so that after a throw the destructor does not close the
    // handle again.
    file_ = nullptr;
    sf_write_sync(file);
    int error = sf_close(file);
    int closeResult = ::close(descriptor_);
    // Reset even when the close failed, since the number may already belong to another file. If
    // both closes fail, the library's error is the one thrown.
    descriptor_ = -1;
    if (error != 0) throw AudioFileError(AudioFileError::Case::writeFailed, sf_error_number(error));
    if (closeResult != 0) throw AudioFileError(AudioFileError::Case::writeFailed, std::to_string(errno));
}

}  // namespace sorvanti
