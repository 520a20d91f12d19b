#include "Fixtures/UserLeaseTurn.h"

#include <cerrno>
#include <chrono>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace sorvanti::testing {
namespace {

std::string userLockPath(const std::string& name) {
    return "/tmp/sorvanti-" + name + "-" + std::to_string(::getuid()) + ".lock";
}

// Whether a probe can take the lock within a minute; a missing file is free.
bool becomesFree(const std::string& path) {
    for (int attempt = 0; attempt < 600; ++attempt) {
        // Never waits: another account may have put a FIFO there.
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        if (fd < 0) return errno == ENOENT;
        const bool taken = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
        ::close(fd);
        if (taken) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

}  // namespace

std::string UserLeaseTurn::playerLeasePath() { return userLockPath("player"); }
std::string UserLeaseTurn::serviceLeasePath() { return userLockPath("service"); }

UserLeaseTurn::UserLeaseTurn() : fd_(::open(userLockPath("startup-tests").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    while (fd_ >= 0 && ::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
    free_ = fd_ >= 0 && becomesFree(playerLeasePath()) && becomesFree(serviceLeasePath());
}

UserLeaseTurn::~UserLeaseTurn() {
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace sorvanti::testing
