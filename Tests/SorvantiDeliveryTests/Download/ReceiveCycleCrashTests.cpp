// Receive cycles killed with SIGKILL at random points, in a process of their own, while they
// bind a new root or install a release over an installed one. After each kill the next cycle
// must end with the assigned release installed, recorded and acknowledged, and no temporary of
// a record save left in the root.
// SORVANTI_CRASH_TRIALS sets the number of kills (default 24); SORVANTI_CRASH_SEED repeats a run.
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Fixtures/CrashTrials.h"
#include "Fixtures/ProcessRun.h"
#include "ReceiverSite.h"
#include "SorvantiDelivery/Transport/DeliveryFiles.h"

namespace sorvanti {
namespace {

namespace fs = std::filesystem;
using testing::PublishedRelease;
using testing::ReceiverSite;

// The cycle in a child process, killed before its `killAt`-th file-layer call (0: never), or
// with `renamed`, before its `killAt`-th rename onto a file of that name. Returns the calls it
// made when it finished; none when it was killed.
std::optional<std::uint64_t> runChild(const ReceiverSite& site, const fs::path& root, std::uint64_t killAt,
                                      const std::string& renamed = {}) {
    std::vector<std::string> arguments{site.credentialFile.string(), root.string(), std::to_string(killAt)};
    if (!renamed.empty()) arguments.push_back(renamed);
    return testing::runCountedProgram(site.scratch.path(), SORVANTI_HELPER_COUNTEDRECEIVECYCLE, arguments);
}

// The temporaries of the cycle's record saves in the root.
std::vector<std::string> temporariesIn(const fs::path& root) {
    std::vector<std::string> found;
    for (const fs::directory_entry& entry : fs::directory_iterator(root)) {
        const std::string name = entry.path().filename().string();
        if (delivery::isSaveTemporary(name)) found.push_back(name);
    }
    return found;
}

// What the next cycle must leave, whatever the kill left: the assigned release installed,
// recorded and acknowledged once more, and no temporary in the root.
void expectInstalledBy(ReceiverSite& site, const fs::path& root, const PublishedRelease& target) {
    const std::size_t acknowledged = site.endpoints.acknowledgements().size();
    DeviceDownloadResult result;
    ASSERT_EQ(testing::outcomeOf([&] { result = DeviceDownload::run(site.credentialFile, root); }), "ok");
    EXPECT_EQ(result.state, "installed");
    EXPECT_EQ(result.releaseID, target.releaseID);
    EXPECT_EQ(result.generation, 2);
    const ReceiverLayout layout{root};
    EXPECT_FALSE(fs::exists(layout.pending()));
    EXPECT_EQ(temporariesIn(root), std::vector<std::string>{});
    HotelReleaseStore store(layout.store(), site.credential.hotelID, fixtures::ReleaseFixture::roomyLimits());
    const std::optional<HotelReleaseSelection> selection = store.selection();
    ASSERT_TRUE(selection.has_value());
    EXPECT_EQ(selection->currentReleaseID, target.releaseID);
    EXPECT_EQ(Installed::fromJson(JsonObjectReader::parse(testing::readTestFile(layout.record()))),
              (Installed{.assignment = target.assignment(2), .selection = *selection}));
    const auto acknowledgements = site.endpoints.acknowledgements();
    ASSERT_GT(acknowledgements.size(), acknowledged);
    EXPECT_EQ(acknowledgements.back().releaseID, target.releaseID);
    EXPECT_EQ(acknowledgements.back().localGeneration, selection->generation);
}

TEST(ReceiveCycleCrash, aCycleKilledAnywhereIsCompletedByTheNext) {
    testing::CrashTrials crash(24);
    const int trials = crash.trials;
    SCOPED_TRACE(crash.seedTrace());

    ReceiverSite site;
    // Two starting points, copied for each trial: no root at all, and a root holding the first
    // release. The server assigns the second release, an append of the first, throughout.
    const fs::path fresh = site.scratch / "fresh";
    const fs::path installed = site.scratch / "installed";
    site.assign({0}, 1);
    ASSERT_EQ(DeviceDownload::run(site.credentialFile, installed).state, "installed");
    const PublishedRelease target = site.assign({0, 1, 2}, 2);

    std::uint64_t calls[2] = {};
    for (int start = 0; start < 2; ++start) {
        const fs::path root = site.scratch / ("calibration-" + std::to_string(start));
        if (start == 1) fs::copy(installed, root, fs::copy_options::recursive);
        const std::optional<std::uint64_t> made = runChild(site, root, 0);
        ASSERT_TRUE(made.has_value());
        calls[start] = *made;
        ASSERT_GT(calls[start], 20u);
    }

    int kills = 0;
    for (int trial = 0; trial < trials; ++trial) {
        const int start = trial % 2;
        const fs::path root = site.scratch / ("trial-" + std::to_string(trial));
        if (start == 1) fs::copy(installed, root, fs::copy_options::recursive);
        const std::uint64_t killAt = crash.pick(calls[start]);
        SCOPED_TRACE("trial " + std::to_string(trial) + (start == 0 ? " from nothing" : " over an installation") +
                     ", killed before call " + std::to_string(killAt));
        kills += runChild(site, root, killAt) ? 0 : 1;
        expectInstalledBy(site, root, target);
        if (::testing::Test::HasFailure()) return;
        fs::remove_all(root);
    }
    EXPECT_GT(kills, trials / 2) << "most cycles must die before they finish";
}

// Killed after writing a record's temporary and before renaming it over the record: the
// temporary is left in the root, and the next cycle removes it and completes the installation.
TEST(ReceiveCycleCrash, aCycleKilledBeforeARecordIsRenamedLeavesATemporaryTheNextCycleRemoves) {
    ReceiverSite site;
    const fs::path installed = site.scratch / "installed";
    site.assign({0}, 1);
    ASSERT_EQ(DeviceDownload::run(site.credentialFile, installed).state, "installed");
    const PublishedRelease target = site.assign({0, 1, 2}, 2);

    const std::string records[] = {ReceiverLayout{installed}.pending().filename().string(),
                                   ReceiverLayout{installed}.record().filename().string()};
    for (const std::string& record : records) {
        SCOPED_TRACE("killed before the rename onto " + record);
        const fs::path root = site.scratch / ("killed-at-" + record);
        fs::copy(installed, root, fs::copy_options::recursive);
        ASSERT_FALSE(runChild(site, root, 1, record).has_value());
        EXPECT_EQ(temporariesIn(root).size(), 1u);
        expectInstalledBy(site, root, target);
    }
}

}  // namespace
}  // namespace sorvanti
