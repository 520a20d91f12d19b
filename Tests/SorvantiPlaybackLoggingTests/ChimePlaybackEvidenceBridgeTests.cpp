/*
 * Drives one chime's evidence bridge with scripted playback and checks when it takes the chime as
 * played and records that in the journal. A bridge is made from a reservation, bound to one
 * output, and then fed updates with two kinds of proof: feed drains, whose chime events must mark
 * the clip's exact frames, and clock observations, which must reach the clip's end. With both, the
 * state moves from awaitingOutput to saving and, once the queue has run, to saved or failed. A
 * broken feed, or an end without proof, leads to unknown. Issues collect in a set and are not
 * cleared by later good updates.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "Fixtures/ErrorOutcome.h"
#include "SorvantiPlaybackLogging/ChimePlaybackEvidenceBridge.h"
#include "SorvantiPlaybackLoggingTests/ChimeEvidenceTestSupport.h"

namespace sorvanti {
namespace {

using namespace chimetest;
using testing::outcomeOf;
using Issue = ChimeEvidenceIssue;
using Completion = ChimeCompletionState;
using Issues = std::set<ChimeEvidenceIssue>;

constexpr std::int64_t firstFrame = 576000;  // the sample span's fade start 480000 + 96000
constexpr std::int64_t endFrame = 624000;    // + the 48000-frame clip
const std::string invalidEvidence = "ChimeLedgerError.invalidEvidence";

class ChimePlaybackEvidenceBridgeTest : public ChimeEvidenceTest {
protected:
    // Registered and reserved in the journal while the fixture is built, so it stands at revision
    // 2 and a successful save adds revision 3.
    ChimeLedgerRecord record_ = reserved();

    // A bridge bound to sampleOutput() at frame 0.
    std::unique_ptr<ChimePlaybackEvidenceBridge> boundBridge(ChimeObservationMode mode = ChimeObservationMode::offlineTest) {
        auto bridge = bridgeFor(record_, mode);
        bridge->evidenceBegan(sampleOutput());
        return bridge;
    }
    // Carries the reservation's own request id and asset, so a row using it can be wrong only in
    // the kind, the frame or the order of its events.
    PCMChimeEvent event(PCMChimeEventKind kind, std::int64_t frame) const {
        return chimeEvent(kind, record_.requestID, record_.occurrence.pcmSHA256, frame);
    }
};

TEST(ChimeEvidenceVocabulary, textFormsAreTheCaseNames) {
    for (const auto state : {Completion::awaitingOutput, Completion::saving, Completion::saved, Completion::unknown,
                             Completion::failed}) {
        EXPECT_EQ(chimeCompletionStateFromText(toText(state)), state);
    }
    // The round trip above would hold for any set of distinct texts, so one literal of each type
    // pins the actual spelling. The capital S in the next check shows that the lookup is case
    // sensitive.
    EXPECT_EQ(toText(Completion::awaitingOutput), "awaitingOutput");
    EXPECT_EQ(chimeCompletionStateFromText("Saved"), std::nullopt);
    for (const auto issue : {Issue::wrongOutput, Issue::missingFeed, Issue::incompleteFeed, Issue::invalidFeed,
                             Issue::wrongBoundary, Issue::invalidObservation, Issue::missingNativeReading}) {
        EXPECT_EQ(chimeEvidenceIssueFromText(toText(issue)), issue);
    }
    EXPECT_EQ(toText(Issue::missingNativeReading), "missingNativeReading");
    EXPECT_EQ(chimeEvidenceIssueFromText("lost"), std::nullopt);
}

// What a bridge can be made for: only a reservation it could prove and save.
TEST_F(ChimePlaybackEvidenceBridgeTest, constructionRefusesReservationsItCannotProve) {
    // The clip ends at fade start + 96000 + 48000, so this start puts the end at 2^62 - 1, the
    // last one accepted. One frame later the end is 2^62 and the reservation is refused.
    const std::int64_t lastFadeStart = (std::int64_t{1} << 62) - 1 - 96000 - 48000;
    struct Row {
        const char* name;
        std::function<void(ChimeLedgerRecord&, std::filesystem::path&, JournalIdentity&)> change;
        std::string outcome;
    };
    const std::vector<Row> rows{
        {"the reservation as stored", [](auto&, auto&, auto&) {}, "ok"},
        {"registered", [](auto& r, auto&, auto&) { r.state = ChimeLedgerState::registered; }, invalidEvidence},
        {"completed", [](auto& r, auto&, auto&) { r.state = ChimeLedgerState::completed; }, invalidEvidence},
        {"skipped", [](auto& r, auto&, auto&) { r.state = ChimeLedgerState::skipped; }, invalidEvidence},
        {"revision 0", [](auto& r, auto&, auto&) { r.revision = 0; }, invalidEvidence},
        {"revision 33", [](auto& r, auto&, auto&) { r.revision = 33; }, invalidEvidence},
        {"revision 32", [](auto& r, auto&, auto&) { r.revision = 32; }, "ok"},
        {"no span", [](auto& r, auto&, auto&) { r.span.reset(); }, invalidEvidence},
        {"negative fade start", [](auto& r, auto&, auto&) { r.span->fadeStartFrame = -1; }, invalidEvidence},
        {"clip ending at 2^62 - 1", [&](auto& r, auto&, auto&) { r.span->fadeStartFrame = lastFadeStart; }, "ok"},
        {"clip ending at 2^62", [&](auto& r, auto&, auto&) { r.span->fadeStartFrame = lastFadeStart + 1; },
         invalidEvidence},
        {"another hotel's journal", [](auto&, auto&, auto& identity) { identity.hotelID = "hotel-2"; },
         invalidEvidence},
        {"no directory", [](auto&, auto& directory, auto&) { directory.clear(); }, invalidEvidence},
        // The occurrence is checked first.
        {"invalid occurrence", [](auto& r, auto&, auto&) {
             // 86400 is one past the last second of a day. The row also breaks the state, which
             // alone gives invalidEvidence, as the row "registered" shows; getting
             // invalidOccurrence instead is what proves the order of the checks.
             r.occurrence.startsAtSecond = 86400;
             r.state = ChimeLedgerState::registered;
         }, "ChimeLedgerError.invalidOccurrence"},
    };
    for (const auto& row : rows) {
        // Fresh copies for each row, since a change writes into them and the fixture's own record
        // and journal have to stay valid for the rows that follow.
        ChimeLedgerRecord record = record_;
        std::filesystem::path directory = files_.directory();
        JournalIdentity identity = files_.identity();
        row.change(record, directory, identity);
        EXPECT_EQ(outcomeOf([&] {
                      ChimePlaybackEvidenceBridge(record, ChimeObservationMode::native, directory, identity,
                                                  chimeRunID, files_.limits(), queue_);
                  }),
                  row.outcome)
            << row.name;
    }
}

TEST_F(ChimePlaybackEvidenceBridgeTest, bindsOnlyAnOutputWhoseTimelineHoldsTheFade) {
    AudioEvidenceOutput otherEpoch = sampleOutput();
    otherEpoch.epoch = UUID::random();
    struct Row {
        const char* name;
        AudioEvidenceOutput output;
        bool bound;
    };
    // The origin may lie anywhere from 0 through the fade start. At 480000 the fade's first frame
    // is still on the output's timeline; at 480001 the output began after it, and the whole fade
    // can no longer be shown.
    const std::vector<Row> rows{
        {"origin 0", sampleOutput(0), true},
        {"origin at the fade start", sampleOutput(480000), true},
        {"origin after the fade start", sampleOutput(480001), false},
        {"negative origin", sampleOutput(-1), false},
        {"another generation", sampleOutput(0, 2), false},
        {"another epoch", otherEpoch, false},
    };
    for (const auto& row : rows) {
        auto bridge = bridgeFor(record_);
        bridge->evidenceBegan(row.output);
        // The script begins at the row's own origin, so its first batch covers origin to origin +
        // 1000. For a bound bridge that is exactly where the feed has to start, and no feed issue
        // can blur the result.
        OutputScript script(row.output);
        bridge->evidenceUpdated(script.render(row.output.originFrame + 1000).update());
        EXPECT_EQ(bridge->issues(), row.bound ? Issues{} : Issues{Issue::wrongOutput}) << row.name;
        // A wrong output is noted but does not end the proof, unlike a fault in the feed of the
        // bound output: the bridge goes on waiting for evidence that fits.
        EXPECT_EQ(bridge->state(), Completion::awaitingOutput) << row.name;
        if (row.bound) {
            // A second begin, even of the same output, is refused and leaves the binding.
            bridge->evidenceBegan(row.output);
            EXPECT_EQ(bridge->issues(), Issues{Issue::wrongOutput}) << row.name;
            bridge->evidenceUpdated(script.render(row.output.originFrame + 2000).update());
            EXPECT_EQ(bridge->issues(), Issues{Issue::wrongOutput}) << row.name;
        }
    }
    // An update before any begin.
    auto unbound = bridgeFor(record_);
    OutputScript script(sampleOutput());
    unbound->evidenceUpdated(script.render(1000).update());
    EXPECT_EQ(unbound->issues(), Issues{Issue::wrongOutput});
}

// Joins an output that is already running, from a position the caller has checked: the frame
// produced so far, the sequence number of the next batch, the last observed frame and its uptime,
// if there is one. The produced frame may reach the fade start at 480000 but not pass it, so the
// feed that follows still covers the whole fade. The observed frame may lie neither before the
// origin nor beyond the produced frame. A refusal throws and leaves the bridge unbound.
TEST_F(ChimePlaybackEvidenceBridgeTest, lateBindingTakesTheValidatedPositionOrChangesNothing) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    AudioEvidenceOutput otherEpoch = sampleOutput();
    otherEpoch.epoch = UUID::random();
    struct Row {
        const char* name;
        AudioEvidenceOutput output;
        std::int64_t produced;
        std::int64_t observed;
        std::optional<double> uptime;
        bool accepted;
    };
    const std::vector<Row> rows{
        {"inside the span", sampleOutput(100), 1000, 500, 10, true},
        {"produced through the fade start", sampleOutput(100), 480000, 480000, std::nullopt, true},
        {"produced past the fade start", sampleOutput(100), 480001, 500, 10, false},
        {"produced before the origin", sampleOutput(100), 99, 99, 10, false},
        {"observed before the origin", sampleOutput(100), 1000, 99, 10, false},
        {"observed past the produced frame", sampleOutput(100), 1000, 1001, 10, false},
        {"uptime not a number", sampleOutput(100), 1000, 500, nan, false},
        {"negative uptime", sampleOutput(100), 1000, 500, -1, false},
        {"another epoch", otherEpoch, 1000, 500, 10, false},
        {"another generation", sampleOutput(100, 2), 1000, 500, 10, false},
        {"negative origin", sampleOutput(-1), 1000, 500, 10, false},
    };
    for (const auto& row : rows) {
        auto bridge = bridgeFor(record_);
        // Called twice for an accepted row: the second call passes the same values and is refused
        // because the bridge is bound by then, not because of the position.
        const auto join = [&] { bridge->beginAfterValidatedFeed(row.output, row.produced, 7, row.observed, row.uptime); };
        EXPECT_EQ(outcomeOf(join), row.accepted ? "ok" : invalidEvidence) << row.name;
        if (!row.accepted) {
            // Nothing changed: the bridge still binds a fitting output.
            bridge->evidenceBegan(sampleOutput());
            EXPECT_TRUE(bridge->issues().empty()) << row.name;
            continue;
        }
        EXPECT_EQ(outcomeOf(join), invalidEvidence) << row.name << ": already bound";
        // The feed continues from the joined position: batch 7 from the produced frame.
        PCMEventFeedDrain drain{
            PCMEventFeedSnapshot{.producerID = row.output.producerID, .generation = row.output.generation,
                                 .producedThroughFrame = row.produced + 10, .nextSequence = 8, .queuedBatches = 1},
            {{row.output.generation, 7, PCMRenderEventBatch(row.produced, row.produced + 10, {})}}};
        // In the first row this batch covers 1000 to 1010. A bridge that had kept another frame or
        // sequence number would see a gap and report invalidFeed, so an empty set shows that both
        // were taken over.
        bridge->evidenceUpdated(AudioEvidenceUpdate{.output = row.output, .feed = drain});
        EXPECT_TRUE(bridge->issues().empty()) << row.name;
    }
    // A run end closes even a bridge that never had an output, and a closed bridge can no longer
    // be joined.
    auto ended = bridgeFor(record_);
    ended->evidenceRunEnded(AudioEvidenceRunEnd::finished);
    EXPECT_EQ(outcomeOf([&] { ended->beginAfterValidatedFeed(sampleOutput(), 0, 0, 0, std::nullopt); }),
              invalidEvidence);
}

// The feed rules, each broken once on a drain of two seamless batches [0, 1000) and [1000, 2000).
TEST_F(ChimePlaybackEvidenceBridgeTest, envelopeFaultsLoseTheProof) {
    using Drain = std::optional<PCMEventFeedDrain>;
    // Rebuilds the whole drain with a snapshot that agrees with it, so that the number of batches
    // is all that can be wrong. With 64 batches of 10 frames the feed runs through 640 with next
    // sequence 64, which is accepted; one batch more is over the limit.
    const auto batchesOf = [](Drain& d, std::size_t count, std::int64_t frames) {
        d->batches.clear();
        for (std::size_t i = 0; i < count; ++i) {
            const auto from = static_cast<std::int64_t>(i) * frames;
            d->batches.push_back({1, i, PCMRenderEventBatch(from, from + frames, {})});
        }
        d->snapshot.queuedBatches = static_cast<std::int64_t>(count);
        d->snapshot.nextSequence = count;
        d->snapshot.producedThroughFrame = static_cast<std::int64_t>(count) * frames;
    };
    // Frame 100 lies inside the first batch, so the events are well placed and only their number
    // matters.
    const auto trackEvents = [](std::size_t count) {
        return std::vector<PCMTrackEvent>(count, PCMTrackEvent{PCMTrackEventKind::started, PlaybackSource::a, "x", 100, std::nullopt});
    };
    struct Row {
        const char* name;
        std::function<void(Drain&)> change;
        std::optional<Issue> issue;
    };
    // A change that would break two rules at once also adjusts the snapshot. The empty batch runs
    // from 1000 to 1000, and the snapshot's end moves back to 1000 with it, so the mismatch of the
    // ends cannot be what is reported.
    const std::vector<Row> rows{
        {"seamless", [](Drain&) {}, std::nullopt},
        {"no drain", [](Drain& d) { d.reset(); }, Issue::missingFeed},
        {"another producer", [](Drain& d) { d->snapshot.producerID = UUID::random(); }, Issue::invalidFeed},
        {"another generation", [](Drain& d) { d->snapshot.generation = 2; }, Issue::invalidFeed},
        {"feed incomplete", [](Drain& d) { d->snapshot.isComplete = false; }, Issue::incompleteFeed},
        {"omitted events", [](Drain& d) { d->batches[1].render.omittedEvents = 1; }, Issue::incompleteFeed},
        {"fewer batches than queued", [](Drain& d) { d->snapshot.queuedBatches = 3; }, Issue::invalidFeed},
        {"64 batches", [&](Drain& d) { batchesOf(d, 64, 10); }, std::nullopt},
        {"65 batches", [&](Drain& d) { batchesOf(d, 65, 10); }, Issue::invalidFeed},
        {"a batch of another generation", [](Drain& d) { d->batches[1].generation = 2; }, Issue::invalidFeed},
        {"a sequence gap", [](Drain& d) { d->batches[1].sequence = 2; }, Issue::invalidFeed},
        {"a frame gap", [](Drain& d) { d->batches[1].render.fromFrame = 1001; }, Issue::invalidFeed},
        {"an empty batch", [](Drain& d) { d->batches[1].render.throughFrame = 1000; d->snapshot.producedThroughFrame = 1000; },
         Issue::invalidFeed},
        {"64 events in a batch", [&](Drain& d) { d->batches[0].render.events = trackEvents(64); }, std::nullopt},
        {"65 events in a batch", [&](Drain& d) {
             // 60 track events and 5 chime events are each below the limit of 64, but together
             // they make 65: both kinds count towards the same limit.
             d->batches[0].render.events = trackEvents(60);
             d->batches[0].render.chimeEvents.assign(5, chimeEvent(PCMChimeEventKind::started, UUID::random(), "x", 10));
         }, Issue::invalidFeed},
        {"snapshot ends elsewhere", [](Drain& d) { d->snapshot.producedThroughFrame = 2001; }, Issue::invalidFeed},
        {"snapshot's next sequence differs", [](Drain& d) { d->snapshot.nextSequence = 3; }, Issue::invalidFeed},
        {"another chime's event outside its batch", [](Drain& d) {
             // The first batch ends at 1000, so an event at 1001 does not belong in it. The
             // position is checked even for a chime this bridge does not watch, although such
             // events are otherwise skipped.
             d->batches[0].render.chimeEvents = {chimeEvent(PCMChimeEventKind::started, UUID::random(), "x", 1001)};
         }, Issue::invalidFeed},
        {"no batches, position repeated", [](Drain& d) {
             // The snapshot stays at the position the bridge already has from binding at origin 0.
             // A drain that brings nothing new is no fault, unlike a missing drain.
             d->batches.clear();
             d->snapshot = PCMEventFeedSnapshot{.producerID = scriptProducer, .generation = 1};
         }, std::nullopt},
    };
    for (const auto& row : rows) {
        auto bridge = boundBridge();
        OutputScript script(sampleOutput());
        script.render(1000).render(2000);
        AudioEvidenceUpdate update = script.update();
        row.change(update.feed);
        bridge->evidenceUpdated(update);
        EXPECT_EQ(bridge->issues(), row.issue ? Issues{*row.issue} : Issues{}) << row.name;
        // A fault in the feed ends the proof for good, because the bridge can no longer tell what
        // was rendered in the part it did not see properly.
        EXPECT_EQ(bridge->state(), row.issue ? Completion::unknown : Completion::awaitingOutput) << row.name;
        if (row.issue) {
            // A lost proof is not examined again, even for a well-formed drain with the chime.
            OutputScript next(sampleOutput());
            next.render(700000, chimeEventsOf(record_));
            bridge->evidenceUpdated(next.update(endFrame));
            EXPECT_EQ(bridge->issues(), Issues{*row.issue}) << row.name;
            EXPECT_FALSE(bridge->generatedCompletion()) << row.name;
        }
    }
}

// The reservation's own chime events, in a first batch through 700000 or, for rows that give a
// second list, in batches [0, 600000] and [600000, 700000] of two updates.
TEST_F(ChimePlaybackEvidenceBridgeTest, chimeEventsMustMarkTheClipExactly) {
    using K = PCMChimeEventKind;
    const std::string asset = record_.occurrence.pcmSHA256;
    const UUID otherChime = UUID::random();
    struct Row {
        const char* name;
        std::vector<PCMChimeEvent> first;
        std::optional<std::vector<PCMChimeEvent>> second;
        bool completed;
        std::optional<Issue> issue;
    };
    const auto ev = [&](K kind, std::int64_t frame) { return event(kind, frame); };
    // The accepted sequence is one started at 576000 followed by one completed at 624000, both
    // with the reservation's request id and asset. A single frame of difference, a repeated event
    // or the wrong order gives wrongBoundary.
    const std::vector<Row> rows{
        {"started and completed in one batch", {ev(K::started, firstFrame), ev(K::completed, endFrame)}, {}, true, {}},
        {"started, then completed later", {ev(K::started, firstFrame)}, {{ev(K::completed, endFrame)}}, true, {}},
        {"started only", {ev(K::started, firstFrame)}, {}, false, {}},
        {"other chimes' events are skipped",
         {chimeEvent(K::completed, otherChime, "x", 5), chimeEvent(K::started, otherChime, asset, firstFrame)}, {},
         false, {}},
        {"completed before started", {ev(K::completed, endFrame), ev(K::started, firstFrame)}, {}, false,
         Issue::wrongBoundary},
        {"completed without started", {}, {{ev(K::completed, endFrame)}}, false, Issue::wrongBoundary},
        {"a second started", {ev(K::started, firstFrame), ev(K::started, firstFrame)}, {}, false, Issue::wrongBoundary},
        {"started a frame late", {ev(K::started, firstFrame + 1)}, {}, false, Issue::wrongBoundary},
        {"completed a frame early", {ev(K::started, firstFrame), ev(K::completed, endFrame - 1)}, {}, false,
         Issue::wrongBoundary},
        {"another asset", {chimeEvent(K::started, record_.requestID, std::string(64, 'c'), firstFrame)}, {}, false,
         Issue::wrongBoundary},
        // A fault commits nothing of its update: the completion before it is not kept.
        {"completion followed by a stray event",
         {ev(K::started, firstFrame), ev(K::completed, endFrame), ev(K::completed, endFrame)}, {}, false,
         Issue::wrongBoundary},
    };
    for (const auto& row : rows) {
        auto bridge = boundBridge();
        OutputScript script(sampleOutput());
        // The split at 600000 falls inside the clip, which runs from 576000 to 624000. The start
        // arrives in one update and the end in the next, so the bridge has to remember the start
        // between calls.
        if (row.second) {
            bridge->evidenceUpdated(script.render(600000, row.first).update());
            bridge->evidenceUpdated(script.render(700000, *row.second).update());
        } else {
            bridge->evidenceUpdated(script.render(700000, row.first).update());
        }
        EXPECT_EQ(bridge->generatedCompletion(), row.completed) << row.name;
        EXPECT_EQ(bridge->issues(), row.issue ? Issues{*row.issue} : Issues{}) << row.name;
        // Even the completed rows stay at awaitingOutput: these updates carry no clock
        // observation, and a chime that was rendered does not yet count as heard.
        EXPECT_EQ(bridge->state(), row.issue ? Completion::unknown : Completion::awaitingOutput) << row.name;
    }
}

// A faulty observation is only skipped: the next good one, at the chime's end, starts the save.
TEST_F(ChimePlaybackEvidenceBridgeTest, faultyObservationsAreSkippedInBothModes) {
    using Mode = ChimeObservationMode;
    // Serves only to compute observations and readings for the rows; its frames are never
    // rendered. Each bridge gets its own feed in the loop below.
    OutputScript script(sampleOutput());
    struct Row {
        const char* name;
        Mode mode;
        std::function<void(AudioEvidenceUpdate&)> change;  // of an update observed at 650000 (native reading in native mode)
        std::optional<Issue> issue;
    };
    // Sets the observation in both places where it can stand, so that a row tests the value itself
    // and not a mismatch between the two. An offline update has no native reading, and then the
    // first place is enough.
    const auto observed = [&](AudioEvidenceUpdate& u, PlaybackClockObservation o) {
        u.observation = o;
        if (u.nativeReading) u.nativeReading->nativeClock.observation = o;
    };
    // Wall times are accepted from 0 up to, but not including, 4102444800. The uptime of 120 in
    // the handmade observations lies after the one accepted at frame 600000, which is 100 + 600000
    // / 48000 = 112.5, so uptime running backwards is not the reason for a refusal.
    const std::vector<Row> rows{
        {"offline, good", Mode::offlineTest, [](auto&) {}, std::nullopt},
        {"native, good", Mode::native, [](auto&) {}, std::nullopt},
        {"beyond the produced frame", Mode::offlineTest,
         [&](auto& u) { observed(u, script.observationAt(700001)); }, Issue::invalidObservation},
        {"another epoch", Mode::offlineTest,
         [&](auto& u) { observed(u, PlaybackClockObservation(1735700010, 120, 650000, UUID::random())); },
         Issue::invalidObservation},
        {"wall time at 2100-01-01", Mode::offlineTest,
         [&](auto& u) { observed(u, PlaybackClockObservation(4102444800, 120, 650000, sampleOutput().epoch)); },
         Issue::invalidObservation},
        {"wall time just before 2100", Mode::offlineTest,
         [&](auto& u) { observed(u, PlaybackClockObservation(4102444799.999, 120, 650000, sampleOutput().epoch)); },
         std::nullopt},
        {"negative wall time", Mode::offlineTest,
         [&](auto& u) { observed(u, PlaybackClockObservation(-1, 120, 650000, sampleOutput().epoch)); },
         Issue::invalidObservation},
        {"offline with a native reading", Mode::offlineTest,
         [&](auto& u) { u.nativeReading = script.nativeReadingAt(650000); }, Issue::invalidObservation},
        {"native without a reading", Mode::native, [](auto& u) { u.nativeReading.reset(); },
         Issue::missingNativeReading},
        {"native reading of another program frame", Mode::native,
         [](auto& u) { u.nativeReading->programThroughFrame -= 1; }, Issue::invalidObservation},
        {"native reading with a negative program frame", Mode::native,
         [](auto& u) { u.nativeReading->programThroughFrame = -1; }, Issue::invalidObservation},
        {"native clock frame behind the program frame", Mode::native,
         [&](auto& u) {
             // The program has come through frame 650000, and a native clock at 649999 has not got
             // there yet, so the reading contradicts itself. The next row has the clock 10000
             // frames ahead, which is accepted.
             u.nativeReading->nativeClock.observation =
                 PlaybackClockObservation(u.observation->wallTime(), u.observation->uptime(), 649999, sampleOutput().epoch);
         }, Issue::invalidObservation},
        {"native clock ahead of the program frame", Mode::native,
         [&](auto& u) {
             u.nativeReading->nativeClock.observation =
                 PlaybackClockObservation(u.observation->wallTime(), u.observation->uptime(), 660000, sampleOutput().epoch);
         }, std::nullopt},
        {"native uptime differs", Mode::native,
         [&](auto& u) {
             // Near 113.5 a double still resolves steps far smaller than 1e-9, so the two uptimes
             // really differ. A nanosecond between the reading and the update's observation is
             // already enough for a refusal.
             const auto& o = *u.observation;
             u.nativeReading->nativeClock.observation =
                 PlaybackClockObservation(o.wallTime(), o.uptime() + 1e-9, o.frame(), o.outputEpoch());
         }, Issue::invalidObservation},
        {"native wall time differs", Mode::native,
         [&](auto& u) {
             const auto& o = *u.observation;
             u.nativeReading->nativeClock.observation =
                 PlaybackClockObservation(o.wallTime() + 0.001, o.uptime(), o.frame(), o.outputEpoch());
         }, Issue::invalidObservation},
    };
    for (const auto& row : rows) {
        const bool native = row.mode == Mode::native;
        auto bridge = boundBridge(row.mode);
        OutputScript feed(sampleOutput());
        // The chime is rendered and observed at 600000 first.
        bridge->evidenceUpdated(feed.render(700000, chimeEventsOf(record_)).update(600000, native));
        ASSERT_TRUE(bridge->generatedCompletion()) << row.name;
        AudioEvidenceUpdate update = feed.update(650000, native);
        row.change(update);
        bridge->evidenceUpdated(update);
        EXPECT_EQ(bridge->issues(), row.issue ? Issues{*row.issue} : Issues{}) << row.name;
        // Accepted, the observation past the end started the save; skipped, it did not.
        EXPECT_EQ(bridge->state() == Completion::awaitingOutput, row.issue.has_value()) << row.name;
        if (row.issue) {
            // 624000 is less than the 650000 of the skipped update. It would count as running
            // backwards if anything of the refused observation had been kept, so this also shows
            // that a skipped observation leaves no trace.
            bridge->evidenceUpdated(feed.update(endFrame, native));
            EXPECT_NE(bridge->state(), Completion::awaitingOutput) << row.name;
        }
        drainQueue();
        EXPECT_EQ(bridge->state(), Completion::saved) << row.name;
    }
}

TEST_F(ChimePlaybackEvidenceBridgeTest, observationsNeverRunBackwardsOrStandWithoutAClock) {
    auto bridge = boundBridge();
    OutputScript script(sampleOutput());
    bridge->evidenceUpdated(script.render(700000, chimeEventsOf(record_)).update(610000));
    // Uptime going backwards is refused.
    AudioEvidenceUpdate backwards = script.update(620000);
    // The accepted observation at 610000 had uptime 100 + 610000 / 48000, about 112.7. Here the
    // frame and the wall time move forward and only the uptime falls back to 100, so it alone
    // causes the refusal.
    backwards.observation = PlaybackClockObservation(1735700013, 100, 620000, sampleOutput().epoch);
    bridge->evidenceUpdated(backwards);
    EXPECT_EQ(bridge->issues(), Issues{Issue::invalidObservation});
    // Frames before the last accepted observation are refused.
    bridge->evidenceUpdated(script.update(609999));
    // Without an `observed` clock status the observation is not taken, the feed still advances.
    AudioEvidenceUpdate unavailable = script.render(800000).update(700000);
    // The observation at 700000 is past the clip's end and would start the save if it were taken,
    // which makes the awaitingOutput below a real check.
    unavailable.clockStatus = AudioEvidenceClockStatus::unavailable;
    bridge->evidenceUpdated(unavailable);
    EXPECT_EQ(bridge->state(), Completion::awaitingOutput);
    // One frame short of the clip's end is not enough; the end itself is, and the produced frame
    // (800000) was taken from the update without a clock.
    bridge->evidenceUpdated(script.update(endFrame - 1));
    EXPECT_EQ(bridge->state(), Completion::awaitingOutput);
    EXPECT_EQ(bridge->issues(), Issues{Issue::invalidObservation});
    bridge->evidenceUpdated(script.update(750000));
    EXPECT_EQ(bridge->state(), Completion::saving);
    drainQueue();
    EXPECT_EQ(bridge->state(), Completion::saved);
    EXPECT_EQ(files_.snapshot(occurrence_).record->state, ChimeLedgerState::completed);
}

TEST_F(ChimePlaybackEvidenceBridgeTest, savesTheCompletedRevisionOnce) {
    auto bridge = boundBridge();
    OutputScript script(sampleOutput());
    // One frame short of the end: the render side is proven, the hearing is not, and nothing has
    // been queued yet.
    bridge->evidenceUpdated(script.render(700000, chimeEventsOf(record_)).update(endFrame - 1));
    EXPECT_TRUE(bridge->generatedCompletion());
    EXPECT_EQ(bridge->state(), Completion::awaitingOutput);
    EXPECT_TRUE(bridge->workerDrained());
    {
        QueueHold hold(queue_);
        bridge->evidenceUpdated(script.update(endFrame));
        EXPECT_EQ(bridge->state(), Completion::saving);
        EXPECT_FALSE(bridge->workerDrained());
        // Later updates are ignored, whatever they hold; a begin of another output is still noted.
        bridge->evidenceUpdated(AudioEvidenceUpdate{.output = sampleOutput()});
        EXPECT_TRUE(bridge->issues().empty());
        bridge->evidenceBegan(sampleOutput(0, 2));
        EXPECT_EQ(bridge->issues(), Issues{Issue::wrongOutput});
        // The end of the run turns a waiting bridge to unknown but leaves a queued save alone,
        // since the proof was complete before it.
        bridge->evidenceRunEnded(AudioEvidenceRunEnd::finished);
        EXPECT_EQ(bridge->state(), Completion::saving);
    }
    drainQueue();
    EXPECT_EQ(bridge->state(), Completion::saved);
    EXPECT_TRUE(bridge->workerDrained());
    EXPECT_EQ(bridge->failure(), std::nullopt);
    const auto stored = files_.snapshot(occurrence_);
    ASSERT_TRUE(stored.record);
    // Registration, reservation and completion make revisions 1, 2 and 3. The three stored events
    // checked below show that the later calls added no second save.
    EXPECT_EQ(stored.record->revision, 3);
    EXPECT_EQ(stored.record->state, ChimeLedgerState::completed);
    EXPECT_EQ(stored.record->requestID, record_.requestID);
    EXPECT_EQ(stored.record->span, record_.span);
    EXPECT_EQ(files_.storedEvents(), 3);
}

TEST_F(ChimePlaybackEvidenceBridgeTest, aSaveThatCannotBeWrittenFailsOnce) {
    struct Row {
        const char* name;
        // Runs while the save is queued; returns what it keeps open until the save has run.
        std::function<std::unique_ptr<EventJournal>(const ChimeOccurrence&)> meanwhile;
        std::string failure;
    };
    // The first row keeps the journal open while the save tries to open it. The second lets a skip
    // go in first: it expects revision 2 and replaces it, so the save, which was prepared against
    // revision 2, comes too late.
    const std::vector<Row> rows{
        {"journal held elsewhere", [&](const ChimeOccurrence&) { return files_.open(); }, "alreadyOpen"},
        {"reservation skipped meanwhile",
         [&](const ChimeOccurrence& occurrence) {
             files_.withLedger([&](ChimeExecutionLedger& ledger) {
                 ledger.skip(occurrence, 2, skipRequestID, occurrence.fadeStartsAt() - 60, chimeRunID);
             });
             return nullptr;
         },
         "staleRevision"},
    };
    // Each row takes another day and with it an occurrence of its own, so what one row leaves in
    // the journal does not touch the next.
    std::int64_t day = 20300;
    for (const auto& row : rows) {
        const auto occurrence = sampleOccurrence(localDateOfDay(day++));
        auto bridge = bridgeFor(reserved(occurrence));
        bridge->evidenceBegan(sampleOutput());
        OutputScript script(sampleOutput());
        // Declared outside the hold's scope so that an open journal outlives the release of the
        // queue. Closed any earlier, it would no longer be in the way when the save runs.
        std::unique_ptr<EventJournal> held;
        {
            QueueHold hold(queue_);
            bridge->evidenceUpdated(script.render(700000, chimeEventsOf(bridge->reservation())).update(endFrame));
            held = row.meanwhile(occurrence);
        }
        drainQueue();
        // Let go only after the save has run, and before the journal is read again at the end of
        // the loop.
        held.reset();
        EXPECT_EQ(bridge->state(), Completion::failed) << row.name;
        EXPECT_TRUE(bridge->workerDrained()) << row.name;
        EXPECT_EQ(bridge->failure(), row.failure) << row.name;
        // One attempt only: nothing more is started.
        bridge->evidenceUpdated(script.update(700000));
        drainQueue();
        EXPECT_EQ(bridge->state(), Completion::failed) << row.name;
        // Not completed is all that both rows have in common: the first leaves the reservation as
        // it was, the second leaves it skipped.
        EXPECT_NE(files_.snapshot(occurrence).record->state, ChimeLedgerState::completed) << row.name;
    }
}

TEST_F(ChimePlaybackEvidenceBridgeTest, endingClosesTheProof) {
    // The end of another output is refused and leaves the bridge open; the run end closes it.
    auto bridge = boundBridge();
    OutputScript script(sampleOutput());
    bridge->evidenceUpdated(script.render(1000).update());
    bridge->evidenceEnded(AudioEvidenceUpdate{.output = sampleOutput(0, 2)}, AudioEvidenceOutputEnd::finished);
    EXPECT_EQ(bridge->issues(), Issues{Issue::wrongOutput});
    EXPECT_EQ(bridge->state(), Completion::awaitingOutput);
    bridge->evidenceRunEnded(AudioEvidenceRunEnd::finished);
    EXPECT_EQ(bridge->state(), Completion::unknown);
    // The batch continues seamlessly from 1000 and carries a full proof, yet a closed bridge takes
    // nothing from it. Events that come after the end of the run cannot turn unknown into saved.
    bridge->evidenceUpdated(script.render(700000, chimeEventsOf(record_)).update(endFrame));
    EXPECT_EQ(bridge->state(), Completion::unknown);
    EXPECT_FALSE(bridge->generatedCompletion());

    // The bound output's final update is examined before the end: it may complete the proof.
    auto finishing = boundBridge();
    OutputScript finalScript(sampleOutput());
    finishing->evidenceEnded(finalScript.render(700000, chimeEventsOf(record_)).update(endFrame),
                             AudioEvidenceOutputEnd::finished);
    EXPECT_EQ(finishing->state(), Completion::saving);
    drainQueue();
    EXPECT_EQ(finishing->state(), Completion::saved);

    // Ended without the chime: unknown.
    auto silent = boundBridge();
    OutputScript silentScript(sampleOutput());
    // The clock reaches 624000 and the feed is well formed, so there is no issue to report. Still,
    // no chime event was rendered, and an observation past the clip's end proves nothing by
    // itself.
    silent->evidenceEnded(silentScript.render(700000).update(endFrame), AudioEvidenceOutputEnd::interrupted);
    EXPECT_EQ(silent->state(), Completion::unknown);
    EXPECT_TRUE(silent->issues().empty());
}

}  // namespace
}  // namespace sorvanti
