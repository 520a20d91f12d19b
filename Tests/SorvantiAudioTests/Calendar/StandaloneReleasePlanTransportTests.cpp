/*
 * Checks how a transport around a single producer reports that producer's state and passes command
 * updates on to it. The producer's work waits on a stepped executor until the test runs it, so
 * states such as preparing and queued can be seen before they move on. A submission returns an id,
 * and the transport's last receipt carries that id from queued to applied, stale or cancelled.
 * Submissions must name the producer's current generation, while the epoch plays no part.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "Fixtures/ErrorOutcome.h"
#include "SorvantiAudio/Calendar/HotelReleasePlanTransport.h"
#include "SorvantiAudioTests/Output/PCMProducerTestSupport.h"

namespace sorvanti {
namespace {

using testing::outcomeOf;
using testing::SteppedProducer;
using Kind = HotelReleasePlanOutput::Kind;

// Moves the producer out of p, so anything to be done through p itself has to happen before this
// call.
std::shared_ptr<AsyncPCMBufferSource> shared(SteppedProducer& p) {
    return std::shared_ptr<AsyncPCMBufferSource>(std::move(p.producer));
}

// Builds an empty command list whatever the state, so an update can run its whole course without
// asking for any change in playback.
PCMCommandBuilder noCommands() {
    return [](const PCMPlanningState&) { return std::vector<PCMPlaybackCommand>(); };
}

TEST(HotelReleasePlanOutput, EqualityFollowsCaseAndEpoch) {
    const UUID epoch = UUID::random();
    EXPECT_EQ(HotelReleasePlanOutput::active(epoch), HotelReleasePlanOutput::active(epoch));
    EXPECT_NE(HotelReleasePlanOutput::active(epoch), HotelReleasePlanOutput::active(UUID::random()));
    EXPECT_NE(HotelReleasePlanOutput::active(epoch), HotelReleasePlanOutput::standalonePCM());
    EXPECT_EQ(HotelReleasePlanOutput::waiting(), HotelReleasePlanOutput::waiting());
    EXPECT_EQ(HotelReleasePlanOutput::active(epoch).epoch(), epoch);
    // Without an epoch the accessor gives nullopt rather than throwing.
    EXPECT_EQ(HotelReleasePlanOutput::finished().epoch(), std::nullopt);
    EXPECT_EQ(rawValue(Kind::standalonePCM), "standalonePCM");
    EXPECT_EQ(rawValue(Kind::cancelled), "cancelled");
}

TEST(StandaloneReleasePlanTransport, OutputFollowsTheProducersState) {
    // Preparing, then buffered: a producer without output.
    SteppedProducer p(testing::configuration(PlaybackExtent::finite(5000), false));
    // Kept separately so that the queued work can still be run after shared() has taken the
    // producer.
    auto executor = p.executor;
    auto source = shared(p);
    StandaloneReleasePlanTransport transport(source);
    EXPECT_EQ(transport.extent(), PlaybackExtent::finite(5000));
    HotelReleasePlanTransportSnapshot snapshot = transport.releasePlanSnapshot();
    EXPECT_EQ(snapshot.output, HotelReleasePlanOutput::standalonePCM());
    ASSERT_TRUE(snapshot.source);
    EXPECT_EQ(snapshot.source->state, AsyncPCMState::preparing);
    // Runs the waiting production. The source's own state moves from preparing to buffered, while
    // the reported output stays standalonePCM.
    executor->runUntilIdle();
    EXPECT_EQ(transport.releasePlanSnapshot().output, HotelReleasePlanOutput::standalonePCM());
    EXPECT_EQ(transport.releasePlanSnapshot().source->state, AsyncPCMState::buffered);
    // Finished once everything is delivered.
    ASSERT_TRUE(source->take(4096, std::nullopt));
    // 4096 + 904 = 5000, the whole finite extent, so this take empties the source and the next
    // snapshot turns to finished.
    ASSERT_TRUE(source->take(904, std::nullopt));
    snapshot = transport.releasePlanSnapshot();
    EXPECT_EQ(snapshot.output, HotelReleasePlanOutput::finished());
    EXPECT_EQ(snapshot.source->producedFrames, 5000);

    // Failed production.
    SteppedProducer broken(testing::configuration(), [] () -> std::unique_ptr<PCMPlaybackMixer> {
        throw std::runtime_error("no mixer");
    });
    // The mixer factory's exception must not escape from here; it has to show up as the failed
    // output instead.
    broken.run();
    StandaloneReleasePlanTransport failed(shared(broken));
    EXPECT_EQ(failed.releasePlanSnapshot().output, HotelReleasePlanOutput::failed());

    // A rewind starts a new generation, which the snapshot reports.
    SteppedProducer rewound;
    // These steps go through rewound, so they come before shared() empties it. The rewind takes
    // the producer from generation 0 to 1, and the snapshot and its source must agree on that.
    rewound.next();
    rewound->confirm(4096, 0);
    rewound->rewindToConfirmed(0, false);
    StandaloneReleasePlanTransport later(shared(rewound));
    EXPECT_EQ(later.releasePlanSnapshot().generation, 1U);
    EXPECT_EQ(later.releasePlanSnapshot().source->generation, 1U);
}

TEST(StandaloneReleasePlanTransport, SubmissionsReachTheProducerWithoutAnEpoch) {
    SteppedProducer p;
    auto executor = p.executor;
    StandaloneReleasePlanTransport transport(shared(p));
    EXPECT_EQ(transport.lastCommandUpdate(), std::nullopt);
    const UUID id = transport.submitReleasePlan(0, std::nullopt, noCommands());
    ASSERT_TRUE(transport.lastCommandUpdate());
    EXPECT_EQ(transport.lastCommandUpdate()->id, id);
    EXPECT_EQ(transport.lastCommandUpdate()->state, AsyncCommandUpdateState::queued);
    // One update at a time; an epoch is not looked at.
    EXPECT_EQ(outcomeOf([&] { transport.submitReleasePlan(0, UUID::random(), noCommands()); }),
              "AsyncCommandUpdateFailure.busy");
    // Until this runs the update stays queued, which is why the second submission above was
    // refused as busy.
    executor->runUntilIdle();
    const AsyncCommandUpdateReceipt applied = *transport.lastCommandUpdate();
    EXPECT_EQ(applied.id, id);
    EXPECT_EQ(applied.state, AsyncCommandUpdateState::applied);
    // The first block is rendered before the mixer can take an update.
    EXPECT_EQ(applied.fromFrame, 4096);
    EXPECT_EQ(applied.preparedThroughFrame, applied.fromFrame);
    // The producer is still at generation 0, so 1 is refused. The earlier update has been applied
    // by now, so busy cannot hide this error.
    EXPECT_EQ(outcomeOf([&] { transport.submitReleasePlan(1, std::nullopt, noCommands()); }),
              "AsyncPCMFailure.staleGeneration");
    // Neither the applied update nor the refused submission blocks a new one. It is accepted with
    // a random epoch and gets an id of its own.
    EXPECT_NE(transport.submitReleasePlan(0, UUID::random(), noCommands()), id);
}

TEST(StandaloneReleasePlanTransport, InvalidationAndCancellationEndTheOutstandingUpdate) {
    SteppedProducer p;
    auto executor = p.executor;
    StandaloneReleasePlanTransport transport(shared(p));
    transport.invalidatePendingCommandUpdate();  // nothing outstanding: nothing happens
    EXPECT_EQ(transport.lastCommandUpdate(), std::nullopt);
    transport.submitReleasePlan(0, std::nullopt, noCommands());
    // The executor has not run since the submission, so the update is still outstanding and
    // becomes stale instead of applied.
    transport.invalidatePendingCommandUpdate();
    EXPECT_EQ(transport.lastCommandUpdate()->state, AsyncCommandUpdateState::stale);

    // Accepted rather than refused as busy: a stale update no longer holds the single slot.
    const UUID id = transport.submitReleasePlan(0, std::nullopt, noCommands());
    transport.cancel();
    // Cancelling ends the outstanding update but keeps its receipt, so its submitter can still
    // find the outcome under the same id.
    const AsyncCommandUpdateReceipt cancelled = *transport.lastCommandUpdate();
    EXPECT_EQ(cancelled.id, id);
    EXPECT_EQ(cancelled.state, AsyncCommandUpdateState::cancelled);
    EXPECT_EQ(transport.releasePlanSnapshot().output, HotelReleasePlanOutput::cancelled());
    EXPECT_EQ(transport.source()->statistics().queuedBlocks, 0);
    EXPECT_EQ(outcomeOf([&] { transport.submitReleasePlan(0, std::nullopt, noCommands()); }),
              "AsyncPCMFailure.cancelled");
    // Work left on the executor from before the cancellation must not turn the receipt into
    // applied.
    executor->runUntilIdle();
    EXPECT_EQ(transport.lastCommandUpdate()->state, AsyncCommandUpdateState::cancelled);
}

}  // namespace
}  // namespace sorvanti
