#include "SorvantiPlayer/PlayerRuntime.h"

namespace sorvanti {

// The classic continuous player, the compact runtime and the compact deployment runtime are
// not part of this build yet: their modes fail with "runtime_unavailable".
PlayerRuntimeRegistry builtInPlayerRuntimes() { return PlayerRuntimeRegistry(); }

}  // namespace sorvanti
