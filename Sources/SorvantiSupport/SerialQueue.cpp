/*
 * Runs queued tasks on one thread that shares a State block with the SerialQueue object. async()
 * appends under the mutex and wakes run(), which takes tasks from the front until the queue is
 * closed and empty. The closing calls set the same flag and differ in whether they join, wait for
 * a time or detach. The block is held by shared_ptr, so a detached thread can outlive the object.
 */
#include "SorvantiSupport/SerialQueue.h"

#include <condition_variable>
#include <deque>
#include <mutex>

#include <pthread.h>

namespace sorvanti {

struct SerialQueue::State {
    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable idle;
    std::deque<std::function<void()>> tasks;
    bool closed = false;
    bool finished = false;
    std::thread::id worker;
};

SerialQueue::SerialQueue(std::string label) : label_(std::move(label)), state_(std::make_shared<State>()) {
    // Held while the thread starts: run() needs this mutex first, so no task can call isCurrent()
    // before the worker id is stored.
    std::unique_lock lock(state_->mutex);
    // Captures copies and not `this`, which a detached thread may outlive.
    thread_ = std::thread([state = state_, name = label_.substr(0, 15)] {
        (void)::pthread_setname_np(::pthread_self(), name.c_str());
        run(state);
    });
    state_->worker = thread_.get_id();
}

SerialQueue::~SerialQueue() {
    if (!thread_.joinable()) return;
    if (isCurrent()) {
        // The last owner let go inside one of the queue's own tasks: the thread cannot join
        // itself, so it finishes what is queued on its own.
        {
            std::lock_guard lock(state_->mutex);
            state_->closed = true;
        }
        thread_.detach();
        return;
    }
    close();
}

bool SerialQueue::async(std::function<void()> task) {
    {
        std::lock_guard lock(state_->mutex);
        if (state_->closed) return false;
        state_->tasks.push_back(std::move(task));
    }
    state_->wake.notify_one();
    return true;
}

bool SerialQueue::isCurrent() const noexcept {
    std::lock_guard lock(state_->mutex);
    return state_->worker == std::this_thread::get_id();
}

void SerialQueue::close() {
    if (isCurrent()) throw std::logic_error("SerialQueue::close on its own queue: " + label_);
    {
        std::lock_guard lock(state_->mutex);
        state_->closed = true;
    }
    state_->wake.notify_one();
    if (thread_.joinable()) thread_.join();
}

bool SerialQueue::closeWithin(std::chrono::nanoseconds timeout) {
    if (isCurrent()) throw std::logic_error("SerialQueue::closeWithin on its own queue: " + label_);
    bool finished = false;
    {
        std::unique_lock lock(state_->mutex);
        state_->closed = true;
        state_->wake.notify_one();
        // The wait releases the mutex, so run() can go on; `finished` is set after the last task
        // has ended.
        finished = state_->idle.wait_for(lock, timeout, [&] { return state_->finished; });
    }
    if (!thread_.joinable()) return true;
    if (finished) {
        thread_.join();
    } else {
        thread_.detach();
    }
    return finished;
}

void SerialQueue::abandon() noexcept {
    {
        std::lock_guard lock(state_->mutex);
        state_->closed = true;
    }
    state_->wake.notify_one();
    if (thread_.joinable()) thread_.detach();
}

void SerialQueue::run(const std::shared_ptr<State>& state) noexcept {
    std::unique_lock lock(state->mutex);
    for (;;) {
        // Closing does not skip work: closed with three tasks queued, the loop runs all three and
        // then breaks on the empty deque.
        state->wake.wait(lock, [&] { return state->closed || !state->tasks.empty(); });
        if (state->tasks.empty()) break;
        std::function<void()> task = std::move(state->tasks.front());
        state->tasks.pop_front();
        // Unlocked so that a task can call async() or isCurrent() here, which lock the same mutex.
        lock.unlock();
        task();
        // Destroy what the task captured before taking the lock again.
        task = nullptr;
        lock.lock();
    }
    state->finished = true;
    state->idle.notify_all();
}

}  // namespace sorvanti
