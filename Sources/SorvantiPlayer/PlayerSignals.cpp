#include "SorvantiPlayer/PlayerSignals.h"

#include <csignal>

#include <pthread.h>

namespace sorvanti {
namespace {

sigset_t stopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    return set;
}

}  // namespace

PlayerSignals::PlayerSignals(Watching watching) {
    if (watching == Watching::none) return;
    const sigset_t set = stopSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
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
    const sigset_t set = stopSignals();
    for (;;) {
        int received = 0;
        if (sigwait(&set, &received) != 0) continue;
        std::lock_guard guard(lock_);
        if (closing_) return;
        requested_ = true;
    }
}

}  // namespace sorvanti
