// Installation preparation against the fake management server: the four outcomes in the order a
// site goes through them, resuming from what an interrupted run left, the hand-off files and
// report, and the refusals.
#include "SorvantiDeviceSync/InstallationPreparation.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "InstallationSite.h"
#include "SorvantiDelivery/Installation/InstallationPlan.h"
#include "SorvantiDelivery/Installation/ServicePackage.h"
#include "SorvantiSupport/FileSystem.h"
#include "SorvantiSupport/Uuid.h"

namespace sorvanti {
namespace {

namespace fs = std::filesystem;
using testing::FakeHandoffEndpoints;
using testing::FakePreparationEndpoints;
using testing::readTestFile;
using testing::writeTestFile;

using Entries = std::vector<std::string>;

Entries entriesOf(const std::string& directory) { return posix::listDirectory(directory); }

std::string leftoverTemporary() { return ".prepare-" + UUID::random().uppercaseString(); }

struct InstallationPreparationTest : ::testing::Test {
    testing::InstallationSite site;
    std::string root = site.siteRoot();

    // Brings the site to "installationPrepared".
    InstallationResult prepared() {
        site.assign(true);
        InstallationResult result = site.prepare();
        EXPECT_EQ(result.state, "installationPrepared");
        return result;
    }
    std::size_t serverRequests() const { return site.server().requests().size(); }
    std::string completionManifest() const {
        return JsonObjectReader::parse(readTestFile(root + "/prepared.json")).string("serviceManifestSHA256");
    }
};

TEST_F(InstallationPreparationTest, aSiteGoesThroughTheFourOutcomesInOrder) {
    InstallationResult result = site.prepare();
    EXPECT_EQ(writeJson(result.json()),
              R"({"deviceID":"device-1","hotelID":")" + site.credential.hotelID +
                  R"(","mediaVerifiedThisCall":false,"playbackStarted":false,"productionAccepted":false,)"
                  R"("remoteAssignmentChecked":true,"reused":false,"serviceInstalledThisCall":false,"siteRoot":")" +
                  root + R"(","state":"waitingForCompleteRelease"})");
    EXPECT_EQ(entriesOf(root), (Entries{"inbox", "preparation.json"}));
    const JsonObjectReader binding = JsonObjectReader::parse(readTestFile(root + "/preparation.json"));
    EXPECT_EQ(binding.string("bundlePath"), site.bundle);
    EXPECT_EQ(binding.string("label").substr(0, 22), InstallationPreparation::labelPrefix);
    EXPECT_EQ(binding.string("label").size(), 22u + 16u);

    site.assign(true);
    site.acknowledgeStorage(false);
    result = site.prepare();
    EXPECT_EQ(result, InstallationResult::waitingForStorageReceipt(root, site.credential.hotelID, "device-1",
                                                                   site.package.releaseID));
    EXPECT_EQ(entriesOf(root), (Entries{"inbox", "preparation.json"}));

    site.acknowledgeStorage(true);
    result = site.prepare();
    EXPECT_EQ(result, InstallationResult::installationPrepared(root, site.credential.hotelID, "device-1",
                                                               site.package.releaseID));
    EXPECT_EQ(entriesOf(root), (Entries{"inbox", "preparation.json", "prepared.json", "runtime", "service"}));
    EXPECT_TRUE(entriesOf(root + "/runtime").empty());
    EXPECT_EQ(testing::outcomeOf([&] { installation::verifyPackage(root + "/service", completionManifest()); }), "ok");
    const std::string configuration = readTestFile(root + "/service/config.json");
    EXPECT_NE(configuration.find("\"inbox\":\"" + root + "/inbox\""), std::string::npos) << configuration;

    // The second run asks nothing of the server.
    const std::size_t before = serverRequests();
    result = site.prepare();
    EXPECT_EQ(result, InstallationResult::installationAlreadyPrepared(root, site.credential.hotelID, "device-1",
                                                                      site.package.releaseID));
    EXPECT_EQ(serverRequests(), before);

    // Once the supervisor ran (its state, a report, and a temporary of a save it did not finish),
    // the package still verifies and nothing of the supervisor's is rewritten.
    writeTestFile(root + "/service/service-state.json", "{\"state\":\"running\"}");
    writeTestFile(root + "/service/config.json.startup-maintenance.json", "{}");
    writeTestFile(root + "/service/.startup-Ab12Cd", "partial");
    EXPECT_EQ(site.prepare().state, "installationAlreadyPrepared");
    EXPECT_EQ(readTestFile(root + "/service/service-state.json"), "{\"state\":\"running\"}");
    EXPECT_FALSE(fs::exists(root + "/service/.startup-Ab12Cd"));
    EXPECT_EQ(serverRequests(), before);
}

TEST_F(InstallationPreparationTest, anInterruptedPackageIsFinishedFromStagingOrInPlace) {
    prepared();
    const std::string manifest = completionManifest();
    const std::string agent = readTestFile(root + "/service/agent.plist");

    // Interrupted before the move: the staging directory is completed and moved into place.
    fs::rename(root + "/service", root + "/.service-preparing");
    fs::remove(root + "/prepared.json");
    writeTestFile(root + "/.service-preparing/" + leftoverTemporary(), "half a file");
    EXPECT_EQ(site.prepare().state, "installationPrepared");
    EXPECT_EQ(entriesOf(root), (Entries{"inbox", "preparation.json", "prepared.json", "runtime", "service"}));
    EXPECT_EQ(completionManifest(), manifest);
    EXPECT_EQ(readTestFile(root + "/service/agent.plist"), agent);

    // Interrupted after the move: the service directory is completed in place.
    fs::remove(root + "/prepared.json");
    fs::remove(root + "/service/sha256.json");
    EXPECT_EQ(site.prepare().state, "installationPrepared");
    EXPECT_EQ(completionManifest(), manifest);

    // Both at once is not a state any run leaves.
    fs::remove(root + "/prepared.json");
    fs::create_directory(root + "/.service-preparing", root);
    EXPECT_EQ(site.outcome(), testing::outcomes::incompletePreparation);
}

TEST_F(InstallationPreparationTest, leftoverTemporariesAreRemovedAndEverythingElseRefused) {
    EXPECT_EQ(site.outcome(), "ok");
    const std::string temporary = leftoverTemporary();
    writeTestFile(root + "/" + temporary, "");
    writeTestFile(root + "/.write-" + UUID::random().uppercaseString(), "");
    EXPECT_EQ(site.outcome(), "ok");
    EXPECT_EQ(entriesOf(root), (Entries{"inbox", "preparation.json"}));

    // A name that only resembles a temporary is someone else's file.
    writeTestFile(root + "/.prepare-not-a-uuid", "");
    EXPECT_EQ(site.outcome(), testing::outcomes::incompletePreparation);
    fs::remove(root + "/.prepare-not-a-uuid");

    // A site root holding entries but no binding, and a used runtime.
    fs::remove_all(root + "/preparation.json");
    EXPECT_EQ(site.outcome(), testing::outcomes::incompletePreparation);
    writeTestFile(root + "/preparation.json", readTestFile(site.scratch / "package" / "manifest.json"));
    EXPECT_EQ(site.outcome(), "JsonError.missingKey");
}

TEST_F(InstallationPreparationTest, aUsedRuntimeKeepsThePackageFromBeingWritten) {
    EXPECT_EQ(site.outcome(), "ok");
    fs::create_directory(root + "/runtime");
    fs::permissions(root + "/runtime", fs::perms::owner_all, fs::perm_options::replace);
    writeTestFile(root + "/runtime/health.json", "{}");
    site.assign(true);
    EXPECT_EQ(site.outcome(), testing::outcomes::incompletePreparation);
    EXPECT_FALSE(fs::exists(root + "/service"));
    EXPECT_FALSE(fs::exists(root + "/.service-preparing"));
}

// The technician's manual restores a site whose runtime root was lost by preparing it again:
// the prepared site root as it stands makes no runtime root, and once what is left of it is moved
// aside, the same credential and bundle make the site again at the same path.
TEST_F(InstallationPreparationTest, aLostRuntimeRootComesBackWithTheSiteRootPreparedAgain) {
    prepared();
    writeTestFile(root + "/runtime/health.json", "{}");
    fs::remove_all(root + "/runtime");
    EXPECT_EQ(site.prepare().state, "installationAlreadyPrepared");
    EXPECT_FALSE(fs::exists(root + "/runtime"));

    fs::rename(root, site.scratch / "site.lost");
    const InstallationResult again = site.prepare();
    EXPECT_EQ(again, InstallationResult::installationPrepared(root, site.credential.hotelID, "device-1",
                                                              site.package.releaseID));
    EXPECT_TRUE(entriesOf(root + "/runtime").empty());
    EXPECT_EQ(testing::outcomeOf([&] { installation::verifyPackage(root + "/service", completionManifest()); }), "ok");
}

TEST_F(InstallationPreparationTest, theBundleAndTheRunningProgramMustMatchTheManifest) {
    const auto withEnvironment = [&](const std::string& invocation) {
        InstallationEnvironment environment = site.environment();
        environment.invocationPath = invocation;
        return testing::outcomeOf([&] {
            InstallationPreparation::prepare(site.credentialFile.string(), site.installations, site.bundle, false,
                                             environment);
        });
    };
    // Another program, one that cannot be found, and the bundle's own reached through a link.
    writeTestFile(site.scratch / "other-build", "#!/bin/sh\n# another build\n", 0755);
    EXPECT_EQ(withEnvironment((site.scratch / "other-build").string()), testing::outcomes::invalidBundle);
    EXPECT_EQ(withEnvironment((site.scratch / "missing").string()), testing::outcomes::invalidBundle);
    EXPECT_EQ(withEnvironment(""), testing::outcomes::invalidBundle);
    fs::create_symlink(site.ownProgram, site.scratch / "linked");
    EXPECT_EQ(withEnvironment((site.scratch / "linked").string()), "ok");

    // An input whose digest is not the manifest's, and one the manifest does not list.
    site.bundleManifest["bin/SorvantiPlayer"] = std::string(64, '0');
    site.writeBundleManifest();
    EXPECT_EQ(site.outcome(), testing::outcomes::invalidBundle);
    site.bundleManifest.erase("bin/SorvantiPlayer");
    site.writeBundleManifest();
    EXPECT_EQ(site.outcome(), testing::outcomes::invalidBundle);
}

TEST_F(InstallationPreparationTest, aSiteRootStaysBoundToItsCredentialAndBundle) {
    EXPECT_EQ(site.outcome(), "ok");
    // A new bundle manifest (an extra file listed) changes the binding of the same site root.
    site.bundleManifest["README"] = std::string(64, 'f');
    site.writeBundleManifest();
    EXPECT_EQ(site.outcome(), testing::outcomes::changedInput);
    site.bundleManifest.erase("README");
    site.writeBundleManifest();
    EXPECT_EQ(site.outcome(), "ok");

    // The same credential with other bytes belongs to another site root.
    std::string bytes = readTestFile(site.credentialFile);
    bytes.push_back(' ');
    fs::remove(site.credentialFile);
    writeTestFile(site.credentialFile, bytes);
    const InstallationResult other = site.prepare();
    EXPECT_NE(other.siteRoot, root);
    EXPECT_EQ(other.siteRoot.substr(0, site.installations.size() + 10), site.installations + "/device-1-");
}

TEST_F(InstallationPreparationTest, credentialFormsAreCheckedBeforeAnythingElse) {
    struct Case {
        std::string serverURL;
        std::string token;
        std::string expected;
    };
    const std::string token = site.credential.token;
    const std::string accepted = testing::outcomes::invalidBundle;  // the next check then fails
    const std::string refused = "InstallationError.invalidCredential";
    const std::vector<Case> cases = {
        {"https://device.example:8443/", token, accepted},
        {"https://device.example", token, accepted},
        {"https://device.example/v1", token, refused},
        {"https://device.example/?a=b", token, refused},
        {"https://user@device.example", token, refused},
        {"https://device.example/#top", token, refused},
        {"http://device.example", token, refused},
        {"https://", token, refused},
        {"https://device.example", "svt_" + std::string(20, 'a'), accepted},
        {"https://device.example", "svt_" + std::string(19, 'a'), refused},
        {"https://device.example", "svt_" + std::string(128, 'Z'), accepted},
        {"https://device.example", "svt_" + std::string(129, 'Z'), refused},
        {"https://device.example", "svt_" + std::string(30, 'a') + "+", refused},
        {"https://device.example", "abc_" + std::string(30, 'a'), refused},
    };
    for (const Case& c : cases) {
        JsonValue credential = JsonValue::object();
        credential["hotelID"] = site.credential.hotelID;
        credential["deviceID"] = "device-1";
        credential["serverURL"] = c.serverURL;
        credential["token"] = c.token;
        const fs::path file = site.scratch / "form.json";
        fs::remove(file);
        writeTestFile(file, writeJson(credential));
        InstallationEnvironment environment = site.environment();
        environment.invocationPath = site.bundle + "/bin/SorvantiPlayer";
        EXPECT_EQ(testing::outcomeOf([&] {
                      InstallationPreparation::prepare(file.string(), site.installations, site.bundle, false,
                                                       environment);
                  }),
                  c.expected)
            << c.serverURL << " " << c.token;
    }
    // A credential others may read is refused as a file before its content is looked at.
    fs::permissions(site.credentialFile, fs::perms::group_read, fs::perm_options::add);
    EXPECT_EQ(site.outcome(), testing::outcomes::unsafePath);
    // Paths are taken as typed: a relative one is not canonical.
    EXPECT_EQ(testing::outcomeOf([&] {
                  InstallationPreparation::prepare("credential.json", site.installations, site.bundle, false,
                                                   site.environment());
              }),
              testing::outcomes::unsafePath);
}

TEST_F(InstallationPreparationTest, eitherLeaseHeldElsewhereIsOwnerBusy) {
    for (const char* name : {"service", "player"}) {
        const installation::Lease held(name, site.leases);
        EXPECT_EQ(site.outcome(), testing::outcomes::ownerBusy) << name;
    }
    EXPECT_EQ(site.outcome(), "ok");
}

TEST_F(InstallationPreparationTest, theHandoffStoresPlanTextAndReceiptAndReportsTheOutcome) {
    InstallationResult result = site.prepare(true);
    EXPECT_EQ(result.state, "waitingForCompleteRelease");
    ASSERT_TRUE(result.handoff.has_value());
    const std::string handoff = root + "/handoff";
    EXPECT_EQ(*result.handoff, (InstallationHandoffResult{.planVersion = 1,
                                                          .instructionsPath = handoff + "/手順-1.txt",
                                                          .managementAcknowledged = true,
                                                          .receivedAt = FakeHandoffEndpoints::receivedAt}));
    EXPECT_EQ(entriesOf(handoff), (Entries{"plan-1.json", "receipt-1.json", "手順-1.txt"}));
    const InstallationPlan plan = InstallationPlan::fromJson(JsonObjectReader::parse(readTestFile(handoff + "/plan-1.json")));
    EXPECT_EQ(readTestFile(handoff + "/手順-1.txt"), plan.instructions());
    EXPECT_EQ(JsonObjectReader::parse(site.handoff.reportBodies().at(0)).optionalString("releaseID"), std::nullopt);
    EXPECT_EQ(testing::modeOf(handoff + "/手順-1.txt"), 0600u);

    // Prepared with a hand-off that fails at the report: the package stays, and the next run
    // only verifies it and hands off again.
    site.assign(true);
    site.server().reply("POST", FakeHandoffEndpoints::reportPath, testing::ScriptedReply::text(503, ""));
    EXPECT_EQ(site.outcome(true), "SyncError.transport");
    EXPECT_TRUE(fs::exists(root + "/prepared.json"));
    site.handoff.acknowledgeReports();
    site.server().clearLog();
    result = site.prepare(true);
    EXPECT_EQ(result.state, "installationAlreadyPrepared");
    std::vector<std::string> paths;
    for (const auto& request : site.server().requests()) paths.push_back(request.path);
    EXPECT_EQ(paths, (std::vector<std::string>{FakeHandoffEndpoints::planPath, FakeHandoffEndpoints::reportPath}));
    const JsonObjectReader report = JsonObjectReader::parse(site.handoff.reportBodies().back());
    EXPECT_EQ(report.string("state"), "installationPrepared");
    EXPECT_EQ(report.string("releaseID"), site.package.releaseID);
    EXPECT_EQ(entriesOf(handoff), (Entries{"plan-1.json", "receipt-1.json", "receipt-2.json", "手順-1.txt"}));

    // A plan of a stored version with other content is refused when its file is published.
    JsonValue changed = site.handoff.plan(1);
    changed["steps"] = JsonValue::array();
    site.handoff.servePlan({changed});
    EXPECT_EQ(site.outcome(true), testing::outcomes::changedInput);
}

TEST_F(InstallationPreparationTest, aHandoffStartsWithAtMost388Entries) {
    site.handoff.servePlan({site.handoff.plan(2)});
    EXPECT_EQ(site.outcome(), "ok");
    const std::string handoff = root + "/handoff";
    fs::create_directory(handoff);
    fs::permissions(handoff, fs::perms::owner_all, fs::perm_options::replace);
    for (int index = 0; index < 388; ++index) writeTestFile(handoff + "/note-" + std::to_string(index), "");
    // A killed run's temporary does not count: it is removed first.
    writeTestFile(handoff + "/" + leftoverTemporary(), "");
    EXPECT_EQ(site.outcome(true), "ok");
    // Now 391 with the plan, its text and the receipt; two fewer is one too many.
    EXPECT_EQ(entriesOf(handoff).size(), 391u);
    fs::remove(handoff + "/note-0");
    fs::remove(handoff + "/note-1");
    site.handoff.servePlan({site.handoff.plan(3)});
    EXPECT_EQ(site.outcome(true), testing::outcomes::fileBudget);
    EXPECT_FALSE(fs::exists(handoff + "/plan-3.json"));
}

}  // namespace
}  // namespace sorvanti
