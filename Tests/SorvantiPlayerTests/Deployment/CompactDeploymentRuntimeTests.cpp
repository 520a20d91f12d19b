// The compact deployment runtime's root and identity, its start-up failures, inspect mode and
// the health record it builds.
#include <gtest/gtest.h>

#include "../PlayerTestSupport.h"
#include "DeploymentPlayerSite.h"
#include "Fixtures/ErrorCase.h"
#include "SorvantiPlayer/CompactDeploymentRuntime.h"
#include "SorvantiPlayer/PlayerPrivateFiles.h"

namespace sorvanti {
namespace {

namespace fs = std::filesystem;
using testing::codeOf;

// Members are initialised in the order they stand, so site has to come before config, which copies
// its starting values from it. That starting configuration has a credential path and the muted
// headphone policy. Googletest builds a new fixture for each test, so a changed config or a
// requested stop does not reach the next one.
struct CompactDeploymentRuntimeTest : ::testing::Test {
    testing::DeploymentPlayerSite site;
    PlayerSignals signals{PlayerSignals::Watching::none};
    PlayerConfiguration config = site.configuration();

    // Reads config as it is at the moment of the call, so a test changes the field first and then
    // asks for a new runtime.
    std::unique_ptr<CompactDeploymentRuntime> runtime(bool collect = false) {
        return std::make_unique<CompactDeploymentRuntime>(config, signals, collect);
    }
    // Reports the outcome of construction alone, "ok" or the error's code. The runtime is
    // destroyed again before the code is returned, so repeated calls work on the same root one
    // after another.
    std::string constructed() {
        return codeOf([&] { runtime(); });
    }
};

TEST_F(CompactDeploymentRuntimeTest, theRootHoldsOnlyItsOwnNamesAndIsBoundToOneConfiguration) {
    // An empty root is bound to the configuration.
    EXPECT_EQ(constructed(), "ok");
    // The identity file holds the whole configuration, not a digest of it, and is written by the
    // constructor without any run. Later constructions in this test are measured against this
    // file.
    EXPECT_EQ(readPrivate<PlayerConfiguration>(site.playerRoot / "deployment-runtime.json"), config);
    struct Case {
        std::string entry;
        bool directory;
        std::string code;
    };
    // The pairs of similar names mark how exact the match is: a temporary health file needs both
    // numbers, so "tmp-123-4" passes and "tmp-123" is refused, and a leading dot passes with the
    // activation prefix and a UUID but not by itself.
    const std::vector<Case> cases = {
        {"journal", true, "ok"},
        {"chime-journal", true, "ok"},
        {"log-collection", true, "ok"},
        {"health.json", false, "ok"},
        {"activation.json", false, "ok"},
        {".activation-6B1F0C4E-2A55-4D7B-9C1E-3F2A7B8C9D01", false, "ok"},
        {"health.json.tmp-123-4", false, "ok"},
        {"health.json.tmp-123", false, "deployment_separate_runtime_required"},
        {".hidden", false, "deployment_separate_runtime_required"},
        {"compact-runtime-identity.json", false, "deployment_separate_runtime_required"},
        {"player", true, "deployment_separate_runtime_required"},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.entry);
        const fs::path path = site.playerRoot / item.entry;
        if (item.directory) {
            fs::create_directory(path);
        } else {
            // An empty JSON object is no real health or activation record, yet those names are
            // expected to pass, so construction judges entries by name and not by content.
            testing::writeTestFile(path, "{}");
        }
        EXPECT_EQ(constructed(), item.code);
        // A refused entry left behind would make every following case fail with its code.
        fs::remove_all(path);
    }
    // Any changed field of the configuration is another runtime's root.
    config.outputPolicy = PlayerOutputPolicy::headphoneJack;
    EXPECT_EQ(constructed(), "deployment_runtime_identity");
    // Puts the output policy back, so that the missing credential path is the only difference from
    // the bound configuration.
    config = site.configuration();
    config.credentialPath.reset();
    EXPECT_EQ(constructed(), "deployment_runtime_identity");
    // Documents of a runtime without its identity file: a foreign root.
    fs::remove_all(site.playerRoot);
    fs::create_directory(site.playerRoot);
    // Sets mode 0700 explicitly, since create_directory leaves the mode to the umask.
    fs::permissions(site.playerRoot, fs::perms::owner_all);
    testing::writeTestFile(site.playerRoot / "health.json", "{}");
    // The same health.json was accepted in the table above because the identity file stood beside
    // it. Without that file it makes the root foreign, and nothing is bound.
    EXPECT_EQ(constructed(), "deployment_foreign_runtime");
}

TEST_F(CompactDeploymentRuntimeTest, startUpFailuresEndTheRunWithoutHealth) {
    site.install(site.recordOf(4));
    // An activation record that breaks its rules.
    CompactDeploymentActivation activation{.schemaVersion = 1,
                                           .record = site.recordOf(4),
                                           .runID = UUID::random(),
                                           .outputEpoch = UUID::random(),
                                           .observedThroughFrame = 0,
                                           .observedAtUTC = "2026-12-17T09:30:00Z",
                                           .outputMode = "muted"};
    // Constructed before the bad record is written, so the failure below can only come from run,
    // which reads the activation after construction.
    auto first = runtime();
    savePrivate(activation, site.playerRoot / "activation.json");
    EXPECT_EQ(testing::errorCaseOf<SyncError>([&] { first->run(5, false); }), SyncError::Case::integrity);
    EXPECT_FALSE(fs::exists(site.playerRoot / "health.json"));
    // Takes the first cause away, so the next failure is due to the empty inbox.
    fs::remove(site.playerRoot / "activation.json");
    // Nothing stored in the inbox.
    fs::remove(site.root / deployment::installedName);
    // Any error code will do here; the point is that the run fails and leaves no health record.
    EXPECT_NE(codeOf([&] { runtime()->run(5, false); }), "ok");
    EXPECT_FALSE(fs::exists(site.playerRoot / "health.json"));
    // A stop requested before the session starts.
    site.install(site.recordOf(4));
    // The deployment is installed again and the bad activation is gone, so this request is the
    // only thing left to end the start-up. It is made before the runtime exists and must still be
    // noticed.
    signals.request();
    EXPECT_EQ(codeOf([&] { runtime()->run(5, false); }), "stop_during_startup");
    EXPECT_FALSE(fs::exists(site.playerRoot / "health.json"));
}

TEST_F(CompactDeploymentRuntimeTest, inspectWritesTheStoredRecordAndStartsNothing) {
    site.install(site.recordOf(4));
    // Inspect mode takes no duration and returns by itself once the record is written.
    runtime()->run(std::nullopt, true);
    const auto inspected = readPrivate<CompactDeploymentRecord>(site.playerRoot / "inspection.json");
    EXPECT_EQ(inspected, site.recordOf(4));
    // Comparing the full listing also proves that no journal, health or activation file was
    // created. The identity file comes from construction, the other from the inspection.
    EXPECT_EQ(posix::listDirectory(site.playerRoot),
              (std::vector<std::string>{"deployment-runtime.json", "inspection.json"}));
}

TEST_F(CompactDeploymentRuntimeTest, aStopRecordWithoutSessionHasEveryKeyOfItsKind) {
    // Asks for the record without calling run, so there is no session to draw values from.
    const DeploymentHealth stopped = runtime(true)->health("stopped:deployment_missing", false);
    EXPECT_EQ(stopped.journalState, "notStarted");
    EXPECT_EQ(stopped.audioState, "notStarted");
    EXPECT_EQ(stopped.observedThroughFrame, 0);
    EXPECT_FALSE(stopped.runID.has_value());
    EXPECT_FALSE(stopped.playingGeneration.has_value());
    EXPECT_FALSE(stopped.lifecycle.has_value());
    EXPECT_FALSE(stopped.observationDiagnostics.acquisition().has_value());
    EXPECT_FALSE(stopped.observationDiagnostics.journal().has_value());
    // Compared with false on purpose: an empty optional is not equal to false, so this also proves
    // that the value is present.
    EXPECT_EQ(stopped.workersDrained, false);
    EXPECT_TRUE(stopped.journalCollectionEnabled);
    EXPECT_EQ(stopped.pid, ::getpid());

    const JsonObjectReader written(stopped.toJson());
    // These 21 keys are the ones written without a session. Empty optionals such as runID and
    // lifecycle are left out rather than written as null, while workersDrained appears because it
    // holds false.
    EXPECT_EQ(written.keys(),
              (std::vector<std::string>{"acousticOutputConfirmed", "audioState", "capturedAtUnix", "journalCollection",
                                        "journalCollectionEnabled", "journalIssues", "journalSavedBatches",
                                        "journalState", "observationDiagnostics", "observedThroughFrame",
                                        "outputMode", "peakCheckpoints", "peakQueuedBlocks", "phase", "pid",
                                        "recoveries", "rejectedPCMCommands", "rollbackCount", "schemaVersion",
                                        "switches", "workersDrained"}));
    EXPECT_EQ(written.object("journalCollection").size(), 0U);
    EXPECT_FALSE(written.boolean("acousticOutputConfirmed"));
    // Keys that were left out must read back as empty optionals for this to hold.
    EXPECT_EQ(DeploymentHealth::fromJson(written), stopped);

    // Without a credential path collection is off even when asked for.
    config.credentialPath.reset();
    // The root is bound to the configuration with a credential path, so the changed one would be
    // refused with "deployment_runtime_identity" if the root stayed.
    fs::remove_all(site.playerRoot);
    EXPECT_FALSE(runtime(true)->health("running", std::nullopt).journalCollectionEnabled);
}

TEST(DeploymentHealthRecord, allThirtySixKeysRoundTrip) {
    DeploymentHealth full;
    full.pid = 7;
    full.phase = "running";
    full.outputMode = "audio";
    full.capturedAtUnix = 1797540975.25;
    full.runID = UUID::random();
    full.journalIssues = {"sourceLoss", "staleFeed"};
    full.playingGeneration = 5;
    full.pendingGeneration = 6;
    full.durableGeneration = 4;
    full.handoffState = "fading";
    full.handoffReason = "fadeObserved";
    full.observedFadeThroughFrame = 96000;
    full.lifecycle = CompactLifecycleStatus{};
    full.lifecycle->state = "active";
    full.updateAttention = "compactReceiveDeferred";
    full.activationAttention = "activationDurabilityUncertain";
    full.rejectedGeneration = 3;
    full.workersDrained = true;
    full.journalCollection["song"] = JournalCollectionResult{};
    full.journalCollectionAttention = "journalCollectionDeferred";
    full.journalCollectionDiagnostics = JournalCollectionDiagnostics{};
    full.journalDiagnosticsDelivery = "notSent";
    full.lastHandoff = CompletedDeploymentHandoff{.fromGeneration = 4,
                                                  .toGeneration = 5,
                                                  .reason = "fadeObserved",
                                                  .observedFadeThroughFrame = 96000,
                                                  .lastOldObservedFrame = 97000,
                                                  .oldOutputEpoch = UUID::random()};
    const JsonValue written = full.toJson();
    // The 21 keys of a record without session plus the 15 optionals filled here, from runID to
    // lastHandoff. A new field has to be set above and counted here.
    EXPECT_EQ(written.size(), 36U);
    // Six fields are set above, so one more is written from its default value.
    EXPECT_EQ(JsonObjectReader(written).object("lastHandoff").size(), 7U);
    // Goes through JSON text, so number formatting and parsing are covered as well as the key
    // mapping.
    EXPECT_EQ(DeploymentHealth::fromJson(JsonObjectReader::parse(writeJson(written))), full);
}

TEST(DeploymentSessionOutput, onlyTheCommissionedPolicyIsAudible) {
    EXPECT_EQ(DeploymentSession::outputMode(PlayerOutputPolicy::headphoneJack),
              BufferedAudioSession::Mode::headphoneDevice);
    // The empty optional stands for a configuration without a policy, which must fall to the muted
    // device like the trial and muted policies.
    for (const std::optional<PlayerOutputPolicy> policy :
         {std::optional(PlayerOutputPolicy::headphoneJackMuted), std::optional(PlayerOutputPolicy::headphoneJackTrial),
          std::optional<PlayerOutputPolicy>()}) {
        EXPECT_EQ(DeploymentSession::outputMode(policy), BufferedAudioSession::Mode::mutedDevice);
    }
}

}  // namespace
}  // namespace sorvanti
