/*
 * Computes SHA-256 through OpenSSL's EVP interface, over memory or over a file read in chunks. A
 * Sha256 object holds one EVP context: the constructor initialises it, update() feeds it and
 * finish() ends it for good; the static helpers run that sequence on a temporary.
 * sha256HexOfFile() opens and checks a path, then passes the descriptor to sha256OfDescriptor(),
 * which feeds each chunk to a Sha256 and reports read errors as FileDigestError.
 */
#include "SorvantiSupport/Sha256.h"

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <new>
#include <stdexcept>

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sorvanti {

namespace {

EVP_MD_CTX* evpContext(void* context) { return static_cast<EVP_MD_CTX*>(context); }

// Fetched once: the implicit fetch behind EVP_sha256() costs more than hashing a short text.
// Kept for the life of the process.
const EVP_MD* sha256Algorithm() {
    // The language runs this initialiser once even when threads race. A failed fetch is remembered
    // too: the pointer stays null and later calls throw again.
    static EVP_MD* const algorithm = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (algorithm == nullptr) {
        throw std::runtime_error("OpenSSL has no SHA-256");
    }
    return algorithm;
}

// Only allocation or an internal OpenSSL fault can fail these calls; neither depends on input.
void requireEvp(int result) {
    if (result != 1) {
        throw std::runtime_error("OpenSSL SHA-256 failed");
    }
}

// Closes the descriptor on scope exit, so a throw in sha256HexOfFile() after the open still
// releases it.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() { ::close(fd_); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

}  // namespace

Sha256::Sha256() : context_(nullptr) {
    const EVP_MD* algorithm = sha256Algorithm();
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    if (context == nullptr) {
        throw std::bad_alloc();
    }
    if (EVP_DigestInit_ex(context, algorithm, nullptr) != 1) {
        // Freed by hand: the destructor does not run for an object whose constructor throws.
        EVP_MD_CTX_free(context);
        throw std::runtime_error("OpenSSL SHA-256 failed");
    }
    context_ = context;
}

Sha256::~Sha256() { EVP_MD_CTX_free(evpContext(context_)); }

void Sha256::update(const void* data, std::size_t size) {
    if (finished_) {
        throw std::logic_error("SHA-256 updated after finish");
    }
    // Keeps the null pointer that an empty span or view may carry away from OpenSSL.
    if (size == 0) {
        return;
    }
    requireEvp(EVP_DigestUpdate(evpContext(context_), data, size));
}

Sha256Digest Sha256::finish() {
    if (finished_) {
        throw std::logic_error("SHA-256 finished twice");
    }
    // Set before the final call, so that a failed finish also leaves the object unusable.
    finished_ = true;
    Sha256Digest digest{};
    unsigned int length = 0;
    requireEvp(EVP_DigestFinal_ex(evpContext(context_), digest.data(), &length));
    if (length != digest.size()) {
        throw std::runtime_error("OpenSSL SHA-256 returned an unexpected length");
    }
    return digest;
}

std::string Sha256::finishHex() { return hexLower(finish()); }

Sha256Digest Sha256::digest(std::span<const std::uint8_t> bytes) {
    Sha256 sha;
    sha.update(bytes);
    return sha.finish();
}

Sha256Digest Sha256::digest(std::string_view bytes) {
    Sha256 sha;
    sha.update(bytes);
    return sha.finish();
}

std::string Sha256::hex(std::span<const std::uint8_t> bytes) { return hexLower(digest(bytes)); }

std::string Sha256::hex(std::string_view bytes) { return hexLower(digest(bytes)); }

std::string hexLower(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text(bytes.size() * 2, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // High nibble first: 0xA7 gives 'a' (0xA7 >> 4 is 10) and then '7' (0xA7 & 0x0F is 7).
        text[2 * i] = digits[bytes[i] >> 4];
        text[2 * i + 1] = digits[bytes[i] & 0x0F];
    }
    return text;
}

FileDigestError FileDigestError::make(Case errorCase, int errorNumber) {
    // The number is kept twice: error 2 becomes the payload text "2" and the integer 2.
    FileDigestError error(errorCase, std::to_string(errorNumber));
    error.errorNumber_ = errorNumber;
    return error;
}

Sha256Digest sha256OfDescriptor(int fd, const std::function<void(std::size_t)>& beforeChunk) {
    // Advice only: a descriptor that refuses it (a pipe) is still read the same way.
    (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    // Page-aligned so the kernel copies whole pages into it.
    struct FreeBuffer {
        void operator()(std::uint8_t* p) const { std::free(p); }
    };
    void* raw = nullptr;
    if (::posix_memalign(&raw, 4096, sha256FileChunkSize) != 0) {
        throw std::bad_alloc();
    }
    // Releases the buffer when beforeChunk or a read error throws out of the loop.
    std::unique_ptr<std::uint8_t, FreeBuffer> buffer(static_cast<std::uint8_t*>(raw));
    Sha256 sha;
    for (;;) {
        // A short read is normal: 300000 bytes may arrive as 262144 and then 37856, and only a
        // count of 0 means end of file.
        ssize_t count = ::read(fd, buffer.get(), sha256FileChunkSize);
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw FileDigestError::make(FileDigestError::Case::read, errno);
        }
        if (count == 0) {
            break;
        }
        if (beforeChunk) {
            beforeChunk(static_cast<std::size_t>(count));
        }
        sha.update(buffer.get(), static_cast<std::size_t>(count));
    }
    return sha.finish();
}

std::string sha256HexOfFile(const std::string& path) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        throw FileDigestError::make(FileDigestError::Case::open, errno);
    }
    Descriptor descriptor(fd);
    struct stat status {};
    // Checks the opened descriptor and not the path, so a file put under that name afterwards does
    // not change what is hashed.
    if (::fstat(fd, &status) != 0) {
        throw FileDigestError::make(FileDigestError::Case::open, errno);
    }
    if (!S_ISREG(status.st_mode)) {
        throw FileDigestError(FileDigestError::Case::notRegularFile);
    }
    return hexLower(sha256OfDescriptor(fd));
}

}  // namespace sorvanti
