#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "SorvantiSupport/CancelToken.h"

namespace sorvanti {

// A fixed set of worker threads that run the independent items of an operation side by side
// while the operation itself keeps its sequential meaning: the same results in the same order
// and the same first failure. Several operations may share one pool; together they never run
// more items at once than the pool has workers. Any thread may use it.
class WorkerPool {
public:
    // At least one worker (0 counts as 1).
    explicit WorkerPool(std::size_t workers);
    // Joins the workers; no run may be in progress.
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    std::size_t workers() const noexcept { return threads_.size(); }

    // The processors online now, at least 1.
    static std::size_t onlineCores() noexcept;

    // The process's pool, made at first use with one worker per online core; it lives until the
    // process ends, so a run on an abandoned thread never meets a destroyed pool.
    static std::shared_ptr<WorkerPool> shared();
    // Makes `pool` the process's pool (none: back to one made at the next use) and returns the
    // one it replaces. Tests only, to pin the worker count.
    static std::shared_ptr<WorkerPool> replaceShared(std::shared_ptr<WorkerPool> pool);

    // Runs items 0 ..< count as the loop
    //     for i in 0 ..< count: { cancel.throwIfCancelled(); if (admit(i)) work(i); finish(i); }
    // would, except that `work` runs on the workers, several items at a time, and `admit` of an
    // item may run before `finish` of the items ahead of it (so `admit` must not depend on what
    // `finish` does). `admit` and `finish` run on the caller's thread in item order; `work` of an
    // item starts only after its `admit`, and items are handed to workers in order, never more
    // than a few times the worker count ahead of the oldest unfinished one. The first failure in
    // the loop's order is rethrown: after it nothing new starts, the work already running ends,
    // and nothing of a later item is called. A cancellation counts as the failure of the first
    // item not yet started (CancellationError); it also wakes the caller, so it returns as soon as
    // the items already running end. On a worker of this pool, the loop runs on the caller's
    // thread as written.
    void run(std::size_t count, const std::function<bool(std::size_t)>& admit,
             const std::function<void(std::size_t)>& work, const std::function<void(std::size_t)>& finish,
             const CancelToken& cancel = {});
    // The same with every item admitted.
    void run(std::size_t count, const std::function<void(std::size_t)>& work,
             const std::function<void(std::size_t)>& finish, const CancelToken& cancel = {});

private:
    struct Batch;

    void serve();
    // Takes the batch's waiting items off the pool, each failing as not run; under `mutex_`.
    void drop(Batch& batch);
    void runInline(std::size_t count, const std::function<bool(std::size_t)>& admit,
                   const std::function<void(std::size_t)>& work, const std::function<void(std::size_t)>& finish,
                   const CancelToken& cancel);

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable_any done_;
    // Runs with items waiting for a worker, served in turn.
    std::list<Batch*> waiting_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace sorvanti
