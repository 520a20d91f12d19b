#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace sorvanti {

inline constexpr std::size_t servicePlanBudget = 16384;

// The validated service plan ("service.json"): what the supervisor starts for every attempt and
// under which timing. An immutable value once built; any thread may read it.
struct ServicePlan {
    // Reads and validates the plan at `path`: the plan itself, both executables against their
    // digests, the player configuration against its digest, the maintenance plan against its
    // digest, the player arguments against the configuration's output policy and the timing
    // choice. Takes no lock and writes nothing. Throws Failure with the code of the first failed
    // check (the codes of the file, JSON, identity and configuration checks pass through);
    // "startup_stop_requested" when a stop arrives while an executable is hashed.
    explicit ServicePlan(const std::string& path);

    std::string path;       // as given, proven canonical
    std::string directory;  // the service directory: `path` without its last component
    std::string planSHA256;
    std::string startup;
    std::string player;
    std::string playerSHA256;
    std::string config;
    std::optional<std::string> maintenancePlan;
    std::vector<std::string> arguments;
    std::string root;  // the player's runtime root, where it keeps "health.json"
    // Timing in seconds of uptime.
    double pollInterval = 0;
    double startupGrace = 0;
    double stallLimit = 0;
    double killGrace = 0;
    double stableAfter = 0;
    std::vector<double> restartDelays;
};

// Reads a duration given after "--run-seconds" in a service plan: the player's own number
// grammar, finite, from 1 to 900 seconds. Nullopt when refused.
std::optional<double> serviceRunSeconds(const std::string& text);

}  // namespace sorvanti
