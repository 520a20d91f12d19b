#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace sorvanti::testing {

// Polls `condition` every millisecond until it holds. The deadline (real time) only keeps a
// broken worker from hanging the suite; no test should come near it.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::duration<double> deadline = std::chrono::seconds(60)) {
    const auto end = std::chrono::steady_clock::now() +
                     std::chrono::duration_cast<std::chrono::steady_clock::duration>(deadline);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return condition();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace sorvanti::testing
