#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "SorvantiStartup/Database.h"
#include "SorvantiStartup/Failure.h"

namespace sorvanti::testing {

// Free space seams for the preparation modes.
inline const FreeSpaceProvider plentyOfSpace = [](const std::string&) {
    return std::optional<std::uint64_t>(std::uint64_t{1} << 40);
};
inline FreeSpaceProvider fixedSpace(std::uint64_t bytes) {
    return [bytes](const std::string&) { return std::optional<std::uint64_t>(bytes); };
}

// Sets the preparation deadline and the clock it is read on for one scope, then puts back what
// was there (the process-wide values the preparation modes read).
class ScopedPreparationDeadline {
public:
    ScopedPreparationDeadline(double deadline, const Clock& clock)
        : deadline_(preparationDeadline), clock_(preparationClock) {
        preparationDeadline = deadline;
        preparationClock = &clock;
    }
    ~ScopedPreparationDeadline() {
        preparationDeadline = deadline_;
        preparationClock = clock_;
    }
    ScopedPreparationDeadline(const ScopedPreparationDeadline&) = delete;
    ScopedPreparationDeadline& operator=(const ScopedPreparationDeadline&) = delete;

private:
    double deadline_;
    const Clock* clock_;
};

// A stop request (as SIGTERM sets it) for one scope.
class ScopedStopRequest {
public:
    ScopedStopRequest() { stopRequested.store(1); }
    ~ScopedStopRequest() { stopRequested.store(0); }
    ScopedStopRequest(const ScopedStopRequest&) = delete;
    ScopedStopRequest& operator=(const ScopedStopRequest&) = delete;
};

}  // namespace sorvanti::testing
