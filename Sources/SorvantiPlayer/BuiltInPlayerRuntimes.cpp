/*
 * Builds the registry that maps three runtime kinds to factories. A factory constructs its runtime
 * from the context only when it is called, so filling the registry starts nothing.
 */
#include "SorvantiPlayer/CompactContinuousRuntime.h"
#include "SorvantiPlayer/CompactDeploymentRuntime.h"
#include "SorvantiPlayer/ContinuousPlayer.h"
#include "SorvantiPlayer/PlayerRuntime.h"

namespace sorvanti {

// Modes whose runtime is not registered here fail with "runtime_unavailable".
PlayerRuntimeRegistry builtInPlayerRuntimes() {
    PlayerRuntimeRegistry runtimes;
    runtimes.add(PlayerRuntimeKind::continuous, [](const PlayerRuntimeContext& context) {
        return std::make_unique<ContinuousPlayer>(context.configuration, context.signals);
    });
    runtimes.add(PlayerRuntimeKind::compactContinuous, [](const PlayerRuntimeContext& context) {
        return std::make_unique<CompactContinuousRuntime>(context.configuration, context.signals);
    });
    // Only this factory also hands on context.collectJournals; the other two runtimes take just
    // the configuration and the signals.
    runtimes.add(PlayerRuntimeKind::compactDeployment, [](const PlayerRuntimeContext& context) {
        return std::make_unique<CompactDeploymentRuntime>(context.configuration, context.signals,
                                                          context.collectJournals);
    });
    return runtimes;
}

}  // namespace sorvanti
