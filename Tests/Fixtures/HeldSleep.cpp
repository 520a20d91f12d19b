/*
 * Sleep calls run through a function that owns a reference to the shared object, and block on one
 * condition variable until the hold is lifted, a pass is given or the token is cancelled. Tests
 * change or read the same state under the mutex.
 */
#include "Fixtures/HeldSleep.h"

#include "SorvantiSupport/Error.h"

namespace sorvanti::testing {

std::shared_ptr<HeldSleep> HeldSleep::make(bool held) { return std::shared_ptr<HeldSleep>(new HeldSleep(held)); }

std::function<void(double, const CancelToken&)> HeldSleep::function() {
    return [self = shared_from_this()](double seconds, const CancelToken& cancel) { self->sleep(seconds, cancel); };
}

void HeldSleep::hold() {
    std::lock_guard guard(mutex_);
    held_ = true;
}

void HeldSleep::release() {
    std::lock_guard guard(mutex_);
    held_ = false;
    changed_.notify_all();
}

void HeldSleep::letOneGo() {
    std::lock_guard guard(mutex_);
    ++passes_;
    changed_.notify_all();
}

int HeldSleep::calls() const {
    std::lock_guard guard(mutex_);
    return calls_;
}

int HeldSleep::waiting() const {
    std::lock_guard guard(mutex_);
    return waiting_;
}

std::vector<double> HeldSleep::durations() const {
    std::lock_guard guard(mutex_);
    return durations_;
}

bool HeldSleep::waitForCalls(int count, std::chrono::seconds limit) const {
    std::unique_lock guard(mutex_);
    return changed_.wait_for(guard, limit, [&] { return calls_ >= count; });
}

void HeldSleep::onSleep(std::function<void(int)> action) {
    std::lock_guard guard(mutex_);
    onSleep_ = std::move(action);
}

void HeldSleep::sleep(double seconds, const CancelToken& cancel) {
    cancel.throwIfCancelled();
    std::function<void(int)> action;
    int call = 0;
    {
        std::lock_guard guard(mutex_);
        // The number is taken before the action and calls_ rises after it, so once waitForCalls(1)
        // succeeds, one action has finished. The action runs unlocked and may therefore call
        // release() or letOneGo() itself.
        call = ++started_;
        action = onSleep_;
    }
    if (action) action(call);
    std::unique_lock guard(mutex_);
    ++calls_;
    durations_.push_back(seconds);
    ++waiting_;
    changed_.notify_all();
    const bool released = changed_.wait(guard, cancel.stopToken(), [&] { return !held_ || passes_ > 0; });
    // A pass is spent only while held; one given while released stays for a later hold.
    if (released && held_) --passes_;
    --waiting_;
    changed_.notify_all();
    if (!released) throw CancellationError();
}

}  // namespace sorvanti::testing
