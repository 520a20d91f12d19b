#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <spawn.h>
#include <string>
#include <vector>

#include "SorvantiStartup/J.h"
#include "SorvantiStartup/Lease.h"
#include "SorvantiSupport/Clock.h"
#include "SorvantiSupport/StopSignals.h"

namespace sorvanti {

struct ChildResult {
    std::int32_t status = 0;  // raw waitpid status
    bool terminated = false;  // the runner had to send SIGTERM
    std::string output;       // at most 16384 bytes of the child's standard output
};

// What the runner takes from its surroundings; tests replace the clock, the sleep and the
// directory of the anonymous report file.
struct ChildRunnerSeams {
    const Clock* clock = &SystemClock::shared();
    std::function<void(double seconds)> sleep;  // empty: really sleep
    std::string reportDirectory = "/tmp";
};

inline constexpr double childTimeBudget = 5.0;
inline constexpr std::size_t childOutputBudget = 16384;

// Runs `path` with `arguments` (without the program name) as a child that inherits the locked
// lease (its number in SORVANTI_STARTUP_LOCK_FD), writes its standard output to an unlinked
// private file and its standard error to /dev/null, and gets SIGTERM and SIGINT unblocked at
// their default action whatever the launcher's mask. The child is stopped (SIGTERM, after 1 s
// SIGKILL) when it outlives `seconds` or when stopRequested is set. Returns only after the child
// was reaped. Throws Failure "worker_report_unavailable", "spawn_actions", "worker_unavailable",
// "worker_wait_failed", "worker_unreaped", "startup_stop_requested", "worker_report_read" or
// "worker_report_budget". Single-threaded; leaves no file behind.
ChildResult child(const std::string& path, const std::vector<std::string>& arguments, const Lease& lease,
                  double seconds, const ChildRunnerSeams& seams = {});

// Runs the maintenance worker (`self` --worker --config ... --maintenance-plan ...) and turns
// its outcome into the maintenance report object. Without a plan: {"state":"notConfigured"}.
// A worker that could not be started, failed, overran or printed no object gives a "deferred"
// report; the other runner failures are thrown.
J runMaintenance(const std::string& self, const std::string& configuration,
                 const std::optional<std::string>& plan, const Lease& lease,
                 const ChildRunnerSeams& seams = {});

// Null-terminated C string vectors for posix_spawn and execv; owns its copies.
class CStringVector {
public:
    explicit CStringVector(const std::vector<std::string>& strings);
    char* const* data() { return pointers_.data(); }

private:
    std::vector<std::string> strings_;
    std::vector<char*> pointers_;
};

// Owns a posix_spawn file action list; a failed initialisation throws Failure(failureCode).
class SpawnActions {
public:
    explicit SpawnActions(const char* failureCode);
    ~SpawnActions();
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
    posix_spawn_file_actions_t* get() { return &actions_; }

private:
    posix_spawn_file_actions_t actions_;
};

// Owns a posix_spawn attribute set that starts the child with SIGTERM and SIGINT at their
// default action and, whatever the caller's mask, either `unblocked` (a stop ends a child that
// does not handle it: the probe, the worker) or `held` (a stop waits for the child's own
// handling: the start chain the supervisor spawns, which would otherwise die of a stop that
// comes before its first instruction). The rest of the caller's mask is kept. A failed
// preparation throws Failure(failureCode).
class SpawnAttributes {
public:
    using StopSignals = SpawnedStopSignals;
    SpawnAttributes(StopSignals stopSignals, const char* failureCode);
    ~SpawnAttributes();
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
    const posix_spawnattr_t* get() const { return &attributes_; }

private:
    posix_spawnattr_t attributes_;
};

// The process environment as name=value strings, without `name`.
std::vector<std::string> environmentWithout(const std::string& name);

// The process environment as name=value strings, with `name` set to `value` (added or replaced).
std::vector<std::string> environmentWith(const std::string& name, const std::string& value);

}  // namespace sorvanti
