#pragma once

#include <filesystem>
#include <optional>

#include "SorvantiSupport/FileSystem.h"

namespace sorvanti {

// An advisory lock held with flock(LOCK_EX | LOCK_NB) on a lock file. A lock that someone else
// holds is reported busy at once, never waited for. flock belongs to the open file description,
// so a second open of the same file in this process is refused as well as one in another
// process. The lock is released when the object is destroyed (or by release()). Move-only; one
// owner thread at a time.
class FileLock {
public:
    // Opens (creating with mode 0600 when missing, unless `create` is false; no symbolic link
    // followed) and locks `path`. None when the lock is held elsewhere. Throws posix::PosixError
    // when the file cannot be opened (a missing file without `create` included) or flock fails
    // otherwise. The caller checks the file's owner and mode through
    // status() when its rules ask for it.
    static std::optional<FileLock> tryAcquire(const std::filesystem::path& path, bool create = true);

    FileLock(FileLock&&) noexcept = default;
    FileLock& operator=(FileLock&&) noexcept = default;

    const std::filesystem::path& path() const noexcept { return path_; }
    bool held() const noexcept { return descriptor_.valid(); }
    // fstat of the locked file. Throws posix::PosixError.
    posix::FileStatus status() const;
    // Closes the file, which drops the lock. Idempotent.
    void release() noexcept { descriptor_.reset(); }

private:
    FileLock(std::filesystem::path path, posix::FileDescriptor descriptor)
        : path_(std::move(path)), descriptor_(std::move(descriptor)) {}

    std::filesystem::path path_;
    posix::FileDescriptor descriptor_;
};

// flock(LOCK_EX | LOCK_NB) on a descriptor the caller opened and checked: the one locking
// primitive of every lease. False when another open file description holds the lock (never
// waits); EINTR is retried; any other failure throws posix::PosixError (flock). `path` only
// names the file for the fault seam.
bool tryLockExclusively(int descriptor, const std::filesystem::path& path);

}  // namespace sorvanti
