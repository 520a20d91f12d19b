// The chime release plan bridge between a real rolling chime ledger owner (over a scratch chime
// journal) and a real release plan controller over the scripted plan transport, with chimes of a
// real chime candidate directory.

#include <gtest/gtest.h>

#include <atomic>

#include "Fixtures/ChimeCandidateFixtures.h"
#include "Fixtures/ErrorOutcome.h"
#include "SorvantiAudio/Program/ChimeCandidateError.h"
#include "SorvantiAudioTests/Calendar/CalendarTestSupport.h"
#include "SorvantiPlaybackLogging/ChimeReleasePlanBridge.h"
#include "SorvantiPlaybackLogging/CompactChimeCompatibility.h"
#include "SorvantiPlaybackLoggingTests/ChimeEvidenceTestSupport.h"

namespace sorvanti {
namespace {

using namespace testing;
using fixtures::ChimeCandidateFixture;
using ChimeState = ReservedChimePlanState;

// Tests how a chime reservation moves between the ledger and the release plan, and how a failure
// on one side reaches the other. A request is checked and entered in the ledger on the calling
// thread, while its journal admission runs on the serial queue. A flush then hands the result to
// the controller, and a tick lets the plan submit it. Tests therefore follow the order request,
// settle, tick, and read the controller's chime state beside the ledger's snapshots. Withdrawals
// and refusals travel back to the ledger as failure text.
constexpr std::int64_t produced = 16384;
const std::string localDate = "2025-01-02";

// Members are initialised in declaration order and several feed later ones: the candidate gives
// the occurrence, the occurrence sets the clock, and the clock's epoch goes into the span. Keep
// that order when adding or moving members.
class ChimeReleasePlanBridgeTest : public ::testing::Test {
protected:
    ChimeCandidateFixture candidateFiles_;
    PreparedChimeCandidate candidate_ = candidateFiles_.load();
    // Rule A of the candidate: 09:00 local, 4800 frames of fade-out, a 24000-frame clip.
    ChimeOccurrence occurrence_ = chimeCandidateOccurrence(candidate_, ChimeCandidateFixture::ruleA, localDate);
    // The output starts 20 s before the clip: the fade begins at 955200, the clip at 960000.
    PlanClock clock_{.epoch = UUID::random(), .wallStart = occurrence_.startsAt() - 20, .uptimeStart = 100};
    // Worked out at 48000 frames a second: 20 s puts the clip at frame 960000, and taking off the
    // 4800 fade frames gives 955200. A change to the 20 s lead or to rule A's fade must change
    // this number too.
    ChimeOutputSpan span_{clock_.epoch, 1, 955200};

    ChimeJournalFixture journal_{ChimeCandidateFixture::hotel};
    std::shared_ptr<SerialQueue> queue_ = std::make_shared<SerialQueue>("sorvanti.test");
    // One second after the output's start, so 19 s before the clip, which leaves the reservation
    // ahead of the fade.
    std::shared_ptr<std::atomic<double>> now_ = std::make_shared<std::atomic<double>>(clock_.wallStart + 1);
    // The clock lambda copies the shared pointer, so the reading stays valid for as long as the
    // owner keeps the callable. The queue is shared with the fixture so that settle() can wait for
    // the owner's work.
    std::shared_ptr<RollingChimeLedgerOwner> ledger_ = std::make_shared<RollingChimeLedgerOwner>(
        journal_.directory(), journal_.identity(), chimeRunID, ChimeObservationMode::offlineTest, 4, journal_.limits(),
        [now = now_] { return now->load(); }, queue_);

    PlanReleases releases_{1};
    SelectedHotelRelease release_ = releases_.selected(releases_.definition({0}), 1);
    std::shared_ptr<fixtures::ScriptedReleasePlanTransport> transport_ =
        std::make_shared<fixtures::ScriptedReleasePlanTransport>();
    std::shared_ptr<HotelReleasePlanController> controller_;
    std::unique_ptr<ChimeReleasePlanBridge> bridge_;

    void SetUp() override {
        transport_->setOutput(HotelReleasePlanOutput::active(clock_.epoch));
        transport_->setGeneration(1);
        transport_->setFrames(produced, 0);
        controller_ = std::make_shared<HotelReleasePlanController>(release_, transport_, planSettings(172800000, 14400000));
        bridge_ = std::make_unique<ChimeReleasePlanBridge>(controller_, ledger_);
        // Uses the same epoch and the same number 1 as span_, so the requested span belongs to the
        // output the ledger has been told about.
        bridge_->evidenceBegan(AudioEvidenceOutput{UUID::random(), clock_.epoch, 1, 0});
    }

    // Every call makes a new request ID for the same occurrence, so a test must keep the returned
    // request to look it up later.
    ChimeAdmissionRequest chimeRequest() const { return ChimeAdmissionRequest{occurrence_, 0, UUID::random(), span_}; }
    void tick() { bridge_->tick(clock_.at(0), 1); }
    // The controller's first plan, applied: scheduled on the output's clock.
    void schedule() {
        tick();
        transport_->applyLast(produced);
        tick();
        // A fatal assertion here leaves only schedule(); the calling test still runs on, so later
        // failures may merely follow from this one.
        ASSERT_EQ(controller_->state(), HotelReleasePlanState::scheduled);
    }
    // Lets the ledger owner's admission run, then flushes.
    void settle() {
        // The queue is serial, so this empty task returns only after the work queued before it has
        // run. Without the wait, the flush could come before the admission has a result.
        queue_->sync([] {});
        bridge_->flush();
    }
    std::optional<RollingChimeSnapshot> entryOf(const ChimeAdmissionRequest& request) const {
        for (const RollingChimeSnapshot& snapshot : ledger_->snapshots()) {
            if (snapshot.requestID == request.requestID) return snapshot;
        }
        return std::nullopt;
    }
};

TEST_F(ChimeReleasePlanBridgeTest, candidateRuleIdsAreTheLowerCaseTextOfTheOccurrencesRule) {
    // The manifests carry the rule UUID in lower case, and the lookup is by exact text.
    EXPECT_EQ(occurrence_.ruleID.lowercaseString(), ChimeCandidateFixture::ruleA);
    EXPECT_EQ(outcomeOf([&] { chimeCandidateOccurrence(candidate_, occurrence_.ruleID.uppercaseString(), localDate); }),
              "ChimeCandidateError.missingRule");
    // Making a clip is a separate lookup from finding the occurrence, so it is checked for the
    // same exact match.
    EXPECT_EQ(outcomeOf([&] { candidate_.makeClip(occurrence_.ruleID.uppercaseString(), AudioRepresentation::stereo); }),
              "ChimeCandidateError.missingRule");
}

TEST_F(ChimeReleasePlanBridgeTest, reservedChimeReachesThePlanAsTheRequestsCommand) {
    schedule();
    const ChimeAdmissionRequest request = chimeRequest();
    bridge_->request(request, candidate_, AudioRepresentation::stereo);
    EXPECT_EQ(controller_->reservedChimeState(request.requestID), std::nullopt);  // still admitting
    settle();
    EXPECT_EQ(journal_.snapshot(occurrence_).record->state, ChimeLedgerState::reserved);
    EXPECT_EQ(controller_->reservedChimeState(request.requestID), ChimeState::pending);
    EXPECT_EQ(entryOf(request)->state, RollingChimeState::observing);

    // Counted after settling, so that the next check shows the tick itself submitted exactly one
    // new plan.
    const std::size_t plans = transport_->submissionCount();
    tick();
    ASSERT_EQ(transport_->submissionCount(), plans + 1);
    const auto outcome = transport_->runLast(playingMain(release_, produced));
    ASSERT_TRUE(outcome.succeeded()) << outcome.detail;
    const auto chime = std::find_if(outcome.commands.begin(), outcome.commands.end(), [&](const PCMPlaybackCommand& c) {
        // Command IDs are the upper-case text of the request ID, unlike the lower-case rule IDs in
        // the manifests.
        return c.id == request.requestID.uppercaseString();
    });
    ASSERT_NE(chime, outcome.commands.end());
    // The command starts at the fade, frame 955200, not at the clip's own start at 960000.
    EXPECT_EQ(chime->frame, span_.fadeStartFrame);
    // The controller is asked for the installed state only after another tick has followed the
    // transport's run.
    tick();
    EXPECT_EQ(controller_->reservedChimeState(request.requestID), ChimeState::installed);
    EXPECT_EQ(ledger_->failure(), std::nullopt);
}

TEST_F(ChimeReleasePlanBridgeTest, aClearedPlanReportsTheChimeWithdrawn) {
    schedule();
    const ChimeAdmissionRequest request = chimeRequest();
    bridge_->request(request, candidate_, AudioRepresentation::stereo);
    settle();
    tick();
    transport_->runLast(playingMain(release_, produced));
    tick();
    ASSERT_EQ(controller_->reservedChimeState(request.requestID), ChimeState::installed);

    // A new output epoch clears the plan and with it every reserved chime.
    transport_->setOutput(HotelReleasePlanOutput::active(UUID::random()));
    tick();
    EXPECT_EQ(controller_->reservedChimeState(request.requestID), ChimeState::withdrawn);
    EXPECT_EQ(entryOf(request)->failure, "commandRejected:wholePlanWithdrawn");
    EXPECT_EQ(entryOf(request)->state, RollingChimeState::unknown);
    // The failure is held by the owner as a whole as well as by the entry.
    EXPECT_EQ(ledger_->failure(), "commandRejected:wholePlanWithdrawn");
    // Reported once; later passes find nothing left to withdraw.
    const std::size_t submissions = transport_->submissionCount();
    tick();
    tick();
    EXPECT_EQ(entryOf(request)->failure, "commandRejected:wholePlanWithdrawn");
    // Two further ticks may add one submission at most, so the cleared plan is not submitted again
    // on every pass.
    EXPECT_LE(transport_->submissionCount(), submissions + 1);
}

TEST_F(ChimeReleasePlanBridgeTest, aReservationThePlanRefusesIsReportedAndNeverInstalled) {
    // No mapping yet: the controller refuses every reserved chime.
    const ChimeAdmissionRequest request = chimeRequest();
    // The call itself succeeds, because the plan's refusal comes only when the settled admission
    // is flushed.
    bridge_->request(request, candidate_, AudioRepresentation::stereo);
    settle();
    EXPECT_EQ(controller_->reservedChimeState(request.requestID), std::nullopt);
    EXPECT_EQ(entryOf(request)->failure, "commandRejected:wholePlanAdmissionFailed");
    EXPECT_EQ(ledger_->failure(), "commandRejected:wholePlanAdmissionFailed");
}

TEST_F(ChimeReleasePlanBridgeTest, requestsMustMatchTheirCandidateAndBeNew) {
    ChimeAdmissionRequest longer = chimeRequest();
    // The candidate's rule has a 4800-frame fade, so 9600 no longer agrees with it.
    longer.occurrence.fadeOutFrames = 9600;
    EXPECT_EQ(outcomeOf([&] { bridge_->request(longer, candidate_, AudioRepresentation::stereo); }),
              "RollingChimeFailure.invalidRequest");
    ChimeAdmissionRequest otherRule = chimeRequest();
    otherRule.occurrence.ruleID = UUID::random();
    EXPECT_EQ(outcomeOf([&] { bridge_->request(otherRule, candidate_, AudioRepresentation::stereo); }),
              "ChimeCandidateError.missingRule");
    // Both mismatches were refused before an entry was made, so a bad request leaves nothing
    // behind in the ledger.
    EXPECT_TRUE(ledger_->snapshots().empty());

    const ChimeAdmissionRequest request = chimeRequest();
    bridge_->request(request, candidate_, AudioRepresentation::mono);
    // Repeating the same request is refused with the capacity failure, and the first entry stays
    // as the only one.
    EXPECT_EQ(outcomeOf([&] { bridge_->request(request, candidate_, AudioRepresentation::mono); }),
              "RollingChimeFailure.capacity");
    EXPECT_EQ(ledger_->snapshots().size(), 1U);
}

TEST_F(ChimeReleasePlanBridgeTest, aLedgerFailureWithdrawsEveryChimeAtTheNextFlush) {
    schedule();
    const ChimeAdmissionRequest request = chimeRequest();
    bridge_->request(request, candidate_, AudioRepresentation::stereo);
    settle();
    ASSERT_EQ(controller_->reservedChimeState(request.requestID), ChimeState::pending);

    // The owner fails on its own (an end reported for an output it never bound).
    chimetest::OutputScript stray(AudioEvidenceOutput{UUID::random(), UUID::random(), 7, 0});
    // Goes straight to the ledger, past the bridge, so the plan still holds the chime as pending
    // until the next flush.
    ledger_->evidenceEnded(stray.update(), AudioEvidenceOutputEnd::interrupted);
    ASSERT_TRUE(ledger_->failure());
    EXPECT_EQ(controller_->reservedChimeState(request.requestID), ChimeState::pending);
    bridge_->flush();
    EXPECT_EQ(controller_->reservedChimeState(request.requestID), ChimeState::withdrawn);
    // One clear of the plan; later flushes find nothing left to withdraw.
    const std::size_t invalidations = transport_->invalidations();
    bridge_->flush();
    bridge_->flush();
    EXPECT_EQ(transport_->invalidations(), invalidations);
}

TEST_F(ChimeReleasePlanBridgeTest, theEndOfTheOutputWithdrawsEveryChimeInThePlan) {
    schedule();
    const ChimeAdmissionRequest request = chimeRequest();
    bridge_->request(request, candidate_, AudioRepresentation::stereo);
    settle();
    ASSERT_EQ(controller_->reservedChimeState(request.requestID), ChimeState::pending);

    chimetest::OutputScript script(AudioEvidenceOutput{UUID::random(), UUID::random(), 7, 0});
    // Reported through the bridge this time, which withdraws the chime within the call, with no
    // flush or tick in between.
    bridge_->evidenceEnded(script.update(), AudioEvidenceOutputEnd::interrupted);
    EXPECT_EQ(controller_->reservedChimeState(request.requestID), ChimeState::withdrawn);
    EXPECT_TRUE(ledger_->failure().has_value());
}

}  // namespace
}  // namespace sorvanti
