// The compact calendar player on offline sessions of the stepped simulated device: the test
// renders the output, runs the producer and ticks, so a run is the same on any machine.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "Fixtures/ManualExecutor.h"
#include "Fixtures/SimulatedAudio.h"
#include "SorvantiPlaybackLogging/CompactCalendarPlayer.h"
#include "SorvantiPlaybackLogging/CompactReleaseHandoff.h"
#include "SorvantiPlaybackLoggingTests/CompactLifecycleRig.h"

namespace sorvanti::chimetest {
namespace {

// Frame counts below turn into seconds through this rate: a pass of 4096 frames lasts about 85 ms
// and one of 8192 about 171 ms.
constexpr std::int64_t rate = 48000;
// 2025-01-02 09:00 at UTC+09:00.
constexpr WallInstant nineOClock = 1735776000;

// The song-evidence sink: keeps the chime events of every render batch it hears.
class ChimeEventTap final : public AudioPlaybackEvidenceSink {
public:
    // Appended batch by batch in arrival order, so a test that compares the whole list checks the
    // order of the events as well as their content.
    std::vector<PCMChimeEvent> chimes;
    // The began, ended and run-ended callbacks as text, in arrival order. Updates are left out, so
    // the list does not depend on how many updates a run produces.
    std::vector<std::string> calls;

    void evidenceBegan(const AudioEvidenceOutput&) override { calls.push_back("began"); }
    void evidenceUpdated(const AudioEvidenceUpdate& update) override {
        // An update may carry no feed, and then there are no batches to read.
        if (!update.feed) return;
        for (const AsyncPCMEventBatch& batch : update.feed->batches) {
            chimes.insert(chimes.end(), batch.render.chimeEvents.begin(), batch.render.chimeEvents.end());
        }
    }
    void evidenceEnded(const AudioEvidenceUpdate&, AudioEvidenceOutputEnd reason) override {
        calls.push_back("ended(" + std::string(rawValue(reason)) + ")");
    }
    void evidenceRunEnded(AudioEvidenceRunEnd reason) override {
        calls.push_back("runEnded(" + std::string(rawValue(reason)) + ")");
    }
    void flush() override {}
};

class CompactCalendarPlayerTest : public ::testing::Test {
protected:
    fixtures::SimulatedAudio audio_;
    // Producer work waits here until a test calls runUntilIdle. Tests rely on that to keep the
    // first render pending while they look at the player.
    std::shared_ptr<fixtures::ManualExecutor> executor_ = std::make_shared<fixtures::ManualExecutor>();
    ChimeJournalFixture journal_{fixtures::CompactBGMPackage::hotelID};
    std::shared_ptr<SerialQueue> queue_ = std::make_shared<SerialQueue>("sorvanti.test");
    std::shared_ptr<ChimeEventTap> tap_ = std::make_shared<ChimeEventTap>();
    // A test that needs another start time must set this before makePlayer: the player and its
    // wall clock take a copy, while observationAt reads the member at each call, and a later
    // change would split the two.
    WallInstant wallStart_ = nineOClock;
    // Frames the output has been seen to play; the wall clock follows them.
    std::shared_ptr<std::atomic<std::int64_t>> rendered_ = std::make_shared<std::atomic<std::int64_t>>(0);
    // Counts how often the player asks whether an output is available. It is shared with the
    // callback, and tests compare it before and after a tick to show that the tick did not ask.
    std::shared_ptr<std::atomic<int>> availableCalls_ = std::make_shared<std::atomic<int>>(0);
    // The time handed to tick, in seconds. It is separate from the simulated device's clock: a
    // test can move one and leave the other, which is how a stall and a slow preparation are
    // staged.
    double now_ = 0;

    // Derives both times from the frame alone, so the same frame gives the same observation on
    // each run. Frame 48000 gives wallStart_ + 1 s and 101 s on the second time scale, which
    // starts at 100.
    PlaybackClockObservation observationAt(std::int64_t frame, const UUID& epoch) const {
        const double seconds = static_cast<double>(frame) / rate;
        return PlaybackClockObservation(wallStart_ + seconds, 100 + seconds, frame, epoch);
    }
    // Replaces the player's time sources and executors with ones the test drives. The evidence
    // clock captures this fixture, so a player must not outlive it; the tests keep their players
    // as locals.
    CompactCalendarPlayer::Seams seams() {
        // The clock belongs to audio_, hence the deleter that does nothing: the shared pointer
        // only lends it to the player.
        return {.audio = {.producerExecutor = executor_,
                          .hostClock = std::shared_ptr<const Clock>(&audio_.clock(), [](const Clock*) {})},
                .evidenceClock = AudioPlaybackEvidenceClock::offlineTest(
                    [this](std::int64_t frame, const UUID& epoch) -> std::optional<PlaybackClockObservation> {
                        return observationAt(frame, epoch);
                    }),
                .chimeObservation = ChimeObservationMode::offlineTest,
                .wallClock = [wall = wallStart_, rendered = rendered_] {
                    // Moves only when pass stores a new frame, so wall time stands still while
                    // nothing is heard. With 96000 frames seen, it reads two seconds after the
                    // start.
                    return wall + static_cast<double>(rendered->load()) / rate;
                },
                .chimeQueue = queue_};
    }
    // The answer to the availability question is fixed for the player's whole life by `available`.
    // Players made in one test share the journal directory, the tap and the queue.
    std::unique_ptr<CompactCalendarPlayer> makePlayer(const PreparedCompactCompleteRelease& release,
                                                      PlaybackExtent extent, bool available = true) {
        return std::make_unique<CompactCalendarPlayer>(
            release, wallStart_, extent,
            CompactCalendarPlayer::Journal{.directory = journal_.directory(),
                                           .identity = journal_.identity(),
                                           .runID = chimeRunID,
                                           .limits = journal_.limits()},
            tap_,
            [calls = availableCalls_, available] {
                ++*calls;
                return available;
            },
            [this](const PlaybackExtent& sessionExtent, BufferedAudioSession::AvailableProducer producer) {
                // The player calls this when it needs a session, possibly more than once in a run
                // when it recovers. Each session is offline on the same simulated device, so its
                // frames advance only through renderOffline.
                return std::make_unique<BufferedAudioSession>(rate, sessionExtent, BufferedAudioSession::Mode::offline,
                                                              std::nullopt, 1.0f, std::move(producer), audio_.shared());
            },
            seams());
    }

    // One pass: the offline output renders `frames` (while it plays), the producer runs, the
    // player ticks, then the chime queue runs what was queued.
    void pass(CompactCalendarPlayer& player, std::int64_t frames) {
        AsyncRecoveringAudioPlayer& output = player.audio();
        BufferedAudioSession* session = output.session();
        // Outside playing, nothing is rendered but the tick time below still advances by the
        // pass's length. Passes made while the output prepares therefore move the player towards
        // its start without consuming frames.
        if (output.state() == AsyncRecoveryState::playing && session != nullptr &&
            session->state() == BufferedAudioSessionState::running) {
            AudioPCMBuffer buffer(session->format(), BufferedAudioSession::offlineMaximumFrameCount);
            // The buffer holds one maximum step, so a longer pass is split and the last step takes
            // the remainder. A pass of 0 frames renders nothing and still runs the producer, the
            // tick and the queue.
            for (std::int64_t done = 0; done < frames;) {
                const auto step = static_cast<std::uint32_t>(
                    std::min<std::int64_t>(frames - done, BufferedAudioSession::offlineMaximumFrameCount));
                session->engine().renderOffline(step, buffer);
                done += step;
            }
        }
        // The producer runs before the tick, so the tick sees the finished render instead of
        // finding it one pass later.
        executor_->runUntilIdle();
        now_ += static_cast<double>(frames) / rate;
        player.tick(now_);
        // Stored after the tick, so during a tick the wall clock still shows the frame of the pass
        // before it.
        rendered_->store(output.lastObservedFrame());
        // The queue is serial, so this empty job returns only after the work queued before it.
        // Journal work queued by this tick is therefore done before the next pass.
        queue_->sync([] {});
    }
};

// Each case turns the lifecycle against a start while the output is still preparing. The next tick
// must then send the output back to waiting, without a further availability question.
TEST_F(CompactCalendarPlayerTest, lifecycleVetoesOutputStartsWithoutAskingTheDevice) {
    struct Case {
        const char* name;
        std::function<void(CompactPlaybackLifecycle&)> prepare;
    };
    // An output the player itself never began; the cases feed it straight to the lifecycle.
    const AudioEvidenceOutput stray{UUID::random(), UUID::random(), 7, 0};
    const std::vector<Case> cases{
        {"failed",
         [&](CompactPlaybackLifecycle& lifecycle) {
             // The first begin is accepted. The second comes with no end in between, and that is
             // what makes the lifecycle fail.
             lifecycle.evidenceBegan(stray);
             lifecycle.evidenceBegan(stray);
             ASSERT_EQ(lifecycle.failure(), "outputBeganBeforeDrain");
         }},
        {"retiring an output while the producer works",
         [&](CompactPlaybackLifecycle& lifecycle) {
             lifecycle.evidenceBegan(stray);
             // The producer's first render is still queued at this point, so the retirement cannot
             // finish and the lifecycle stays in retiring for the tick that follows.
             lifecycle.evidenceEnded(AudioEvidenceUpdate{.output = stray}, AudioEvidenceOutputEnd::interrupted);
             ASSERT_TRUE(lifecycle.retiring());
         }},
        {"ended", [](CompactPlaybackLifecycle& lifecycle) { lifecycle.evidenceRunEnded(AudioEvidenceRunEnd::cancelled); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto player = makePlayer(standardRelease(), PlaybackExtent::continuous());
        player->start(now_);  // the producer's first render is queued, not run
        ASSERT_EQ(player->audio().state(), AsyncRecoveryState::preparing);
        // Read after start, which may ask the device itself, so that the comparison below covers
        // the tick alone.
        const int asked = availableCalls_->load();
        c.prepare(*player->lifecycle());
        player->tick(now_ += 0.01);
        EXPECT_EQ(player->audio().state(), AsyncRecoveryState::waitingForOutput);
        EXPECT_EQ(availableCalls_->load(), asked);
        // The executor is shared by all cases. Running the cancelled player's queued render here
        // keeps it from running inside the next case.
        player->cancel();
        executor_->runUntilIdle();
    }

    // A lifecycle with nothing against it leaves the answer to the device.
    const auto player = makePlayer(standardRelease(), PlaybackExtent::continuous(), false);
    player->start(now_);
    EXPECT_EQ(player->audio().state(), AsyncRecoveryState::waitingForOutput);
    EXPECT_GT(availableCalls_->load(), 0);
}

// Switch commands among the rebuilt commands.
std::size_t switches(const std::vector<PCMPlaybackCommand>& commands) {
    return static_cast<std::size_t>(std::count_if(commands.begin(), commands.end(), [](const PCMPlaybackCommand& c) {
        return std::holds_alternative<PCMPlaybackCommand::SwitchPlaylist>(c.action);
    }));
}

// How far a recovery plans ahead depends on the extent. A continuous programme is rebuilt for one
// hour from the capture, a finite one to its end, and the number of playlist switches shows where
// the rebuild stopped.
TEST_F(CompactCalendarPlayerTest, recoveryRebuildsOneRollingHorizonOrToTheEnd) {
    const LocalHotelProgram& program = standardRelease().bgm().program();
    const PCMPlanningState state =
        fixtures::planningStateAt(0, "day", program.playlistContentID("day"), "lobby", program.playlistContentID("lobby"));
    // Lane a changes to "night" at 18:00 local (09:00 UTC).
    const WallInstant halfPastFour = nineOClock + 7.5 * 3600;
    // 17:30 local. One hour ahead reaches 18:30 and includes the change at 18:00, whereas from
    // 16:30 it reaches only 17:30. A finite extent of 10 minutes from here ends at 17:40, and one
    // of 3600 s ends at 18:30.
    const WallInstant halfPastFive = nineOClock + 8.5 * 3600;
    struct Case {
        const char* name;
        PlaybackExtent extent;
        WallInstant capture;
        std::size_t switches;
    };
    const std::vector<Case> cases{
        {"continuous, the change within the hour", PlaybackExtent::continuous(), halfPastFive, 1},
        {"continuous, the change beyond the hour", PlaybackExtent::continuous(), halfPastFour, 0},
        {"finite, ending before the change", PlaybackExtent::finite(10 * 60 * rate), halfPastFive, 0},
        {"finite, ending after the change", PlaybackExtent::finite(3600 * rate), halfPastFive, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The preparer takes its capture time from the simulated clock, so the clock has to be set
        // before the preparer is called.
        audio_.clock().setWall(c.capture);
        const auto player = makePlayer(standardRelease(), c.extent);
        const AudioRecoveryPreparation preparation = player->recoveryPreparerForTesting()(0);
        EXPECT_TRUE(preparation.skipInterruptedChime);
        // 0.4 s later, to within the microsecond the wall-to-host conversion may round.
        EXPECT_NEAR(static_cast<double>(preparation.hostTime - audio_.clock().hostTicks()), 4e8, 1e3);
        EXPECT_EQ(switches(preparation.rebuild(state)), c.switches);

        // Nothing is rebuilt during a playlist transition.
        PCMPlanningState busy = state;
        // Only this flag differs from the state that was just rebuilt, so in the rows that expect
        // a switch the empty result can come from nothing else.
        busy.transitionInProgress = true;
        EXPECT_TRUE(preparation.rebuild(busy).empty());
    }
}

// A stall's retry whose producer fills 0.5 s after the capture misses the start scheduled 0.4 s
// after it; the next recovery is scheduled 0.9 s after its capture, so that a preparation as
// slow meets it.
TEST_F(CompactCalendarPlayerTest, aRecoveryAfterASlowPreparationIsScheduledToCoverIt) {
    const auto player = makePlayer(standardRelease(), PlaybackExtent::continuous());
    player->start(now_);
    // About 1.7 s of output, enough to get past the preparation and into playing, so that what
    // follows is a stall of a running output.
    for (int i = 0; i < 20; ++i) pass(*player, 4096);
    ASSERT_EQ(player->audio().state(), AsyncRecoveryState::playing);
    // Only the tick time jumps; nothing is rendered and no new frame is observed.
    player->tick(now_ += 3.1);  // no progress: stalled
    executor_->runUntilIdle();  // the lifecycle retires the output once the producer is idle
    player->tick(now_ += 0.2);  // the retry prepares
    ASSERT_EQ(player->audio().state(), AsyncRecoveryState::preparing);
    // The device clock moves before the producer runs, so the fill ends 0.5 s after the capture
    // and 0.1 s too late for its start. With these two lines exchanged the preparation would take
    // no time on this clock.
    audio_.clock().advance(0.5);
    executor_->runUntilIdle();
    player->tick(now_ += 0.5);
    ASSERT_EQ(player->audio().state(), AsyncRecoveryState::waiting);
    EXPECT_EQ(player->audio().events().back().detail, "missedStartDeadline");

    // Nothing advances the clock between this reading and the preparer's own, so the difference
    // below is exactly the lead the preparer chose: 9e8 ticks of a nanosecond, 0.4 s more than the
    // slow preparation took.
    const std::uint64_t capturedAt = audio_.clock().hostTicks();
    const AudioRecoveryPreparation next = player->recoveryPreparerForTesting()(0);
    EXPECT_NEAR(static_cast<double>(next.hostTime - capturedAt), 9e8, 1e3);
}

TEST_F(CompactCalendarPlayerTest, workersDrainAfterCancelOnlyWhenBothSidesAreIdle) {
    const auto player = makePlayer(standardRelease(), PlaybackExtent::continuous());
    // A player that was never started has queued nothing, so it counts as drained.
    EXPECT_TRUE(player->workersDrained());
    player->start(now_);
    // Cancelling changes the state at once but does not take back work the executor already holds.
    // An owner must therefore wait for workersDrained, not for the cancelled state.
    player->cancel();
    EXPECT_EQ(player->audio().state(), AsyncRecoveryState::cancelled);
    EXPECT_FALSE(player->workersDrained());  // the producer's render is still queued
    executor_->runUntilIdle();
    EXPECT_TRUE(player->workersDrained());
}

TEST_F(CompactCalendarPlayerTest, handoffFadesTheRunningReleaseOutAndWaitsForItsWorkers) {
    // 10:00 local: no chime near.
    wallStart_ = nineOClock + 3600;
    const auto player = makePlayer(standardRelease(), PlaybackExtent::continuous());
    player->start(now_);
    // The handoff is requested only once the calendar is ready. The loop is bounded at 40 passes,
    // about 3.4 s of audio, so a calendar that never gets ready fails the assertion below instead
    // of hanging.
    for (int i = 0; i < 40 && !player->lifecycle()->status().calendarReady; ++i) pass(*player, 4096);
    ASSERT_TRUE(player->lifecycle()->status().calendarReady);

    // Taken while the session is running, to prove later that the fade was heard on this same
    // output and not on one started afterwards.
    const UUID epoch = player->audio().session()->outputEpoch();
    // Half a second.
    constexpr std::int64_t fade = 24000;
    // The handoff works on the running player's transport and lifecycle and gets the replacement
    // release as its last argument. It advances only through its own tick, which the loop calls
    // after each pass.
    CompactReleaseHandoff handoff(player->transport(), player->lifecycle(), fade, standardRelease());
    handoff.request();
    std::optional<UUID> fadeEpoch;
    for (int i = 0; i < 200 && handoff.state() != CompactHandoffState::ready; ++i) {
        pass(*player, 4096);
        handoff.tick();
        // Kept from the first tick that reports it, so the check does not depend on what the
        // handoff reports once the output has ended.
        if (!fadeEpoch) fadeEpoch = handoff.fadeOutputEpoch();
        // Either of these states would never turn into ready, so the test stops at once and shows
        // the reason instead of using up its 200 passes.
        ASSERT_NE(handoff.state(), CompactHandoffState::failed) << handoff.reason().value_or("");
        ASSERT_NE(handoff.state(), CompactHandoffState::rejected) << handoff.reason().value_or("");
    }
    ASSERT_EQ(handoff.state(), CompactHandoffState::ready);
    EXPECT_EQ(handoff.reason(), "fadeObserved");
    EXPECT_EQ(fadeEpoch, epoch);
    const std::optional<AsyncCommandUpdateReceipt> receipt = player->audio().lastCommandUpdate();
    ASSERT_TRUE(receipt && receipt->fromFrame);
    EXPECT_EQ(receipt->state, AsyncCommandUpdateState::applied);
    // The fade begins at the frame from which the update was applied, not at the frame of the
    // request. Applied from frame 100000, it would be over at 124000, and the next check requires
    // the output to have been observed that far.
    EXPECT_EQ(handoff.observedFadeThroughFrame(), *receipt->fromFrame + fade);
    EXPECT_GE(player->audio().lastObservedFrame(), *handoff.observedFadeThroughFrame());
    EXPECT_EQ(player->audio().state(), AsyncRecoveryState::cancelled);
    EXPECT_EQ(player->lifecycle()->status().state, "ended");
    EXPECT_TRUE(player->workersDrained());
}

// A release whose two chimes ring at 09:00:31 and 09:00:50 local.
const PreparedCompactCompleteRelease& twoChimeRelease() {
    // Loaded once and shared. The scratch directory is static too and is complete before the
    // release is, so it is destroyed after it and the files exist as long as the release does.
    static const PreparedCompactCompleteRelease loaded = [] {
        static testing::ScratchDirectory scratch("sorvanti-compact-player");
        const auto directory = scratch.path() / "release";
        fixtures::CompactCompletePackage package;
        package.settings["interruptedEvent"] = "skip";
        package.entries.resize(2);
        package.entries[0].startsAt = "09:00:31";
        package.entries[1].startsAt = "09:00:50";
        // write returns the release's id, which load needs along with the directory and the hotel.
        const std::string id = package.write(directory);
        return PreparedCompactCompleteRelease::load(directory, id, fixtures::CompactBGMPackage::hotelID);
    }();
    return loaded;
}

TEST_F(CompactCalendarPlayerTest, offlineProgrammePlaysEachChimeAtItsFrameAndCompletesItInTheJournal) {
    const PreparedCompactCompleteRelease& release = twoChimeRelease();
    // One minute from 09:00:00, so both chimes, at 31 s and 50 s, fall inside the programme.
    constexpr std::int64_t totalFrames = 60 * rate;
    const auto player = makePlayer(release, PlaybackExtent::finite(totalFrames));
    player->start(now_);
    // Passes of 8192 frames: two producer blocks.
    constexpr std::int64_t passFrames = 8192;
    for (int i = 0; i < 2000 && player->audio().state() != AsyncRecoveryState::finished; ++i) {
        // The last pass is cut to what is left of the extent: with 2875392 frames seen, 4608
        // remain of 2880000.
        pass(*player, std::min(passFrames, totalFrames - rendered_->load()));
        ASSERT_NE(player->audio().state(), AsyncRecoveryState::exhausted) << player->audio().events().back().detail;
        // Checked after each pass, so a problem with the chimes stops the run where it appears.
        ASSERT_EQ(player->lifecycle()->status().attention, std::nullopt);
    }
    ASSERT_EQ(player->audio().state(), AsyncRecoveryState::finished);
    // No recovery took place. A restart would break the simple relation between wall time and
    // frame used below.
    EXPECT_EQ(player->audio().attempts(), 0);
    // The programme has finished but the producer and the journal may still have work. Passes of 0
    // frames let them finish without moving any clock.
    for (int i = 0; i < 100 && !player->workersDrained(); ++i) pass(*player, 0);
    EXPECT_TRUE(player->workersDrained());

    // Each chime's clip starts at the frame of its start time and ends after the clip.
    std::vector<PCMChimeEvent> expected;
    std::vector<ChimeOccurrence> occurrences;
    for (const CompactChimeRule& rule : release.rules()) {
        // Built from the same fields as the player's own occurrence, because the journal is looked
        // up by it; the date is the local one.
        const ChimeOccurrence occurrence(release.manifest().hotelID, *UUID::parse(rule.id), "2025-01-02",
                                         rule.startsAtSecond, rule.sourceSHA256, rule.pcmSHA256, rule.fadeOutFrames,
                                         rule.frames, rule.resumeFadeInFrames);
        // Seconds since 09:00 times the rate: 09:00:31 gives frame 1488000 and 09:00:50 gives
        // 2400000.
        const std::int64_t clip = (rule.startsAtSecond - 9 * 3600) * rate;
        const ChimeLedgerSnapshot stored = journal_.snapshot(occurrence);
        ASSERT_TRUE(stored.record) << rule.label;
        EXPECT_EQ(stored.record->state, ChimeLedgerState::completed) << rule.label;
        // The request id arises during the run, so it is read from the journal. Matching it
        // against the sink's events ties the sound that was rendered to the record that was
        // completed.
        const std::string id = stored.record->requestID.uppercaseString();
        expected.push_back({PCMChimeEventKind::started, id, rule.pcmSHA256, clip});
        expected.push_back({PCMChimeEventKind::completed, id, rule.pcmSHA256, clip + rule.frames});
    }
    // Compares ids, hashes, frames and order at once, so a chime that was repeated, missing or
    // late by one frame fails here.
    EXPECT_EQ(tap_->chimes, expected);

    const CompactLifecycleStatus status = player->lifecycle()->status();
    EXPECT_EQ(status.state, "ended");
    EXPECT_EQ(status.completedChimes, 2);
    // Both chimes were served by a single output, which was also drained, so the run ended with
    // nothing left open.
    EXPECT_EQ(status.outputsStarted, 1);
    EXPECT_EQ(status.outputsDrained, 1);
    EXPECT_EQ(tap_->calls, (std::vector<std::string>{"began", "ended(finished)", "runEnded(finished)"}));
}

}  // namespace
}  // namespace sorvanti::chimetest
