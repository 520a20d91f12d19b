// Installation preparations with hand-off killed with SIGKILL at random points, in a process of
// their own, each on a fresh installations directory. After each kill the next run must end with
// a package that verifies, "prepared.json" and a stored receipt, whatever the killed run left: a
// publication's temporary, a half-written staging directory, a moved but unrecorded package.
// SORVANTI_CRASH_TRIALS sets the number of kills (default 24); SORVANTI_CRASH_SEED repeats a run.
#include <string>

#include <gtest/gtest.h>

#include "Fixtures/CrashTrials.h"
#include "Fixtures/ProcessRun.h"
#include "InstallationSite.h"
#include "SorvantiDelivery/Installation/ServicePackage.h"
#include "SorvantiSupport/FileSystem.h"

namespace sorvanti {
namespace {

namespace fs = std::filesystem;

TEST(InstallationCrash, aPreparationKilledAnywhereIsFinishedByTheNext) {
    testing::CrashTrials crash(24);
    const int trials = crash.trials;
    SCOPED_TRACE(crash.seedTrace());

    testing::InstallationSite site;
    site.assign(true);
    // Receipt numbers stay in their range however many reports the trials send.
    site.handoff.acknowledgeReports([](JsonValue& receipt) {
        receipt["sequence"] = (JsonValueReader(receipt["sequence"]).int64() - 1) % 128 + 1;
    });

    // The run in a child process, killed before its `killAt`-th file-layer call (0: never).
    // Returns the calls it made when it finished; none when it was killed.
    const auto runChild = [&](const std::string& installations, std::uint64_t killAt) {
        return testing::runCountedProgram(site.scratch.path(), SORVANTI_HELPER_COUNTEDINSTALLATION,
                                          {site.credentialFile.string(), installations, site.bundle, site.leases,
                                           site.ownProgram, std::to_string(killAt)});
    };

    const std::optional<std::uint64_t> calls = runChild((site.scratch / "calibration").string(), 0);
    ASSERT_TRUE(calls.has_value());
    ASSERT_GT(*calls, 40u);

    int kills = 0;
    for (int trial = 0; trial < trials; ++trial) {
        site.installations = (site.scratch / ("trial-" + std::to_string(trial))).string();
        const std::uint64_t killAt = crash.pick(*calls);
        SCOPED_TRACE("trial " + std::to_string(trial) + ", killed before call " + std::to_string(killAt));
        kills += runChild(site.installations, killAt) ? 0 : 1;

        InstallationResult result;
        ASSERT_EQ(testing::outcomeOf([&] { result = site.prepare(true); }), "ok");
        EXPECT_TRUE(result.state == "installationPrepared" || result.state == "installationAlreadyPrepared")
            << result.state;
        EXPECT_TRUE(result.handoff.has_value());
        const std::string root = site.siteRoot();
        const std::string manifest =
            JsonObjectReader::parse(testing::readTestFile(root + "/prepared.json")).string("serviceManifestSHA256");
        EXPECT_EQ(testing::outcomeOf([&] { installation::verifyPackage(root + "/service", manifest); }), "ok");
        EXPECT_EQ(site.prepare().state, "installationAlreadyPrepared");
        if (::testing::Test::HasFailure()) return;
        fs::remove_all(site.installations);
    }
    EXPECT_GT(kills, trials / 2) << "most runs must die before they finish";
}

}  // namespace
}  // namespace sorvanti
