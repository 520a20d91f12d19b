#pragma once

#include <optional>
#include <string>

namespace sorvanti {

// An exclusive, non-blocking flock on a private lock file, held while the object lives (and
// while any process that inherited the descriptor keeps it open). Not copyable; single-threaded.
class Lease {
public:
    // Opens (creating with 0600) and locks `path`, or adopts an inherited descriptor already
    // locked through the same open file description. The descriptor ends close-on-exec.
    // Throws Failure "lock_unavailable", "unsafe_lock", "owner_busy" or "lock_flags"; an
    // inherited descriptor is closed on failure.
    Lease(const std::string& path, std::optional<int> inherited = std::nullopt);
    ~Lease();
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;

    // The per-user player lease: "/tmp/sorvanti-player-<real uid>.lock".
    static std::string globalPath();
    // The per-user service lease of the supervisor and the service actions:
    // "/tmp/sorvanti-service-<real uid>.lock".
    static std::string servicePath();

    const int fd;
};

// The environment variable that carries a locked lease descriptor to a child.
inline constexpr const char* leaseVariable = "SORVANTI_STARTUP_LOCK_FD";

// Reads and removes the lease variable: it must be present and the exact decimal text of a
// signed 32-bit number above 2. Throws Failure "worker_lease_required" otherwise (the variable
// is then left as it was).
int takeInheritedLeaseDescriptor();

}  // namespace sorvanti
