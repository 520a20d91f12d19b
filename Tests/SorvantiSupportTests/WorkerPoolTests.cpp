#include "SorvantiSupport/WorkerPool.h"

#include <atomic>
#include <future>
#include <latch>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Fixtures/Eventually.h"
#include "SorvantiSupport/Error.h"

namespace sorvanti {
namespace {

// A gate that tests open once; work waits on it.
class Gate {
public:
    void open() { promise_.set_value(); }
    void wait() const { future_.wait(); }

private:
    std::promise<void> promise_;
    std::shared_future<void> future_ = promise_.get_future().share();
};

// What one run did: the items whose work started, and the finish calls in order.
struct Trace {
    std::mutex mutex;
    std::set<std::size_t> started;
    std::vector<std::size_t> finished;

    void start(std::size_t index) {
        std::lock_guard lock(mutex);
        started.insert(index);
    }
};

std::string failureOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::runtime_error& error) {
        return error.what();
    } catch (const CancellationError&) {
        return "cancelled";
    }
    return "none";
}

// Some work for an item: a thousand rounds of a linear congruential generator.
std::uint64_t scrambled(std::size_t index) {
    std::uint64_t value = index;
    for (int round = 0; round < 1000; ++round) value = value * 6364136223846793005ULL + 1442695040888963407ULL;
    return value;
}

TEST(WorkerPoolTests, resultsComeInItemOrderWhateverTheWorkerCount) {
    for (const std::size_t workers : {std::size_t{1}, std::size_t{2}, std::size_t{8}}) {
        WorkerPool pool(workers);
        EXPECT_EQ(pool.workers(), workers);
        std::vector<std::uint64_t> results(200);
        std::vector<std::uint64_t> finished;
        pool.run(
            results.size(),
            [](std::size_t index) { return index % 3 != 0; },
            [&results](std::size_t index) { results[index] = scrambled(index); },
            [&](std::size_t index) { finished.push_back(results[index]); });
        std::vector<std::uint64_t> expected;
        for (std::size_t index = 0; index < results.size(); ++index) {
            expected.push_back(index % 3 != 0 ? scrambled(index) : 0);
        }
        EXPECT_EQ(finished, expected) << workers << " workers";
    }
    EXPECT_GE(WorkerPool::onlineCores(), 1U);
    EXPECT_EQ(WorkerPool(0).workers(), 1U);
}

TEST(WorkerPoolTests, itemsRunSideBySideUpToTheWorkerCount) {
    WorkerPool pool(4);
    std::latch together(4);
    std::atomic<int> running{0};
    std::atomic<int> most{0};
    pool.run(
        8,
        [&](std::size_t index) {
            const int now = ++running;
            int seen = most.load();
            while (now > seen && !most.compare_exchange_weak(seen, now)) {
            }
            // The first four meet here: they can only if four workers run at once.
            if (index < 4) together.arrive_and_wait();
            --running;
        },
        [](std::size_t) {});
    EXPECT_EQ(most.load(), 4);
}

// The first failure in item order is the one reported, whichever happened first in time, and
// nothing of a later item runs after it.
TEST(WorkerPoolTests, theFirstFailureInItemOrderWinsAndStopsTheRest) {
    struct Case {
        const char* name;
        std::size_t failingWork;    // work of this item throws "work <i>"
        std::size_t failingAdmit;   // admit of this item throws "admit <i>"
        std::size_t failingFinish;  // finish of this item throws "finish <i>"
        const char* expected;
    };
    constexpr std::size_t none = 1000;
    const Case cases[] = {
        {"work before admit", 3, 5, none, "work 3"},
        {"admit before work", 6, 2, none, "admit 2"},
        {"finish before work", 4, none, 1, "finish 1"},
        {"work before finish", 1, none, 4, "work 1"},
    };
    for (const Case& c : cases) {
        for (const std::size_t workers : {std::size_t{1}, std::size_t{3}}) {
            WorkerPool pool(workers);
            Trace trace;
            const std::string failure = failureOf([&] {
                pool.run(
                    40,
                    [&](std::size_t index) {
                        if (index == c.failingAdmit) throw std::runtime_error("admit " + std::to_string(index));
                        return true;
                    },
                    [&](std::size_t index) {
                        trace.start(index);
                        if (index == c.failingWork) throw std::runtime_error("work " + std::to_string(index));
                    },
                    [&](std::size_t index) {
                        trace.finished.push_back(index);
                        if (index == c.failingFinish) throw std::runtime_error("finish " + std::to_string(index));
                    });
            });
            EXPECT_EQ(failure, c.expected) << c.name << ", " << workers << " workers";
            const std::size_t first = std::min({c.failingWork, c.failingAdmit, c.failingFinish});
            std::vector<std::size_t> finishedBefore;
            for (std::size_t index = 0; index < first; ++index) finishedBefore.push_back(index);
            if (first == c.failingFinish) finishedBefore.push_back(first);
            EXPECT_EQ(trace.finished, finishedBefore) << c.name << ", " << workers << " workers";
        }
    }
}

TEST(WorkerPoolTests, aFailureWaitsForTheItemsRunningAndStopsHandingOutMore) {
    WorkerPool pool(2);
    Trace trace;
    Gate gate;
    std::atomic<bool> firstEnded{false};
    std::future<std::string> failure = std::async(std::launch::async, [&] {
        return failureOf([&] {
            pool.run(
                20,
                [&](std::size_t index) {
                    trace.start(index);
                    if (index == 0) {
                        gate.wait();
                        firstEnded = true;
                    }
                    if (index == 1) throw std::runtime_error("work 1");
                },
                [&](std::size_t index) { trace.finished.push_back(index); });
        });
    });
    // Item 1 fails at once while item 0 is still running.
    EXPECT_TRUE(testing::eventually([&] {
        std::lock_guard lock(trace.mutex);
        return trace.started.contains(1);
    }));
    gate.open();
    EXPECT_EQ(failure.get(), "work 1");
    EXPECT_TRUE(firstEnded.load());
    EXPECT_EQ(trace.finished, std::vector<std::size_t>{0});
    // Items already handed out may start before the failure is seen; nothing past the window of
    // four per worker ahead of item 1 (the oldest unfinished one then) ever does.
    EXPECT_LE(*trace.started.rbegin(), 8u);
}

// Admission has side effects (directories made, progress reported), so an item is admitted at
// most once, and none is admitted once a failure has been taken in.
TEST(WorkerPoolTests, eachItemIsAdmittedOnceAndNoneAfterAFailure) {
    WorkerPool pool(2);
    Trace trace;
    Gate gate;
    std::latch sevenAdmitted(1);
    std::latch threeFailing(1);
    std::vector<int> admissions(12);  // the run's caller thread only
    std::future<std::string> failure = std::async(std::launch::async, [&] {
        return failureOf([&] {
            pool.run(
                admissions.size(),
                [&](std::size_t index) {
                    ++admissions[index];
                    if (index == 7) sevenAdmitted.count_down();
                    return true;
                },
                [&](std::size_t index) {
                    trace.start(index);
                    if (index == 0) gate.wait();
                    if (index == 3) {
                        sevenAdmitted.wait();
                        threeFailing.count_down();
                        throw std::runtime_error("work 3");
                    }
                },
                [&](std::size_t index) { trace.finished.push_back(index); });
        });
    });
    // Item 0 holds one worker, so an item of another run can only start on the other one once it
    // has taken in the failure of item 3: after that run, the failure is known before item 0 ends.
    threeFailing.wait();
    pool.run(1, [](std::size_t) {}, [](std::size_t) {});
    gate.open();
    EXPECT_EQ(failure.get(), "work 3");
    EXPECT_EQ(trace.finished, (std::vector<std::size_t>{0, 1, 2}));
    // Items 0 to 7 were admitted ahead (four per worker) before item 3 failed, each once.
    EXPECT_EQ(admissions, (std::vector<int>{1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0}));
}

TEST(WorkerPoolTests, aCancellationEndsTheRunOnceTheItemsRunningEnd) {
    WorkerPool pool(2);
    CancelSource source;
    Trace trace;
    Gate gate;
    std::latch bothRunning(2);
    std::future<std::string> failure = std::async(std::launch::async, [&] {
        return failureOf([&] {
            pool.run(
                50,
                [&](std::size_t index) {
                    trace.start(index);
                    if (index < 2) {
                        bothRunning.count_down();
                        gate.wait();
                    }
                },
                [&](std::size_t index) { trace.finished.push_back(index); }, source.token());
        });
    });
    bothRunning.wait();
    source.cancel();
    gate.open();
    EXPECT_EQ(failure.get(), "cancelled");
    // The two running items end and are taken in order; nothing else started.
    EXPECT_EQ(trace.started, (std::set<std::size_t>{0, 1}));
    EXPECT_EQ(trace.finished, (std::vector<std::size_t>{0, 1}));

    // Cancelled before the start, nothing runs at all.
    Trace none;
    EXPECT_EQ(failureOf([&] {
                  pool.run(
                      5, [&](std::size_t index) { none.start(index); }, [](std::size_t) {}, source.token());
              }),
              "cancelled");
    EXPECT_TRUE(none.started.empty());
}

TEST(WorkerPoolTests, aRunFromInsideAWorkerRunsInPlaceAndTheSharedPoolCanBeReplaced) {
    auto pool = std::make_shared<WorkerPool>(1);
    std::vector<std::size_t> inner;
    pool->run(
        1, [&](std::size_t) { pool->run(3, [&](std::size_t index) { inner.push_back(index); }, [](std::size_t) {}); },
        [](std::size_t) {});
    EXPECT_EQ(inner, (std::vector<std::size_t>{0, 1, 2}));

    const std::shared_ptr<WorkerPool> previous = WorkerPool::replaceShared(pool);
    EXPECT_EQ(WorkerPool::shared(), pool);
    EXPECT_EQ(WorkerPool::replaceShared(previous), pool);
    (void)WorkerPool::replaceShared(nullptr);
    EXPECT_EQ(WorkerPool::shared()->workers(), WorkerPool::onlineCores());
    (void)WorkerPool::replaceShared(previous);
}

}  // namespace
}  // namespace sorvanti
