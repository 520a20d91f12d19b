// Compact-complete preparations killed with SIGKILL at random points, in a process of their own,
// on a fresh root. After each kill the next run must publish the release and record its offer,
// whatever the killed run left: a partial file, a staging tree, a temporary of a record write.
// SORVANTI_CRASH_TRIALS sets the number of kills (default 24); SORVANTI_CRASH_SEED repeats a run.
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "Fixtures/CrashTrials.h"
#include "Fixtures/ProcessRun.h"
#include "PreparationSite.h"
#include "SorvantiDelivery/Download/PreparedCompactCompleteDownload.h"
#include "SorvantiSupport/FileSystem.h"

namespace sorvanti {
namespace {

namespace fs = std::filesystem;
using testing::FakePreparationEndpoints;

TEST(PreparationCrash, aRunKilledAnywhereIsFinishedByTheNext) {
    testing::CrashTrials crash(24);
    const int trials = crash.trials;
    SCOPED_TRACE(crash.seedTrace());

    testing::PreparationSite site;
    constexpr const char* offers = FakePreparationEndpoints::compactCompleteOffers;
    const testing::PreparationSite::Package package = site.serve(fixtures::CompactCompletePackage(), "package", offers);
    const JsonValue offer = site.endpoints.compactCompleteOffer(package.releaseID, package.manifestBytes);
    site.endpoints.offer(offers, package.releaseID, {offer});

    // The run in a child process, killed before its `killAt`-th file-layer call (0: never).
    // Returns the calls it made when it finished; none when it was killed.
    const auto runChild = [&](const fs::path& root, std::uint64_t killAt) {
        return testing::runCountedProgram(
            site.scratch.path(), SORVANTI_HELPER_COUNTEDPREPARATION,
            {site.credentialFile.string(), root.string(), package.releaseID, std::to_string(killAt)});
    };

    const std::optional<std::uint64_t> calls = runChild(site.scratch / "calibration", 0);
    ASSERT_TRUE(calls.has_value());
    ASSERT_GT(*calls, 20u);

    int kills = 0;
    for (int trial = 0; trial < trials; ++trial) {
        const fs::path root = site.scratch / ("trial-" + std::to_string(trial));
        const std::uint64_t killAt = crash.pick(*calls);
        SCOPED_TRACE("trial " + std::to_string(trial) + ", killed before call " + std::to_string(killAt));
        kills += runChild(root, killAt) ? 0 : 1;

        DeviceDownloadResult result;
        ASSERT_EQ(testing::outcomeOf([&] {
                      result = DeviceDownload::prepareCompactComplete(site.credentialFile, root, package.releaseID);
                  }),
                  "ok");
        EXPECT_EQ(result.state, "compactCompletePrepared");
        EXPECT_EQ(testing::readTestFile(root / "prepared-record.json"), writeJson(offer));
        EXPECT_TRUE(posix::listDirectory(root / "downloads").empty());
        EXPECT_EQ(PreparedCompactCompleteDownload::load(root, site.credential.hotelID, site.credential.deviceID,
                                                        site.credential.serverURL)
                      .releaseID(),
                  package.releaseID);
        if (::testing::Test::HasFailure()) return;
        fs::remove_all(root);
    }
    EXPECT_GT(kills, trials / 2) << "most runs must die before they finish";
}

}  // namespace
}  // namespace sorvanti
