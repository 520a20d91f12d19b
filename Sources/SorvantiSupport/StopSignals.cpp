/*
 * Blocks SIGTERM and SIGINT in the calling thread and fills posix_spawn attributes that settle how
 * a child meets them, both from one shared signal set.
 */
#include "SorvantiSupport/StopSignals.h"

#include <pthread.h>

namespace sorvanti {

sigset_t stopSignalSet() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    return set;
}

void holdStopSignals() {
    const sigset_t set = stopSignalSet();
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

bool setSpawnedStopSignals(posix_spawnattr_t& attributes, SpawnedStopSignals stopSignals) {
    const sigset_t stops = stopSignalSet();
    sigset_t mask;
    // With a null new set the call only reads the mask, so the caller's other blocked signals
    // carry over to the child.
    if (::pthread_sigmask(SIG_BLOCK, nullptr, &mask) != 0) return false;
    if (stopSignals == SpawnedStopSignals::held) {
        sigaddset(&mask, SIGTERM);
        sigaddset(&mask, SIGINT);
    } else {
        sigdelset(&mask, SIGTERM);
        sigdelset(&mask, SIGINT);
    }
    // posix_spawn ignores the mask and the default set unless these flags name them.
    return ::posix_spawnattr_setsigmask(&attributes, &mask) == 0 &&
           ::posix_spawnattr_setsigdefault(&attributes, &stops) == 0 &&
           ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) == 0;
}

}  // namespace sorvanti
