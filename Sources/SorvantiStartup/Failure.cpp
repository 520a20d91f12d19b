#include "SorvantiStartup/Failure.h"

#include <csignal>
#include <limits>
#include <pthread.h>

namespace sorvanti {

std::atomic<std::int32_t> stopRequested{0};
double preparationDeadline = std::numeric_limits<double>::infinity();
const Clock* preparationClock = &SystemClock::shared();

namespace {

void onStopSignal(int) { stopRequested.store(1); }

void maskStopSignals(int how) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    ::pthread_sigmask(how, &set, nullptr);
}

void setStopDisposition(void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
}

}  // namespace

void holdStopSignals() { maskStopSignals(SIG_BLOCK); }

void defaultStopSignals() {
    setStopDisposition(SIG_DFL);
    maskStopSignals(SIG_UNBLOCK);
}

void installStopHandlers() {
    setStopDisposition(onStopSignal);
    maskStopSignals(SIG_UNBLOCK);
}

}  // namespace sorvanti
