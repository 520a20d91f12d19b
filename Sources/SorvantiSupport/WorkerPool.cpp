#include "SorvantiSupport/WorkerPool.h"

#include <algorithm>
#include <deque>
#include <exception>

#include <pthread.h>
#include <unistd.h>

#include "SorvantiSupport/Error.h"

namespace sorvanti {
namespace {

// The pool whose worker this thread is, if any.
thread_local const WorkerPool* currentPool = nullptr;

// Items admitted ahead of the oldest unfinished one, per worker: enough that a long item does
// not leave the others idle, few enough that finished results waiting their turn stay small.
constexpr std::size_t aheadPerWorker = 4;

struct Shared {
    std::mutex mutex;
    std::shared_ptr<WorkerPool> pool;
};

Shared& sharedState() {
    // Never destroyed: a detached thread may still be loading when the process exits.
    static Shared* state = new Shared();
    return *state;
}

}  // namespace

struct WorkerPool::Batch {
    struct Slot {
        bool done = false;
        std::exception_ptr failure;
    };

    const std::function<void(std::size_t)>* work = nullptr;
    const CancelToken* cancel = nullptr;
    std::vector<Slot> slots;
    // Admitted items waiting for a worker, in order; the batch is in `waiting_` while any are.
    std::deque<std::size_t> queue;
    std::size_t running = 0;
    bool failed = false;  // an item's work failed
};

WorkerPool::WorkerPool(std::size_t workers) {
    const std::size_t count = std::max<std::size_t>(workers, 1);
    threads_.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        threads_.emplace_back([this] {
            (void)::pthread_setname_np(::pthread_self(), "worker-pool");
            currentPool = this;
            serve();
        });
    }
}

WorkerPool::~WorkerPool() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& thread : threads_) thread.join();
}

std::size_t WorkerPool::onlineCores() noexcept {
    const long count = ::sysconf(_SC_NPROCESSORS_ONLN);
    return count > 0 ? static_cast<std::size_t>(count) : 1;
}

std::shared_ptr<WorkerPool> WorkerPool::shared() {
    Shared& state = sharedState();
    std::lock_guard lock(state.mutex);
    if (!state.pool) state.pool = std::make_shared<WorkerPool>(onlineCores());
    return state.pool;
}

std::shared_ptr<WorkerPool> WorkerPool::replaceShared(std::shared_ptr<WorkerPool> pool) {
    Shared& state = sharedState();
    std::lock_guard lock(state.mutex);
    std::swap(state.pool, pool);
    return pool;
}

void WorkerPool::serve() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || !waiting_.empty(); });
        if (waiting_.empty()) return;
        // Runs take turns, one item each.
        Batch* batch = waiting_.front();
        waiting_.pop_front();
        const std::size_t index = batch->queue.front();
        batch->queue.pop_front();
        if (!batch->queue.empty()) waiting_.push_back(batch);
        Batch::Slot& slot = batch->slots[index];
        ++batch->running;
        lock.unlock();
        std::exception_ptr failure;
        try {
            batch->cancel->throwIfCancelled();
            (*batch->work)(index);
        } catch (...) {
            failure = std::current_exception();
        }
        lock.lock();
        if (failure) {
            // Everything queued comes after the failed item: none of it is needed any more.
            batch->failed = true;
            drop(*batch);
        }
        slot.failure = std::move(failure);
        slot.done = true;
        --batch->running;
        done_.notify_all();
    }
}

void WorkerPool::drop(Batch& batch) {
    if (batch.queue.empty()) return;
    for (const std::size_t index : batch.queue) {
        batch.slots[index].failure = std::make_exception_ptr(CancellationError());
        batch.slots[index].done = true;
    }
    batch.queue.clear();
    waiting_.remove(&batch);
}

void WorkerPool::run(std::size_t count, const std::function<void(std::size_t)>& work,
                     const std::function<void(std::size_t)>& finish, const CancelToken& cancel) {
    run(count, [](std::size_t) { return true; }, work, finish, cancel);
}

void WorkerPool::runInline(std::size_t count, const std::function<bool(std::size_t)>& admit,
                           const std::function<void(std::size_t)>& work,
                           const std::function<void(std::size_t)>& finish, const CancelToken& cancel) {
    for (std::size_t i = 0; i < count; ++i) {
        cancel.throwIfCancelled();
        if (admit(i)) work(i);
        finish(i);
    }
}

void WorkerPool::run(std::size_t count, const std::function<bool(std::size_t)>& admit,
                     const std::function<void(std::size_t)>& work, const std::function<void(std::size_t)>& finish,
                     const CancelToken& cancel) {
    if (currentPool == this) {
        runInline(count, admit, work, finish, cancel);
        return;
    }
    Batch batch;
    batch.work = &work;
    batch.cancel = &cancel;
    batch.slots.resize(count);
    const std::size_t ahead = aheadPerWorker * workers();

    // Whatever ends the run, the work already running ends first: it uses the caller's state.
    struct Settle {
        WorkerPool& pool;
        Batch& batch;
        ~Settle() {
            std::unique_lock lock(pool.mutex_);
            pool.drop(batch);
            pool.done_.wait(lock, [this] { return batch.running == 0; });
        }
    } settle{*this, batch};

    std::size_t next = 0;  // the next item to admit
    std::exception_ptr admitFailure;
    // Ends for good at the first failure: an item is admitted once, and none after a failure.
    bool admitting = true;
    const auto workFailed = [&] {
        std::lock_guard lock(mutex_);
        return batch.failed;
    };
    for (std::size_t head = 0; head < count; ++head) {
        while (admitting && next < count && next - head < ahead) {
            if (workFailed()) {
                admitting = false;
                break;
            }
            bool admitted = false;
            try {
                cancel.throwIfCancelled();
                admitted = admit(next);
            } catch (...) {
                admitFailure = std::current_exception();
                admitting = false;
                break;
            }
            std::lock_guard lock(mutex_);
            // An item that failed meanwhile ends the run before this one: it is not handed out.
            if (batch.failed) {
                admitting = false;
                break;
            }
            if (admitted) {
                if (batch.queue.empty()) waiting_.push_back(&batch);
                batch.queue.push_back(next);
                wake_.notify_one();
            } else {
                batch.slots[next].done = true;
            }
            ++next;
        }
        if (head == next) std::rethrow_exception(admitFailure);

        Batch::Slot& slot = batch.slots[head];
        {
            std::unique_lock lock(mutex_);
            const auto ended = [&slot] { return slot.done; };
            if (!done_.wait(lock, cancel.stopToken(), ended)) {
                // Cancelled: what has not started never will; what runs still ends in order.
                drop(batch);
                if (!admitFailure) admitFailure = std::make_exception_ptr(CancellationError());
                admitting = false;
                done_.wait(lock, ended);
            }
        }
        if (slot.failure) std::rethrow_exception(slot.failure);
        finish(head);
    }
}

}  // namespace sorvanti
