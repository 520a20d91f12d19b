// Pins killed with SIGKILL at random points, in a process of their own, alternating between two
// releases on one store. After each kill the operator clears what is left in "staging"; the
// store must then open, and what it selects must load. So that most pins publish, the version
// of the release about to be pinned is removed by hand when it is not the selected one. SORVANTI_CRASH_TRIALS
// sets the number of kills (default 24); SORVANTI_CRASH_SEED repeats a run.
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "Fixtures/CrashTrials.h"
#include "Fixtures/ProcessRun.h"
#include "PreparationStoreSite.h"
#include "SorvantiSupport/FileSystem.h"

namespace sorvanti {
namespace {

namespace fs = std::filesystem;

TEST(PreparationStoreCrash, aPinKilledAnywhereLeavesAStoreThatOpensWithASelectionThatLoads) {
    testing::CrashTrials crash(24);
    const int trials = crash.trials;
    SCOPED_TRACE(crash.seedTrace());

    testing::PreparationStoreSite site;
    const std::vector<testing::PreparationStoreSite::Inbox> inboxes{site.inbox(7), site.inbox(8)};

    // The pin in a child process, killed before its `killAt`-th file-layer call (0: never).
    // Returns the calls it made when it finished; none when it was killed.
    const auto runChild = [&](const fs::path& store, const testing::PreparationStoreSite::Inbox& inbox,
                              std::uint64_t killAt) {
        return testing::runCountedProgram(
            site.scratch.path(), SORVANTI_HELPER_COUNTEDPIN,
            {store.string(), site.identity.hotelID, site.identity.deviceID, site.identity.serverURL,
             inbox.root.string(), inbox.releaseID, std::to_string(killAt)});
    };

    // The calls of a pin that publishes and selects, and of one that only selects.
    const fs::path calibration = site.scratch / "calibration";
    const std::optional<std::uint64_t> publishing = runChild(calibration, inboxes[0], 0);
    ASSERT_TRUE(publishing.has_value());
    ASSERT_GT(*publishing, 20u);
    ASSERT_TRUE(runChild(calibration, inboxes[1], 0));
    const std::optional<std::uint64_t> selecting = runChild(calibration, inboxes[0], 0);
    ASSERT_TRUE(selecting.has_value());

    int kills = 0;
    std::int64_t lastRevision = 0;
    for (int trial = 0; trial < trials; ++trial) {
        const testing::PreparationStoreSite::Inbox& inbox = inboxes[static_cast<std::size_t>(trial % 2)];
        const fs::path version = site.directory / "versions" / inbox.releaseID;
        const bool published = fs::exists(version);
        const std::uint64_t killAt =
            crash.pick(published ? *selecting : *publishing);
        SCOPED_TRACE("trial " + std::to_string(trial) + ", killed before call " + std::to_string(killAt) +
                     (published ? " of a selection" : " of a publication"));
        kills += runChild(site.directory, inbox, killAt) ? 0 : 1;

        if (fs::exists(site.directory / "staging")) {
            for (const std::string& name : posix::listDirectory(site.directory / "staging")) {
                fs::remove_all(site.directory / "staging" / name);
            }
        }
        auto store = site.open();
        const std::optional<CompactPreparationSelection> selection = store->selection();
        if (selection) {
            EXPECT_GE(selection->localRevision, lastRevision);
            lastRevision = selection->localRevision;
            EXPECT_EQ(store->prepareSelected(selection->localRevision).release.releaseID(), selection->releaseID);
        }
        const testing::PreparationStoreSite::Inbox& next = inboxes[static_cast<std::size_t>((trial + 1) % 2)];
        if (!selection || selection->releaseID != next.releaseID) fs::remove_all(site.directory / "versions" / next.releaseID);
        if (::testing::Test::HasFailure()) return;
    }
    EXPECT_GT(kills, trials / 2) << "most runs must die before they finish";

    // Afterwards both releases pin as usual.
    for (const testing::PreparationStoreSite::Inbox& inbox : inboxes) ASSERT_TRUE(runChild(site.directory, inbox, 0));
    EXPECT_EQ(site.open()->selection()->releaseID, inboxes[1].releaseID);
}

}  // namespace
}  // namespace sorvanti
