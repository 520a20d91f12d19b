// Compact deployment syncs killed with SIGKILL at random points, in a process of their own,
// while they install a new generation over an installed one. After each kill the next sync must
// end with the new generation installed, authorised and acknowledged, and no temporary of a
// save left anywhere in the deployment root but in a killed pin's working directory.
// SORVANTI_CRASH_TRIALS sets the number of kills (default 24); SORVANTI_CRASH_SEED repeats a run.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../Download/PreparationSite.h"
#include "Fixtures/CrashTrials.h"
#include "Fixtures/ProcessRun.h"
#include "SorvantiDelivery/Deployment/PreparedCompactDeployment.h"
#include "SorvantiDelivery/Transport/DeliveryFiles.h"

namespace sorvanti {
namespace {

namespace fs = std::filesystem;
using testing::FakePreparationEndpoints;

constexpr std::int64_t installedGeneration = 4;
constexpr std::int64_t nextGeneration = 5;

// A deployment root that installed generation 4 (package revision 7) in "installed", and the
// server assigning generation 5, another release (revision 8), from then on.
struct NextGeneration {
    NextGeneration() {
        site.endpoints.acknowledgeInstallations();
        assign(installedGeneration, 7);
        EXPECT_EQ(DeviceDownload::syncCompactDeployment(site.credentialFile, installed).state, "compactVerifiedStored");
        releaseID = assign(nextGeneration, 8);
    }

    // Serves the package of `revision` as generation `generation` and assigns it; returns its
    // release ID.
    std::string assign(std::int64_t generation, std::int64_t revision) {
        fixtures::CompactCompletePackage builder;
        builder.hotelRevision = revision;
        const testing::PreparationSite::Package package = site.serve(
            builder, "package-" + std::to_string(revision), "", FakePreparationEndpoints::deploymentPrefix(generation));
        const JsonObjectReader manifest = JsonObjectReader::parse(testing::readTestFile(package.directory / "manifest.json"));
        site.endpoints.assign({site.endpoints.envelope(
            site.endpoints.assignment(package.releaseID, package.manifestBytes, generation,
                                      manifest.string("bgmReleaseID"), manifest.string("chimePlanSHA256")))});
        return package.releaseID;
    }

    // A copy of the installed root at `root`.
    fs::path copy(const std::string& name) const {
        const fs::path root = site.scratch / name;
        fs::copy(installed, root, fs::copy_options::recursive);
        return root;
    }

    // The sync in a child process, killed before its `killAt`-th file-layer call (0: never), or
    // with `renamed`, before its `killAt`-th rename onto a file of that name. Returns the calls
    // it made when it finished; none when it was killed.
    std::optional<std::uint64_t> runChild(const fs::path& root, std::uint64_t killAt,
                                          const std::string& renamed = {}) const {
        std::vector<std::string> arguments{site.credentialFile.string(), root.string(), std::to_string(killAt)};
        if (!renamed.empty()) arguments.push_back(renamed);
        return testing::runCountedProgram(site.scratch.path(), SORVANTI_HELPER_COUNTEDCOMPACTSYNC, arguments);
    }

    // What the next sync must leave, whatever the kill left: generation 5 installed, authorised
    // and acknowledged, and no temporary of a save.
    void expectInstalledBy(const fs::path& root) const {
        CompactDeploymentSyncResult result;
        ASSERT_EQ(testing::outcomeOf([&] { result = DeviceDownload::syncCompactDeployment(site.credentialFile, root); }),
                  "ok");
        EXPECT_EQ(result.state, "compactVerifiedStored");
        ASSERT_TRUE(result.record.has_value());
        EXPECT_EQ(result.record->assignment.generation, nextGeneration);
        EXPECT_EQ(result.record->assignment.releaseID, releaseID);
        EXPECT_EQ(deployment::readRecord(root / "installed.json"), *result.record);
        EXPECT_EQ(deployment::readRecord(deployment::authorizationFile(root, nextGeneration)), *result.record);
        EXPECT_EQ(temporariesBelow(root), std::vector<std::string>{});
    }

    // The temporaries of saves anywhere below `root`, relative to it, but inside the working
    // directories a killed pin left in "retained/staging": the store never reads those again, and
    // they go whole, by make-room.
    static std::vector<std::string> temporariesBelow(const fs::path& root) {
        std::vector<std::string> found;
        const fs::path staging = root / deployment::retainedName / "staging";
        for (auto entry = fs::recursive_directory_iterator(root); entry != fs::recursive_directory_iterator(); ++entry) {
            if (entry->path().parent_path() == staging) entry.disable_recursion_pending();
            if (delivery::isSaveTemporary(entry->path().filename().string())) {
                found.push_back(fs::relative(entry->path(), root).string());
            }
        }
        return found;
    }

    testing::PreparationSite site;
    fs::path installed = site.scratch / "installed";
    std::string releaseID;
};

TEST(CompactDeploymentSyncCrash, aSyncKilledAnywhereIsCompletedByTheNext) {
    testing::CrashTrials crash(24);
    const int trials = crash.trials;
    SCOPED_TRACE(crash.seedTrace());
    NextGeneration site;

    const std::optional<std::uint64_t> calls = site.runChild(site.copy("calibration"), 0);
    ASSERT_TRUE(calls.has_value());
    ASSERT_GT(*calls, 20u);

    int kills = 0;
    for (int trial = 0; trial < trials; ++trial) {
        const fs::path root = site.copy("trial-" + std::to_string(trial));
        const std::uint64_t killAt = crash.pick(*calls);
        SCOPED_TRACE("trial " + std::to_string(trial) + ", killed before call " + std::to_string(killAt));
        kills += site.runChild(root, killAt) ? 0 : 1;
        site.expectInstalledBy(root);
        if (::testing::Test::HasFailure()) return;
        fs::remove_all(root);
    }
    EXPECT_GT(kills, trials / 2) << "most syncs must die before they finish";
}

// Killed after writing a document's temporary and before renaming it over the document: the
// temporary stays beside it, and the next sync removes it and completes the installation.
TEST(CompactDeploymentSyncCrash, aSyncKilledBeforeADocumentIsRenamedLeavesATemporaryTheNextSyncRemoves) {
    NextGeneration site;
    const std::vector<std::pair<std::string, std::string>> documents{
        {"5.json", "authorizations"}, {"installed.json", "."}, {"acknowledged.json", "."}};
    for (const auto& [document, directory] : documents) {
        SCOPED_TRACE("killed before the rename onto " + document);
        const fs::path root = site.copy("killed-at-" + document);
        ASSERT_FALSE(site.runChild(root, 1, document).has_value());
        const std::vector<std::string> left = NextGeneration::temporariesBelow(root);
        ASSERT_EQ(left.size(), 1u);
        EXPECT_EQ(fs::path(left[0]).parent_path(), directory == "." ? fs::path() : fs::path(directory));
        site.expectInstalledBy(root);
    }
}

}  // namespace
}  // namespace sorvanti
