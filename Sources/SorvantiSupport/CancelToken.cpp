/*
 * Turns a stop request into a CancellationError, either at once or by ending a wait early.
 * sleepFor tests the token again after waiting because the wait returns normally whether time ran
 * out or a stop came.
 */
#include "SorvantiSupport/CancelToken.h"

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>

#include "SorvantiSupport/Error.h"

namespace sorvanti {

void CancelToken::throwIfCancelled() const {
    if (isCancelled()) throw CancellationError();
}

void sleepFor(double seconds, const CancelToken& token) {
    token.throwIfCancelled();
    // Written as a negation so that NaN, for which every comparison is false, returns here too.
    if (!(seconds > 0)) return;
    std::mutex mutex;
    std::condition_variable_any condition;
    std::unique_lock lock(mutex);
    // Nothing notifies the condition; the constant false sends a spurious wake-up back to waiting.
    const auto never = [] { return false; };
    // Beyond about 292 years a steady-clock deadline would overflow: wait for cancellation only.
    constexpr double longest = 9.0e9;
    if (std::isinf(seconds) || seconds > longest) {
        condition.wait(lock, token.stopToken(), never);
    } else {
        const auto duration = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(seconds));
        condition.wait_for(lock, token.stopToken(), duration, never);
    }
    token.throwIfCancelled();
}

}  // namespace sorvanti
