#include "SorvantiPlayer/ContinuousPlayer.h"
#include "SorvantiPlayer/PlayerRuntime.h"

namespace sorvanti {

// The compact runtime and the compact deployment runtime are not part of this build yet: their
// modes fail with "runtime_unavailable".
PlayerRuntimeRegistry builtInPlayerRuntimes() {
    PlayerRuntimeRegistry runtimes;
    runtimes.add(PlayerRuntimeKind::continuous, [](const PlayerRuntimeContext& context) {
        return std::make_unique<ContinuousPlayer>(context.configuration, context.signals);
    });
    return runtimes;
}

}  // namespace sorvanti
