// The decoder half of the MP3 stand-in, over libmpg123. This is the only file that includes
// mpg123.h.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mpg123.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "SorvantiPlatform/MP3FileError.h"
#include "SorvantiPlatform/MP3FilePlatform.h"

namespace sorvanti {
namespace {

// The once flag makes mpg123_init run a single time per process even when several threads open
// their first decoder together; the others wait until it has finished.
void initialiseLibrary() {
    static std::once_flag once;
    std::call_once(once, [] { mpg123_init(); });
}

// The stream as libmpg123 reads it: from a descriptor through a 64 KiB buffer, since the
// library's own reader asks for every frame header and body separately, a system call each.
// Positions are the reader's own (pread), so each handle reads from the first byte.
class BufferedReader {
public:
    explicit BufferedReader(int fd) : fd_(fd), buffer_(65536) {}

    // The library calls plain function pointers, so these static forms recover the object from
    // `self`, the pointer given to mpg123_open_handle, and forward to the private members.
    static mpg123_ssize_t read(void* self, void* destination, std::size_t count) {
        return static_cast<BufferedReader*>(self)->read(static_cast<unsigned char*>(destination), count);
    }
    static off_t seek(void* self, off_t offset, int whence) {
        return static_cast<BufferedReader*>(self)->seek(offset, whence);
    }
private:
    mpg123_ssize_t read(unsigned char* destination, std::size_t count) {
        std::size_t done = 0;
        while (done < count) {
            // The buffer holds bytes [start_, start_ + filled_) of the file. Refilling happens
            // just when position_ lies outside it, so a short seek costs no system call. filled_
            // starts at 0, which makes the first read fill the buffer.
            if (position_ < start_ || position_ >= start_ + filled_) {
                ssize_t got = 0;
                do {
                    got = ::pread(fd_, buffer_.data(), buffer_.size(), position_);
                } while (got < 0 && errno == EINTR);
                // Bytes already copied are reported before the failure is. position_ has moved
                // past them, so the next call retries at the failing offset and returns -1 if it
                // fails again with nothing copied.
                if (got < 0) return done > 0 ? static_cast<mpg123_ssize_t>(done) : -1;
                start_ = position_;
                filled_ = got;
                if (got == 0) break;
            }
            // With start_ 65536, filled_ 65536, position_ 131000 and count 100, 72 bytes are
            // available and taken; the next pass refills at 131072 for the other 28.
            const std::size_t available = static_cast<std::size_t>(start_ + filled_ - position_);
            const std::size_t take = std::min(available, count - done);
            std::memcpy(destination + done, buffer_.data() + (position_ - start_), take);
            done += take;
            position_ += static_cast<off_t>(take);
        }
        return static_cast<mpg123_ssize_t>(done);
    }

    // Follows lseek: returns the new absolute position, or -1 with position_ unchanged. The buffer
    // is left alone, since read decides whether it still covers the position.
    off_t seek(off_t offset, int whence) {
        off_t base = 0;
        if (whence == SEEK_CUR) {
            base = position_;
        } else if (whence == SEEK_END) {
            struct stat status {};
            if (::fstat(fd_, &status) != 0) return -1;
            base = status.st_size;
        } else if (whence != SEEK_SET) {
            errno = EINVAL;
            return -1;
        }
        if (base + offset < 0) {
            errno = EINVAL;
            return -1;
        }
        position_ = base + offset;
        return position_;
    }

    // Borrowed: the decoder that opened the descriptor closes it, after the handle reading through
    // it is gone.
    int fd_;
    std::vector<unsigned char> buffer_;
    off_t start_ = 0;
    off_t filled_ = 0;
    off_t position_ = 0;
};

// One libmpg123 handle with its stream opened, configured and scanned; freed on destruction.
class Handle {
public:
    Handle() = default;
    // The order matters: flags and output formats are set before the stream is opened, the reader
    // callbacks are replaced before mpg123_open_handle uses them, and the scan needs an open
    // stream.
    Handle(int fd, bool gapless) {
        int error = MPG123_OK;
        handle_ = mpg123_new(nullptr, &error);
        if (handle_ == nullptr) throw MP3FileError(MP3FileError::Case::decodingFailed, mpg123_plain_strerror(error));
        try {
            check(mpg123_param(handle_, MPG123_ADD_FLAGS, MPG123_QUIET, 0.0));
            // The flag is removed explicitly because libmpg123 enables gapless decoding by default
            // where it supports it.
            check(mpg123_param(handle_, gapless ? MPG123_ADD_FLAGS : MPG123_REMOVE_FLAGS, MPG123_GAPLESS, 0.0));
            // Native rate and channel count, always 32-bit float: no conversion inside the decoder.
            check(mpg123_format_none(handle_));
            const long* rates = nullptr;
            std::size_t rateCount = 0;
            mpg123_rates(&rates, &rateCount);
            for (std::size_t i = 0; i < rateCount; ++i) {
                check(mpg123_format(handle_, rates[i], MPG123_MONO | MPG123_STEREO, MPG123_ENC_FLOAT_32));
            }
            // The null cleanup callback leaves ownership of the reader here; the library only
            // borrows the pointer passed when opening.
            check(mpg123_replace_reader_handle(handle_, BufferedReader::read, BufferedReader::seek, nullptr));
            reader_ = std::make_unique<BufferedReader>(fd);
            if (mpg123_open_handle(handle_, reader_.get()) != MPG123_OK) throw MP3FileError(MP3FileError::Case::invalidFile);
            // A full scan gives the exact length and a complete seek index.
            if (mpg123_scan(handle_) != MPG123_OK) throw MP3FileError(MP3FileError::Case::invalidFile);
        } catch (...) {
            // A constructor that throws gets no destructor call, so the raw handle must be freed
            // here.
            release();
            throw;
        }
    }
    ~Handle() { release(); }
    // The library keeps a raw pointer to the reader. The reader lives on the heap, so moving a
    // Handle leaves that pointer valid.
    Handle(Handle&& other) noexcept
        : handle_(std::exchange(other.handle_, nullptr)), reader_(std::move(other.reader_)) {}
    Handle& operator=(Handle&& other) noexcept {
        if (this != &other) {
            release();
            handle_ = std::exchange(other.handle_, nullptr);
            reader_ = std::move(other.reader_);
        }
        return *this;
    }

    mpg123_handle* get() const { return handle_; }

    static void check(int status) {
        if (status != MPG123_OK) throw MP3FileError(MP3FileError::Case::decodingFailed, mpg123_plain_strerror(status));
    }

private:
    // Leaves the object empty, so repeated calls and calls on a moved-from or default Handle do
    // nothing to the library.
    void release() noexcept {
        if (handle_ != nullptr) {
            mpg123_close(handle_);
            mpg123_delete(handle_);
            handle_ = nullptr;
        }
        reader_.reset();
    }

    mpg123_handle* handle_ = nullptr;
    // Outlives the library's use of it: released after the handle.
    std::unique_ptr<BufferedReader> reader_;
};

// Keeps one descriptor open for its whole life and replaces the Handle on top of it whenever the
// position is set. Sharing the descriptor works because BufferedReader uses pread and its own
// position instead of the descriptor's offset.
class MPG123Decoder final : public MP3FileDecoder {
public:
    MPG123Decoder(const std::string& path, bool gapless) : gapless_(gapless) {
        initialiseLibrary();
        // O_NOFOLLOW makes the open fail when the last path component is a symbolic link; that
        // arrives as cannotOpen like other open errors.
        fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd_ < 0) throw MP3FileError(MP3FileError::Case::cannotOpen, std::to_string(errno));
        try {
            handle_ = Handle(fd_, gapless_);
            long rate = 0;
            int channels = 0;
            int encoding = 0;
            // Asking for the format also clears the library's pending new-format notice, so the
            // first read starts with samples.
            if (mpg123_getformat(handle_.get(), &rate, &channels, &encoding) != MPG123_OK ||
                encoding != MPG123_ENC_FLOAT_32) {
                throw MP3FileError(MP3FileError::Case::invalidFile);
            }
            mpg123_frameinfo info {};
            if (mpg123_info(handle_.get(), &info) != MPG123_OK) throw MP3FileError(MP3FileError::Case::invalidFile);
            // Counted in samples per channel, which is one per decoded frame, and exact because
            // Handle has scanned the stream.
            off_t length = mpg123_length(handle_.get());
            if (length < 0) throw MP3FileError(MP3FileError::Case::invalidFile);
            rate_ = rate;
            channels_ = channels;
            layer3_ = info.layer == 3;
            length_ = length;
        } catch (...) {
            // The handle goes before the descriptor it reads through; the destructor, which keeps
            // the same order, does not run when construction fails.
            handle_ = Handle();
            ::close(fd_);
            throw;
        }
    }
    ~MPG123Decoder() override {
        handle_ = Handle();
        ::close(fd_);
    }
    MPG123Decoder(const MPG123Decoder&) = delete;
    MPG123Decoder& operator=(const MPG123Decoder&) = delete;

    bool isMPEGLayer3() const override { return layer3_; }
    std::int64_t sampleRate() const override { return rate_; }
    std::int64_t channelCount() const override { return channels_; }
    std::int64_t length() const override { return length_; }
    std::int64_t framePosition() const override { return position_; }

    // A repositioned decoder starts from a fresh handle: a seek on a used one keeps synthesis
    // state that makes mono streams decode slightly differently from a sequential read.
    void setFramePosition(std::int64_t position) override {
        // The replacement is built and its format compared before it is swapped in, so a failure
        // up to that point leaves the current handle and position as they were.
        Handle fresh(fd_, gapless_);
        long rate = 0;
        int channels = 0;
        int encoding = 0;
        if (mpg123_getformat(fresh.get(), &rate, &channels, &encoding) != MPG123_OK || rate != rate_ ||
            channels != channels_ || encoding != MPG123_ENC_FLOAT_32) {
            throw MP3FileError(MP3FileError::Case::decodingFailed, "format change");
        }
        handle_ = std::move(fresh);
        position_ = 0;
        // A fresh handle already stands at the first frame. Leaving out the seek makes position 0
        // a plain sequential read.
        if (position == 0) return;
        off_t reached = mpg123_seek(handle_.get(), static_cast<off_t>(position), SEEK_SET);
        if (reached < 0) throw MP3FileError(MP3FileError::Case::decodingFailed, mpg123_strerror(handle_.get()));
        // Recorded before the comparison, so framePosition tells where the decoder really stands
        // even when the seek landed elsewhere and this throws.
        position_ = reached;
        if (reached != position) throw MP3FileError(MP3FileError::Case::decodingFailed, "seek");
    }

    std::int64_t read(std::span<float* const> channels, std::int64_t count) override {
        if (count <= 0) return 0;
        if (static_cast<std::int64_t>(channels.size()) < channels_) {
            throw MP3FileError(MP3FileError::Case::decodingFailed, "channels");
        }
        // Counts floats over all channels: 1152 stereo frames need 2304 floats, or 9216 bytes. The
        // buffer only grows, so later reads of the same size or smaller allocate nothing.
        std::size_t wanted = static_cast<std::size_t>(count) * static_cast<std::size_t>(channels_);
        if (interleaved_.size() < wanted) interleaved_.resize(wanted);
        std::size_t bytesWanted = wanted * sizeof(float);
        std::size_t bytesDone = 0;
        auto* bytes = reinterpret_cast<unsigned char*>(interleaved_.data());
        while (bytesDone < bytesWanted) {
            std::size_t done = 0;
            int status = mpg123_read(handle_.get(), bytes + bytesDone, bytesWanted - bytesDone, &done);
            // Added before the status is looked at, because the library can deliver bytes together
            // with an end-of-stream or new-format status.
            bytesDone += done;
            if (status == MPG123_DONE) break;
            if (status == MPG123_NEW_FORMAT) {
                // The stream may not change its format part way through.
                long rate = 0;
                int ch = 0;
                int encoding = 0;
                mpg123_getformat(handle_.get(), &rate, &ch, &encoding);
                if (rate != rate_ || ch != channels_ || encoding != MPG123_ENC_FLOAT_32) {
                    throw MP3FileError(MP3FileError::Case::decodingFailed, "format change");
                }
                // The notice named the format already in use, so decoding goes on after the bytes
                // received so far.
                continue;
            }
            if (status != MPG123_OK) throw MP3FileError(MP3FileError::Case::decodingFailed, mpg123_strerror(handle_.get()));
            // Success without any bytes would otherwise repeat this loop forever.
            if (done == 0) break;
        }
        std::size_t frameBytes = sizeof(float) * static_cast<std::size_t>(channels_);
        // Only whole frames count: in stereo a frame is 8 bytes, so 9216 bytes give 1152 frames.
        std::int64_t frames = static_cast<std::int64_t>(bytesDone / frameBytes);
        const float* source = interleaved_.data();
        // The library interleaves the channels (left, right, left, right); each sample goes to its
        // own channel's array.
        for (std::int64_t i = 0; i < frames; ++i) {
            for (std::int64_t c = 0; c < channels_; ++c) {
                channels[static_cast<std::size_t>(c)][i] = *source++;
            }
        }
        position_ += frames;
        return frames;
    }

private:
    int fd_ = -1;
    // Remembered so that setFramePosition builds its new handle in the same mode, keeping
    // positions and length comparable.
    bool gapless_ = true;
    Handle handle_;
    std::int64_t rate_ = 0;
    std::int64_t channels_ = 0;
    std::int64_t length_ = 0;
    std::int64_t position_ = 0;
    bool layer3_ = false;
    std::vector<float> interleaved_;
};

class SystemMP3FilePlatform final : public MP3FilePlatform {
public:
    std::unique_ptr<MP3FileParser> openParser(const std::string& path) const override {
        return openMP3ContainerParser(path);
    }
    std::unique_ptr<MP3FileDecoder> openDecoder(const std::string& path) const override {
        return openMPG123Decoder(path, true);
    }
};

}  // namespace

std::unique_ptr<MP3FileDecoder> openMPG123Decoder(const std::string& path, bool gapless) {
    return std::make_unique<MPG123Decoder>(path, gapless);
}

std::shared_ptr<const MP3FilePlatform> MP3FilePlatform::system() {
    // Built on the first call; the language guarantees that concurrent first callers get the same
    // finished instance.
    static const std::shared_ptr<const MP3FilePlatform> instance = std::make_shared<SystemMP3FilePlatform>();
    return instance;
}

}  // namespace sorvanti
