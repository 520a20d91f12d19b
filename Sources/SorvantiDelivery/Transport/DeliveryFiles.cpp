#include "SorvantiDelivery/Transport/DeliveryFiles.h"

#include <cerrno>
#include <limits>
#include <mutex>
#include <system_error>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "SorvantiSupport/Uuid.h"

namespace sorvanti::delivery {
namespace {

[[noreturn]] void fail(SyncError::Case errorCase) { throw SyncError(errorCase); }

[[noreturn]] void platformError(int errorNumber, const char* what) {
    throw std::system_error(errorNumber, std::generic_category(), what);
}

class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() { close(); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    // Closes now; returns the errno of a failing close, 0 otherwise.
    int close() {
        if (fd_ < 0) return 0;
        int result = ::close(fd_);
        fd_ = -1;
        return result == 0 ? 0 : errno;
    }

private:
    int fd_;
};

bool existsFollowing(const std::filesystem::path& path) {
    struct stat ignored {};
    return ::stat(path.c_str(), &ignored) == 0;
}

std::mutex probeMutex;
FreeSpaceProbe freeSpaceProbe;

std::optional<std::int64_t> systemFreeSpace(const std::filesystem::path& path) {
    struct statvfs attributes {};
    if (::statvfs(path.c_str(), &attributes) != 0) platformError(errno, "statvfs");
    std::uint64_t free = 0;
    constexpr auto largest = std::numeric_limits<std::int64_t>::max();
    if (__builtin_mul_overflow(static_cast<std::uint64_t>(attributes.f_bavail),
                               static_cast<std::uint64_t>(attributes.f_frsize), &free) ||
        free > static_cast<std::uint64_t>(largest)) {
        return largest;
    }
    return static_cast<std::int64_t>(free);
}

}  // namespace

struct stat info(const std::filesystem::path& path) {
    struct stat record {};
    if (::lstat(path.c_str(), &record) != 0) fail(SyncError::Case::invalidInput);
    if (S_ISLNK(record.st_mode)) fail(SyncError::Case::invalidInput);
    return record;
}

Bytes read(const std::filesystem::path& path, std::int64_t maximum) {
    if (maximum < 0 || maximum == std::numeric_limits<std::int64_t>::max()) fail(SyncError::Case::invalidInput);
    struct stat record = info(path);
    if (!S_ISREG(record.st_mode) || record.st_size < 0 || record.st_size > maximum) {
        fail(SyncError::Case::invalidInput);
    }
    // O_NONBLOCK: a FIFO swapped in after lstat must not hang the reader.
    Descriptor file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (file.get() < 0) fail(SyncError::Case::invalidInput);
    const auto limit = static_cast<std::size_t>(maximum) + 1;
    Bytes bytes(static_cast<std::size_t>(record.st_size) + 1 < limit ? static_cast<std::size_t>(record.st_size) + 1
                                                                       : limit);
    std::size_t filled = 0;
    for (;;) {
        if (filled == bytes.size()) {
            if (bytes.size() >= limit) break;
            bytes.resize(std::min(limit, bytes.size() * 2 + 4096));
        }
        ssize_t count = ::read(file.get(), bytes.data() + filled, bytes.size() - filled);
        if (count < 0) {
            if (errno == EINTR) continue;
            platformError(errno, "read");
        }
        if (count == 0) break;
        filled += static_cast<std::size_t>(count);
    }
    if (filled != static_cast<std::size_t>(record.st_size)) fail(SyncError::Case::integrity);
    bytes.resize(filled);
    return bytes;
}

void save(const std::vector<std::uint8_t>& bytes, const std::filesystem::path& path) {
    if (existsFollowing(path)) {
        struct stat record = info(path);
        if (!S_ISREG(record.st_mode)) fail(SyncError::Case::invalidState);
    }
    const std::filesystem::path temporary =
        path.parent_path() / (std::string(temporaryPrefix) + UUID::random().uppercaseString());
    Descriptor file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (file.get() < 0) fail(SyncError::Case::invalidState);
    bool renamed = false;
    try {
        // The umask may not widen 0600 but could narrow it; the file is always exactly 0600.
        if (::fchmod(file.get(), 0600) != 0) platformError(errno, "fchmod");
        std::size_t written = 0;
        while (written < bytes.size()) {
            ssize_t count = ::write(file.get(), bytes.data() + written, bytes.size() - written);
            if (count < 0) {
                if (errno == EINTR) continue;
                platformError(errno, "write");
            }
            written += static_cast<std::size_t>(count);
        }
        if (::fsync(file.get()) != 0) platformError(errno, "fsync");
        if (int error = file.close(); error != 0) platformError(error, "close");
        if (::rename(temporary.c_str(), path.c_str()) != 0) fail(SyncError::Case::invalidState);
        renamed = true;
        flush(path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path());
    } catch (...) {
        file.close();
        if (!renamed) ::unlink(temporary.c_str());
        throw;
    }
}

void directory(const std::filesystem::path& path) {
    if (!existsFollowing(path)) {
        if (::mkdir(path.c_str(), 0700) != 0) fail(SyncError::Case::invalidInput);
    }
    struct stat record = info(path);
    if (!S_ISDIR(record.st_mode) || record.st_uid != ::getuid() || (record.st_mode & 077) != 0) {
        fail(SyncError::Case::invalidInput);
    }
}

std::int64_t usage(const std::filesystem::path& path) {
    int rootFd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (rootFd < 0) fail(SyncError::Case::invalidState);
    std::int64_t total = 0;
    std::int64_t entries = 0;
    // Depth-first over open directory streams; each subdirectory is opened relative to its
    // parent without following a link, so a swapped-in link cannot lead the walk elsewhere.
    std::vector<DIR*> stack;
    auto closeAll = [&stack] {
        for (DIR* stream : stack) ::closedir(stream);
        stack.clear();
    };
    DIR* root = ::fdopendir(rootFd);
    if (root == nullptr) {
        ::close(rootFd);
        fail(SyncError::Case::invalidState);
    }
    stack.push_back(root);
    try {
        while (!stack.empty()) {
            DIR* current = stack.back();
            errno = 0;
            struct dirent* entry = ::readdir(current);
            if (entry == nullptr) {
                ::closedir(current);
                stack.pop_back();
                continue;
            }
            const std::string_view name(entry->d_name);
            if (name == "." || name == "..") continue;
            if (entries >= usageEntryLimit) fail(SyncError::Case::capacity);
            struct stat record {};
            if (::fstatat(::dirfd(current), entry->d_name, &record, AT_SYMLINK_NOFOLLOW) != 0) {
                fail(SyncError::Case::invalidInput);
            }
            if (S_ISLNK(record.st_mode)) fail(SyncError::Case::invalidInput);
            if (S_ISREG(record.st_mode)) {
                total += record.st_size;
                if (total > usageByteLimit) fail(SyncError::Case::capacity);
            } else if (S_ISDIR(record.st_mode)) {
                int childFd = ::openat(::dirfd(current), entry->d_name,
                                       O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                // A directory that cannot be entered is counted but not walked.
                if (childFd >= 0) {
                    if (DIR* child = ::fdopendir(childFd)) {
                        stack.push_back(child);
                    } else {
                        ::close(childFd);
                    }
                }
            } else {
                fail(SyncError::Case::invalidState);
            }
            ++entries;
        }
    } catch (...) {
        closeAll();
        throw;
    }
    return total;
}

void space(const std::filesystem::path& path, std::int64_t bytes) {
    FreeSpaceProbe probe;
    {
        std::lock_guard lock(probeMutex);
        probe = freeSpaceProbe;
    }
    std::optional<std::int64_t> free = probe ? probe(path) : systemFreeSpace(path);
    std::int64_t needed = 0;
    if (!free || __builtin_add_overflow(bytes, spaceReserve, &needed) || *free < needed) {
        fail(SyncError::Case::capacity);
    }
}

void flush(const std::filesystem::path& path) {
    Descriptor file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (file.get() < 0) fail(SyncError::Case::invalidState);
    if (::fsync(file.get()) != 0) fail(SyncError::Case::invalidState);
}

FreeSpaceProbe setFreeSpaceProbe(FreeSpaceProbe probe) {
    std::lock_guard lock(probeMutex);
    return std::exchange(freeSpaceProbe, std::move(probe));
}

}  // namespace sorvanti::delivery
