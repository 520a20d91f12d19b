#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "SorvantiPlayer/PlayerCommandLine.h"
#include "SorvantiPlayer/PlayerConfiguration.h"
#include "SorvantiPlayer/PlayerSignals.h"

namespace sorvanti {

// One of the player's runtimes (classic continuous player, compact runtime, compact deployment
// runtime). It owns everything it builds and releases it when `run` ends.
class PlayerRuntime {
public:
    virtual ~PlayerRuntime() = default;
    // Polls on the calling (main) thread until the stop request, the duration (none: unbounded,
    // or no duration for an inspection) or a failure ends it. Called once. Throws PlayerFailure
    // with the runtime's code, or passes other errors through.
    virtual void run(std::optional<double> seconds, bool inspect) = 0;
};

// What a runtime is built from: the validated configuration, the stop watcher (both outlive
// the runtime) and, for the deployment runtime, whether journal collection runs.
struct PlayerRuntimeContext {
    const PlayerConfiguration& configuration;
    PlayerSignals& signals;
    bool collectJournals = false;
};

// Builds a runtime; may throw PlayerFailure or pass other errors through.
using PlayerRuntimeFactory = std::function<std::unique_ptr<PlayerRuntime>(const PlayerRuntimeContext&)>;

// Which factory builds each runtime kind. A kind without one is a runtime this build does not
// have. A plain value, filled before the entry runs; not thread-safe.
class PlayerRuntimeRegistry {
public:
    // Sets the factory of `kind`, replacing an earlier one.
    void add(PlayerRuntimeKind kind, PlayerRuntimeFactory factory);
    bool contains(PlayerRuntimeKind kind) const { return factories_.contains(kind); }
    // Builds the runtime of `kind`. Throws PlayerFailure "runtime_unavailable" when the kind
    // has no factory, so an unbuilt mode fails instead of pretending to play.
    std::unique_ptr<PlayerRuntime> make(PlayerRuntimeKind kind, const PlayerRuntimeContext& context) const;

private:
    std::map<PlayerRuntimeKind, PlayerRuntimeFactory> factories_;
};

// The runtimes of the SorvantiPlayer program; each runtime adds its factory here.
PlayerRuntimeRegistry builtInPlayerRuntimes();

}  // namespace sorvanti
