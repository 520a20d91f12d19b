#include "SorvantiPlayer/CompactDeploymentRuntime.h"
#include "SorvantiPlayer/PlayerRuntime.h"

namespace sorvanti {

// The classic continuous player and the compact runtime are not part of this build yet: their
// modes fail with "runtime_unavailable".
PlayerRuntimeRegistry builtInPlayerRuntimes() {
    PlayerRuntimeRegistry runtimes;
    runtimes.add(PlayerRuntimeKind::compactDeployment, [](const PlayerRuntimeContext& context) {
        return std::make_unique<CompactDeploymentRuntime>(context.configuration, context.signals,
                                                          context.collectJournals);
    });
    return runtimes;
}

}  // namespace sorvanti
