/*
 * Publishes write-once files, makes proven copies, and measures a vault before it grows.
 * immutableData and backupFile follow the same order: fill a PendingFile, sync its data, publish
 * it under the final name, then sync the directory with flushFolder. streamFile serves both as the
 * hash and as the copy loop, so backupFile uses it to copy the source and again to read the result
 * back. Errors thrown by the posix wrappers are turned into Failure codes where they occur, and
 * the long loops poll the shared stop flag and deadline.
 */
#include "SorvantiStartup/VaultFiles.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "SorvantiStartup/Launcher.h"
#include "SorvantiStartup/PacketProof.h"
#include "SorvantiStartup/PrivateFiles.h"
#include "SorvantiSupport/FileSystem.h"
#include "SorvantiSupport/Sha256.h"
#include "SorvantiSupport/Zlib.h"

namespace sorvanti {

namespace {

constexpr std::size_t readPiece = 65536;
// Compared with the free bytes after an integer division, which rounds down: one byte less than
// 257 MiB counts as 256 and is refused.
constexpr std::uint64_t vaultFreeMebibytes = 257;

// "/a/b" gives "/a"; "/a" gives "/", because cutting at the first character would leave an empty
// path.
std::string parentOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0) return "/";
    return path.substr(0, slash);
}

// A file being written for publication in `directory`. It has no name (O_TMPFILE) until
// publish() links it under its final one, so no crash can leave a second name or a stray file;
// a file system without unnamed files gets a temporary name instead, removed on every path.
class PendingFile {
public:
    PendingFile(const std::string& directory, const char* temporaryPrefix, const char* createCode) {
        try {
            if (auto unnamed = posix::openUnnamedFile(directory)) {
                fd_ = std::move(*unnamed);
            } else {
                posix::TemporaryFile named = posix::createTemporaryFile(directory + "/" + temporaryPrefix);
                fd_ = std::move(named.descriptor);
                temporary_ = named.path.string();
            }
        } catch (const posix::PosixError&) {
            throw Failure(createCode);
        }
        // A descriptor in 0..2 means standard streams were closed: writing there would be unsafe.
        if (fd_.get() < 3) {
            // The destructor does not run when a constructor throws, so a fallback temporary name
            // has to be removed here by hand.
            discard();
            throw Failure(createCode);
        }
    }
    ~PendingFile() { discard(); }
    PendingFile(const PendingFile&) = delete;
    PendingFile& operator=(const PendingFile&) = delete;

    int fd() const { return fd_.get(); }

    // Call it once, after the data has been written and synced; it syncs neither the file nor the
    // directory.
    void publish(const std::string& target, const char* publishCode) {
        try {
            if (temporary_.empty()) {
                posix::linkUnnamedFile(fd_.get(), target);
                return;
            }
            posix::linkPath(temporary_, target);
            // The final name exists before the temporary one goes. temporary_ is cleared last, so
            // if the removal throws, discard() still knows the name and tries again.
            posix::removeFile(temporary_);
            temporary_.clear();
        } catch (const posix::PosixError&) {
            throw Failure(publishCode);
        }
    }

private:
    void discard() noexcept {
        // Closing the descriptor is enough for an unnamed file that was never linked, since the
        // kernel then frees it. After a successful publish() temporary_ is empty and the published
        // file stays untouched.
        fd_.reset();
        if (!temporary_.empty()) ::unlink(temporary_.c_str());
        temporary_.clear();
    }

    posix::FileDescriptor fd_;
    std::string temporary_;  // empty for an unnamed file
};

}  // namespace

void throwIfStopRequested() {
    if (stopRequested.load() != 0) throw Failure("startup_stop_requested");
}

void throwIfPastDeadline() {
    if (preparationClock->uptime() >= preparationDeadline) throw Failure("preparation_time_budget");
}

void flushFolder(const std::string& directory) {
    posix::FileDescriptor fd;
    try {
        fd = posix::openPath(directory, O_RDONLY | O_DIRECTORY);
    } catch (const posix::PosixError&) {
        throw Failure("directory_open");
    }
    try {
        posix::syncDescriptor(fd.get());
    } catch (const posix::PosixError&) {
        throw Failure("directory_flush");
    }
}

void removeLeftoverTemporaries(const std::string& directory, std::string_view prefix) {
    bool removed = false;
    try {
        removed = posix::removeEntries(directory,
                                       [prefix](std::string_view name) { return posix::isTemporaryName(name, prefix); });
    } catch (const posix::PosixError&) {
        throw Failure("path_unavailable");
    }
    // A directory from which nothing was removed costs no sync.
    if (removed) flushFolder(directory);
}

bool publishedAlready(std::string_view bytes, const std::string& path) {
    if (!exists(path)) return false;
    // The expected length is the read limit, raised to 1 when `bytes` is empty; longer content
    // could not match anyway.
    if (readFile(path, std::max<std::size_t>(bytes.size(), 1)) != bytes) throw Failure("immutable_conflict");
    return true;
}

void immutableData(std::string_view bytes, const std::string& path) {
    const std::string directory = parentOf(path);
    privateStat(directory, true);
    if (publishedAlready(bytes, path)) return;
    PendingFile file(directory, ".prepare-", "file_create");
    try {
        posix::writeAll(file.fd(), bytes.data(), bytes.size());
        // The data must be on disk before publish() gives it a name, or a crash could leave the
        // final name with incomplete content.
        posix::syncDescriptor(file.fd());
    } catch (const posix::PosixError&) {
        throw Failure("file_write");
    }
    file.publish(path, "immutable_publish");
    // The new name is an entry of the directory and is not covered by the sync of the file itself.
    flushFolder(directory);
}

std::string streamFile(const std::string& path, std::optional<int> into) {
    const struct stat examined = privateStat(path, false);
    if (examined.st_size < 1 || examined.st_size > streamedFileBudget) throw Failure("database_budget");
    posix::FileDescriptor fd;
    try {
        fd = posix::openPath(path, O_RDONLY);
    } catch (const posix::PosixError&) {
        throw Failure("file_open");
    }
    if (fd.get() < 3) throw Failure("file_open");
    try {
        const posix::FileStatus opened = posix::fstatDescriptor(fd.get());
        // The checks above were made on the path, the reads go through the descriptor. Equal
        // device and inode numbers prove that no other file took the path between the two.
        if (opened.device != static_cast<std::uint64_t>(examined.st_dev) ||
            opened.inode != static_cast<std::uint64_t>(examined.st_ino)) {
            throw Failure("file_changed");
        }
    } catch (const posix::PosixError&) {
        throw Failure("file_changed");
    }

    Sha256 digest;
    std::vector<unsigned char> buffer(readPiece);
    std::int64_t total = 0;
    // The stop flag is tested once before the first read and then after each piece, the deadline
    // before each read. With full reads a 70000-byte file comes as 65536 and 4464 bytes, and a
    // third read of 0 ends the loop.
    throwIfStopRequested();
    for (;;) {
        throwIfPastDeadline();
        std::size_t count = 0;
        try {
            count = posix::readSome(fd.get(), buffer.data(), buffer.size());
        } catch (const posix::PosixError&) {
            throw Failure("file_read");
        }
        if (count == 0) break;
        total += static_cast<std::int64_t>(count);
        // Tested before the piece is hashed or written, so a growing file ends the loop and `into`
        // never receives more than the examined size.
        if (total > examined.st_size) throw Failure("file_changed");
        digest.update(buffer.data(), count);
        if (into) {
            try {
                posix::writeAll(*into, buffer.data(), count);
            } catch (const posix::PosixError&) {
                throw Failure("backup_write");
            }
        }
        throwIfStopRequested();
    }
    // Catches a file that became shorter; growth was already refused in the loop.
    if (total != examined.st_size) throw Failure("file_changed");
    unchanged(examined, path);
    return digest.finishHex();
}

std::string backupFile(const std::string& source, const std::string& directory, const std::string& sha,
                       const std::string& prefix) {
    // The digest is part of the name, so the same content with the same prefix leads to the same
    // file and a repeated call finds the earlier copy.
    const std::string target = directory + "/" + prefix + sha + ".sqlite";
    if (exists(target)) {
        if (streamFile(target) != sha) throw Failure("backup_integrity");
        return target;
    }
    {
        PendingFile copy(directory, ".backup-", "backup_create");
        // The source is hashed while it is copied. On a mismatch the exception leaves before
        // publish(), and the destructor of `copy` discards the data.
        if (streamFile(source, copy.fd()) != sha) throw Failure("backup_integrity");
        try {
            posix::syncDescriptor(copy.fd());
        } catch (const posix::PosixError&) {
            throw Failure("backup_integrity");
        }
        copy.publish(target, "backup_publish");
    }
    flushFolder(directory);
    // Reads the file back under its final name: the digest above covered the bytes read from the
    // source, not those stored in the copy.
    if (streamFile(target) != sha) throw Failure("backup_integrity");
    return target;
}

std::string gzipPacket(std::string_view bytes) {
    zlib::SingleDeflateResult packed;
    try {
        packed = zlib::deflateOnce(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
                                   ZlibFormat::gzip, 1, packetBudget);
    } catch (const ZlibError&) {
        throw Failure("deflate_init");
    }
    // Both conditions are needed for a complete member: the stream was finished and no input was
    // left over. Truncated output is therefore never returned.
    if (!packed.streamEnded || packed.unconsumed != 0) throw Failure("deflate_budget");
    return std::string(packed.output.begin(), packed.output.end());
}

void vaultBudget(const std::string& vault, std::int64_t additional, const FreeSpaceProvider& freeSpace) {
    const auto available = freeSpace(vault);
    if (!available || *available / 1048576 < vaultFreeMebibytes) throw Failure("preparation_free_space");

    DIR* listing = nullptr;
    // An injected fault leaves `listing` null, so it takes the same "vault_list" exit as a real
    // failure to open.
    if (posix::injectedFault(posix::SystemCall::listDirectory, vault) == 0) {
        const int fd = ::open(vault.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        // fdopendir takes over the descriptor only when it succeeds; otherwise it must be closed
        // here.
        if (fd >= 0 && (listing = ::fdopendir(fd)) == nullptr) ::close(fd);
    }
    if (listing == nullptr) throw Failure("vault_list");
    struct Closer {
        DIR* listing;
        ~Closer() { ::closedir(listing); }
    } closer{listing};

    std::int64_t entries = 0;
    std::int64_t bytes = 0;
    for (;;) {
        // readdir returns null both at the end and on an error. Only errno tells them apart, so it
        // is reset before each call.
        errno = 0;
        const struct dirent* entry = ::readdir(listing);
        if (entry == nullptr) {
            if (errno != 0) throw Failure("vault_list");
            return;
        }
        const std::string_view name(entry->d_name);
        if (name == "." || name == "..") continue;
        throwIfStopRequested();
        throwIfPastDeadline();
        // Tested before counting: the 16384th entry is accepted and the next one fails.
        if (entries == vaultEntryBudget) throw Failure("vault_file_budget");
        ++entries;
        bytes += privateStat(vault + "/" + std::string(name), false).st_size;
        // The addition is taken off the limit: with 1048576 bytes to add, the present files may
        // hold 1072693248. Testing at each entry ends the scan as soon as the sum is too large.
        if (bytes > vaultByteBudget - additional) throw Failure("vault_byte_budget");
    }
}

}  // namespace sorvanti
