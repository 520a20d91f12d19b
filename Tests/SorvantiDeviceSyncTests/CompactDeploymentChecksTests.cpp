// The record file of the assignment check, the preparation downloads as the program runs them and
// the offline proofs of what they and a deployment published.
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "DeviceSyncRunSupport.h"
#include "Fixtures/CompletePackageFixtures.h"
#include "Fixtures/ErrorCase.h"
#include "SorvantiDelivery/Download/DeviceDownloadFailure.h"
#include "SorvantiDeliveryTests/Deployment/DeploymentSite.h"
#include "SorvantiDeviceSync/CompactDeploymentChecks.h"

namespace sorvanti {
namespace {

namespace fs = std::filesystem;
using testing::FakePreparationEndpoints;

// A complete record used both as the content written to disk and as the value expected back. The
// assignment and the selection name the same release, and the identifiers made of one repeated
// digit have the 64 characters of a SHA-256 in hex.
CompactDeploymentRecord someRecord() {
    return {.schemaVersion = 1,
            .assignment = {.schemaVersion = 1,
                           .generation = 3,
                           .manifestBytes = 2048,
                           .hotelID = "hotel-tokyo",
                           .deviceID = "device-1",
                           .releaseID = std::string(64, '1'),
                           .requiredPlayerCapability = "sorvanti-compact-deployment-v1",
                           .bundleCapability = "sorvanti-compact-complete-v1",
                           .authorizationKind = "explicitDeviceCompleteRelease",
                           .activationPolicy = "afterNativeVerificationAtSafeBoundary",
                           .bgmReleaseID = std::string(64, '2'),
                           .chimePlanSHA256 = std::string(64, '3')},
            .selection = {.identitySHA256 = std::string(64, '4'), .localRevision = 1, .releaseID = std::string(64, '1')}};
}

TEST(CompactDeploymentChecks, theRecordFileIsReadUpToItsLimitAndDecoded) {
    const testing::ScratchDirectory scratch("record-file");
    const std::string text = writeJson(someRecord().toJson());
    // Trailing spaces are JSON whitespace, so padding changes the file's size but not the record
    // it decodes to. The requested size must not be below the text's own length, or the unsigned
    // subtraction wraps.
    const auto padded = [&](std::int64_t bytes) { return text + std::string(bytes - text.size(), ' '); };
    struct Row {
        std::string name;
        std::function<void(const fs::path&)> make;
        std::string outcome;
    };
    // 16384 bytes is the inclusive limit. Too large a file is a download failure, while a short or
    // incomplete one gets as far as the decoder and fails as JsonError. In the last row, 2 is
    // ENOENT.
    const std::vector<Row> rows = {
        {"at the limit", [&](const fs::path& file) { testing::writeTestFile(file, padded(16384)); }, "ok"},
        {"one byte over", [&](const fs::path& file) { testing::writeTestFile(file, padded(16385)); },
         "DeviceDownloadFailure.requiresAttention"},
        {"empty", [](const fs::path& file) { testing::writeTestFile(file, ""); }, "JsonError"},
        {"not a record", [](const fs::path& file) { testing::writeTestFile(file, R"({"schemaVersion":1})"); },
         "JsonError"},
        // Nobody writes into the FIFO: it reads as empty instead of waiting for a writer.
        {"a FIFO", [](const fs::path& file) { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }, "JsonError"},
        {"missing", [](const fs::path&) {}, "posix(2)"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const fs::path file = scratch / row.name;
        row.make(file);
        // The comparison inside runs when readRecord returns; if it throws, outcomeOf turns the
        // exception into text for the check below.
        const std::string outcome = testing::outcomeOf([&] {
            EXPECT_EQ(CompactDeploymentChecks::readRecord(file, DeviceSyncContext{}), someRecord());
        });
        // Compares just the beginning, so a row that says "JsonError" accepts any text that starts
        // with it, whatever detail follows.
        EXPECT_EQ(outcome.substr(0, row.outcome.size()), row.outcome);
    }
}

// One preparation kind as the program fetches it and then proves it offline.
struct PreparationKind {
    std::string command;
    // The value expected under "state" in the JSON line that the command prints.
    std::string preparedState;
    // The offline command and its state; none for the complete kind.
    std::string offlineCommand;
    std::string offlineState;
    // Serves the kind's package and offer on the site; returns the release ID.
    std::function<std::string(testing::PreparationSite&)> serve;
};

// The builder type is given explicitly by the caller, as it cannot be deduced from the arguments,
// and it must be default-constructible.
template <typename Builder>
testing::PreparationSite::Package serveWith(testing::PreparationSite& site, const std::string& offers) {
    return site.serve(Builder(), "package", offers);
}

// Takes each kind through the same steps: a first download, a repeat that reuses it, an offline
// proof, and a proof under another device ID that must fail. The complete kind stops after the
// repeat, and the compact-complete kind goes on to the pin command.
TEST(CompactDeploymentChecks, preparationsAreFetchedThenProvenOfflineWithReusedAndNoGeneration) {
    const std::vector<PreparationKind> kinds = {
        {"--prepare-complete", "prepared", "", "",
         [](testing::PreparationSite& site) {
             // The package has to be served first: the offer needs the release ID and manifest
             // size that come from building it.
             const auto package = serveWith<fixtures::CompletePackage>(site, FakePreparationEndpoints::completeOffers);
             site.endpoints.offer(FakePreparationEndpoints::completeOffers, package.releaseID,
                                  {site.endpoints.completeOffer(package.releaseID, package.manifestBytes)});
             return package.releaseID;
         }},
        {"--prepare-compact", "compactPrepared", "--verify-compact-offline",
         "compactPreparedOffline",
         [](testing::PreparationSite& site) {
             const auto package = serveWith<fixtures::CompactBGMPackage>(site, FakePreparationEndpoints::compactOffers);
             // This offer takes two more values than the other kinds, and neither may show up in
             // the printed result, which is compared in full below.
             site.endpoints.offer(FakePreparationEndpoints::compactOffers, package.releaseID,
                                  {site.endpoints.compactOffer(package.releaseID, package.manifestBytes, 7,
                                                               std::string(64, 'd'))});
             return package.releaseID;
         }},
        {"--prepare-compact-complete", "compactCompletePrepared",
         "--verify-compact-complete-offline", "compactCompletePreparedOffline",
         [](testing::PreparationSite& site) {
             const auto package = serveWith<fixtures::CompactCompletePackage>(
                 site, FakePreparationEndpoints::compactCompleteOffers);
             site.endpoints.offer(FakePreparationEndpoints::compactCompleteOffers, package.releaseID,
                                  {site.endpoints.compactCompleteOffer(package.releaseID, package.manifestBytes)});
             return package.releaseID;
         }},
    };
    const DeviceSyncOperations operations = builtInDeviceSyncOperations();
    for (const PreparationKind& kind : kinds) {
        SCOPED_TRACE(kind.command);
        // A new site for each kind starts without earlier downloads, which is why the first run
        // must report reused as false.
        testing::PreparationSite site;
        const std::string releaseID = kind.serve(site);
        const auto prepare = [&] {
            return testing::runInProcess({kind.command, releaseID, site.credentialFile.string(), site.root.string()}, operations);
        };
        const testing::DeviceSyncRun prepared = prepare();
        EXPECT_EQ(prepared.err, "");
        // The whole line is compared, so an additional member such as a generation would fail the
        // test.
        EXPECT_EQ(prepared.out, R"({"playbackAdopted":false,"releaseID":")" + releaseID +
                                    R"(","reused":false,"state":")" + kind.preparedState + "\"}\n");
        // The same command again finds the release already on disk. A substring is enough here,
        // since the full line was checked for the first run.
        EXPECT_NE(prepare().out.find(R"("reused":true)"), std::string::npos);
        if (kind.offlineCommand.empty()) continue;

        const Credential& credential = site.credential;
        // The offline command gets the hotel, device and server as plain arguments and no
        // credential file. Its result must say reused, as it proves what the preparation left
        // under the root.
        const std::vector<std::string> offline = {kind.offlineCommand, credential.hotelID, credential.deviceID,
                                                  credential.serverURL, site.root.string()};
        const testing::DeviceSyncRun verified = testing::runInProcess(offline, operations);
        EXPECT_EQ(verified.status, 0) << verified.err;
        EXPECT_EQ(verified.out, R"({"playbackAdopted":false,"releaseID":")" + releaseID +
                                    R"(","reused":true,"state":")" + kind.offlineState + "\"}\n");
        // Another device's identity does not prove it.
        const testing::DeviceSyncRun other = testing::runInProcess(
            {kind.offlineCommand, credential.hotelID, "device-2", credential.serverURL, site.root.string()}, operations);
        EXPECT_EQ(other.status, 1);
        // Without --diagnostics the error output is this one generic line. The pin command below
        // passes that flag, so the error's type can be checked there.
        EXPECT_EQ(other.err, "device_sync_failed\n");

        // A preparation downloaded under a pinned anchor is bound to it, so the pin command,
        // whose store has no anchor, refuses it as another identity's.
        if (kind.command != "--prepare-compact-complete") continue;
        const fs::path store = site.scratch / "store";
        const testing::DeviceSyncRun pinned = testing::runInProcess(
            {"--diagnostics", "--pin-compact-complete-preparation", credential.hotelID, credential.deviceID,
             credential.serverURL, site.root.string(), store.string(), releaseID, "0"},
            operations);
        EXPECT_EQ(pinned.status, 1);
        EXPECT_NE(pinned.err.find("\"type\":\"SorvantiDelivery.SyncError\""), std::string::npos) << pinned.err;
        // The refusal must come before anything is published: the store's versions directory has
        // no entries.
        EXPECT_TRUE(posix::listDirectory(store / "versions").empty());
    }
}

TEST(CompactDeploymentChecks, verifyingADeploymentPrintsItsStoredRecord) {
    const testing::DeploymentSite site;
    const CompactDeploymentRecord record = site.recordOf(4);
    site.install(record);
    const Credential& credential = site.credential;
    const testing::DeviceSyncRun run = testing::runInProcess(
        {"--verify-compact-deployment", credential.hotelID, credential.deviceID, credential.serverURL, site.root.string()},
        builtInDeviceSyncOperations());
    EXPECT_EQ(run.status, 0) << run.err;
    // The output is the stored file byte for byte plus a newline, so the command must not encode
    // the record in a different form.
    EXPECT_EQ(run.out, testing::readTestFile(site.root / "installed.json") + "\n");
    // Parsing the output, where the final newline counts as whitespace, must give back the record
    // that was installed. This catches a stored file that is printed faithfully but holds other
    // values.
    EXPECT_EQ(CompactDeploymentRecord::fromJson(JsonObjectReader::parse(run.out)), record);
}

}  // namespace
}  // namespace sorvanti
