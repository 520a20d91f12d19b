#include "SorvantiPlayer/PlayerInstanceLock.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "SorvantiPlayer/PlayerFailure.h"

namespace sorvanti {
namespace {

// Reads and removes the variable in one step, so no path leaves it behind.
std::optional<std::string> takeStartupLockVariable() {
    std::optional<std::string> value;
    if (const char* text = ::getenv(startupLockVariable)) value = text;
    ::unsetenv(startupLockVariable);
    return value;
}

// Only plain decimal digits of a number from 3 to INT32_MAX; no sign, no spaces.
std::optional<int> inheritedDescriptor(const std::string& text) {
    if (text.empty()) return std::nullopt;
    std::int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
        if (value > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
    }
    if (value < 3) return std::nullopt;
    return static_cast<int>(value);
}

posix::FileDescriptor adopt(const std::string& variable, const std::filesystem::path& lockPath) {
    const auto invalid = [] { throw PlayerFailure("invalid_startup_lock"); };
    const std::optional<int> inherited = inheritedDescriptor(variable);
    if (!inherited) invalid();
    try {
        // Read before opening: a free inherited number is the one our own open would receive,
        // and the comparison would then find the lock file equal to itself.
        const posix::FileStatus given = posix::fstatDescriptor(*inherited);
        const posix::FileDescriptor named = posix::openPath(lockPath, O_RDONLY);
        if (!given.isSameFile(posix::fstatDescriptor(named.get()))) invalid();
    } catch (const posix::PosixError&) {
        invalid();
    }
    return posix::FileDescriptor(*inherited);
}

posix::FileDescriptor openOwn(const std::filesystem::path& lockPath) {
    try {
        return posix::openPath(lockPath, O_RDWR | O_CREAT, 0600);
    } catch (const posix::PosixError&) {
        throw PlayerFailure("instance_lock_unavailable");
    }
}

bool lockExclusively(int descriptor) {
    if (posix::injectedFault(posix::SystemCall::flock) != 0) return false;
    while (::flock(descriptor, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EINTR) return false;
    }
    return true;
}

bool setCloseOnExec(int descriptor) {
    const int flags = ::fcntl(descriptor, F_GETFD);
    return flags >= 0 && ::fcntl(descriptor, F_SETFD, flags | FD_CLOEXEC) == 0;
}

// The kept descriptor must be a private regular file of ours with one link, locked by us alone
// (an adopted descriptor already holds the lock through the same open file, so locking again
// succeeds) and close-on-exec.
bool isSafeAndLocked(int descriptor) {
    posix::FileStatus status;
    try {
        status = posix::fstatDescriptor(descriptor);
    } catch (const posix::PosixError&) {
        return false;
    }
    return status.owner == ::getuid() && (status.mode & 077) == 0 && status.type == posix::FileType::regular &&
           status.linkCount == 1 && lockExclusively(descriptor) && setCloseOnExec(descriptor);
}

}  // namespace

PlayerInstanceLock::PlayerInstanceLock() : PlayerInstanceLock(defaultPath()) {}

PlayerInstanceLock::PlayerInstanceLock(const std::filesystem::path& lockPath) {
    const std::optional<std::string> variable = takeStartupLockVariable();
    descriptor_ = variable ? adopt(*variable, lockPath) : openOwn(lockPath);
    if (!isSafeAndLocked(descriptor_.get())) {
        descriptor_.reset();
        throw PlayerFailure("player_already_running_or_unsafe_lock");
    }
}

std::filesystem::path PlayerInstanceLock::defaultPath() {
    return "/tmp/sorvanti-player-" + std::to_string(::getuid()) + ".lock";
}

}  // namespace sorvanti
