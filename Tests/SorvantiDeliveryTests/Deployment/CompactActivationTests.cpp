// The compact activation record's rules and its report: saved activations proven against the
// deployment root, acknowledged once, pending on any failed exchange.
#include <gtest/gtest.h>

#include "DeploymentSite.h"
#include "SorvantiDelivery/Download/DeviceDownload.h"

namespace sorvanti {
namespace {

namespace fs = std::filesystem;
using testing::FakePreparationEndpoints;
using testing::outcomeOf;
using testing::ScriptedReply;

// Starts with the record of generation 4 installed and a server that acknowledges what it is sent.
// The activation file does not exist until a test calls save(), which the test for a missing
// activation relies on.
struct CompactActivationTest : ::testing::Test {
    testing::DeploymentSite site;
    fs::path player = site.scratch / "player";
    fs::path activationFile = player / "activation.json";

    CompactActivationTest() {
        testing::DeploymentSite::makeDirectory(player);
        site.install(site.recordOf(4));
        site.endpoints.acknowledgeActivations();
    }

    // A valid observation for the given record. The identifiers and times are fixed, so two calls
    // with the same record give equal activations and a test can change one field to see its
    // effect.
    CompactDeploymentActivation activationOf(const CompactDeploymentRecord& record) const {
        return {.schemaVersion = 1,
                .record = record,
                .runID = *UUID::parse("6B1F0C4E-2A55-4D7B-9C1E-3F2A7B8C9D01"),
                .outputEpoch = *UUID::parse("0D5E6F70-8192-4A3B-8C4D-5E6F708192A3"),
                .observedThroughFrame = 480000,
                .observedAtUTC = "2026-12-17T09:30:00Z",
                .outputMode = "muted",
                .acousticOutputConfirmed = false};
    }
    void save(const CompactDeploymentActivation& activation) const {
        site.writeDocument(activationFile, activation.toJson());
    }
    // Passes nothing but paths, so what one call remembers for the next has to be on disk, as it
    // would be between two runs of a program.
    CompactActivationReportResult report() const {
        return DeviceDownload::reportCompactActivation(site.credentialFile, site.root, activationFile);
    }
    // Gives "ok" when nothing is thrown, otherwise the error type and case as text. A pending
    // report also counts as "ok", because a failed exchange is not thrown.
    std::string outcome() const {
        return outcomeOf([&] { (void)report(); });
    }
    // Counts from the start of the test, so a refusal that sends nothing leaves the number
    // unchanged.
    std::vector<testing::RecordedRequest> reports() const {
        return site.server().requests(FakePreparationEndpoints::activatedPath);
    }
    fs::path acknowledgedFile() const { return site.root / "activation-acknowledged.json"; }
};

TEST_F(CompactActivationTest, observationRules) {
    const std::vector<std::pair<std::string, std::function<void(CompactDeploymentActivation&)>>> accepted = {
        {"frame 1", [](auto& activation) { activation.observedThroughFrame = 1; }},
        {"frame 2^53 - 1", [](auto& activation) { activation.observedThroughFrame = 9'007'199'254'740'991; }},
        {"audio", [](auto& activation) { activation.outputMode = "audio"; }},
    };
    // The frame must lie between 1 and 2^53 - 1, so 0 and 2^53 are the nearest refused values. In
    // the length case, 21 zeros before a 20-character time make 41 bytes, one over the limit.
    const std::vector<std::pair<std::string, std::function<void(CompactDeploymentActivation&)>>> refused = {
        {"frame 0", [](auto& activation) { activation.observedThroughFrame = 0; }},
        {"frame 2^53", [](auto& activation) { activation.observedThroughFrame = 9'007'199'254'740'992; }},
        {"fractional seconds", [](auto& activation) { activation.observedAtUTC = "2026-12-17T09:30:00.5Z"; }},
        {"an offset", [](auto& activation) { activation.observedAtUTC = "2026-12-17T09:30:00+09:00"; }},
        {"over 40 bytes", [](auto& activation) { activation.observedAtUTC = std::string(21, '0') + "2026-12-17T09:30:00Z"; }},
        {"Muted", [](auto& activation) { activation.outputMode = "Muted"; }},
        {"acoustic output confirmed", [](auto& activation) { activation.acousticOutputConfirmed = true; }},
        {"schema 2", [](auto& activation) { activation.schemaVersion = 2; }},
    };
    for (const auto& [name, change] : accepted) {
        SCOPED_TRACE(name);
        // Each change is applied to a fresh valid activation, so the verdict can be traced to that
        // change alone. No server or file is involved in this check.
        CompactDeploymentActivation activation = activationOf(site.recordOf(4));
        change(activation);
        EXPECT_EQ(outcomeOf([&] { activation.validateObservation(); }), "ok");
    }
    for (const auto& [name, change] : refused) {
        SCOPED_TRACE(name);
        CompactDeploymentActivation activation = activationOf(site.recordOf(4));
        change(activation);
        EXPECT_EQ(outcomeOf([&] { activation.validateObservation(); }), "SyncError.integrity");
    }
}

TEST_F(CompactActivationTest, noSavedActivationIsReportedOnlyForARootOfThisDevice) {
    // A missing activation is an ordinary result and not an error. The generation stays unset and
    // is left out of the JSON, and the server is not contacted.
    const CompactActivationReportResult result = report();
    EXPECT_EQ(result, (CompactActivationReportResult{.state = "noSavedCompactActivation"}));
    EXPECT_EQ(writeJson(result.toJson()),
              R"({"acknowledged":false,"acousticOutputConfirmed":false,"state":"noSavedCompactActivation"})");
    EXPECT_TRUE(reports().empty());

    // A dangling link where the activation should be is not the absence of one.
    fs::create_symlink(player / "gone.json", activationFile);
    EXPECT_EQ(outcome(), "SyncError.invalidInput");
    fs::remove(activationFile);

    // With the link gone the activation is absent again, yet the identity stored in the root is
    // still compared with the credential. A root of another device must not produce the harmless
    // "nothing saved" result.
    Identity other = site.identity;
    other.deviceID = "device-2";
    site.writeDocument(site.root / deployment::identityName, other.toJson());
    EXPECT_EQ(outcome(), "SyncError.integrity");
}

TEST_F(CompactActivationTest, anAcknowledgedActivationIsAcknowledgedAgainWithoutTheServer) {
    const CompactDeploymentActivation activation = activationOf(site.recordOf(4));
    save(activation);
    const CompactActivationReportResult first = report();
    EXPECT_EQ(first, (CompactActivationReportResult{.state = "compactActivationAcknowledged", .acknowledged = true,
                                                     .generation = 4}));
    const std::vector<testing::RecordedRequest> sent = reports();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].header("X-Sorvanti-Compact-Deployment-Schema"), "1");
    // The request carries a receipt derived from the activation, not the whole activation. The
    // same bytes are stored as the acknowledgement, so a later call can compare against exactly
    // what the server confirmed.
    const std::vector<std::uint8_t> receipt = delivery::encoded(CompactActivationReceipt::of(activation).toJson());
    EXPECT_EQ(sent[0].body, std::string(receipt.begin(), receipt.end()));
    EXPECT_EQ(testing::readTestFile(acknowledgedFile()), sent[0].body);

    // With the server gone, an equal result can come from the stored acknowledgement alone.
    site.server().stop();
    EXPECT_EQ(report(), first);
}

TEST_F(CompactActivationTest, failedExchangesLeaveTheReportPending) {
    save(activationOf(site.recordOf(4)));
    // Builds the reply the server should give, echoing the receipt it was sent, and then lets the
    // case spoil one member. Each reply is therefore refused for that member and not for its
    // general shape.
    auto withActivation = [](const std::string& body, const std::function<void(JsonValue&)>& change) {
        JsonValue reply = {{"acknowledged", true}, {"activation", parseJson(body)}, {"acousticOutputConfirmed", false}};
        change(reply);
        return FakePreparationEndpoints::json(reply);
    };
    const std::vector<std::pair<std::string, testing::FakeManagementServer::Handler>> replies = {
        {"not acknowledged",
         [&](const auto& request) { return withActivation(request.body, [](JsonValue& r) { r["acknowledged"] = false; }); }},
        {"another activation",
         [&](const auto& request) {
             return withActivation(request.body, [](JsonValue& r) { r["activation"]["observedThroughFrame"] = 1; });
         }},
        {"acoustic output confirmed",
         [&](const auto& request) {
             return withActivation(request.body, [](JsonValue& r) { r["acousticOutputConfirmed"] = true; });
         }},
        {"refused", [](const auto&) { return ScriptedReply::text(403, "{}"); }},
        {"not JSON", [](const auto&) { return ScriptedReply::text(200, "acknowledged"); }},
    };
    for (const auto& [name, handler] : replies) {
        SCOPED_TRACE(name);
        // The new handler takes the place of the previous one. No acknowledgement is written in
        // any pass, so the next report has to go to the server again instead of being answered
        // from disk.
        site.server().route("POST", FakePreparationEndpoints::activatedPath, handler);
        EXPECT_EQ(report(), (CompactActivationReportResult{.state = "compactActivationReportPending",
                                                            .acknowledged = false, .generation = 4}));
        EXPECT_FALSE(fs::exists(acknowledgedFile()));
    }
    // No connection at all is treated like a bad answer: the report stays pending.
    site.server().stop();
    EXPECT_EQ(report().state, "compactActivationReportPending");
}

TEST_F(CompactActivationTest, generationsOfTheActivationAgainstTheInstalledRecordAndTheAcknowledgement) {
    // Installed 5, activation 4 whose record is still authorised: reported.
    const CompactDeploymentRecord older = site.recordOf(4);
    // Installing generation 5 leaves the authorisation of generation 4 in place, which is what
    // allows the older activation to be reported.
    site.install(site.recordOf(5));
    save(activationOf(older));
    EXPECT_EQ(report().generation, 4);

    // A newer activation replaces the acknowledgement of an older generation.
    save(activationOf(site.recordOf(5)));
    EXPECT_EQ(report().state, "compactActivationAcknowledged");
    EXPECT_EQ(CompactActivationReceipt::fromJson(JsonObjectReader::parse(testing::readTestFile(acknowledgedFile())))
                  .generation,
              5);

    // Another run of the acknowledged generation cannot replace its acknowledgement.
    CompactDeploymentActivation rerun = activationOf(site.recordOf(5));
    // The record and generation are unchanged and the run differs, so this receipt no longer
    // equals the stored one. Generation 5 is not newer than 5, and the call is refused.
    rerun.runID = UUID::random();
    save(rerun);
    EXPECT_EQ(outcome(), "SyncError.staleAssignment");

    // The activation claims a generation newer than the installed one.
    site.authorize(site.recordOf(6));
    save(activationOf(site.recordOf(6)));
    EXPECT_EQ(outcome(), "SyncError.staleAssignment");
    // A record its generation never authorised.
    save(activationOf(site.recordOf(5, 2)));
    EXPECT_EQ(outcome(), "SyncError.integrity");
    // The two requests are the successful reports of generations 4 and 5. The three refusals above
    // were decided locally, before anything was sent.
    EXPECT_EQ(reports().size(), 2u);
}

}  // namespace
}  // namespace sorvanti
