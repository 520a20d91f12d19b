// The automatic release updater over the real pieces: receive cycles against the fake management
// server into a download inbox, the player's release store behind its asynchronous queue, and
// the release update bridge carrying the installed selection to a recording playback target.

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Fixtures/Eventually.h"
#include "ReceiverSite.h"
#include "SorvantiDelivery/Download/AsyncDeviceDownload.h"
#include "SorvantiDelivery/Download/AutomaticHotelReleaseUpdater.h"
#include "SorvantiSupport/Clock.h"

namespace sorvanti {
namespace {

namespace fs = std::filesystem;
using testing::PublishedRelease;
using testing::ReceiverSite;
using State = AutomaticReleaseUpdateState;

// The playing side: plays every release it is offered and records the offers.
class RecordingTarget final : public HotelReleaseUpdateTarget {
public:
    explicit RecordingTarget(HotelReleaseSelection playing) : playing_(playing), observed_(playing) {}

    std::optional<HotelReleaseSelection> targetReleaseSelection() const override { return playing_; }
    std::optional<HotelReleaseSelection> observedReleaseSelection() const override { return observed_; }
    void observeReleaseSelection(const HotelReleaseSelection& selection) override { observed_ = selection; }
    void offerPreparedRelease(const SelectedHotelRelease& release) override {
        offers.push_back(release);
        playing_ = release.selection;
    }

    std::vector<SelectedHotelRelease> offers;

private:
    HotelReleaseSelection playing_;
    HotelReleaseSelection observed_;
};

// A device whose inbox and player store hold the release of `indices` at generation 1.
struct PlayerSite {
    explicit PlayerSite(ReceiverSite& site, const std::vector<int>& indices) : site(site) {
        first = site.assign(indices, 1);
        EXPECT_EQ(site.cycle().state, "installed");
        HotelReleaseStore synchronous(storeDirectory, site.credential.hotelID, fixtures::ReleaseFixture::roomyLimits());
        initial = synchronous.installDownloaded(request, std::nullopt);
    }

    std::shared_ptr<AsyncHotelReleaseStore> openStore() const {
        return std::make_shared<AsyncHotelReleaseStore>(storeDirectory, site.credential.hotelID,
                                                        fixtures::ReleaseFixture::roomyLimits(),
                                                        ReleaseQueueLimits(8, 1 << 24));
    }
    // Ticks at `uptime` until `done` holds or the updater holds; until a release is installed,
    // the uptime moves on to each next poll.
    static bool tickUntil(AutomaticHotelReleaseUpdater& updater, double& uptime, const std::function<bool()>& done) {
        return testing::eventually([&] {
            updater.tick(uptime);
            if (updater.installations() == 0 && updater.nextPollAt()) uptime = std::max(uptime, *updater.nextPollAt());
            return done() || updater.failure().has_value();
        });
    }

    ReceiverSite& site;
    fs::path storeDirectory = site.scratch / "player";
    DownloadedHotelReleaseRequest request{site.layout.root, site.credential.deviceID, site.credential.serverURL};
    PublishedRelease first;
    DownloadedHotelReleaseReceipt initial;
};

std::string failureOf(const AutomaticHotelReleaseUpdater& updater) {
    return updater.failure() ? updater.failure()->describe() : "none";
}

TEST(AutomaticHotelReleaseUpdaterIntegration, ANewerReleaseReachesTheStoreAndThePlayingTarget) {
    ReceiverSite site;
    PlayerSite player(site, {0});
    auto target = std::make_shared<RecordingTarget>(player.initial.selection);
    AutomaticHotelReleaseUpdater updater(player.openStore(), target, player.request, site.credentialFile,
                                         player.initial, DevicePollingPolicy({60, 5, 300}));

    const PublishedRelease second = site.assign({0, 1}, 2);
    double uptime = 100;
    ASSERT_TRUE(player.tickUntil(updater, uptime, [&] { return updater.acceptedPreparations() == 1; }));
    ASSERT_EQ(failureOf(updater), "none");

    const DownloadedHotelReleaseReceipt& receipt = updater.receipt();
    EXPECT_EQ(receipt.assignment, second.assignment(2));
    EXPECT_EQ(receipt.selection.currentReleaseID, second.releaseID);
    EXPECT_EQ(receipt.selection.previousReleaseID, player.first.releaseID);
    EXPECT_EQ(updater.installations(), 1);
    EXPECT_EQ(updater.state(), State::waiting);
    EXPECT_EQ(updater.nextPollAt(), 160);
    EXPECT_EQ(updater.attempts(), 1);
    EXPECT_TRUE(updater.isQuiescent());
    ASSERT_EQ(target->offers.size(), 1u);
    EXPECT_EQ(target->offers[0].selection, receipt.selection);
    EXPECT_EQ(target->targetReleaseSelection(), receipt.selection);

    // The next poll, an interval later, finds the installed release again and stays quiet.
    updater.tick(159.5);
    EXPECT_EQ(updater.attempts(), 1);
    uptime = 160;
    ASSERT_TRUE(player.tickUntil(updater, uptime, [&] { return updater.successfulDownloads() == 2; }));
    EXPECT_EQ(failureOf(updater), "none");
    EXPECT_EQ(updater.nextPollAt(), 220);
    EXPECT_EQ(updater.installations(), 1);
    EXPECT_EQ(updater.receipt(), receipt);

    updater.stop();
    EXPECT_TRUE(updater.isQuiescent());
}

TEST(AutomaticHotelReleaseUpdaterIntegration, AReleaseTooLargeForOneReceiverBudgetArrivesOverSeveralCycles) {
    ReceiverSite site(2, 96000);
    PlayerSite player(site, {0});
    auto target = std::make_shared<RecordingTarget>(player.initial.selection);

    // Every file request spends a whole receiver budget: a cycle gets one piece and then stops.
    const auto clock = std::make_shared<ManualClock>();
    site.endpoints.observeFileRequests([clock](const testing::RecordedRequest&) { clock->advance(Receiver::budgetSeconds); });
    const auto worker = AsyncDeviceDownload::make(
        site.credentialFile, site.layout.root,
        [credential = site.credential, clock](const fs::path&, const fs::path& root, const CancelToken& cancel) {
            Receiver receiver(credential, root, *clock);
            return receiver.run(cancel);
        });
    AutomaticHotelReleaseUpdater updater(player.openStore(), target, player.request, player.initial,
                                         DevicePollingPolicy({60, 5, 300}), worker);

    const PublishedRelease second = site.assign({0, 1}, 2);
    double uptime = 0;
    ASSERT_TRUE(player.tickUntil(updater, uptime, [&] { return updater.acceptedPreparations() == 1; }));
    ASSERT_EQ(failureOf(updater), "none");
    EXPECT_GE(updater.retryableFailures(), 2);
    EXPECT_EQ(updater.attempts(), updater.retryableFailures() + 1);
    EXPECT_EQ(updater.installations(), 1);
    EXPECT_EQ(updater.receipt().assignment, second.assignment(2));
    ASSERT_EQ(target->offers.size(), 1u);
    EXPECT_EQ(target->offers[0].selection.currentReleaseID, second.releaseID);

    updater.stop();
}

}  // namespace
}  // namespace sorvanti
