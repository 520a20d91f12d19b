#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "SorvantiCore/PCMPlaybackCommand.h"
#include "SorvantiCore/SharedEventLog.h"
#include "SorvantiSupport/Json.h"

namespace sorvanti {

class PCMCommandError : public Error {
    SORVANTI_ERROR_CASES(PCMCommandError, invalidPlan, alreadyStarted, overlappingTransitions,
                         commandAfterStop, preparedAudioWouldChange, staleUpdate,
                         livePlanNotInstalled, invalidHistoryBoundary)
};

// An immutable, validated list of commands in execution order. Copies share the list.
using PCMCommandList = std::shared_ptr<const std::vector<PCMPlaybackCommand>>;

class PCMCommandPlan {
public:
    static constexpr std::size_t maximumCommands = 1024;
    static constexpr std::size_t maximumIDCharacters = 256;

    // Validates and orders the commands (stable by frame) for the mixer's rate and route; the
    // exclusive upper frame defaults to one day of frames. Throws PCMCommandError (invalidPlan,
    // overlappingTransitions, commandAfterStop) or PCMPlaylistAppendError::invalidTransaction.
    PCMCommandPlan(std::vector<PCMPlaybackCommand> commands, std::int64_t sampleRate, PlaybackRoute route,
                   std::optional<std::int64_t> upperFrameExclusive = std::nullopt);

    const std::vector<PCMPlaybackCommand>& commands() const { return *commands_; }
    const PCMCommandList& shared() const { return commands_; }

private:
    PCMCommandList commands_;
};

// One executed command: "applied", or "rejected" with the error's text (at most 512 characters).
struct PCMCommandEvent {
    std::string id;
    std::int64_t frame = 0;
    std::string result;
    std::string detail;

    friend bool operator==(const PCMCommandEvent&, const PCMCommandEvent&) = default;

    // Keys "id", "frame", "result", "detail"; decoding requires all four and throws JsonError.
    JsonValue json() const;
    static PCMCommandEvent fromJson(const JsonObjectReader& object);
};

struct PCMCommandDiagnostics {
    std::int64_t consumedCommands = 0;
    std::int64_t appliedCommands = 0;
    std::int64_t rejectedCommands = 0;
    std::vector<PCMCommandEvent> events;
    std::int64_t droppedEvents = 0;

    friend bool operator==(const PCMCommandDiagnostics&, const PCMCommandDiagnostics&) = default;
};

// The mixer's position in its plan and the bounded log of executed commands. A value; copies
// share the log.
struct PCMCommandCursor {
    static constexpr std::size_t maximumDetailCharacters = 512;

    std::int64_t next = 0;
    std::int64_t consumed = 0;
    std::int64_t applied = 0;
    std::int64_t rejected = 0;
    std::int64_t dropped = 0;
    SharedEventLog<PCMCommandEvent> events;

    // Records one executed command; `error` rejects it. Counters saturate.
    void record(const PCMPlaybackCommand& command, const std::exception_ptr& error = nullptr);

    PCMCommandDiagnostics diagnostics() const {
        return PCMCommandDiagnostics{consumed, applied, rejected, events.entries(), dropped};
    }

    friend bool operator==(const PCMCommandCursor&, const PCMCommandCursor&) = default;
};

}  // namespace sorvanti
