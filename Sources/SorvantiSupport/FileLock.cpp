/*
 * Takes non-blocking exclusive flock locks: tryAcquire opens the file, locks it through
 * tryLockExclusively and hands the descriptor to the FileLock that holds it.
 */
#include "SorvantiSupport/FileLock.h"

#include <cerrno>

#include <sys/file.h>

namespace sorvanti {

std::optional<FileLock> FileLock::tryAcquire(const std::filesystem::path& path, bool create) {
    posix::FileDescriptor descriptor = posix::openPath(path, create ? O_RDWR | O_CREAT : O_RDWR, 0600);
    if (!tryLockExclusively(descriptor.get(), path)) return std::nullopt;
    return FileLock(path, std::move(descriptor));
}

bool tryLockExclusively(int descriptor, const std::filesystem::path& path) {
    if (int injected = posix::injectedFault(posix::SystemCall::flock, path.native()); injected != 0) {
        // An injected EWOULDBLOCK means busy, just as from the kernel, so tests can simulate a
        // competing holder; other injected errors throw.
        if (injected == EWOULDBLOCK) return false;
        throw posix::PosixError(posix::SystemCall::flock, injected);
    }
    for (;;) {
        if (::flock(descriptor, LOCK_EX | LOCK_NB) == 0) return true;
        if (errno == EINTR) continue;
        // Contention is an expected outcome and returns false instead of throwing.
        if (errno == EWOULDBLOCK) return false;
        throw posix::PosixError(posix::SystemCall::flock, errno);
    }
}

posix::FileStatus FileLock::status() const { return posix::fstatDescriptor(descriptor_.get()); }

}  // namespace sorvanti
