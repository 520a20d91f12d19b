#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "SorvantiSupport/SerialQueue.h"

namespace sorvanti {

// Whose a worker's queue is: the caller's (`shared`), or made for this worker alone (`dedicated`).
enum class QueueTenure { shared, dedicated };

// The shape every background chime worker shares: one job submitted once to a serial queue, its
// result published in one locked step, after which the worker counts as drained. The queued
// task keeps the worker's holder alive until it has published, so the owner may let go at any
// time and never waits for the job.
//
// Ownership: a queue made for this one worker (`QueueTenure::dedicated`) is kept for the worker's
// life, so it ends with it (on the queue's own thread when the task held the last reference,
// which SerialQueue allows). A queue shared with the caller is never kept: its owner's last drop
// must still drain and join it, so that no job runs after the owner has gone.
// Threads: `submit` once, from the holder's creator; every reader may run on any thread and
// holds the lock only to copy or change the published value.
template <typename Result>
class OneShotWorker {
public:
    OneShotWorker() = default;
    OneShotWorker(const OneShotWorker&) = delete;
    OneShotWorker& operator=(const OneShotWorker&) = delete;

    // Queues `job` on `queue` (kept only when `dedicated`). `holder` is the object that contains this worker; the task holds
    // it until the job's result is published. When the queue is closed and refuses the task,
    // `refused` is published at once. `job` runs on the queue and must not throw.
    template <typename Holder>
    void submit(const std::shared_ptr<SerialQueue>& queue, QueueTenure tenure, std::shared_ptr<Holder> holder,
                std::function<Result()> job, Result refused) {
        if (tenure == QueueTenure::dedicated) queue_ = queue;
        const bool queued = queue->async([this, holder = std::move(holder), job = std::move(job)] { publish(job()); });
        if (!queued) publish(std::move(refused));
    }

    // True once a result is published.
    bool drained() const {
        std::lock_guard lock(mutex_);
        return result_.has_value();
    }

    // Calls `use` with the published result (none before publication) under the lock and returns
    // what it returns; `use` may change the result (to hand a receipt out once) but not wait.
    template <typename Use>
    auto withResult(Use&& use) {
        std::lock_guard lock(mutex_);
        return use(result_);
    }
    template <typename Use>
    auto withResult(Use&& use) const {
        std::lock_guard lock(mutex_);
        return use(std::as_const(result_));
    }

private:
    void publish(Result result) {
        std::lock_guard lock(mutex_);
        result_ = std::move(result);
    }

    mutable std::mutex mutex_;
    std::optional<Result> result_;
    // Only a dedicated queue.
    std::shared_ptr<SerialQueue> queue_;
};

}  // namespace sorvanti
