// The compact deployment assignment poll: the envelope, the assignment's rules and the journal
// diagnostics it carries.
#include <functional>
#include <memory>

#include <gtest/gtest.h>

#include "Fixtures/ErrorOutcome.h"
#include "Fixtures/FakePreparationEndpoints.h"
#include "Fixtures/ScratchDirectory.h"
#include "SorvantiDelivery/Collection/AutomaticJournalCollection.h"
#include "SorvantiDelivery/Transport/Receiver.h"
#include "SorvantiDeliveryTests/Transport/TransportTestSupport.h"

namespace sorvanti {
namespace {

using testing::FakePreparationEndpoints;
using testing::ScriptedReply;

// The members depend on each other in declaration order: the credential needs the server's origin,
// the endpoints need both, and the receiver needs the credential and the scratch path. Moving one
// of them changes what the others are built from.
struct CompactAssignmentTest : ::testing::Test {
    std::unique_ptr<testing::FakeManagementServer> server = testing::FakeManagementServer::startHttp();
    Credential credential = testing::sampleCredential(server->origin());
    FakePreparationEndpoints endpoints{*server, credential.deviceID, credential.hotelID};
    testing::ScratchDirectory scratch;
    Receiver receiver{credential, scratch.path()};

    // The three digests use different letters, so a parser that mixed up two of them would fail
    // the comparison with the sent JSON.
    JsonValue valid() const {
        return endpoints.assignment(std::string(64, 'a'), 4096, 7, std::string(64, 'b'), std::string(64, 'c'));
    }
    // The poll's result as text: "absent", "present" or the error.
    std::string poll(AutomaticJournalCollection* collection = nullptr) {
        std::optional<CompactDeploymentAssignment> result;
        // The result is assigned inside the callable, so it stays empty if the poll throws. The
        // outcome is therefore checked first, which keeps an error from being reported as
        // "absent".
        const std::string outcome = testing::outcomeOf([&] { result = receiver.compactAssignment(collection); });
        if (outcome != "ok") return outcome;
        return result ? "present" : "absent";
    }
};

TEST_F(CompactAssignmentTest, aValidAssignmentIsReturnedAsSentOverADeploymentSchemaGet) {
    endpoints.assign({endpoints.envelope(valid())});
    const std::optional<CompactDeploymentAssignment> result = receiver.compactAssignment();
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, CompactDeploymentAssignment::fromJson(JsonObjectReader(valid())));
    // Writing the parsed assignment back gives the same text, which shows that no member was
    // dropped or altered on the way.
    EXPECT_EQ(writeJson(result->toJson()), writeJson(valid()));
    const auto requests = server->requests(FakePreparationEndpoints::assignmentPath);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].header("X-Sorvanti-Compact-Deployment-Schema"), "1");
    EXPECT_FALSE(requests[0].header("X-Sorvanti-Compact-Complete-Schema").has_value());
    // This poll was given no collection, so it must not send a diagnostics header.
    EXPECT_FALSE(requests[0].header("X-Sorvanti-Journal-Diagnostics").has_value());
}

TEST_F(CompactAssignmentTest, envelopesAndAssignmentRules) {
    // Changes one member of a valid assignment inside an envelope that names the right device and
    // hotel, so a refusal concerns the assignment itself.
    const auto with = [this](const char* key, JsonValue value) {
        JsonValue changed = valid();
        changed[key] = std::move(value);
        return endpoints.envelope(changed);
    };
    // Without an assignment the member is left out entirely. This separates the check of the
    // envelope's names from the rules for the assignment.
    const auto foreign = [](const char* device, const char* hotel, std::optional<JsonValue> assignment) {
        JsonValue body = JsonValue::object();
        body["deviceID"] = device;
        body["hotelID"] = hotel;
        if (assignment) body["assignment"] = *assignment;
        return ScriptedReply::text(200, writeJson(body));
    };
    // An explicit null and a missing member are different JSON, and both have to mean that nothing
    // is assigned.
    JsonValue withNull = JsonValue::object();
    withNull["deviceID"] = credential.deviceID;
    withNull["hotelID"] = credential.hotelID;
    withNull["assignment"] = nullptr;
    JsonValue withoutPlan = valid();
    withoutPlan.erase("chimePlanSHA256");
    // Two kinds of error are kept apart: a member that is missing or has the wrong type is a
    // JsonError, and a readable value that breaks a rule is SyncError.integrity. The limits are
    // tried on both sides: generation 1 to 2^53 - 1, and manifest size 1 to 1,048,576 bytes. An
    // envelope for another device is refused even when it assigns nothing, while an unknown extra
    // member is accepted.
    const std::vector<std::tuple<std::string, ScriptedReply, std::string>> cases = {
        {"no assignment member", endpoints.envelope(std::nullopt), "absent"},
        {"a null assignment", ScriptedReply::text(200, writeJson(withNull)), "absent"},
        {"another device, no assignment", foreign("device-2", "hotel-1", std::nullopt), "SyncError.integrity"},
        {"another hotel", foreign("device-1", "hotel-2", valid()), "SyncError.integrity"},
        {"schema 2", with("schemaVersion", 2), "SyncError.integrity"},
        {"generation 0", with("generation", 0), "SyncError.integrity"},
        {"generation 1", with("generation", 1), "present"},
        {"generation 2^53 - 1", with("generation", 9007199254740991LL), "present"},
        {"generation 2^53", with("generation", 9007199254740992LL), "SyncError.integrity"},
        {"manifest 0 bytes", with("manifestBytes", 0), "SyncError.integrity"},
        {"manifest 1 byte", with("manifestBytes", 1), "present"},
        {"manifest 1 MiB", with("manifestBytes", 1048576), "present"},
        {"manifest 1 MiB + 1", with("manifestBytes", 1048577), "SyncError.integrity"},
        {"assignment of another hotel", with("hotelID", "hotel-2"), "SyncError.integrity"},
        {"assignment of another device", with("deviceID", "device-2"), "SyncError.integrity"},
        {"upper-case release ID", with("releaseID", std::string(64, 'A')), "SyncError.integrity"},
        {"63-digit release ID", with("releaseID", std::string(63, 'a')), "SyncError.integrity"},
        {"65-digit release ID", with("releaseID", std::string(65, 'a')), "SyncError.integrity"},
        {"upper-case chime plan digest", with("chimePlanSHA256", std::string(64, 'C')), "SyncError.integrity"},
        {"the bundle's capability as the player's", with("requiredPlayerCapability", "sorvanti-compact-complete-v1"),
         "SyncError.integrity"},
        {"another activation policy", with("activationPolicy", "immediately"), "SyncError.integrity"},
        {"an extra member", with("note", "ignored"), "present"},
        {"no chime plan digest", endpoints.envelope(withoutPlan), "JsonError.missingKey"},
        {"a generation as text", with("generation", "7"), "JsonError.wrongType"},
        {"not JSON", ScriptedReply::text(200, "assignment"), "JsonError.invalidSyntax"},
    };
    for (const auto& [name, reply, expected] : cases) {
        SCOPED_TRACE(name);
        endpoints.assign({reply});
        EXPECT_EQ(poll(), expected);
    }
}

// With a collection worker the poll carries its diagnostics and shows the reply to its
// telemetry, but only a reply that names this device.
struct CompactAssignmentDiagnosticsTest : CompactAssignmentTest {
    std::filesystem::path credentialFile = scratch / "credential.json";
    std::shared_ptr<AutomaticJournalCollection> collection;

    CompactAssignmentDiagnosticsTest() {
        const std::vector<std::uint8_t> bytes = encodeCredential(credential);
        // The file has to exist before the worker is started with its path in the next step.
        testing::writeTestFile(credentialFile, std::string(bytes.begin(), bytes.end()));
        // The worker never reaches a pass: the diagnostics are those of a waiting worker.
        collection = AutomaticJournalCollection::start(credentialFile, scratch.path(), std::nullopt, 1'000'000);
    }
    // Runs before the members of the base fixture are destroyed, so the worker is told to stop
    // while the server and the scratch directory still exist.
    ~CompactAssignmentDiagnosticsTest() override { collection->cancel(); }

    // Adds an accepting verdict to whatever body it gets. Whether the telemetry saw the reply can
    // then be read from its state: accepted if it did, pending if not.
    ScriptedReply verdict(JsonValue body) const {
        body["journalDiagnosticsDelivery"] = "accepted";
        return ScriptedReply::text(200, writeJson(body));
    }
};

TEST_F(CompactAssignmentDiagnosticsTest, aForeignDeviceIsRefusedWithoutShowingTheTelemetry) {
    JsonValue body = parseJson(endpoints.envelope(std::nullopt).body);
    body["deviceID"] = "device-2";
    endpoints.assign({verdict(body)});
    EXPECT_EQ(poll(collection.get()), "SyncError.integrity");
    // The diagnostics travel with the request, before it is known who answers. The foreign reply
    // can be kept from the telemetry, but the report has already been sent.
    EXPECT_TRUE(server->requests()[0].header("X-Sorvanti-Journal-Diagnostics").has_value());
    // The reply said "accepted", so a state that is still pending proves that the device was
    // checked before the body was handed on.
    EXPECT_EQ(collection->telemetry().deliveryState(), "pending");
}

TEST_F(CompactAssignmentDiagnosticsTest, theVerdictIsTakenEvenWhenTheAssignmentIsThenRefused) {
    JsonValue body = parseJson(endpoints.envelope(std::nullopt).body);
    JsonValue broken = valid();
    // Generation 0 breaks an assignment rule, while the envelope still names this device and
    // hotel.
    broken["generation"] = 0;
    body["assignment"] = broken;
    endpoints.assign({verdict(body)});
    EXPECT_EQ(poll(collection.get()), "SyncError.integrity");
    // The poll failed, yet the verdict was recorded. This fixes the order inside the poll: device
    // check, then telemetry, then the assignment's rules. Validating the assignment earlier would
    // lose the answer to a report that the server did accept.
    EXPECT_EQ(collection->telemetry().deliveryState(), "accepted");
}

}  // namespace
}  // namespace sorvanti
