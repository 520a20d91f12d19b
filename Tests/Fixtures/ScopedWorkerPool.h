#pragma once

#include <cstddef>
#include <memory>

#include "SorvantiSupport/WorkerPool.h"

namespace sorvanti::testing {

// A pool of `workers` in place of the shared one while it lives: verifications run with a known
// worker count.
class ScopedWorkerPool {
public:
    explicit ScopedWorkerPool(std::size_t workers)
        : previous_(WorkerPool::replaceShared(std::make_shared<WorkerPool>(workers))) {}
    ~ScopedWorkerPool() { (void)WorkerPool::replaceShared(previous_); }
    ScopedWorkerPool(const ScopedWorkerPool&) = delete;
    ScopedWorkerPool& operator=(const ScopedWorkerPool&) = delete;

private:
    std::shared_ptr<WorkerPool> previous_;
};

}  // namespace sorvanti::testing
