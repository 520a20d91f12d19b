#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "SorvantiSupport/Error.h"

namespace sorvanti {

using Sha256Digest = std::array<std::uint8_t, 32>;

// Incremental SHA-256 (OpenSSL EVP). Not thread-safe; one instance per stream.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(const void* data, std::size_t size);
    void update(std::span<const std::uint8_t> bytes) { update(bytes.data(), bytes.size()); }
    void update(std::string_view text) { update(text.data(), text.size()); }
    // Ends the stream. Updating or finishing again afterwards throws std::logic_error.
    Sha256Digest finish();
    std::string finishHex();

    static Sha256Digest digest(std::span<const std::uint8_t> bytes);
    static Sha256Digest digest(std::string_view bytes);
    // 64 lower-case hexadecimal characters.
    static std::string hex(std::span<const std::uint8_t> bytes);
    static std::string hex(std::string_view bytes);

private:
    void* context_;
    bool finished_ = false;
};

// Lower-case hexadecimal text of bytes.
std::string hexLower(std::span<const std::uint8_t> bytes);

// A file could not be opened or read for its digest. The payload of `open` and `read` is the
// decimal error number, also given by `errorNumber()`; `notRegularFile` has none.
class FileDigestError : public Error {
public:
    SORVANTI_ERROR_CASES(FileDigestError, open, read, notRegularFile)
    static FileDigestError make(Case errorCase, int errorNumber);
    int errorNumber() const noexcept { return errorNumber_; }

private:
    int errorNumber_ = 0;
};

// Bytes asked of each read() while streaming a file into a digest.
inline constexpr std::size_t sha256FileChunkSize = 262144;

// SHA-256 of everything from the descriptor's current offset to end of file, read in chunks
// of at most `sha256FileChunkSize` bytes (EINTR is retried). The descriptor stays owned and
// open by the caller, so a caller that opens with its own checks (O_NOFOLLOW, fstat) hashes
// exactly the file it checked. `beforeChunk`, when given, is called with each non-empty
// chunk's length before it is hashed; what it throws ends the digest and passes through
// (cancellation, limits). Throws FileDigestError(read, errno) on a read error.
Sha256Digest sha256OfDescriptor(int fd,
                                const std::function<void(std::size_t)>& beforeChunk = nullptr);

// Lower-case hexadecimal SHA-256 of a regular file's whole content. Opens with
// O_RDONLY | O_CLOEXEC | O_NOFOLLOW (and O_NONBLOCK, so a FIFO cannot hang the caller): a
// symbolic link as the last component is refused with FileDigestError(open, ELOOP), anything
// but a regular file (FIFO, device, directory) with FileDigestError(notRegularFile), since it
// may never end. Closes on every path. Throws FileDigestError(open, errno) or
// FileDigestError(read, errno).
std::string sha256HexOfFile(const std::string& path);

}  // namespace sorvanti
