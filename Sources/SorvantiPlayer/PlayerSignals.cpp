#include "SorvantiPlayer/PlayerSignals.h"

#include <csignal>

#include <pthread.h>

#include "SorvantiSupport/StopSignals.h"

namespace sorvanti {

PlayerSignals::PlayerSignals(Watching watching) {
    if (watching == Watching::none) return;
    holdStopSignals();
    watcher_ = std::thread([this] { watch(); });
}

PlayerSignals::~PlayerSignals() {
    if (!watcher_.joinable()) return;
    {
        std::lock_guard guard(lock_);
        closing_ = true;
    }
    // Directed at the watcher alone, where the signal is blocked: its sigwait takes it.
    pthread_kill(watcher_.native_handle(), SIGTERM);
    watcher_.join();
}

bool PlayerSignals::requested() const {
    std::lock_guard guard(lock_);
    return requested_;
}

void PlayerSignals::request() {
    std::lock_guard guard(lock_);
    requested_ = true;
}

void PlayerSignals::watch() {
    const sigset_t set = stopSignalSet();
    for (;;) {
        int received = 0;
        if (sigwait(&set, &received) != 0) continue;
        std::lock_guard guard(lock_);
        if (closing_) return;
        requested_ = true;
    }
}

}  // namespace sorvanti
