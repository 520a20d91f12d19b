// What the bridge does with the evidence it is given: which output it follows, which drains
// and clock samples it takes, and what it records about the ones it refuses.
#include <gtest/gtest.h>

#include <functional>

#include "Fixtures/ErrorCase.h"
#include "SorvantiPlaybackLoggingTests/BridgeTestSupport.h"

namespace sorvanti {
namespace {

using namespace bridgetest;
using Issue = PlaybackJournalIssue;
using fixtures::errorCaseOf;

// Gives each test its own fake backend and builds bridges over it. The tests below watch a bridge
// only through its snapshot and the return values of its calls, so the journal behind it plays no
// part in what they expect.
class BridgeInputTest : public ::testing::Test {
protected:
    // Each call replaces journal_ with a new journal over the same backend. The table tests call
    // this once per case and drop the bridge at the end of the iteration, so no counter or issue
    // carries over from one case to the next.
    std::unique_ptr<PlaybackJournalBridge> make(PlaybackEvidenceLimits limits = playerLimits()) {
        journal_ = std::make_shared<AsyncEventJournal>(owner, roomyQueue(), backend_->factory());
        return std::make_unique<PlaybackJournalBridge>(owner, runID, 48000, journal_, limits);
    }

    // Declared before journal_, so the fixture's reference to the journal goes first and the
    // backend is still there while it does.
    std::shared_ptr<testing::FakeJournalBackend> backend_ = testing::FakeJournalBackend::make();
    std::shared_ptr<AsyncEventJournal> journal_;
};

TEST_F(BridgeInputTest, ConstructionRefusesAnotherJournalOwnerAndAnUnplayableRate) {
    auto journal = std::make_shared<AsyncEventJournal>(owner, roomyQueue(), backend_->factory());
    // The two identities differ from each other in both parts, so the check is tried once with a
    // changed device and once with a changed first part.
    for (const JournalIdentity& other : {JournalIdentity{"hotel-1", "device-2"}, JournalIdentity{"hotel-2", "device-1"}}) {
        EXPECT_EQ(errorCaseOf<JournalError>([&] { PlaybackJournalBridge(other, runID, 48000, journal, playerLimits()); }),
                  JournalError::Case::wrongIdentity);
    }
    // The same journal and owner that succeed below are used here, which leaves the rate of 32000
    // as the only reason to refuse.
    EXPECT_EQ(errorCaseOf<PlaybackEvidenceError>([&] { PlaybackJournalBridge(owner, runID, 32000, journal, playerLimits()); }),
              PlaybackEvidenceError::Case::invalidInput);
    // Uses the journal that the three refused constructions were given: a refusal must leave it
    // fit for a later bridge.
    EXPECT_NO_THROW(PlaybackJournalBridge(owner, runID, 44100, journal, playerLimits()));
}

TEST_F(BridgeInputTest, StagesTheFollowedOutputsDrainsAndCountsItsNotifications) {
    auto bridge = make();
    // The script takes an output number, a generation and the frame of its origin. An origin other
    // than 0 shows that frames are counted on the run's scale: two blocks of 4800 from 48000 end
    // at 57600, not at 9600.
    OutputScript script(1, 7, 48000);
    bridge->evidenceBegan(script.output());
    script.render(4800, {track(PCMTrackEventKind::started, 48000)}).render(4800);
    // The update carries both blocks and a clock sample at 52800. The start at 48000 lies before
    // that sample, so it is ready at once, although the second block has not been heard yet.
    bridge->evidenceUpdated(script.update(48000 + 4800));
    // An empty drain that agrees with the buffer changes nothing but the last feed state.
    const auto before = bridge->snapshot();
    // The update above already took both blocks out of the script, so this drain has no batches,
    // only a feed state.
    const auto empty = script.drain();
    EXPECT_TRUE(bridge->consume(empty));

    const auto after = bridge->snapshot();
    EXPECT_EQ(after.evidence, before.evidence);
    EXPECT_EQ(after.evidence.producedThroughFrame, 48000 + 9600);
    EXPECT_EQ(after.evidence.readyEvents, 1);
    EXPECT_EQ(after.lastFeed, empty.snapshot);
    // Only evidenceUpdated raised this count: neither evidenceBegan nor the accepted consume is a
    // notification.
    EXPECT_EQ(after.observationDiagnostics.notifications, 1u);
    EXPECT_TRUE(after.issues.empty());
    EXPECT_EQ(after.rejectedInputs, 0u);
}

// Each case starts with output 1 (generation 1, origin 0) begun and nothing staged.
struct FeedCase {
    const char* name;
    // Gets the bridge and the script of the followed output; a case may ignore the script and feed
    // a different output instead.
    std::function<void(PlaybackJournalBridge&, OutputScript&)> act;
    std::set<Issue> issues;
    // Counts refused inputs, not batches: a drain of 65 batches that is refused as a whole counts
    // once here and 65 times in the next field.
    std::uint64_t rejected;
    std::uint64_t discarded;
    std::optional<std::int64_t> producedThrough;  // the buffer's, after the act
    // False once the followed output has lost audio evidence, and also when no output is followed.
    // An input meant for another output leaves it true, since the followed one has lost nothing.
    bool sourceComplete;
    // Empty means the player's limits; only the case about the buffer's room sets its own.
    std::optional<PlaybackEvidenceLimits> limits = std::nullopt;
};

// Produces two batches covering frames 0 to 4800 and 4800 to 9600 for a script with origin 0. No
// frame is passed to update(), so no clock sample comes with them and a case tests the feed alone.
AudioEvidenceUpdate twoBlocks(OutputScript& script) { return script.render(4800).render(4800).update(); }

// Delivers an update of two blocks after `change` altered it.
std::function<void(PlaybackJournalBridge&, OutputScript&)> changed(std::function<void(AudioEvidenceUpdate&)> change) {
    // Captures the change by value, because the returned function is kept in the table and runs
    // long after the argument is gone.
    return [change](PlaybackJournalBridge& bridge, OutputScript& script) {
        auto update = twoBlocks(script);
        change(update);
        bridge.evidenceUpdated(update);
    };
}

// Two outcomes run through the table. Input that names another output is stale: its batches are
// not counted as discarded and the followed output stays complete. A faulty feed of the followed
// output breaks it: the batches not staged are counted as discarded and sourceComplete turns
// false.
const FeedCase feedCases[] = {
    {"an update of an output never begun",
     [](auto& bridge, auto&) { OutputScript other(2, 2, 0); bridge.evidenceUpdated(twoBlocks(other)); },
     {Issue::staleFeed}, 1, 0, 0, true},
    {"an update naming another producer",
     changed([](AudioEvidenceUpdate& u) { u.output.producerID = numbered(9, 0xB0); }),
     {Issue::staleFeed}, 1, 0, 0, true},
    {"an update naming another generation",
     changed([](AudioEvidenceUpdate& u) { u.output.generation = 2; }),
     {Issue::staleFeed}, 1, 0, 0, true},
    {"a drain of another producer",
     changed([](AudioEvidenceUpdate& u) { u.feed->snapshot.producerID = numbered(9, 0xB0); }),
     {Issue::staleFeed}, 1, 0, 0, true},
    {"a drain of another generation",
     changed([](AudioEvidenceUpdate& u) { u.feed->snapshot.generation = 2; }),
     {Issue::staleFeed}, 1, 0, 0, true},
    {"a drain without an active epoch",
     [](auto& bridge, auto& script) {
         // Ending the output first leaves the bridge with no epoch. The drain that follows is
         // refused, yet its one batch is not counted as discarded, and producedThrough is empty
         // because there is no buffer range to report.
         bridge.evidenceEnded(script.update(), AudioEvidenceOutputEnd::interrupted);
         bridge.consume(script.render(4800).drain());
     },
     {Issue::noActiveEpoch}, 1, 0, std::nullopt, false},
    {"an incomplete feed",
     changed([](AudioEvidenceUpdate& u) { u.feed->snapshot.isComplete = false; }),
     {Issue::sourceLoss}, 1, 2, 0, false},
    {"a batch that omitted events",
     changed([](AudioEvidenceUpdate& u) { u.feed->batches[1].render.omittedEvents = 1; }),
     {Issue::sourceLoss}, 1, 2, 0, false},
    {"an update without a drain",
     changed([](AudioEvidenceUpdate& u) { u.feed.reset(); }),
     {Issue::sourceLoss}, 1, 0, 0, false},
    {"65 batches",
     [](auto& bridge, auto& script) {
         // The drain is refused as a whole: produced stays at 0 and all 65 batches are discarded,
         // so none of them was staged before the count was found too high.
         for (int i = 0; i < 65; ++i) script.render(480);
         bridge.evidenceUpdated(script.update());
     },
     {Issue::invalidFeed}, 1, 65, 0, false},
    {"a second batch starting one frame after the first ends",
     changed([](AudioEvidenceUpdate& u) { u.feed->batches[1].render.fromFrame += 1; }),
     {Issue::invalidFeed}, 1, 2, 0, false},
    {"three queued batches announced for two",
     changed([](AudioEvidenceUpdate& u) { u.feed->snapshot.queuedBatches = 3; }),
     {Issue::invalidFeed}, 1, 2, 0, false},
    {"a sequence that skips the first number",
     changed([](AudioEvidenceUpdate& u) { for (auto& batch : u.feed->batches) batch.sequence += 1; u.feed->snapshot.nextSequence += 1; }),
     {Issue::invalidFeed}, 1, 2, 0, false},
    {"a batch of another generation",
     changed([](AudioEvidenceUpdate& u) { u.feed->batches[0].generation = 2; }),
     {Issue::invalidFeed}, 1, 2, 0, false},
    {"65 track events in one batch",
     [](auto& bridge, auto& script) {
         std::vector<PCMTrackEvent> events;
         // Frames 0 to 64 all lie inside the block and each start has its own asset, so the number
         // of events is what sets this batch apart from an acceptable one.
         for (int i = 0; i < 65; ++i) events.push_back(track(PCMTrackEventKind::started, i, "song-" + std::to_string(i)));
         bridge.evidenceUpdated(script.render(4800, events).update());
     },
     {Issue::invalidFeed}, 1, 1, 0, false},
    {"a feed state past the last batch",
     changed([](AudioEvidenceUpdate& u) { u.feed->snapshot.producedThroughFrame += 1; }),
     {Issue::invalidFeed}, 1, 2, 0, false},
    {"a feed state with another next sequence",
     changed([](AudioEvidenceUpdate& u) { u.feed->snapshot.nextSequence += 1; }),
     {Issue::invalidFeed}, 1, 2, 0, false},
    {"a second batch the buffer refuses (an end at its first frame)",
     [](auto& bridge, auto& script) {
         script.render(4800, {track(PCMTrackEventKind::started, 0)});
         // The block covers 4800 to 9600 and the end sits on its first frame. The first batch has
         // been staged by then, which is why produced reads 4800; this one and the good one after
         // it make the two discarded batches.
         script.render(4800, {track(PCMTrackEventKind::ended, 4800)});
         script.render(4800);
         bridge.evidenceUpdated(script.update());
     },
     {Issue::invalidFeed}, 1, 2, 4800, false},
    {"a batch beyond the buffer's room",
     [](auto& bridge, auto& script) {
         script.render(4800);
         // The first block has no events and is staged up to 4800. This one brings two starts
         // while the case's limits begin with 1, so it alone is discarded, and the issue is
         // evidenceCapacity instead of invalidFeed.
         script.render(4800, {track(PCMTrackEventKind::started, 4800), track(PCMTrackEventKind::started, 4800, "song-2", PlaybackSource::b)});
         bridge.evidenceUpdated(script.update());
     },
     {Issue::evidenceCapacity}, 1, 1, 4800, false, PlaybackEvidenceLimits(1, 8192, 256)},
    {"a second output begun while the first is followed, then updated",
     [](auto& bridge, auto&) {
         OutputScript second(2, 2, 0);
         // Refused with invalidEpoch because output 1 has not ended. The bridge goes on following
         // output 1, so the update on the next line is stale in its turn, which makes two refusals
         // with two different issues.
         bridge.evidenceBegan(second.output());
         bridge.evidenceUpdated(twoBlocks(second));
     },
     {Issue::invalidEpoch, Issue::staleFeed}, 2, 0, 0, true},
    {"an observation of another epoch",
     [](auto& bridge, auto&) { bridge.observe(OutputScript(2, 1, 0).observation(0, 100)); },
     {Issue::staleObservation}, 1, 0, 0, true},
};

TEST_F(BridgeInputTest, RefusedInputsRecordTheirIssueAndGiveUpTheirBatches) {
    for (const FeedCase& c : feedCases) {
        SCOPED_TRACE(c.name);
        // A fresh bridge for each case is needed because issues and counters only build up over a
        // bridge's life.
        auto bridge = make(c.limits.value_or(playerLimits()));
        OutputScript script(1, 1, 0);
        bridge->evidenceBegan(script.output());
        c.act(*bridge, script);

        const auto snapshot = bridge->snapshot();
        EXPECT_EQ(snapshot.issues, c.issues);
        EXPECT_EQ(snapshot.rejectedInputs, c.rejected);
        EXPECT_EQ(snapshot.discardedFeedBatches, c.discarded);
        // For a followed output this starts at its origin, so 0 means that nothing was staged,
        // while an empty value means that no output is followed.
        EXPECT_EQ(snapshot.evidence.producedThroughFrame, c.producedThrough);
        EXPECT_EQ(snapshot.evidence.sourceComplete, c.sourceComplete);
        // The diagnostics repeat the two counters of the snapshot, and both copies must agree.
        EXPECT_EQ(snapshot.observationDiagnostics.rejectedInputs, c.rejected);
        EXPECT_EQ(snapshot.observationDiagnostics.discardedFeedBatches, c.discarded);
        // The log holds refused clock samples. Feed refusals and the stale observation in the
        // table raise the counters but add no entry.
        EXPECT_EQ(snapshot.observationDiagnostics.log.recorded, 0u);
    }
}

TEST_F(BridgeInputTest, AfterALossTheOutputGivesNothingMoreUntilTheNextOneBegins) {
    auto bridge = make();
    OutputScript first(1, 1, 0);
    bridge->evidenceBegan(first.output());
    // No clock sample comes with this update, so the start at frame 0 is staged but still waits to
    // be heard.
    bridge->evidenceUpdated(first.render(4800, {track(PCMTrackEventKind::started, 0)}).update());
    auto lossy = first.render(4800).update();
    lossy.feed->snapshot.isComplete = false;
    bridge->evidenceUpdated(lossy);
    // The loss gives up the waiting start at once, without waiting for the output to end.
    ASSERT_EQ(bridge->snapshot().evidence.discardedUnobservedEvents, 1u);

    // Later drains are counted as discarded without a new issue; clock samples are ignored.
    bridge->evidenceUpdated(first.render(4800).render(4800).update(9600));
    auto snapshot = bridge->snapshot();
    EXPECT_EQ(snapshot.issues, std::set{Issue::sourceLoss});
    EXPECT_EQ(snapshot.rejectedInputs, 1u);
    // One batch from the lossy drain and two from the drain after it. The refusal count stays at 1
    // because only the first loss is an input refused with an issue.
    EXPECT_EQ(snapshot.discardedFeedBatches, 3u);
    // The sample at 9600 came after the loss and was ignored, so the observed frame is still the
    // origin.
    EXPECT_EQ(snapshot.evidence.observedThroughFrame, 0);
    EXPECT_EQ(snapshot.evidence.readyEvents, 0);
    // Counts outputs, not lossy drains: the later drain of the same output does not raise it
    // again.
    EXPECT_EQ(snapshot.observationDiagnostics.incompleteSourceEpochs, 1u);
    EXPECT_EQ(snapshot.observationDiagnostics.discardedUnobservedEvents, 1u);
    EXPECT_EQ(snapshot.observationDiagnostics.log.recorded, 0u);

    // The broken output must still be ended; beginning another while it is followed would be
    // refused with invalidEpoch.
    bridge->evidenceEnded(first.update(), AudioEvidenceOutputEnd::interrupted);
    // The first output rendered four blocks of 4800, so the second one begins at frame 19200.
    OutputScript second(2, 2, 19200);
    bridge->evidenceBegan(second.output());
    // The feed state belongs to one output and is cleared when the next begins, before any drain
    // of the new one arrives.
    EXPECT_FALSE(bridge->snapshot().lastFeed.has_value());
    bridge->evidenceUpdated(second.render(4800, {track(PCMTrackEventKind::started, 19200)}).update(19200 + 4800));
    snapshot = bridge->snapshot();
    // Completeness is judged for each output anew, whereas the refusal count below covers the
    // whole run and keeps its 1.
    EXPECT_TRUE(snapshot.evidence.sourceComplete);
    EXPECT_EQ(snapshot.evidence.readyEvents, 1);
    EXPECT_EQ(snapshot.rejectedInputs, 1u);
}

TEST_F(BridgeInputTest, InputsAfterFinishAreClosedAndASecondFinishRecordsNothing) {
    auto bridge = make();
    OutputScript script(1, 1, 0);
    bridge->evidenceBegan(script.output());
    // Finishing while an output is followed also ends that output, so the epoch is gone without a
    // call to evidenceEnded.
    bridge->finish();
    ASSERT_TRUE(bridge->snapshot().finishing);
    EXPECT_FALSE(bridge->snapshot().evidence.epoch.has_value());

    bridge->evidenceBegan(OutputScript(2, 2, 0).output());
    bridge->evidenceUpdated(script.render(4800).update());
    bridge->evidenceEnded(script.update(), AudioEvidenceOutputEnd::finished);
    EXPECT_FALSE(bridge->consume(script.drain()));
    EXPECT_FALSE(bridge->observe(script.observation(0, 100)));
    bridge->finish();
    bridge->evidenceRunEnded(AudioEvidenceRunEnd::finished);

    const auto snapshot = bridge->snapshot();
    EXPECT_EQ(snapshot.issues, std::set{Issue::closedInput});
    // One each for the begin, the update, the end, the drain and the observation. The second
    // finish and the end of the run are not inputs and add nothing.
    EXPECT_EQ(snapshot.rejectedInputs, 5u);
}

// Each case starts with output 1 begun, 9600 frames produced and a clock sample accepted at
// frame 4800 (uptime 100.1).
struct ObservationCase {
    const char* name;
    std::function<void(PlaybackJournalBridge&, OutputScript&)> act;
    ObservationRejectReason reason;
    // True when the bridge itself refuses the sample, false when the update already arrives marked
    // as rejected. The two are counted in separate diagnostics.
    bool independent;
    // Empty when the update carries no sample at all, so there is no frame to log.
    std::optional<std::int64_t> candidateFrame;
    // False for a sample handed straight to observe(), which comes without an update and so
    // without a capture ID.
    bool correlated = true;
};

// Puts a sample of the case's choosing into an otherwise regular update, for values that
// update(frame) would not produce. The status has to say observed, so that the bridge judges the
// sample itself and does not take it as rejected upstream.
AudioEvidenceUpdate observedAt(OutputScript& script, PlaybackClockObservation observation) {
    auto update = script.update();
    update.observation = observation;
    update.clockStatus = AudioEvidenceClockStatus::observed;
    return update;
}

// The wall time cases pass an offset that cancels the script's base: 4102444800 minus the base
// lands on the first second of 2100, and minus the base minus 1 lands one second before 1970.
const ObservationCase observationCases[] = {
    {"a wall time in 2100",
     [](auto& bridge, auto& script) { bridge.evidenceUpdated(observedAt(script, script.clock(6000, 4102444800.0 - baseWallTime))); },
     ObservationRejectReason::journalInvalidWallTime, true, 6000},
    {"a wall time before 1970",
     [](auto& bridge, auto& script) { bridge.evidenceUpdated(observedAt(script, script.clock(6000, -baseWallTime - 1))); },
     ObservationRejectReason::journalInvalidWallTime, true, 6000},
    {"a frame below the last one",
     [](auto& bridge, auto& script) { bridge.evidenceUpdated(script.update(4799)); },
     ObservationRejectReason::journalFrameRegression, true, 4799},
    {"the same frame at a smaller uptime",
     [](auto& bridge, auto& script) {
         const auto same = script.clock(4800);
         // Keeps the wall time, frame and epoch of a regular sample and lowers only the uptime,
         // from 100.1 to 100.0. Repeating the frame is no frame regression, so the uptime is what
         // gets it refused.
         bridge.evidenceUpdated(observedAt(script, PlaybackClockObservation(same.wallTime(), 100.0, 4800, same.outputEpoch())));
     },
     ObservationRejectReason::journalUptimeRegression, true, 4800},
    {"a frame beyond the produced audio",
     [](auto& bridge, auto& script) { bridge.evidenceUpdated(script.update(9601)); },
     ObservationRejectReason::journalBeyondProduced, true, 9601},
    {"a negative uptime",
     [](auto& bridge, auto& script) { bridge.observe(script.observation(6000, -1.0)); },
     ObservationRejectReason::journalInvalidInput, true, 6000, false},
    {"a clock sample rejected upstream",
     [](auto& bridge, auto& script) {
         auto update = script.update();
         update.clockStatus = AudioEvidenceClockStatus::rejected;
         // The upstream reason is kept beside the bridge's own: the entry's reason reads
         // upstreamRejected and its upstreamReason reads slowCapture.
         update.correlation.rejectReason = ObservationRejectReason::slowCapture;
         bridge.evidenceUpdated(update);
     },
     ObservationRejectReason::upstreamRejected, false, std::nullopt},
};

TEST_F(BridgeInputTest, RefusedClockSamplesGoIntoTheRejectionLogWithTheirContext) {
    for (const ObservationCase& c : observationCases) {
        SCOPED_TRACE(c.name);
        auto bridge = make();
        OutputScript script(1, 1, 0);
        bridge->evidenceBegan(script.output());
        // Gives the refusals something to be measured against: 9601 is one frame past the produced
        // audio and 4799 one frame before the accepted sample.
        bridge->evidenceUpdated(script.render(4800).render(4800).update(4800));
        ASSERT_EQ(bridge->snapshot().rejectedInputs, 0u);
        c.act(*bridge, script);

        const auto snapshot = bridge->snapshot();
        EXPECT_EQ(snapshot.issues, std::set{Issue::invalidObservation});
        // A refused sample must not move the observed frame, not even one whose frame, such as
        // 6000, would have been acceptable.
        EXPECT_EQ(snapshot.evidence.observedThroughFrame, 4800);
        const auto& diagnostics = snapshot.observationDiagnostics;
        EXPECT_EQ(diagnostics.journalRejections, c.independent ? 1u : 0u);
        EXPECT_EQ(diagnostics.rejectedStatusNotifications, c.independent ? 0u : 1u);
        ASSERT_EQ(diagnostics.log.first().size(), 1u);
        const auto& entry = diagnostics.log.first()[0];
        EXPECT_EQ(entry.stage, ObservationStage::journal);
        EXPECT_EQ(entry.reason, c.reason);
        EXPECT_EQ(entry.candidateFrame, c.candidateFrame);
        EXPECT_EQ(entry.outputGeneration, 1u);
        EXPECT_EQ(entry.observedGeneration, 1u);
        EXPECT_EQ(entry.producedThroughFrame, 9600);
        EXPECT_EQ(entry.previousValidFrame, 4800);
        // The accepted sample at frame 4800 lies 4800 / 48000 = 0.1 seconds after uptime 100. The
        // fallback of -1 makes a missing value fail the comparison.
        EXPECT_DOUBLE_EQ(entry.previousValidUptime.value_or(-1), 100.1);
        EXPECT_EQ(entry.rejectedInputs, 0u);  // counted before this refusal's own issue
        EXPECT_EQ(entry.discardedFeedBatches, 0u);
        // The case's update is the second one made by this script, after the accepted one, and so
        // carries capture 2.
        EXPECT_EQ(entry.captureID, c.correlated ? std::optional<std::uint64_t>(2) : std::nullopt);
        if (!c.independent) {
            EXPECT_EQ(entry.repeatedNotification, false);
            EXPECT_EQ(entry.upstreamReason, ObservationRejectReason::slowCapture);
        }
    }
}

// A refused clock sample holds back nothing after it: the next sample the bridge takes finishes
// every boundary that waited meanwhile. An output that ends before such a sample comes gives
// those boundaries up, counted as discarded unobserved: its clock never proved them.
TEST_F(BridgeInputTest, ARefusedClockSampleHoldsNothingBackAfterIt) {
    for (const ObservationCase& c : observationCases) {
        for (const bool endsFirst : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (endsFirst ? ", then the output ends" : ""));
            auto bridge = make();
            OutputScript script(1, 1, 0);
            bridge->evidenceBegan(script.output());
            script.render(4800, {track(PCMTrackEventKind::started, 0)})
                .render(4800, {track(PCMTrackEventKind::ended, 6000), track(PCMTrackEventKind::started, 6000, "song-2")});
            bridge->evidenceUpdated(script.update(4800));
            // The start at 0 is covered by the sample at 4800. The end and the start at 6000 are
            // not, and they are the two that wait across the refusal.
            ASSERT_EQ(bridge->snapshot().evidence.readyEvents, 1);
            c.act(*bridge, script);
            // Holds even for the sample at 9601, which lies past both boundaries: a refused sample
            // proves nothing for them.
            ASSERT_EQ(bridge->snapshot().evidence.waitingEvents, 2);

            if (endsFirst) {
                // The last update carries the last accepted sample and the refusal of the latest.
                auto last = script.update(4800);
                last.clockStatus = AudioEvidenceClockStatus::rejected;
                last.correlation.rejectReason = ObservationRejectReason::staleRenderTime;
                bridge->evidenceEnded(last, AudioEvidenceOutputEnd::interrupted);
            } else {
                bridge->evidenceUpdated(script.update(9600));
            }
            const auto snapshot = bridge->snapshot();
            // Ending the output drops only what still waits. The start at 0 was ready before and
            // stays ready to be saved.
            EXPECT_EQ(snapshot.evidence.readyEvents, endsFirst ? 1 : 3);
            EXPECT_EQ(snapshot.evidence.waitingEvents, 0);
            EXPECT_EQ(snapshot.evidence.discardedUnobservedEvents, endsFirst ? 2u : 0u);
            EXPECT_EQ(snapshot.issues, std::set{Issue::invalidObservation});
        }
    }
}

TEST_F(BridgeInputTest, RejectedStatusRepeatsOnlyForTheSameNonZeroCapture) {
    struct Case {
        // The capture IDs of two rejected updates in a row, followed by the number of repeats
        // expected from them.
        std::uint64_t first, second;
        std::uint64_t repeated;
    };
    // Capture 0 marks no particular capture, so two zeros are not taken as the same one reported
    // twice.
    for (const Case c : {Case{7, 7, 1}, Case{0, 0, 0}, Case{7, 8, 0}}) {
        SCOPED_TRACE(std::to_string(c.first) + " then " + std::to_string(c.second));
        auto bridge = make();
        OutputScript script(1, 1, 0);
        bridge->evidenceBegan(script.output());
        for (const auto capture : {c.first, c.second}) {
            // Each update brings a new block, so only the capture ID decides whether the rejection
            // counts as repeated.
            auto update = script.render(4800).update();
            update.clockStatus = AudioEvidenceClockStatus::rejected;
            update.correlation.captureID = capture;
            bridge->evidenceUpdated(update);
        }
        const auto diagnostics = bridge->snapshot().observationDiagnostics;
        EXPECT_EQ(diagnostics.notifications, 2u);
        EXPECT_EQ(diagnostics.rejectedStatusNotifications, 2u);
        EXPECT_EQ(diagnostics.repeatedRejectedStatusNotifications, c.repeated);
        ASSERT_EQ(diagnostics.log.first().size(), 2u);
        EXPECT_EQ(diagnostics.log.first()[1].repeatedNotification, c.repeated == 1);
        // The entry is written before its own refusal is counted, so the second one shows just the
        // first refusal.
        EXPECT_EQ(diagnostics.log.first()[1].rejectedInputs, 1u);
    }
}

}  // namespace
}  // namespace sorvanti
