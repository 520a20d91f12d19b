#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "Fixtures/Eventually.h"
#include "SorvantiPlaybackLoggingTests/RollingChimeOwnerTestSupport.h"

namespace sorvanti {
namespace {

using namespace chimetest;
using State = RollingChimeState;
using namespace std::chrono_literals;

constexpr int chimes = 32;

// A full window of 32 chimes carried through admission, proof and save while the owner's queue
// is slowed down: every journal job waits behind a sleeping task, and the clock its admissions
// read sleeps on the queue's thread too. The loop thread never waits for any of it.
class RollingChimeLedgerOwnerConcurrency : public RollingChimeOwnerTest {
protected:
    std::thread::id loop_ = std::this_thread::get_id();

    // The test's clock, slow when read off the loop thread.
    WallClockReader slowClock() {
        return [now = now_, loop = loop_] {
            if (std::this_thread::get_id() != loop) std::this_thread::sleep_for(1ms);
            return now->load();
        };
    }
    void slowDown() {
        queue_->async([] { std::this_thread::sleep_for(2ms); });
    }
    // Flushes until `done` holds (the deadline only keeps a broken worker from hanging the suite).
    bool flushUntil(const std::function<bool()>& done) {
        return testing::eventually([&] {
            owner_->flush();
            return done();
        });
    }
};

TEST_F(RollingChimeLedgerOwnerConcurrency, aFullWindowOnASlowQueue) {
    owner_ = std::make_shared<RollingChimeLedgerOwner>(files_.directory(), files_.identity(), chimeRunID,
                                                       ChimeObservationMode::offlineTest, chimes, files_.limits(),
                                                       slowClock(), queue_);
    owner_->evidenceBegan(sampleOutput());
    std::vector<ChimeAdmissionRequest> requests;
    for (int i = 0; i < chimes; ++i) requests.push_back(gridChime(i));

    // With the queue held, every loop-thread call returns although nothing behind the hold can
    // run: none of them waits for the queue. They run on a thread of their own so that a call
    // that did wait fails the test instead of hanging it.
    {
        QueueHold hold(queue_);
        auto loopCalls = std::async(std::launch::async, [&] {
            owner_->request(requests[0]);
            for (int pass = 0; pass < 100; ++pass) {
                owner_->flush();
                deliver(100 * (pass + 1), {}, 100 * pass);
                (void)owner_->takeReservation(requests[0].requestID);
                (void)owner_->snapshots();
                (void)owner_->workersDrained();
            }
            return stateOf(requests[0]);
        });
        ASSERT_EQ(loopCalls.wait_for(60s), std::future_status::ready);
        EXPECT_EQ(loopCalls.get(), State::admitting);
    }

    // Admissions one after another, the feed moving on meanwhile.
    std::vector<ChimeLedgerRecord> records;
    for (int i = 0; i < chimes; ++i) {
        if (i > 0) {
            slowDown();
            owner_->request(requests[i]);
        }
        std::int64_t frame = script_.produced();
        ASSERT_TRUE(flushUntil([&] {
            frame += 10;
            deliver(frame, {}, frame - 10);
            return stateOf(requests[i]) != State::admitting;
        }));
        ASSERT_EQ(stateOf(requests[i]), State::ready) << i << ": " << owner_->failure().value_or("");
        records.push_back(owner_->takeReservation(requests[i].requestID).value());
    }

    // Every chime rendered and heard; the saves pile up behind slow tasks while updates go on.
    for (int i = 0; i < chimes; ++i) {
        slowDown();
        deliver(clipEnd(requests[i]) + 1000, chimeEventsOf(records[i]), clipEnd(requests[i]));
    }
    ASSERT_TRUE(flushUntil([&] { return owner_->workersDrained(); }));
    EXPECT_EQ(owner_->failure(), std::nullopt);
    for (int i = 0; i < chimes; ++i) {
        EXPECT_EQ(stateOf(requests[i]), State::saved) << i;
        EXPECT_EQ(files_.snapshot(requests[i].occurrence).record->state, ChimeLedgerState::completed) << i;
        owner_->retire(requests[i].requestID);
    }
    EXPECT_TRUE(owner_->snapshots().empty());
}

}  // namespace
}  // namespace sorvanti
