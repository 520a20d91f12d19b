#include "SorvantiSupport/SerialExecutor.h"

#include <atomic>
#include <future>
#include <memory>

#include <gtest/gtest.h>

namespace sorvanti {
namespace {

// The owner of a worker may hold a lock its running task waits for: dropping the executor must
// not wait, and the queued tasks still run afterwards.
TEST(SerialExecutorTests, destroyingNeverWaitsAndQueuedTasksStillRun) {
    auto executor = makeSerialQueueExecutor("sorvanti.test");
    std::promise<void> gate;
    std::promise<void> done;
    auto finished = done.get_future();
    auto ran = std::make_shared<std::atomic<int>>(0);
    ASSERT_TRUE(executor->submit([opened = gate.get_future().share()] { opened.wait(); }));
    ASSERT_TRUE(executor->submit([ran, &done] {
        ran->fetch_add(1);
        done.set_value();
    }));
    executor.reset();  // returns although the first task is still blocked
    EXPECT_EQ(ran->load(), 0);
    gate.set_value();
    finished.wait();
    EXPECT_EQ(ran->load(), 1);
}

// A task may hold the last reference to its own executor.
TEST(SerialExecutorTests, aTaskMayDropTheLastReferenceToItsExecutor) {
    auto executor = makeSerialQueueExecutor("sorvanti.test");
    std::promise<void> gate;
    std::promise<void> done;
    auto finished = done.get_future();
    auto holder = std::make_shared<std::shared_ptr<SerialExecutor>>(executor);
    ASSERT_TRUE(executor->submit([holder, opened = gate.get_future().share(), &done] {
        opened.wait();
        holder->reset();  // the executor is destroyed here, on its own thread
        done.set_value();
    }));
    executor.reset();
    gate.set_value();
    finished.wait();
    EXPECT_EQ(*holder, nullptr);
}

}  // namespace
}  // namespace sorvanti
