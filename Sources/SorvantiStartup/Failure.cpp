#include "SorvantiStartup/Failure.h"

#include <csignal>
#include <limits>

namespace sorvanti {

std::atomic<std::int32_t> stopRequested{0};
double preparationDeadline = std::numeric_limits<double>::infinity();
const Clock* preparationClock = &SystemClock::shared();

namespace {
void onStopSignal(int) { stopRequested.store(1); }
}  // namespace

void installStopHandlers() {
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
}

}  // namespace sorvanti
