#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "SorvantiCore/PCMPlaybackCommand.h"
#include "SorvantiCore/PlaybackSnapshot.h"
#include "SorvantiSupport/Error.h"
#include "SorvantiSupport/Uuid.h"

namespace sorvanti {

// Makes playback commands from the mixer's planning state. The PCM producer calls it on its
// worker, never with its lock held; it must be safe to call from that thread and may throw.
using PCMCommandBuilder = std::function<std::vector<PCMPlaybackCommand>(const PCMPlanningState&)>;

// Refusals of a command update submission. The producer raises `busy` and `unavailable`;
// `staleOutputClock` belongs to its callers (the recovering player, the plan transport).
class AsyncCommandUpdateFailure : public Error {
    SORVANTI_ERROR_CASES(AsyncCommandUpdateFailure, busy, unavailable, staleOutputClock)
};

// Raw values equal the case names.
enum class AsyncCommandUpdateState { queued, preparing, applied, rejected, stale, cancelled };

std::string_view rawValue(AsyncCommandUpdateState state);
std::optional<AsyncCommandUpdateState> asyncCommandUpdateStateFromRawValue(std::string_view text);

// What became of one command update, as the submitter polls it.
struct AsyncCommandUpdateReceipt {
    static constexpr std::size_t maximumDetailCharacters = 512;

    UUID id;
    std::uint64_t generation = 0;
    std::optional<std::int64_t> fromFrame;
    AsyncCommandUpdateState state = AsyncCommandUpdateState::queued;
    // The mixer's rendered frame when the update was taken up or applied.
    std::optional<std::int64_t> preparedThroughFrame;
    // Empty, or the error's description cut to 512 characters (never inside a character).
    std::string detail;

    friend bool operator==(const AsyncCommandUpdateReceipt&, const AsyncCommandUpdateReceipt&) = default;
};

// An accepted update waiting for the producer's worker. `fromFrame` absent means: everything
// the mixer has not rendered yet.
struct WorkerCommandUpdate {
    UUID id;
    std::uint64_t generation = 0;
    std::optional<std::int64_t> fromFrame;
    PCMCommandBuilder build;
};

// The receipt detail for a caught error (see AsyncCommandUpdateReceipt::detail).
std::string commandUpdateDetail(const std::exception_ptr& error);

}  // namespace sorvanti
