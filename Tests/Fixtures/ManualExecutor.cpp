/*
 * Queues tasks under a mutex and runs them on the thread that asks for it, oldest first, until
 * close() drops what is left.
 */
#include "Fixtures/ManualExecutor.h"

#include <utility>

namespace sorvanti::fixtures {

ManualExecutor::~ManualExecutor() { close(); }

bool ManualExecutor::submit(std::function<void()> task) {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    tasks_.push_back(std::move(task));
    return true;
}

bool ManualExecutor::runNext() {
    std::function<void()> task;
    {
        std::lock_guard lock(mutex_);
        if (tasks_.empty()) return false;
        task = std::move(tasks_.front());
        tasks_.pop_front();
    }
    // Runs without the lock, so the task may itself submit, count or close.
    task();
    return true;
}

// A task that submits itself again each time keeps this from returning.
std::size_t ManualExecutor::runUntilIdle() {
    std::size_t ran = 0;
    while (runNext()) ++ran;
    return ran;
}

std::size_t ManualExecutor::pendingCount() const {
    std::lock_guard lock(mutex_);
    // Another thread's submit can outdate this count at once.
    return tasks_.size();
}

void ManualExecutor::close() {
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        dropped.swap(tasks_);
    }
    // Destroyed outside the lock: a task's captures may submit or inspect this executor.
}

}  // namespace sorvanti::fixtures
