/*
 * A transport wraps a recovering player and presents it as the plan controller sees it: an output
 * state, a generation and the source statistics. Plans travel the other way and are accepted only
 * for the generation and epoch that are live at that moment. The rig drives the player by explicit
 * time steps, so the order of play, break and step calls decides which state a snapshot sees. A
 * retry starts a new epoch and a new generation, which makes earlier pairs unusable.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Fixtures/ErrorOutcome.h"
#include "SorvantiAudio/Calendar/RecoveringPlayerPlanTransport.h"
#include "SorvantiAudioTests/Output/RecoveryTestSupport.h"

// The release plan controller's view of a recovering player, through a failure, a retry and
// the run's end.
namespace sorvanti {
namespace {

using namespace testing;
using State = AsyncRecoveryState;

// The builder adds no commands, as these tests ask whether a plan is admitted and not what it
// contains.
PCMCommandBuilder noCommands() {
    return [](const PCMPlanningState&) { return std::vector<PCMPlaybackCommand>(); };
}

TEST(RecoveringPlayerPlanTransport, ReportsThePlayersOutputAndForwardsPlansForItsEpochOnly) {
    RecoveryRig rig;
    auto player = std::shared_ptr<AsyncRecoveringAudioPlayer>(rig.make(playerSettings(PlaybackExtent::finite(100000))));
    RecoveringPlayerPlanTransport transport(player);
    EXPECT_EQ(transport.extent(), PlaybackExtent::finite(100000));
    const auto submit = [&](std::uint64_t generation, std::optional<UUID> epoch) {
        return outcomeOf([&] { transport.submitReleasePlan(generation, epoch, noCommands()); });
    };

    // Before start: waiting, nothing produced, no plan accepted.
    EXPECT_EQ(transport.releasePlanSnapshot(), (HotelReleasePlanTransportSnapshot{}));
    // A missing epoch does not match a waiting output, even though neither names an epoch.
    EXPECT_EQ(submit(0, std::nullopt), "AsyncCommandUpdateFailure.staleOutputClock");
    EXPECT_FALSE(transport.lastCommandUpdate());

    player->start(1);
    auto snapshot = transport.releasePlanSnapshot();
    EXPECT_EQ(snapshot.output, HotelReleasePlanOutput::waiting());  // preparing
    // Statistics are present while the output still waits, so their presence alone does not mean
    // that playback is active.
    ASSERT_TRUE(snapshot.source);
    rig.step(*player, 1);
    ASSERT_EQ(player->state(), State::playing);
    const UUID first = player->session()->outputEpoch();
    snapshot = transport.releasePlanSnapshot();
    EXPECT_EQ(snapshot.output, HotelReleasePlanOutput::active(first));
    EXPECT_EQ(snapshot.generation, 0u);
    EXPECT_EQ(snapshot.source, player->sourceStatistics());

    // A plan needs the live epoch; the player's own refusals and the producer's pass through.
    EXPECT_EQ(submit(0, std::nullopt), "AsyncCommandUpdateFailure.staleOutputClock");
    EXPECT_FALSE(transport.lastCommandUpdate());
    // The epoch is right but the generation is one ahead; both have to match.
    EXPECT_EQ(submit(1, first), "AsyncCommandUpdateFailure.staleOutputClock");
    const UUID id = transport.submitReleasePlan(0, first, noCommands());
    EXPECT_EQ(transport.lastCommandUpdate()->id, id);
    // The plan accepted above is still pending, and a second one is refused until it is settled.
    // Invalidating marks it stale but keeps it readable as the last update.
    EXPECT_EQ(submit(0, first), "AsyncCommandUpdateFailure.busy");
    transport.invalidatePendingCommandUpdate();
    EXPECT_EQ(transport.lastCommandUpdate()->state, AsyncCommandUpdateState::stale);

    // A failure: waiting until the retry plays a new epoch on the next generation.
    rig.play(4096);
    // The break is noticed in the step at 1.2. The steps at 1.4 and 1.5 then carry the player
    // through its retry and back to playing.
    rig.step(*player, 1.1);
    rig.breakOutput();
    rig.step(*player, 1.2);
    EXPECT_EQ(transport.releasePlanSnapshot().output, HotelReleasePlanOutput::waiting());
    rig.step(*player, 1.4);
    rig.step(*player, 1.5);
    ASSERT_EQ(player->state(), State::playing);
    const UUID second = player->session()->outputEpoch();
    snapshot = transport.releasePlanSnapshot();
    EXPECT_EQ(snapshot.output, HotelReleasePlanOutput::active(second));
    EXPECT_EQ(snapshot.generation, 1u);
    EXPECT_EQ(submit(1, first), "AsyncCommandUpdateFailure.staleOutputClock");  // the earlier session's epoch
    EXPECT_EQ(submit(0, second), "AsyncCommandUpdateFailure.staleOutputClock");
    EXPECT_NO_THROW(transport.submitReleasePlan(1, second, noCommands()));

    double now = 1.5;
    // Thirty rounds of 4096 make 122880, more than the extent of 100000, so the player can reach
    // its end within the limit. The limit stops the loop if it never does.
    for (int block = 0; block < 30 && player->state() == State::playing; ++block) {
        rig.play(4096);
        rig.step(*player, now += 0.01);
    }
    ASSERT_EQ(player->state(), State::finished);
    EXPECT_EQ(transport.releasePlanSnapshot().output, HotelReleasePlanOutput::finished());
    // Cancelling still takes effect after a finished run and replaces the finished output.
    transport.cancel();
    EXPECT_EQ(player->state(), State::cancelled);
    EXPECT_EQ(transport.releasePlanSnapshot().output, HotelReleasePlanOutput::cancelled());
}

// Once the retries are used up, the output is reported as failed, not as waiting, so a controller
// can tell a final stop from a pause.
TEST(RecoveringPlayerPlanTransport, AnExhaustedPlayerIsAFailedOutput) {
    RecoveryRig rig;
    auto player = std::shared_ptr<AsyncRecoveringAudioPlayer>(rig.make(playerSettings(PlaybackExtent::continuous(), {0.2})));
    RecoveringPlayerPlanTransport transport(player);
    player->start(1);
    rig.step(*player, 1);
    // The first round breaks at 2.0 and steps at 2.2 and 2.3, past the configured 0.2. The break
    // at 3.0 then leaves the player exhausted.
    for (const double failAt : {2.0, 3.0}) {
        rig.breakOutput();
        rig.step(*player, failAt);
        rig.step(*player, failAt + 0.2);
        rig.step(*player, failAt + 0.3);
    }
    ASSERT_EQ(player->state(), State::exhausted);
    EXPECT_EQ(transport.releasePlanSnapshot().output, HotelReleasePlanOutput::failed());
    EXPECT_THROW(RecoveringPlayerPlanTransport(nullptr), std::invalid_argument);
}

}  // namespace
}  // namespace sorvanti
