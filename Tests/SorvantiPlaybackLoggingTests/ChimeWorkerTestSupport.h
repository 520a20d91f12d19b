#pragma once

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <mutex>
#include <vector>

#include "Fixtures/ChimeLedgerFixtures.h"
#include "SorvantiPlaybackLogging/ChimeJournalJob.h"
#include "SorvantiSupport/SerialQueue.h"

// Builders shared by the chime worker tests.
namespace sorvanti::chimetest {

using namespace sorvanti::testing;

// A clock that returns `readings` one call after another, then the last one again. Safe to call
// from the worker's thread.
inline WallClockReader clockReading(std::vector<WallInstant> readings) {
    struct State {
        std::mutex mutex;
        std::vector<WallInstant> readings;
        std::size_t next = 0;
    };
    auto state = std::make_shared<State>();
    state->readings = std::move(readings);
    return [state] {
        std::lock_guard lock(state->mutex);
        const auto index = std::min(state->next++, state->readings.size() - 1);
        return state->readings[index];
    };
}

// A queue whose first task waits until open() is called, so that work queued behind it is held
// back; opened on destruction at the latest.
class GatedQueue {
public:
    GatedQueue() : queue_(std::make_shared<SerialQueue>("sorvanti.test")) {
        queue_->async([opened = gate_.get_future().share()] { opened.wait(); });
    }
    ~GatedQueue() { open(); }
    const std::shared_ptr<SerialQueue>& queue() const { return queue_; }
    void open() {
        if (!opened_) gate_.set_value();
        opened_ = true;
    }
    // Opens the gate and waits until everything queued so far has run.
    void drain() {
        open();
        queue_->sync([] {});
    }

private:
    std::shared_ptr<SerialQueue> queue_;
    std::promise<void> gate_;
    bool opened_ = false;
};

class ChimeWorkerTest : public ::testing::Test {
protected:
    ChimeJournalFixture files_;
    ChimeOccurrence occurrence_ = sampleOccurrence();
    WallInstant fade_ = occurrence_.fadeStartsAt();

    ChimeJournalLocation location() const { return {files_.directory(), files_.identity(), files_.limits()}; }
    // Brings the occurrence to `state` in the journal, an hour before its fade start.
    void reach(std::optional<ChimeLedgerState> state, const ChimeOccurrence& occurrence) const {
        files_.withLedger([&](ChimeExecutionLedger& ledger) { bringTo(ledger, occurrence, state, fade_ - 3600); });
    }
    void reach(std::optional<ChimeLedgerState> state) const { reach(state, occurrence_); }
};

}  // namespace sorvanti::chimetest
