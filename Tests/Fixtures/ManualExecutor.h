#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

#include "SorvantiSupport/SerialExecutor.h"

namespace sorvanti::fixtures {

// A SerialExecutor that runs nothing by itself: the test runs the queued tasks on its own thread
// when it chooses, so a worker's progress between two calls is fixed by the test, not by the
// machine's load. Submission is thread-safe; run tasks from one thread at a time.
class ManualExecutor final : public SerialExecutor {
public:
    ManualExecutor() = default;
    // Drops the queued tasks unrun (and with them what they hold).
    ~ManualExecutor() override;
    ManualExecutor(const ManualExecutor&) = delete;
    ManualExecutor& operator=(const ManualExecutor&) = delete;

    bool submit(std::function<void()> task) override;

    // Runs the oldest queued task; false when none was queued.
    bool runNext();
    // Runs tasks, including those they submit, until none is queued; returns how many ran.
    std::size_t runUntilIdle();
    std::size_t pendingCount() const;
    // Refuses tasks from now on (submit returns false) and drops the queued ones.
    void close();

private:
    mutable std::mutex mutex_;
    std::deque<std::function<void()>> tasks_;
    bool closed_ = false;
};

}  // namespace sorvanti::fixtures
