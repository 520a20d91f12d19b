#pragma once

#include <filesystem>

#include "SorvantiSupport/FileSystem.h"

namespace sorvanti {

// The environment variable through which the launcher hands its locked lease descriptor over.
inline constexpr const char* startupLockVariable = "SORVANTI_STARTUP_LOCK_FD";

// At most one player per user: holds an exclusive advisory lock (flock) on the per-user lock
// file for the object's life. Either adopts the locked descriptor the launcher passed across its
// exec in SORVANTI_STARTUP_LOCK_FD, or opens and locks the lock file itself. A lock held
// elsewhere is reported at once, never waited for. Not copyable; construct it on the main thread
// before any other thread exists (it reads and changes the environment).
class PlayerInstanceLock {
public:
    // Locks defaultPath().
    PlayerInstanceLock();
    // Locks `lockPath` (tests use their own). Removes SORVANTI_STARTUP_LOCK_FD from the
    // environment whether it was set or not, so that no later child inherits it. Throws
    // PlayerFailure:
    // - "invalid_startup_lock": the variable is set but is not the decimal digits of a 32-bit
    //   number of at least 3, the lock file cannot be opened, or the descriptor is not that file
    //   (the inherited descriptor is then left open);
    // - "instance_lock_unavailable": without the variable, the lock file cannot be opened or
    //   created (mode 0600);
    // - "player_already_running_or_unsafe_lock": the file is not a private regular file of the
    //   running user with one link, the lock is held by another open file, or close-on-exec
    //   cannot be set (the descriptor is closed).
    explicit PlayerInstanceLock(const std::filesystem::path& lockPath);
    PlayerInstanceLock(const PlayerInstanceLock&) = delete;
    PlayerInstanceLock& operator=(const PlayerInstanceLock&) = delete;

    // "/tmp/sorvanti-player-<real user ID>.lock", the file the launcher locks too.
    static std::filesystem::path defaultPath();

    int fd() const noexcept { return descriptor_.get(); }

private:
    // Closing it releases the lock (unless another process still holds the same open file).
    posix::FileDescriptor descriptor_;
};

}  // namespace sorvanti
