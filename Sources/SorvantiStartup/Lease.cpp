/*
 * Turns a path, or a descriptor handed down by a parent process, into a held lock. Both kinds pass
 * the same checks in acquire before they are locked. A child gets the number from
 * takeInheritedLeaseDescriptor and gives it to the constructor with the lock's path.
 */
#include "SorvantiStartup/Lease.h"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "SorvantiStartup/Failure.h"

namespace sorvanti {

namespace {

int acquire(const std::string& path, std::optional<int> inherited) {
    int fd = inherited ? *inherited
                       : ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    auto fail = [&](const char* code) {
        if (fd >= 0) ::close(fd);
        throw Failure(code);
    };
    if (fd < 3) fail("lock_unavailable");
    struct stat opened {};
    if (::fstat(fd, &opened) != 0) fail("unsafe_lock");
    struct stat named {};
    // The lock counts only if the name still leads to this inode: after a rename or unlink, others
    // would lock a different file. lstat also refuses a symlink at the path.
    if (::lstat(path.c_str(), &named) != 0 || named.st_dev != opened.st_dev ||
        named.st_ino != opened.st_ino) {
        fail("unsafe_lock");
    }
    if (named.st_uid != ::getuid() || !S_ISREG(named.st_mode) || (named.st_mode & 077) != 0 ||
        named.st_nlink != 1) {
        fail("unsafe_lock");
    }
    // An inherited descriptor shares its parent's lock, so locking it again succeeds at once.
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EINTR) fail("owner_busy");
    }
    int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0 || ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) != 0) fail("lock_flags");
    return fd;
}

}  // namespace

Lease::Lease(const std::string& path, std::optional<int> inherited) : fd(acquire(path, inherited)) {}

Lease::~Lease() { ::close(fd); }

std::string Lease::globalPath() {
    return "/tmp/sorvanti-player-" + std::to_string(::getuid()) + ".lock";
}

std::string Lease::servicePath() {
    return "/tmp/sorvanti-service-" + std::to_string(::getuid()) + ".lock";
}

int takeInheritedLeaseDescriptor() {
    const char* value = ::getenv(leaseVariable);
    if (!value) throw Failure("worker_lease_required");
    std::string text(value);
    std::int32_t fd = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), fd);
    // The round trip refuses other spellings: "07" parses to 7, which prints as "7".
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || fd <= 2 ||
        std::to_string(fd) != text) {
        throw Failure("worker_lease_required");
    }
    ::unsetenv(leaseVariable);
    return fd;
}

}  // namespace sorvanti
