#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "SorvantiSupport/CancelToken.h"

namespace sorvanti::testing {

// A stand-in for the real-time sleep of a worker that pauses between attempts (a function of
// seconds and a cancel token, like sleepFor). Each call is counted, then, while the test holds the
// sleeps, waits until the test releases them or the caller's token is cancelled (CancellationError,
// as sleepFor). Released, calls return at once, so a worker's retries take no real time. Each call
// may first run `onSleep` (to move a manual clock, or to let a reader go). Thread-safe; the
// functions made keep it alive.
class HeldSleep : public std::enable_shared_from_this<HeldSleep> {
public:
    static std::shared_ptr<HeldSleep> make(bool held = false);

    std::function<void(double seconds, const CancelToken& cancel)> function();

    void hold();
    void release();
    // Lets one held call return (one now waiting, or the next one), the others staying held.
    void letOneGo();
    // Calls made so far, and how many of them are waiting now.
    int calls() const;
    int waiting() const;
    std::vector<double> durations() const;
    // Blocks until `count` calls were made; false after `limit` (a safety net for a broken test,
    // never a measure of speed).
    bool waitForCalls(int count, std::chrono::seconds limit = std::chrono::seconds(60)) const;
    // Called on the sleeping thread with the number of the call (1 for the first), before the
    // call counts as made and before it waits.
    void onSleep(std::function<void(int call)> action);

private:
    explicit HeldSleep(bool held) : held_(held) {}
    void sleep(double seconds, const CancelToken& cancel);

    mutable std::mutex mutex_;
    mutable std::condition_variable_any changed_;
    bool held_;
    int passes_ = 0;
    int started_ = 0;
    int calls_ = 0;
    int waiting_ = 0;
    std::vector<double> durations_;
    std::function<void(int)> onSleep_;
};

}  // namespace sorvanti::testing
