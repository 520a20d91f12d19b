#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>

namespace sorvanti {

// A labelled serial worker: one thread runs submitted tasks one at a time in the order they
// were submitted. The thread is named after the label (cut to 15 bytes, the Linux limit).
//
// Tasks must not throw: an exception escaping a task is a bug and ends the process through
// std::terminate (workers turn their errors into states before returning). sync() is the
// exception: its task's exception is carried back to the caller.
//
// Any thread may submit. close() and closeWithin() must not be called from the queue's own
// thread (std::logic_error); abandon() may. The destructor may too: when a task drops the
// queue's last owner, the thread refuses new tasks, runs the ones already queued and ends on its
// own (detached).
class SerialQueue {
public:
    explicit SerialQueue(std::string label);
    // Drains and joins, as close(); on the queue's own thread it detaches instead.
    ~SerialQueue();
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    const std::string& label() const noexcept { return label_; }

    // Queues `task`. Returns false (and drops the task) when the queue was closed.
    bool async(std::function<void()> task);

    // Runs `task` on the queue and waits for its result; its exception is rethrown here. Throws
    // std::logic_error when called on the queue's own thread (it would wait for itself) or when
    // the queue is closed.
    template <typename Function>
    auto sync(Function&& task) -> std::invoke_result_t<Function&> {
        using Result = std::invoke_result_t<Function&>;
        if (isCurrent()) throw std::logic_error("SerialQueue::sync on its own queue: " + label_);
        auto packaged = std::make_shared<std::packaged_task<Result()>>(std::forward<Function>(task));
        std::future<Result> future = packaged->get_future();
        if (!async([packaged] { (*packaged)(); })) throw std::logic_error("SerialQueue closed: " + label_);
        return future.get();
    }

    // True on the queue's own thread.
    bool isCurrent() const noexcept;

    // Refuses new tasks, runs every task already queued, and joins the thread. Idempotent.
    void close();

    // Refuses new tasks and waits up to `timeout` for the queued ones to finish. Returns true
    // (and joins) when they did; otherwise the thread is abandoned: detached, it finishes the
    // queued tasks on its own, holding only the shared state and what the tasks own.
    bool closeWithin(std::chrono::nanoseconds timeout);

    // Refuses new tasks and abandons the thread at once without waiting: detached, it finishes
    // the queued tasks on its own, as after a missed closeWithin deadline. Any thread may call
    // it, the queue's own included. Idempotent.
    void abandon() noexcept;

private:
    struct State;
    // noexcept: a task that throws terminates the process instead of vanishing silently.
    static void run(const std::shared_ptr<State>& state) noexcept;

    std::string label_;
    std::shared_ptr<State> state_;
    std::thread thread_;
};

}  // namespace sorvanti
