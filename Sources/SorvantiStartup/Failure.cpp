/*
 * Keeps the process-wide stop flag and deadline, and switches SIGTERM and SIGINT between their
 * default action and a handler that sets the flag. Both switches set the disposition before
 * unblocking, because a pending signal is delivered on unblocking and must meet the new action.
 */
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

void unblockStopSignals() {
    const sigset_t set = stopSignalSet();
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

void setStopDisposition(void (*handler)(int)) {
    // The flags stay zero, without SA_RESTART, so a blocking call interrupted by the handler can
    // return EINTR.
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
}

}  // namespace

void defaultStopSignals() {
    setStopDisposition(SIG_DFL);
    unblockStopSignals();
}

void installStopHandlers() {
    setStopDisposition(onStopSignal);
    unblockStopSignals();
}

}  // namespace sorvanti
