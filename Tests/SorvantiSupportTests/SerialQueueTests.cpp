/*
 * Exercises a queue that runs tasks one by one on its own thread, through async, sync, close and
 * closeWithin, and through destruction while work is pending. Promises hold the worker at a known
 * point instead of sleeps, so the outcome does not hang on timing. Tests that drop the queue early
 * keep their counters in shared pointers held by the tasks.
 */
#include "SorvantiSupport/SerialQueue.h"

#include <atomic>
#include <future>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>
#include <pthread.h>

namespace sorvanti {
namespace {

TEST(SerialQueueTests, tasksRunOneAtATimeInSubmissionOrderAndCloseDrainsThem) {
    // A plain vector is enough: tasks append to it one at a time, and this thread reads it only
    // after close() has drained the queue.
    std::vector<int> order;
    std::atomic<int> running{0};
    std::atomic<bool> overlapped{false};
    SerialQueue queue("sorvanti.test");
    std::promise<void> gate;
    std::shared_future<void> opened = gate.get_future().share();
    // The first task holds the queue so that every other one is still queued at close().
    ASSERT_TRUE(queue.async([opened] { opened.wait(); }));
    for (int i = 0; i < 200; ++i) {
        ASSERT_TRUE(queue.async([&, i] {
            // fetch_add returns the value from before, so anything but 0 means another task was
            // still inside.
            if (running.fetch_add(1) != 0) overlapped = true;
            order.push_back(i);
            running.fetch_sub(1);
        }));
    }
    // close() blocks this thread until the tasks are done, and the first task waits for the gate,
    // so another thread has to open it.
    std::thread opener([&] { gate.set_value(); });
    queue.close();
    opener.join();
    ASSERT_EQ(order.size(), 200U);
    for (int i = 0; i < 200; ++i) EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
    EXPECT_FALSE(overlapped);
    // After close() a task is refused with false, and a second close() is accepted.
    EXPECT_FALSE(queue.async([] {}));
    queue.close();
}

TEST(SerialQueueTests, theThreadCarriesTheLabelCutToFifteenBytes) {
    SerialQueue queue("sorvanti.release-update");
    // The name is read inside sync because pthread_self() must be the worker. Linux allows 16
    // bytes with the ending NUL, so 15 remain: "sorvanti.releas". label() keeps the full text.
    std::string name = queue.sync([] {
        char buffer[32] = {};
        pthread_getname_np(pthread_self(), buffer, sizeof buffer);
        return std::string(buffer);
    });
    EXPECT_EQ(name, "sorvanti.releas");
    EXPECT_EQ(queue.label(), "sorvanti.release-update");
    EXPECT_FALSE(queue.isCurrent());
    EXPECT_TRUE(queue.sync([&] { return queue.isCurrent(); }));
}

TEST(SerialQueueTests, syncCarriesResultsAndExceptionsBackAndRefusesItsOwnThread) {
    SerialQueue queue("sorvanti.test");
    EXPECT_EQ(queue.sync([] { return 42; }), 42);
    EXPECT_THROW(queue.sync([]() -> int { throw std::runtime_error("task failed"); }), std::runtime_error);
    // A nested sync would wait for the very thread it runs on. It must throw instead, and the
    // outer sync carries the answer back.
    bool refused = queue.sync([&] {
        try {
            queue.sync([] {});
        } catch (const std::logic_error&) {
            return true;
        }
        return false;
    });
    EXPECT_TRUE(refused);
    queue.close();
    // Where async returns false on a closed queue, sync throws, as it has no result to return.
    EXPECT_THROW(queue.sync([] {}), std::logic_error);
}

TEST(SerialQueueTests, aWorkerThatMissesItsDeadlineIsAbandonedAndFinishesAlone) {
    auto queue = std::make_unique<SerialQueue>("sorvanti.test");
    std::promise<void> gate;
    std::promise<void> done;
    auto finished = done.get_future();
    auto counter = std::make_shared<std::atomic<int>>(0);
    queue->async([opened = gate.get_future().share()] { opened.wait(); });
    queue->async([counter, &done] {
        counter->fetch_add(1);
        done.set_value();
    });
    // The first task is still blocked, so a zero deadline must be missed. The reset that follows
    // must not join the worker: the gate opens only afterwards, on this same thread.
    EXPECT_FALSE(queue->closeWithin(std::chrono::nanoseconds(0)));
    queue.reset();
    gate.set_value();
    finished.wait();
    EXPECT_EQ(counter->load(), 1);

    SerialQueue idle("sorvanti.test");
    // The hour is only an upper bound; an idle worker ends at once.
    EXPECT_TRUE(idle.closeWithin(std::chrono::hours(1)));
}

// A worker whose task holds the last reference to the object owning the queue: the queue dies
// on its own thread and must neither hang nor end the process.
TEST(SerialQueueTests, aTaskMayReleaseTheQueuesLastOwner) {
    auto queue = std::make_shared<SerialQueue>("sorvanti.test");
    std::promise<void> gate;
    std::promise<void> done;
    auto finished = done.get_future();
    auto ran = std::make_shared<std::atomic<int>>(0);
    // The task holds a second owner of its queue. The lambda is mutable so that it can reset its
    // own copy.
    queue->async([held = queue, opened = gate.get_future().share()]() mutable {
        opened.wait();
        held.reset();
    });
    queue->async([ran, &done] {
        ran->fetch_add(1);
        done.set_value();
    });
    // Dropped before the gate opens, so the task's copy is surely the last one and the queue is
    // destroyed on its worker thread.
    queue.reset();
    gate.set_value();
    // The task queued behind the releasing one still runs.
    finished.wait();
    EXPECT_EQ(ran->load(), 1);
}

}  // namespace
}  // namespace sorvanti
