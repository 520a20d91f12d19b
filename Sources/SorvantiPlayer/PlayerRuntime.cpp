#include "SorvantiPlayer/PlayerRuntime.h"

#include "SorvantiPlayer/PlayerFailure.h"

namespace sorvanti {

void PlayerRuntimeRegistry::add(PlayerRuntimeKind kind, PlayerRuntimeFactory factory) {
    factories_[kind] = std::move(factory);
}

std::unique_ptr<PlayerRuntime> PlayerRuntimeRegistry::make(PlayerRuntimeKind kind,
                                                           const PlayerRuntimeContext& context) const {
    const auto found = factories_.find(kind);
    if (found == factories_.end() || !found->second) throw PlayerFailure("runtime_unavailable");
    std::unique_ptr<PlayerRuntime> runtime = found->second(context);
    if (!runtime) throw PlayerFailure("runtime_unavailable");
    return runtime;
}

}  // namespace sorvanti
