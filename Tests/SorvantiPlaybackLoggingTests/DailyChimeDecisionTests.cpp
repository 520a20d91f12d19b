/*
 * Checks what a single chime decision concludes from the ledger state and the clock, and what it
 * writes to the journal. A decision is made at once but worked out on a serial queue, so its
 * outcome stays empty until the worker has run. The table covers the normal outcomes, and the
 * later tests cover a journal already open, a closed queue and an occurrence of another hotel.
 */
#include <gtest/gtest.h>

#include <limits>

#include "SorvantiPlaybackLogging/DailyChimeDecision.h"
#include "SorvantiPlaybackLoggingTests/ChimeWorkerTestSupport.h"

namespace sorvanti {
namespace {

using namespace chimetest;
using State = ChimeLedgerState;
using Outcome = DailyChimeDecision::Outcome;

class DailyChimeDecisionTest : public ChimeWorkerTest {
protected:
    std::shared_ptr<SerialQueue> queue_ = std::make_shared<SerialQueue>("sorvanti.test");

    // Makes a decision and waits for it: the queue is serial, so the empty sync block returns
    // after the queued worker, and callers can read the outcome directly.
    std::shared_ptr<DailyChimeDecision> decide(const ChimeOccurrence& occurrence, WallInstant now) {
        auto decision = DailyChimeDecision::make(location(), chimeRunID, occurrence, clockReading({now}), queue_);
        queue_->sync([] {});
        return decision;
    }
};

// Outcome by ledger state and clock; each row works on an occurrence of its own day.
TEST_F(DailyChimeDecisionTest, outcomeTable) {
    struct Row {
        const char* name;
        // Ledger state to reach before deciding; nullopt leaves the occurrence without a record.
        std::optional<State> prior;
        // Seconds from the fade start to the clock reading: negative is before it, and 0 still
        // counts as ahead.
        double nowFromFade;
        Outcome outcome;
        std::optional<std::string> decisionWritten;  // the new latest revision's decision, if any
    };
    const std::vector<Row> rows{
        {"no record, fade a minute ahead", std::nullopt, -60, DailyChimeDecision::Future{0}, std::nullopt},
        {"registered, fade ahead", State::registered, -60, DailyChimeDecision::Future{1}, std::nullopt},
        {"no record, fade start now", std::nullopt, 0, DailyChimeDecision::Future{0}, std::nullopt},
        {"registered, fade start now", State::registered, 0, DailyChimeDecision::Future{1}, std::nullopt},
        {"no record, fade a second past", std::nullopt, 1, DailyChimeDecision::Handled{}, "explicitUnknownSkip"},
        {"registered, fade past", State::registered, 1, DailyChimeDecision::Handled{}, "explicitSkip"},
        {"reserved ahead", State::reserved, -60, DailyChimeDecision::Handled{}, "explicitSkip"},
        {"completed", State::completed, 1, DailyChimeDecision::Handled{}, std::nullopt},
        {"skipped", State::skipped, -60, DailyChimeDecision::Handled{}, std::nullopt},
        {"clock not a number", std::nullopt, std::numeric_limits<double>::quiet_NaN(),
         DailyChimeDecision::Failed{"invalidEvidence"}, std::nullopt},
    };
    std::int64_t day = 20200;
    for (const auto& row : rows) {
        const auto occurrence = sampleOccurrence(localDateOfDay(day++));
        reach(row.prior, occurrence);
        // Taken after reach, so the events that set up the prior state are not counted as the
        // decision's own.
        const auto before = files_.snapshot(occurrence);
        const auto storedBefore = files_.storedEvents();
        const auto decision = decide(occurrence, occurrence.fadeStartsAt() + row.nowFromFade);
        EXPECT_EQ(decision->outcome(), row.outcome) << row.name;
        const auto after = files_.snapshot(occurrence);
        if (row.decisionWritten) {
            // A skip is exactly one new revision and one stored event.
            EXPECT_EQ(after.revision(), before.revision() + 1) << row.name;
            EXPECT_EQ(after.record->state, State::skipped) << row.name;
            EXPECT_EQ(after.record->decision, *row.decisionWritten) << row.name;
            EXPECT_EQ(files_.storedEvents(), storedBefore + 1) << row.name;
        } else {
            // Future, failed and already settled occurrences leave the journal as it was.
            EXPECT_EQ(after, before) << row.name;
            EXPECT_EQ(files_.storedEvents(), storedBefore) << row.name;
        }
    }
}

TEST_F(DailyChimeDecisionTest, nothingBeforeTheWorkerRunsAndFailuresOfTheOpen) {
    GatedQueue gated;
    const auto waiting = DailyChimeDecision::make(location(), chimeRunID, occurrence_, clockReading({fade_}), gated.queue());
    EXPECT_EQ(waiting->outcome(), std::nullopt);
    {
        // The journal was free when the decision was made and is held only while the worker runs,
        // so alreadyOpen shows that the worker does the opening.
        const auto held = files_.open();
        gated.drain();
        EXPECT_EQ(waiting->outcome(), Outcome(DailyChimeDecision::Failed{"alreadyOpen"}));
    }
    // The same occurrence is decided normally once the journal is released; the failed attempt
    // left no record, hence Future{0}.
    EXPECT_EQ(decide(occurrence_, fade_)->outcome(), Outcome(DailyChimeDecision::Future{0}));

    auto closed = std::make_shared<SerialQueue>("sorvanti.test");
    closed->close();
    // No sync is needed here, since the failure is already set when make returns.
    EXPECT_EQ(DailyChimeDecision::make(location(), chimeRunID, occurrence_, clockReading({fade_}), closed)->outcome(),
              Outcome(DailyChimeDecision::Failed{"closed"}));
}

TEST_F(DailyChimeDecisionTest, anOccurrenceOfAnotherHotelFails) {
    auto foreign = occurrence_;
    foreign.hotelID = "hotel-2";
    // The same clock reading gives Future{0} for the hotel's own occurrence, so the changed hotel
    // alone causes the failure.
    EXPECT_EQ(decide(foreign, fade_)->outcome(), Outcome(DailyChimeDecision::Failed{"wrongIdentity"}));
}

}  // namespace
}  // namespace sorvanti
