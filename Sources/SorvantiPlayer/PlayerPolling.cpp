#include "SorvantiPlayer/PlayerPolling.h"

#include <cerrno>
#include <cmath>
#include <ctime>

#include "SorvantiPlayer/PlayerFailure.h"

namespace sorvanti {

namespace {

// A signal handled during the sleep does not cut it short.
void sleepFor(double seconds) {
    if (!(seconds > 0)) return;
    timespec request{};
    request.tv_sec = static_cast<time_t>(seconds);
    request.tv_nsec = static_cast<long>((seconds - std::floor(seconds)) * 1e9);
    while (::nanosleep(&request, &request) != 0 && errno == EINTR) {
    }
}

}  // namespace

PlayerPolling PlayerPolling::system() {
    return {.clock = SystemClock::sharedPointer(), .sleep = sleepFor};
}

void PlayerPolling::waitUntil(double seconds, const std::function<bool()>& condition, const std::string& code) const {
    const double deadline = uptime() + seconds;
    while (!condition()) {
        if (uptime() >= deadline) throw PlayerFailure(code);
        sleep(waitStep);
    }
}

}  // namespace sorvanti
