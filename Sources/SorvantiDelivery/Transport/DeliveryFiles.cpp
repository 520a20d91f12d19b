/*
 * Supplies the delivery module's file operations: bounded reads, saves that replace a file as a
 * whole, private directories, locks, size and space checks, and removal of leftover temporaries.
 * info is the common look at a path that refuses links; read, save and directory build on it. Many
 * system failures become a SyncError case chosen by the operation, but some, such as a failed
 * write in save, pass through as they are. save names its temporaries by prefix and UUID, the form
 * isSaveTemporary recognises for removeSaveTemporaries. The free-space probe is the only state
 * kept between calls, guarded by probeMutex.
 */
#include "SorvantiDelivery/Transport/DeliveryFiles.h"

#include <cerrno>
#include <limits>
#include <mutex>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "SorvantiSupport/Uuid.h"

namespace sorvanti::delivery {
namespace {

[[noreturn]] void fail(SyncError::Case errorCase) { throw SyncError(errorCase); }

// Whether anything is there, following symbolic links (a dangling link counts as nothing).
bool existsFollowing(const std::filesystem::path& path) {
    struct stat ignored {};
    return ::stat(path.c_str(), &ignored) == 0;
}

std::mutex probeMutex;
// Empty until setFreeSpaceProbe installs one; space then asks the system.
FreeSpaceProbe freeSpaceProbe;

std::optional<std::int64_t> systemFreeSpace(const std::filesystem::path& path) {
    const std::uint64_t free = posix::freeSpace(path);
    // A larger amount is reported as the int64 maximum, as a plain cast could turn it negative.
    constexpr auto largest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    return static_cast<std::int64_t>(free > largest ? largest : free);
}

}  // namespace

// A missing path, a symbolic link and a failed lookup all give invalidInput, so a caller that gets
// a status knows the path itself was no link.
posix::FileStatus info(const std::filesystem::path& path) {
    std::optional<posix::FileStatus> status;
    try {
        status = posix::lstatPath(path);
    } catch (const posix::PosixError&) {
        fail(SyncError::Case::invalidInput);
    }
    if (!status || status->type == posix::FileType::symbolicLink) fail(SyncError::Case::invalidInput);
    return *status;
}

Bytes read(const std::filesystem::path& path, std::int64_t maximum) {
    if (maximum < 0 || maximum == std::numeric_limits<std::int64_t>::max()) fail(SyncError::Case::invalidInput);
    // This status is passed to openMatching below, which ties the opened file to the one checked
    // here.
    const posix::FileStatus status = info(path);
    if (status.type != posix::FileType::regular || status.size < 0 || status.size > maximum) {
        fail(SyncError::Case::invalidInput);
    }
    std::optional<posix::FileDescriptor> file;
    try {
        file = posix::openMatching(path, status, O_RDONLY);
    } catch (const posix::PosixError&) {
        fail(SyncError::Case::invalidInput);
    }
    // A different file is at the path now: it changed between the two looks.
    if (!file) fail(SyncError::Case::integrity);
    posix::BoundedRead content = posix::readBounded(file->get(), maximum);
    // The length must equal the size seen earlier: if 300 bytes were expected and 280 arrive, the
    // file changed meanwhile and no partial content is returned.
    if (content.exceeded || static_cast<std::int64_t>(content.bytes.size()) != status.size) {
        fail(SyncError::Case::integrity);
    }
    return std::move(content.bytes);
}

void save(const std::vector<std::uint8_t>& bytes, const std::filesystem::path& path) {
    // A link that resolves is refused by info. A dangling link counts as nothing there, and the
    // rename later replaces the link itself.
    if (existsFollowing(path) && info(path).type != posix::FileType::regular) fail(SyncError::Case::invalidState);
    // The temporary sits beside its target because a rename cannot cross file systems. A bare name
    // such as "latest.json" has an empty parent, which stands for ".".
    const std::filesystem::path directory = path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
    const std::filesystem::path temporary = directory / (std::string(temporaryPrefix) + UUID::random().uppercaseString());
    posix::FileDescriptor file;
    try {
        file = posix::createPrivateFile(temporary);
    } catch (const posix::PosixError&) {
        fail(SyncError::Case::invalidState);
    }
    bool renamed = false;
    try {
        // The umask may narrow 0600; the file is always exactly 0600.
        if (::fchmod(file.get(), 0600) != 0) throw posix::PosixError(posix::SystemCall::open, errno);
        posix::writeAll(file.get(), bytes);
        // The content must be on disk before the rename, or a crash could leave the final name on
        // an incomplete file.
        posix::syncDescriptor(file.get());
        file.reset();
        try {
            posix::renamePath(temporary, path);
        } catch (const posix::PosixError&) {
            fail(SyncError::Case::invalidState);
        }
        // From here the temporary name is gone, so a failing flush must not lead to the unlink. In
        // that case save throws although the new content is already at `path`.
        renamed = true;
        // Syncing the directory makes the rename itself last through a crash.
        flush(directory);
    } catch (...) {
        file.reset();
        if (!renamed) ::unlink(temporary.c_str());
        throw;
    }
}

void directory(const std::filesystem::path& path) {
    if (!existsFollowing(path)) {
        try {
            posix::createPrivateDirectory(path);
        } catch (const posix::PosixError&) {
            fail(SyncError::Case::invalidInput);
        }
    }
    // Checked for a directory just created as well as for an existing one, so whatever is at the
    // path now has to meet the rules.
    const posix::FileStatus status = info(path);
    // The mask 077 covers the group and other bits: mode 0700 passes and 0750 does not.
    if (status.type != posix::FileType::directory || status.owner != ::getuid() || (status.mode & 077) != 0) {
        fail(SyncError::Case::invalidInput);
    }
}

// Adds up the sizes of the regular files below `path`. Directories count towards the entry limit
// but add no bytes, and a file with two names in the tree is added twice.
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
    // On success the stream owns the descriptor and closedir closes both; only on failure must the
    // descriptor be closed by hand. The same holds for each child below.
    DIR* root = ::fdopendir(rootFd);
    if (root == nullptr) {
        ::close(rootFd);
        fail(SyncError::Case::invalidState);
    }
    stack.push_back(root);
    try {
        while (!stack.empty()) {
            // The deepest open directory is read first; once it ends and is popped, its parent's
            // stream goes on where it stopped.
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
            // Tested before the entry is counted, so exactly usageEntryLimit entries pass and the
            // next one is refused.
            if (entries >= usageEntryLimit) fail(SyncError::Case::capacity);
            struct stat record {};
            if (::fstatat(::dirfd(current), entry->d_name, &record, AT_SYMLINK_NOFOLLOW) != 0) {
                fail(SyncError::Case::invalidInput);
            }
            if (S_ISLNK(record.st_mode)) fail(SyncError::Case::invalidInput);
            if (S_ISREG(record.st_mode)) {
                total += record.st_size;
                // Tested after each file, so an oversized tree ends the walk early.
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
                // Sockets, pipes and devices have no place in a delivery directory.
                fail(SyncError::Case::invalidState);
            }
            ++entries;
        }
    } catch (...) {
        // Every stream still open is on the stack, so this frees them all, whatever the depth of
        // the failure.
        closeAll();
        throw;
    }
    return total;
}

void space(const std::filesystem::path& path, std::int64_t bytes) {
    FreeSpaceProbe probe;
    {
        std::lock_guard lock(probeMutex);
        // Copied under the lock and called outside it, so a slow probe holds up nobody and may
        // itself call setFreeSpaceProbe without a deadlock.
        probe = freeSpaceProbe;
    }
    // An installed probe replaces the system's answer; if it returns nothing, the check fails.
    std::optional<std::int64_t> free = probe ? probe(path) : systemFreeSpace(path);
    std::int64_t needed = 0;
    // The amount needed is `bytes` plus the reserve, and a sum that overflows counts as lack of
    // space. The order matters: `free` is tested before it is read, and the addition fills
    // `needed` before the comparison.
    if (!free || __builtin_add_overflow(bytes, spaceReserve, &needed) || *free < needed) {
        fail(SyncError::Case::capacity);
    }
}

void flush(const std::filesystem::path& path) {
    try {
        posix::syncDirectory(path);
    } catch (const posix::PosixError&) {
        fail(SyncError::Case::invalidState);
    }
}

std::optional<FileLock> privateLock(const std::filesystem::path& path, bool oneLink, bool create) {
    std::optional<FileLock> lock;
    std::optional<posix::FileStatus> status;
    try {
        lock = FileLock::tryAcquire(path, create);
        // A lock that is not obtained is an ordinary result here, whereas lockExclusively throws
        // for it.
        if (!lock) return std::nullopt;
        status = lock->status();
    } catch (const posix::PosixError&) {
        fail(SyncError::Case::invalidState);
    }
    // If a rule fails, the local `lock` is destroyed on the way out, which releases the file
    // again.
    if (status->type != posix::FileType::regular || status->owner != ::getuid() || (status->mode & 077) != 0 ||
        (oneLink && status->linkCount != 1)) {
        fail(SyncError::Case::invalidState);
    }
    return lock;
}

FreeSpaceProbe setFreeSpaceProbe(FreeSpaceProbe probe) {
    std::lock_guard lock(probeMutex);
    // Hands back the previous probe so that the caller can restore it later.
    return std::exchange(freeSpaceProbe, std::move(probe));
}

}  // namespace sorvanti::delivery

namespace sorvanti::delivery {

bool exists(const std::filesystem::path& path) { return existsFollowing(path); }

FileLock lockExclusively(const std::filesystem::path& path) {
    std::optional<FileLock> lock;
    try {
        lock = FileLock::tryAcquire(path);
    } catch (const posix::PosixError&) {
        fail(SyncError::Case::invalidState);
    }
    if (!lock) fail(SyncError::Case::invalidState);
    return std::move(*lock);
}

bool isSaveTemporary(std::string_view name) {
    for (const std::string_view prefix : {temporaryPrefix, preparationTemporaryPrefix}) {
        // The rest must be an uppercase UUID, as save writes it, so a file that merely shares the
        // prefix is kept.
        if (name.starts_with(prefix) &&
            UUID::parse(name.substr(prefix.size()), UUID::LetterCase::requireUppercase).has_value()) {
            return true;
        }
    }
    return posix::isTemporaryName(name, ".startup-");
}

void removeSaveTemporaries(const std::filesystem::path& directory) {
    // The temporary of a save still in progress matches too, so call this only while nothing is
    // being saved in the directory.
    if (posix::removeEntries(directory, isSaveTemporary)) flush(directory);
}

}  // namespace sorvanti::delivery
