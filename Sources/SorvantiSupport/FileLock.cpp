#include "SorvantiSupport/FileLock.h"

#include <cerrno>

#include <sys/file.h>

namespace sorvanti {

std::optional<FileLock> FileLock::tryAcquire(const std::filesystem::path& path, bool create) {
    posix::FileDescriptor descriptor = posix::openPath(path, create ? O_RDWR | O_CREAT : O_RDWR, 0600);
    if (int injected = posix::injectedFault(posix::SystemCall::flock, path.native()); injected != 0) {
        if (injected == EWOULDBLOCK) return std::nullopt;
        throw posix::PosixError(posix::SystemCall::flock, injected);
    }
    for (;;) {
        if (::flock(descriptor.get(), LOCK_EX | LOCK_NB) == 0) break;
        if (errno == EINTR) continue;
        if (errno == EWOULDBLOCK) return std::nullopt;
        throw posix::PosixError(posix::SystemCall::flock, errno);
    }
    return FileLock(path, std::move(descriptor));
}

posix::FileStatus FileLock::status() const { return posix::fstatDescriptor(descriptor_.get()); }

}  // namespace sorvanti
