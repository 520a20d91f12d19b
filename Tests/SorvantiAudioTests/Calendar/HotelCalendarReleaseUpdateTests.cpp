// The release update bridge between the real asynchronous release store and a calendar player
// rendering offline: an append-only release installed from the download inbox is taken over in
// place, without a restart of the output.

#include <gtest/gtest.h>

#include <algorithm>

#include "CalendarPlayerRig.h"
#include "Fixtures/DownloadInboxFixtures.h"
#include "Fixtures/Eventually.h"
#include "SorvantiAudio/Calendar/HotelReleaseUpdateBridge.h"

namespace sorvanti {
namespace {

using namespace testing;
using fixtures::DownloadInboxFixture;
using fixtures::ReleaseFixture;

TEST(HotelCalendarReleaseUpdate, AppendOnlyReleaseFromTheInboxIsTakenOverWithoutARestart) {
    ReleaseFixture releases(2, planRate);
    DownloadInboxFixture inbox(releases, releases.directory() / "inbox");
    inbox.install(inbox.definition({0}), 1);
    // The synchronous store lives only inside this lambda, so it is gone before the asynchronous
    // store opens the same directory. Nothing is installed yet, hence nullopt where the later
    // install passes first.selection.
    SelectedHotelRelease first = [&] {
        HotelReleaseStore store(releases.storeDirectory(), ReleaseFixture::hotelID, ReleaseFixture::roomyLimits());
        const HotelReleaseSelection selection = store.installDownloaded(inbox.request(), std::nullopt).selection;
        return SelectedHotelRelease{selection, store.load(selection.currentReleaseID)};
    }();

    CalendarRig rig;
    rig.keepAudio = true;
    auto player = std::make_shared<HotelCalendarPlayer>(first, planWallStart, PlaybackExtent::continuous(),
                                                        rig.output(), CalendarRig::planning(), rig.sessions());
    auto store = std::make_shared<AsyncHotelReleaseStore>(releases.storeDirectory(), ReleaseFixture::hotelID,
                                                          ReleaseFixture::roomyLimits(), ReleaseQueueLimits(8, 1 << 24));
    HotelReleaseUpdateBridge bridge(store, player, HotelReleasePreparationLimits(1 << 20));

    // The store's worker runs on its own thread: a pass waits until the bridge's task is done.
    const auto pass = [&] {
        // Waiting here makes the number of passes independent of the worker's speed, as the
        // bridge's tick then meets a finished task. A failed ASSERT leaves only this lambda, so
        // such a pass neither ticks the bridge nor renders.
        if (const std::optional<UUID> id = bridge.pendingTaskID()) {
            ASSERT_TRUE(eventually([&] {
                const auto state = store->taskState(*id);
                return state && std::holds_alternative<ReleaseTaskState::Finished>(state->value);
            }));
        }
        // The bridge goes first, so that the player's pass already works with whatever this tick
        // handed over.
        bridge.tick();
        rig.pass(*player);
    };
    player->start(0);
    for (int i = 0; i < 200 && (player->state() != HotelCalendarState::scheduled ||
                                bridge.state() != HotelReleaseUpdateState::targetReady);
         ++i) {
        pass();
    }
    ASSERT_EQ(player->state(), HotelCalendarState::scheduled);
    ASSERT_EQ(bridge.state(), HotelReleaseUpdateState::targetReady);
    // The player was built with the release the store has selected, so the bridge got to
    // targetReady without handing one over. The count of 1 below is therefore the appended release
    // alone.
    EXPECT_EQ(bridge.acceptedPreparations(), 0);
    const std::uint64_t generation = player->audio().generation();
    const std::int64_t plansBefore = player->appliedPlans();

    // The server's append reaches the inbox; the updater installs it through the bridge.
    inbox.install(inbox.definition({0, 1}), 2);
    const UUID install = bridge.submitMutation(HotelReleaseOperation::installDownloaded(inbox.request(), first.selection));
    HotelReleaseSelection installed;
    for (int i = 0; i < 400; ++i) {
        pass();
        // targetReady already held before the install, so by itself it would end the loop too
        // early. The accepted count and the installed plan show that the new release has reached
        // the player's plan.
        if (bridge.acceptedPreparations() == 1 && bridge.state() == HotelReleaseUpdateState::targetReady &&
            player->installedReleasePlanSelection() == player->targetReleaseSelection()) {
            break;
        }
    }
    ASSERT_EQ(bridge.failure(), std::nullopt) << bridge.failure()->describe();
    ASSERT_EQ(bridge.state(), HotelReleaseUpdateState::targetReady);
    EXPECT_EQ(bridge.acceptedPreparations(), 1);
    const auto outcome = store->takeResult(install);
    ASSERT_TRUE(outcome && std::holds_alternative<ReleaseTaskOutcome::Completed>(outcome->value));
    const HotelReleaseSelection second = player->targetReleaseSelection().value();
    EXPECT_EQ(second.generation, first.selection.generation + 1);
    EXPECT_EQ(second.previousReleaseID, first.selection.currentReleaseID);
    EXPECT_EQ(player->installedReleasePlanSelection(), second);
    EXPECT_EQ(player->state(), HotelCalendarState::scheduled);
    EXPECT_GT(player->appliedPlans(), plansBefore);
    EXPECT_EQ(player->events().back(), (HotelCalendarEvent{"releasePlanInstalled", second.currentReleaseID, std::nullopt}));

    // Three more seconds, into the appended track.
    for (int i = 0; i < 150; ++i) pass();
    EXPECT_EQ(player->state(), HotelCalendarState::scheduled);

    // The same output played on throughout: no restart, no recovery, and no gap in the audio.
    EXPECT_EQ(player->audio().generation(), generation);
    EXPECT_EQ(player->audio().state(), AsyncRecoveryState::playing);
    EXPECT_EQ(player->audio().attempts(), 0);
    std::int64_t silentRun = 0;
    std::int64_t longestSilence = 0;
    // The first 4800 frames, a tenth of a second, are left out so that silence at the start of the
    // output does not count as a gap.
    for (std::size_t i = 4800; i < rig.rendered.size(); ++i) {
        // A frame is silent only when both channels are exactly zero, and one sounding frame ends
        // the run: three silent frames and a sounding one give 1, 2, 3, 0.
        silentRun = rig.rendered[i].left == 0 && rig.rendered[i].right == 0 ? silentRun + 1 : 0;
        longestSilence = std::max(longestSilence, silentRun);
    }
    // Without this check an empty recording would pass, since the longest silence would stay 0.
    // The limit of 16 lets through short runs of zero samples, up to 15 frames.
    EXPECT_GT(rig.rendered.size(), 3U * 48000U);
    EXPECT_LT(longestSilence, 16);
    // The bridge holds both the store and the player, so it is stopped before either of them is
    // shut down.
    bridge.stop();
    player->cancel();
    store->finish();
}

}  // namespace
}  // namespace sorvanti
