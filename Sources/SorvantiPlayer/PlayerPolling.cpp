#include "SorvantiPlayer/PlayerPolling.h"

#include <chrono>
#include <thread>

#include "SorvantiPlayer/PlayerFailure.h"

namespace sorvanti {

PlayerPolling PlayerPolling::system() {
    return {.clock = std::shared_ptr<const Clock>(&SystemClock::shared(), [](const Clock*) {}),
            .sleep = [](double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }};
}

void PlayerPolling::waitUntil(double seconds, const std::function<bool()>& condition, const std::string& code) const {
    const double deadline = uptime() + seconds;
    while (!condition()) {
        if (uptime() >= deadline) throw PlayerFailure(code);
        sleep(waitStep);
    }
}

}  // namespace sorvanti
