#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "SorvantiStartup/J.h"
#include "SorvantiStartup/ServicePlan.h"
#include "SorvantiSupport/Clock.h"

namespace sorvanti {

// The service state document "service-state.json" beside the plan: the supervisor's memory of
// its restart budget, state, running child and last eight changes. In memory it is the
// document's object itself. Functions here are reentrant; the caller owns the object.

inline constexpr std::size_t serviceStateBudget = 16384;
inline constexpr std::size_t serviceHistoryLength = 8;

// The document's path: the plan's directory and "service-state.json".
std::string serviceStatePath(const ServicePlan& plan);

// The state used while no document exists ("ready", no attempts, empty history). Never written
// by itself.
J defaultServiceState(const ServicePlan& plan);

// Reads the document, or returns the default state when nothing is at its path. Throws Failure
// "path_unavailable", the file and JSON codes, "json_object", "json_keys", "json_integer",
// "json_array", "json_string" or "service_state_changed" (a document of another plan text, or
// one out of range).
J serviceState(const ServicePlan& plan);

// Writes the whole state object to `path` (the document's path). Throws the writer's Failure.
using ServiceStateWriter = std::function<void(const J& state, const std::string& path)>;

// The program's writer: atomicJSON, durable (file and directory synced).
void writeServiceState(const J& state, const std::string& path);

// Records one state change: sets "state", "reason" and "childPID", appends the history entry
// stamped `atUnix`, keeps the last eight entries, then writes the whole document to `path` with
// `write`. The object keeps the change even when the write fails; the write's Failure is thrown.
void saveServiceState(J& state, const std::string& path, const std::string& newState,
                      const std::optional<std::string>& reason, std::optional<std::int32_t> childPID,
                      WallInstant atUnix, const ServiceStateWriter& write = writeServiceState);

// A wall-clock instant as the shortest plain decimal text that reads back to the same double
// ("1700000000.25"). Throws Failure "state_write" for a non-finite value.
std::string unixTimeText(WallInstant atUnix);

}  // namespace sorvanti
