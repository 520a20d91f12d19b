/*
 * Drives the evidence coordinator through the cycle its callers follow: begin an output, capture
 * clock readings, drain them into updates, then end the output and the run. A shared rig supplies
 * the simulated audio, the producer whose delivered frames back the readings, and a sink that
 * records what it is told. The tests inspect two places: the update that drain returns to its
 * caller, and the began, ended and run-ended calls that reach the sink. Clock readings come either
 * from a scripted offline clock or from the session's own device.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "AudioSessionTestSupport.h"
#include "Fixtures/RecordingEvidenceSink.h"
#include "Fixtures/SimulatedAudio.h"
#include "PCMProducerTestSupport.h"
#include "SorvantiAudio/Output/AudioEvidenceCoordinator.h"

// The evidence coordinator on its own, with real sessions and a stepped producer.
namespace sorvanti {
namespace {

using namespace testing;
using fixtures::RecordingEvidenceSink;
using Mode = BufferedAudioSession::Mode;

struct CoordinatorRig {
    fixtures::SimulatedAudio audio{capturingTopology()};
    SteppedProducer producer{configuration(PlaybackExtent::continuous(), true, 16)};
    std::shared_ptr<RecordingEvidenceSink> sink = std::make_shared<RecordingEvidenceSink>();

    // Hands `blocks` blocks of the producer to an output, so that its delivered frames grow.
    void deliver(int blocks) {
        producer.run();
        // Each take asks for 4096 frames under the generation current at that moment, so
        // deliver(4) asks for 16384 frames.
        for (int i = 0; i < blocks; ++i) producer->take(4096, producer.generation());
    }
    std::unique_ptr<BufferedAudioSession> session(Mode mode) {
        // The session has no frame limit and draws on an unlimited signal source, so supply can't
        // end while a test runs. It shares the rig's simulated audio, which is how a later play
        // call reaches it.
        auto made = std::make_unique<BufferedAudioSession>(rate, PlaybackExtent::continuous(), mode, std::nullopt,
                                                           1.0f, signalSource(), audio.shared());
        made->start();
        return made;
    }
};

TEST(AudioEvidenceCoordinatorTest, OfflineReadingsMustMatchTheFrameAndEpoch) {
    CoordinatorRig rig;
    // Four blocks are 16384 frames, which puts the delivered count above the program position 9192
    // that the readings will claim.
    rig.deliver(4);
    auto session = rig.session(Mode::offline);
    AudioPCMBuffer buffer(session->format(), BufferedAudioSession::offlineMaximumFrameCount);
    // Rendering 1000 frames moves the player position to 1000, and this is the offset later added
    // to the origin.
    session->engine().renderOffline(1000, buffer);

    enum class Answer { nothing, otherFrame, otherEpoch, matching };
    // The clock's callback captures this by reference, so changing it between captures scripts the
    // next reading without building a new coordinator.
    Answer answer = Answer::nothing;
    std::vector<std::int64_t> askedFrames;
    AudioEvidenceCoordinator coordinator(
        rig.sink, AudioPlaybackEvidenceClock::offlineTest(
                      [&](std::int64_t frame, const UUID& epoch) -> std::optional<PlaybackClockObservation> {
                          // Recorded before the answer is chosen, so refused and missing readings
                          // count as questions asked too.
                          askedFrames.push_back(frame);
                          switch (answer) {
                          case Answer::nothing: return std::nullopt;
                          case Answer::otherFrame: return PlaybackClockObservation(1.7e9, 5, frame + 1, epoch);
                          // The frame is right here and only the epoch differs, so the rejection
                          // can't come from the frame check.
                          case Answer::otherEpoch: return PlaybackClockObservation(1.7e9, 5, frame, UUID::random());
                          case Answer::matching: break;
                          }
                          return PlaybackClockObservation(1.7e9, 5, frame, epoch);
                      }));
    // The last argument is the output's origin in program frames: 8192 plus the 1000 rendered
    // frames gives the 9192 asked for below.
    coordinator.begin(*session, *rig.producer.producer, 0, 8192);

    struct Row {
        Answer answer;
        AudioEvidenceClockStatus status;
        std::optional<ObservationRejectReason> reason;
    };
    // The matching row stands last, because the checks after the loop expect its observation to be
    // the latest accepted one.
    const std::vector<Row> rows = {
        {Answer::nothing, AudioEvidenceClockStatus::unavailable, std::nullopt},
        {Answer::otherFrame, AudioEvidenceClockStatus::rejected, ObservationRejectReason::offlineFrameOrEpochMismatch},
        {Answer::otherEpoch, AudioEvidenceClockStatus::rejected, ObservationRejectReason::offlineFrameOrEpochMismatch},
        {Answer::matching, AudioEvidenceClockStatus::observed, std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(static_cast<int>(row.answer));
        answer = row.answer;
        coordinator.capture(*session, *rig.producer.producer);
        // Status and reason are read from the drained update, so each row needs its own capture
        // followed by a drain.
        const auto update = coordinator.drain(rig.producer.producer.get());
        EXPECT_EQ(update->clockStatus, row.status);
        EXPECT_EQ(update->correlation.rejectReason, row.reason);
    }
    // The position is counted from the output's origin.
    EXPECT_EQ(askedFrames, std::vector<std::int64_t>(4, 8192 + 1000));
    const auto& diagnostics = coordinator.core().diagnostics();
    // A missing answer and a refused answer are tallied apart: one row returned nothing, two
    // returned a mismatch.
    EXPECT_EQ(diagnostics.unavailableClockSamples, 1u);
    EXPECT_EQ(diagnostics.rejectedClockSamples, 2u);
    EXPECT_EQ(coordinator.core().lastObservation()->frame(), 9192);
    // Offline observations leave the native reading empty, even after one was accepted.
    EXPECT_FALSE(coordinator.core().lastNativeReading());

    // A capture for a session that is not the output's is ignored.
    auto other = rig.session(Mode::offline);
    coordinator.capture(*other, *rig.producer.producer);
    // Still four, so the foreign session was turned away before the clock was asked.
    EXPECT_EQ(askedFrames.size(), 4u);
}

TEST(AudioEvidenceCoordinatorTest, NativeReadingsMoveToProgramFramesAndKeepTheirPlayerFrame) {
    CoordinatorRig rig;
    rig.deliver(13);  // 53248 frames delivered
    auto session = rig.session(Mode::mutedDevice);
    AudioEvidenceCoordinator coordinator(rig.sink, AudioPlaybackEvidenceClock::native());
    // With the origin at 48000, player frame 1000 becomes program frame 49000, which is below the
    // 53248 delivered.
    coordinator.begin(*session, *rig.producer.producer, 0, 48000);

    coordinator.capture(*session, *rig.producer.producer);  // nothing rendered yet
    EXPECT_EQ(coordinator.core().clockStatus(), AudioEvidenceClockStatus::unavailable);
    rig.audio.play(speakerUID, 1000);
    session->service();
    coordinator.capture(*session, *rig.producer.producer);
    EXPECT_EQ(coordinator.core().clockStatus(), AudioEvidenceClockStatus::observed);
    EXPECT_EQ(coordinator.core().lastObservation()->frame(), 49000);
    EXPECT_EQ(coordinator.core().lastObservation()->outputEpoch(), session->outputEpoch());
    // The native reading keeps the player's own count, 1000, beside the program frame 49000, so
    // the two scales must not be mixed.
    EXPECT_EQ(coordinator.core().lastNativeReading()->nativeClock.observation.frame(), 1000);

    // A read that fails is classified from the error and the session's probe.
    session->injectConfigurationNotificationForTesting();
    coordinator.capture(*session, *rig.producer.producer);
    const auto update = coordinator.drain(rig.producer.producer.get());
    EXPECT_EQ(update->clockStatus, AudioEvidenceClockStatus::rejected);
    EXPECT_EQ(update->correlation.rejectReason, ObservationRejectReason::configurationChanged);
    EXPECT_EQ(update->observation->frame(), 49000);  // the last accepted one stays
}

TEST(AudioEvidenceCoordinatorTest, OutputsEndOnceAndStaleFeedsAreCounted) {
    CoordinatorRig rig;
    rig.deliver(2);
    auto session = rig.session(Mode::mutedDevice);
    AudioEvidenceCoordinator coordinator(rig.sink, AudioPlaybackEvidenceClock::native());
    AsyncPCMBufferSource* producer = rig.producer.producer.get();

    // Ending without a begun output must leave no trace: no update to drain and no call to the
    // sink.
    coordinator.end(producer, AudioEvidenceOutputEnd::startFailed);  // nothing began
    EXPECT_FALSE(coordinator.drain(producer));
    EXPECT_TRUE(rig.sink->calls().empty());

    coordinator.begin(*session, *rig.producer.producer, 0, 0);
    const auto first = coordinator.drain(producer);
    ASSERT_TRUE(first->feed);
    // The first feed starts its render range at frame 0, the origin given to begin.
    EXPECT_EQ(first->feed->batches.front().render.fromFrame, 0);
    EXPECT_EQ(first->output.producerID, rig.producer->eventFeedStatistics().producerID);

    // After a rewind the output's generation is stale: updates go out without a feed.
    producer->rewindToConfirmed(0, false);
    const auto stale = coordinator.drain(producer);
    EXPECT_FALSE(stale->feed);
    // A null producer is accepted and also yields an update without a feed. With the stale drain
    // before it, that makes the two failed reads counted below.
    EXPECT_FALSE(coordinator.drain(nullptr)->feed);
    EXPECT_EQ(coordinator.core().diagnostics().failedFeedReads, 2u);

    coordinator.end(producer, AudioEvidenceOutputEnd::interrupted);
    // The second end finds no open output and adds nothing, so the sink sees a single ended call.
    coordinator.end(producer, AudioEvidenceOutputEnd::interrupted);
    EXPECT_FALSE(coordinator.drain(producer));
    // Three drains happened between these two calls, yet no updated entry appears: drain hands its
    // update to the caller only.
    EXPECT_EQ(rig.sink->sequence(), (std::vector<std::string>{"began", "ended(interrupted)"}));
    // The closing update takes the next number after the three drains (first, stale and null
    // producer), hence 4. The empty drains before begin and after end use none.
    EXPECT_EQ(rig.sink->calls().back().update->correlation.notificationSequence, 4u);

    coordinator.endRun(AudioEvidenceRunEnd::exhausted);
    // The run also ends once: the first reason, exhausted, stands and the later cancelled is
    // dropped. This leaves three sink calls in total: began, ended and runEnded.
    coordinator.endRun(AudioEvidenceRunEnd::cancelled);
    EXPECT_EQ(rig.sink->sequence().back(), "runEnded(exhausted)");
    EXPECT_EQ(rig.sink->calls().size(), 3u);
}

}  // namespace
}  // namespace sorvanti
