#pragma once

#include <cstdint>
#include <string>

#include "SorvantiStartup/Lease.h"
#include "SorvantiStartup/ServicePlan.h"
#include "SorvantiStartup/ServiceState.h"
#include "SorvantiSupport/Clock.h"

namespace sorvanti {

// What the service actions take from their surroundings; the program uses the defaults.
struct ServiceSeams {
    const Clock* clock = &SystemClock::shared();  // uptime for every wait, wall time for history
    std::string serviceLeasePath = Lease::servicePath();
    std::string playerLeasePath = Lease::globalPath();
    ServiceStateWriter writeState = writeServiceState;  // every write of the state document
};

// Runs a service action on the service plan at `planPath`:
// - "--service": supervises the start chain, one attempt after another under the plan's restart
//   budget, recording every change in the service state document; returns when the service
//   stopped, ended normally or needs attention (printing the state where the service's rules
//   say so). Installs the SIGTERM/SIGINT handlers; every wait is at most 250 ms. A failure
//   once supervision began is recorded before it is thrown, with no child left running:
//   ("attention", its code), or ("stopped", "requestedStop") for "startup_stop_requested";
//   when that write fails too, the document keeps what was last written.
// - "--service-inspect": prints the state.
// - "--service-reset" / "--service-stop": with the player lease also held, rewrites the state
//   to "ready" (no attempts) or "stopped" ("requestedStop") and prints it.
// Every action validates the plan and holds the service lease throughout. Throws Failure; the
// caller prints it as an "attention" line. No child outlives a failure. Main thread only.
void runService(const std::string& planPath, const std::string& action, const ServiceSeams& seams = {});

// Validates the plan again from its path, then spawns the start chain for one attempt with
// descriptors 0-2 on /dev/null, no other descriptor, the environment without the lease
// variable and SIGTERM and SIGINT held, so that the supervisor's stop is never lost nor fatal
// before the launcher takes it. Returns the child's process id. Throws the plan's Failure, or
// "service_spawn".
std::int32_t serviceSpawn(const ServicePlan& plan);

}  // namespace sorvanti
