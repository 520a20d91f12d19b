#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "SorvantiSupport/Clock.h"
#include "SorvantiSupport/Error.h"
#include "SorvantiSupport/StopSignals.h"

namespace sorvanti {

// The launcher's single error type: one snake-case code, printed as "reason" at the program's
// boundary. Any other exception reaching the boundary is reported as unexpectedFailureCode.
class Failure : public Error {
public:
    explicit Failure(std::string code) : Error("Failure", code, {}), code(std::move(code)) {}
    std::string code;
};

inline constexpr const char* unexpectedFailureCode = "maintenance_failed";

// Set to 1 by the SIGTERM/SIGINT handlers of the launcher; polled by every long step.
// Lock-free, so a signal handler may store to it.
extern std::atomic<std::int32_t> stopRequested;
static_assert(std::atomic<std::int32_t>::is_always_lock_free);

// The launcher holds SIGTERM and SIGINT (holdStopSignals) from its first instruction until its
// handlers are installed, and again from its last stop check to the exec, which keeps them held:
// a stop that comes then is the player's to take.
//
// Unblocks them with their default action, so a stop ends the process (the worker's way); a
// held one ends it at once.
void defaultStopSignals();
// Installs SIGTERM and SIGINT handlers that only set stopRequested to 1, then unblocks both: a
// stop held until now sets the flag at once.
void installStopHandlers();

// Uptime (seconds) by which a preparation mode must end: positive infinity until the launcher
// sets it, together with preparationClock (the clock it is read on), when such a mode starts.
// Main thread only.
extern double preparationDeadline;
extern const Clock* preparationClock;

}  // namespace sorvanti
