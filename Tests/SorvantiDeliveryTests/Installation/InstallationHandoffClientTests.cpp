// The hand-off client against the fake management server: the plan request, the report's exact
// body, the state and record rules checked before anything is sent, and the receipt rules.
#include "SorvantiDelivery/Installation/InstallationHandoffClient.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../Transport/TransportTestSupport.h"
#include "Fixtures/ErrorOutcome.h"
#include "Fixtures/FakeHandoffEndpoints.h"
#include "Fixtures/ScratchDirectory.h"
#include "SorvantiDelivery/Transport/PrivateDocuments.h"

namespace sorvanti {
namespace {

using testing::FakeHandoffEndpoints;
using testing::outcomeOf;

// Tests compare this with the text outcomeOf gives for an error, so they fail on a different kind
// of error as well as on a missing one.
const std::string integrity = "SyncError.integrity";
// As long as the plan digest of 64 times 'a' expected in the report bodies but made of another
// letter, so a body that swapped the two would not match.
const std::string releaseID(64, 'e');

// Members are initialised in the order they are declared: pinned has to come before credential,
// which it supplies, and both before endpoints, which is built from the server and the
// credential's two IDs. Reordering them would read a member before it is constructed.
struct HandoffClientTest : ::testing::Test {
    testing::ScratchDirectory scratch{"handoff-client"};
    testing::PinnedServer pinned;
    Credential credential = pinned.credential();
    FakeHandoffEndpoints endpoints{*pinned.server, credential.deviceID, credential.hotelID};

    // Starting state for each test: plan version 7 is served and reports are acknowledged. A test
    // that needs something else calls servePlan or acknowledgeReports again, and the later call
    // takes effect. The single plan in the list answers repeated requests;
    // receiptsAreCheckedStrictly fetches it once per case.
    HandoffClientTest() {
        endpoints.servePlan({endpoints.plan(7)});
        endpoints.acknowledgeReports();
    }

    // Hands over the credential as encoded bytes, the form the constructor decodes. Each call
    // makes a new client.
    InstallationHandoffClient client() const {
        return InstallationHandoffClient(encodeCredential(credential), scratch.path());
    }
    // Generation 12 and releaseID are what reappears in a report body. The owner IDs are
    // parameters so that a case can make one of them foreign while the other still matches.
    CompactDeploymentRecord record(const std::string& hotelID, const std::string& deviceID) const {
        CompactDeploymentRecord made;
        made.schemaVersion = 1;
        made.assignment.schemaVersion = 1;
        made.assignment.generation = 12;
        made.assignment.hotelID = hotelID;
        made.assignment.deviceID = deviceID;
        made.assignment.releaseID = releaseID;
        return made;
    }
    CompactDeploymentRecord record() const { return record(credential.hotelID, credential.deviceID); }
};

TEST_F(HandoffClientTest, fetchesAValidatedPlanWithBearerAuthentication) {
    InstallationHandoffClient handoff = client();
    const InstallationPlan plan = handoff.plan();
    EXPECT_EQ(plan.version, 7);
    // Compares the re-encoded plan with the served document, so a field lost in decoding or
    // writing shows up too, not just a wrong version.
    EXPECT_EQ(plan.json(), endpoints.plan(7));
    const std::vector<testing::RecordedRequest> requests = pinned.server->requests(FakeHandoffEndpoints::planPath);
    // ASSERT stops the test here on a wrong count, because the lines below index requests[0].
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer " + credential.token);
    EXPECT_FALSE(requests[0].header("X-Sorvanti-Compact-Deployment-Schema").has_value());
}

TEST_F(HandoffClientTest, aPlanOfAnotherDeviceOrBreakingARuleIsIntegrity) {
    // Each copy breaks a single rule of an otherwise good plan, so the refusal can be put down to
    // that field.
    JsonValue foreign = endpoints.plan(7);
    foreign["deviceID"] = "device-2";
    JsonValue unsaved = endpoints.plan(7);
    unsaved["planOnly"] = false;
    for (const JsonValue& plan : {foreign, unsaved}) {
        endpoints.servePlan({plan});
        EXPECT_EQ(outcomeOf([&] { client().plan(); }), integrity);
    }
    // An array already fails in decoding, before the plan rules are reached, hence a JsonError
    // instead of the integrity error.
    endpoints.servePlan({JsonValue::array()});
    EXPECT_EQ(outcomeOf([&] { client().plan(); }), "JsonError.wrongType");
}

TEST_F(HandoffClientTest, reportBodiesAreSortedCompactAndCarryExplicitNulls) {
    InstallationHandoffClient handoff = client();
    const InstallationPlan plan = handoff.plan();
    const InstallationReportReceipt waiting = handoff.report(plan, "waitingForCompleteRelease", std::nullopt);
    // The state installationAlreadyPrepared goes out, and is echoed, as installationPrepared. The
    // record supplies generation 12 and the release ID, which the first report sends as null.
    const InstallationReportReceipt prepared = handoff.report(plan, "installationAlreadyPrepared", record());
    const std::string digest(64, 'a');
    // Compared as raw text because key order, the lack of spaces and the written nulls are all
    // part of the check; comparing parsed JSON would let a different order pass.
    EXPECT_EQ(endpoints.reportBodies(),
              (std::vector<std::string>{
                  R"({"generation":null,"planSHA256":")" + digest +
                      R"(","planVersion":7,"releaseID":null,"schemaVersion":1,"state":"waitingForCompleteRelease"})",
                  R"({"generation":12,"planSHA256":")" + digest + R"(","planVersion":7,"releaseID":")" + releaseID +
                      R"(","schemaVersion":1,"state":"installationPrepared"})"}));
    const std::vector<testing::RecordedRequest> requests = pinned.server->requests(FakeHandoffEndpoints::reportPath);
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
    EXPECT_EQ(waiting.sequence, 1);
    EXPECT_EQ(prepared.sequence, 2);
    EXPECT_EQ(prepared.report.state, "installationPrepared");
    EXPECT_EQ(prepared.receivedAt, FakeHandoffEndpoints::receivedAt);
    // Written back, the receipt keeps the nulls of its report.
    EXPECT_EQ(writeJson(waiting.json()["report"]["generation"]), "null");
}

TEST_F(HandoffClientTest, statesThatDisagreeWithTheRecordSendNothing) {
    InstallationHandoffClient handoff = client();
    const InstallationPlan plan = handoff.plan();
    JsonValue broken = endpoints.plan(7);
    broken["document"]["network"]["mode"] = "Wi-Fi";
    // fromJson decodes without applying the plan rules, so the unknown mode gets this far. It is
    // report that has to validate the plan again and refuse it.
    const InstallationPlan invalidPlan = InstallationPlan::fromJson(JsonObjectReader(broken));
    struct Case {
        const char* name;
        // Points at plan or invalidPlan above, which outlive the list.
        const InstallationPlan* plan;
        std::string state;
        std::optional<CompactDeploymentRecord> record;
        std::string expected;
    };
    // The first three states need a record, while waitingForCompleteRelease must come without one.
    // The unknown state gets a fitting record, so its name is the one reason left to refuse it.
    const std::vector<Case> cases = {
        {"prepared without record", &plan, "installationPrepared", std::nullopt, integrity},
        {"storage receipt without record", &plan, "waitingForStorageReceipt", std::nullopt, integrity},
        {"already prepared without record", &plan, "installationAlreadyPrepared", std::nullopt, integrity},
        {"waiting for release with record", &plan, "waitingForCompleteRelease", record(), integrity},
        {"unknown state", &plan, "unassigned", record(), integrity},
        {"record of another hotel", &plan, "installationPrepared", record("hotel-2", credential.deviceID), integrity},
        {"record of another device", &plan, "installationPrepared", record(credential.hotelID, "device-2"), integrity},
        {"plan no longer valid", &invalidPlan, "waitingForCompleteRelease", std::nullopt, integrity},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(outcomeOf([&] { handoff.report(*c.plan, c.state, c.record); }), c.expected) << c.name;
    }
    // Has to stand before the next line, whose report does go out. That report uses the same
    // client and plan, which shows that the refusals came from the arguments and not from a client
    // unable to send.
    EXPECT_TRUE(endpoints.reportBodies().empty());
    EXPECT_EQ(outcomeOf([&] { handoff.report(plan, "waitingForStorageReceipt", record()); }), "ok");
}

TEST_F(HandoffClientTest, receiptsAreCheckedStrictly) {
    struct Case {
        const char* name;
        std::function<void(JsonValue&)> alter;
        std::string expected;
    };
    // Sequence may run up to 128: 128 passes, 0 and 129 do not. A receivedAt of 0 or less is
    // refused, and an unknown key is ignored.
    const std::vector<Case> cases = {
        {"as sent", [](JsonValue&) {}, "ok"},
        {"sequence 128", [](JsonValue& r) { r["sequence"] = 128; }, "ok"},
        {"unknown key", [](JsonValue& r) { r["note"] = "x"; }, "ok"},
        {"echo without generation key",
         [](JsonValue& r) {
             // The report was sent with null for both keys and a missing key counts as null, so
             // this echo still agrees with it. The invented generation 1 below differs from null
             // and is refused.
             r["report"].erase("generation");
             r["report"].erase("releaseID");
         },
         "ok"},
        {"not acknowledged", [](JsonValue& r) { r["acknowledged"] = false; }, integrity},
        {"other hotel", [](JsonValue& r) { r["hotelID"] = "hotel-2"; }, integrity},
        {"other device", [](JsonValue& r) { r["deviceID"] = "device-2"; }, integrity},
        {"other state echoed", [](JsonValue& r) { r["report"]["state"] = "installationPrepared"; }, integrity},
        {"generation invented", [](JsonValue& r) { r["report"]["generation"] = 1; }, integrity},
        {"sequence 0", [](JsonValue& r) { r["sequence"] = 0; }, integrity},
        {"sequence 129", [](JsonValue& r) { r["sequence"] = 129; }, integrity},
        {"received at 0", [](JsonValue& r) { r["receivedAt"] = 0; }, integrity},
        {"received before 0", [](JsonValue& r) { r["receivedAt"] = -5.5; }, integrity},
        {"production accepted", [](JsonValue& r) { r["productionAccepted"] = true; }, integrity},
        {"sequence missing", [](JsonValue& r) { r.erase("sequence"); }, "JsonError.missingKey"},
    };
    for (const Case& c : cases) {
        endpoints.acknowledgeReports(c.alter);
        InstallationHandoffClient handoff = client();
        const InstallationPlan plan = handoff.plan();
        EXPECT_EQ(outcomeOf([&] { handoff.report(plan, "waitingForCompleteRelease", std::nullopt); }), c.expected)
            << c.name;
    }
}

TEST_F(HandoffClientTest, onlyAnHttpsServerIsAccepted) {
    for (const std::string& serverURL : {std::string("http://127.0.0.1:8080"), std::string("ftp://example.test"),
                                         std::string("not a url")}) {
        Credential plain = credential;
        plain.serverURL = serverURL;
        // The anchor belongs to the pinned test server; without it, the URL is what is left to
        // refuse.
        plain.trustAnchorDER.reset();
        EXPECT_EQ(outcomeOf([&] { InstallationHandoffClient(encodeCredential(plain), scratch.path()); }),
                  "SyncError.invalidInput")
            << serverURL;
    }
    const std::string garbage = "{";
    // Decoding comes before the check of the URL, so broken bytes give a JsonError rather than
    // invalidInput. The span merely refers to garbage, which must live until the call returns.
    EXPECT_EQ(outcomeOf([&] {
                  InstallationHandoffClient(std::span(reinterpret_cast<const std::uint8_t*>(garbage.data()), garbage.size()),
                                            scratch.path());
              }),
              "JsonError.invalidSyntax");
}

}  // namespace
}  // namespace sorvanti
