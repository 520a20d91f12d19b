/*
 * Plays one stream of playback evidence into a bridge that watches several reserved chimes and
 * checks that they are judged separately. The fixture reserves two chimes in the journal; a test
 * builds a batch from those records, feeds it an OutputScript's updates and reads the members'
 * snapshots and the stored records. The members share one output and one serial queue, so holding
 * the queue keeps their saves pending and draining it lets them finish. A saved state can be
 * relied on after a drain.
 */
#include <gtest/gtest.h>

#include <functional>

#include "Fixtures/ErrorOutcome.h"
#include "SorvantiPlaybackLogging/ChimeBatchEvidenceBridge.h"
#include "SorvantiPlaybackLoggingTests/ChimeEvidenceTestSupport.h"

namespace sorvanti {
namespace {

using namespace chimetest;
using testing::outcomeOf;
using Completion = ChimeCompletionState;
using Issues = std::set<ChimeEvidenceIssue>;

const std::string invalidEvidence = "ChimeLedgerError.invalidEvidence";
const UUID secondRule = *UUID::parse("8D2F4C1A-77B3-4E09-A5C2-1F0E9D8C7B6B");
const UUID secondRequest = *UUID::parse("AAAAAAAA-0000-4000-8000-000000000002");

// Two chimes a minute apart on one output: the sample occurrence reserved on the sample span,
// and a second rule's chime at 12:01:00 whose span lies 60 s (2880000 frames) later.
class ChimeBatchEvidenceBridgeTest : public ChimeEvidenceTest {
protected:
    ChimeLedgerRecord first_ = reserved();
    // 43260 is 12 * 3600 + 60. This member has to stay declared before second_, whose initializer
    // reads it.
    ChimeOccurrence secondOccurrence_{chimeHotel, secondRule, "2025-01-02", 43260, std::string(64, 'a'),
                                      std::string(64, 'b'), 96000, 48000, 48000};
    // The fade starts at 3360000, so the clip runs from 3456000 to 3504000. The 60 s shift has to
    // equal the minute between the two start times, or the batch is refused.
    ChimeLedgerRecord second_ = reserve(secondOccurrence_, sampleSpan(480000 + 2880000));

    ChimeLedgerRecord reserve(const ChimeOccurrence& occurrence, const ChimeOutputSpan& span) const {
        std::optional<ChimeLedgerRecord> record;
        files_.withLedger([&](ChimeExecutionLedger& ledger) {
            ledger.registerOccurrence(occurrence, fade_ - 3600, chimeRunID);
            // The 1 is the revision the registration just above left behind; the reservation
            // itself becomes revision 2.
            record = ledger.reserve(occurrence, 1, secondRequest, span, fade_ - 3600, chimeRunID, std::nullopt,
                                    std::nullopt).record;
        });
        return *record;
    }

    // A refused batch throws out of the constructor, which is how the table below sees it. Every
    // member gets queue_, so one QueueHold or one drainQueue covers the saves of the whole batch.
    std::unique_ptr<ChimeBatchEvidenceBridge> batch(const std::vector<ChimeLedgerRecord>& reservations) {
        return std::make_unique<ChimeBatchEvidenceBridge>(reservations, ChimeObservationMode::offlineTest,
                                                          files_.directory(), files_.identity(), chimeRunID,
                                                          files_.limits(), queue_);
    }
};

TEST_F(ChimeBatchEvidenceBridgeTest, constructionRefusesBatchesItCannotProve) {
    using Records = std::vector<ChimeLedgerRecord>;
    struct Row {
        const char* name;
        std::function<Records()> reservations;
        std::string outcome;
    };
    // Works on a copy, so second_ stays usable for the next row and first_ is always a good
    // partner; a refusal then comes from the changed record.
    const auto changedSecond = [&](const std::function<void(ChimeLedgerRecord&)>& change) {
        ChimeLedgerRecord second = second_;
        change(second);
        return Records{first_, second};
    };
    // In the grid row the second fade starts at 3360001, which is 2880001 frames after the first,
    // while the chimes' start times lie 60 * 48000 = 2880000 frames apart.
    const std::vector<Row> rows{
        {"two chimes in output order", [&] { return Records{first_, second_}; }, "ok"},
        {"no reservations", [] { return Records{}; }, invalidEvidence},
        {"33 reservations", [&] { return Records(33, first_); }, invalidEvidence},
        {"revision 0", [&] { return changedSecond([](auto& r) { r.revision = 0; }); }, invalidEvidence},
        {"revision 33", [&] { return changedSecond([](auto& r) { r.revision = 33; }); }, invalidEvidence},
        {"no span", [&] { return changedSecond([](auto& r) { r.span.reset(); }); }, invalidEvidence},
        {"another generation", [&] { return changedSecond([](auto& r) { r.span->generation = 2; }); },
         invalidEvidence},
        {"descending output order", [&] { return Records{second_, first_}; }, invalidEvidence},
        {"off the wall-clock grid", [&] { return changedSecond([](auto& r) { r.span->fadeStartFrame += 1; }); },
         invalidEvidence},
        {"the same chime twice", [&] { return Records{first_, first_}; }, invalidEvidence},
        // Passes the batch rule; its member bridge refuses it.
        {"a member that is no reservation",
         [&] { return changedSecond([](auto& r) { r.state = ChimeLedgerState::completed; }); }, invalidEvidence},
        {"an invalid occurrence", [&] { return changedSecond([](auto& r) { r.occurrence.clipFrames = 0; }); },
         "ChimeLedgerError.invalidOccurrence"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(outcomeOf([&] { batch(row.reservations()); }), row.outcome) << row.name;
    }
}

TEST_F(ChimeBatchEvidenceBridgeTest, eachMemberJudgesItsOwnChime) {
    auto bridge = batch({first_, second_});
    OutputScript script(sampleOutput());
    bridge->evidenceBegan(sampleOutput());
    {
        // Without the hold the first chime's save could finish before the two checks below look
        // for it.
        QueueHold hold(queue_);
        // The first chime rendered and heard through its end; the second not yet.
        bridge->evidenceUpdated(script.render(700000, chimeEventsOf(first_)).update(650000));
        EXPECT_FALSE(bridge->workersDrained());
        EXPECT_FALSE(bridge->allSaved());
    }
    // The hold has to be gone by now: a sync queued behind a held task would wait forever.
    drainQueue();
    // A member that has nothing to save counts as drained, so this holds while the second chime is
    // still waiting.
    EXPECT_TRUE(bridge->workersDrained());
    EXPECT_FALSE(bridge->allSaved());
    const std::vector<ChimeBatchEvidenceSnapshot> expected{
        {occurrence_.id(), first_.requestID, Completion::saved, true, true, {}, std::nullopt},
        {secondOccurrence_.id(), second_.requestID, Completion::awaitingOutput, false, true, {}, std::nullopt},
    };
    EXPECT_EQ(bridge->snapshots(), expected);

    // 3600000 lies past the second clip's end at 3504000. The batch starts at 700000, where the
    // first update stopped, so the second member sees a seamless feed only because it received
    // that update too.
    bridge->evidenceUpdated(script.render(3600000, chimeEventsOf(second_)).update(3600000));
    drainQueue();
    EXPECT_TRUE(bridge->allSaved());
    EXPECT_EQ(files_.snapshot(secondOccurrence_).record->state, ChimeLedgerState::completed);
}

TEST_F(ChimeBatchEvidenceBridgeTest, everyCallReachesEveryMember) {
    auto bridge = batch({first_, second_});
    OutputScript script(sampleOutput());
    bridge->evidenceBegan(sampleOutput(0, 2));  // another generation: refused by both
    bridge->evidenceBegan(sampleOutput());
    bridge->evidenceUpdated(script.render(1000).update());
    // Origin 5 instead of 0 makes this another output, though epoch and generation match. The end
    // is refused and the members stay open, as the loop below checks.
    bridge->evidenceEnded(AudioEvidenceUpdate{.output = sampleOutput(5)}, AudioEvidenceOutputEnd::finished);
    bridge->flush();
    for (const auto& snapshot : bridge->snapshots()) {
        EXPECT_EQ(snapshot.issues, Issues{ChimeEvidenceIssue::wrongOutput});
        EXPECT_EQ(snapshot.state, Completion::awaitingOutput);
    }
    bridge->evidenceRunEnded(AudioEvidenceRunEnd::cancelled);
    for (const auto& snapshot : bridge->snapshots()) EXPECT_EQ(snapshot.state, Completion::unknown);
    // Drained says that no save is pending, not that one succeeded: here none was ever started.
    EXPECT_TRUE(bridge->workersDrained());
    EXPECT_FALSE(bridge->allSaved());
}

}  // namespace
}  // namespace sorvanti
