/*
 * Builds site-setup plans and installation receipts as JSON values and scripts a
 * FakeManagementServer to send them. Plans are turned into replies when they are scripted, while a
 * receipt is built for each report as it arrives, because it echoes that report. Nothing received
 * is kept here: the server's log is the one record that reportBodies reads.
 */
#include "Fixtures/FakeHandoffEndpoints.h"

#include <utility>

namespace sorvanti::testing {
namespace {

ScriptedReply jsonReply(const JsonValue& body) {
    return ScriptedReply::text(200, writeJson(body), {{"Content-Type", "application/json"}});
}

}  // namespace

FakeHandoffEndpoints::FakeHandoffEndpoints(FakeManagementServer& server, std::string deviceID, std::string hotelID)
    : server_(server), deviceID_(std::move(deviceID)), hotelID_(std::move(hotelID)) {}

JsonValue FakeHandoffEndpoints::emptyPlan(const std::string& hotelID, const std::string& deviceID,
                                          std::int64_t version) {
    JsonValue network = JsonValue::object();
    network["mode"] = "undecided";
    JsonValue notifications = JsonValue::object();
    notifications["channel"] = "undecided";
    notifications["recipients"] = JsonValue::array();
    JsonValue document = JsonValue::object();
    document["schemaVersion"] = 1;
    document["network"] = std::move(network);
    document["notifications"] = std::move(notifications);
    JsonValue plan = JsonValue::object();
    plan["schemaVersion"] = 1;
    plan["hotelID"] = hotelID;
    plan["deviceID"] = deviceID;
    plan["version"] = version;
    // The same 64 characters whatever the document holds, so fullPlan can change the document
    // afterwards without touching this member.
    plan["documentSHA256"] = std::string(64, 'a');
    plan["document"] = std::move(document);
    plan["steps"] = JsonValue::array();
    plan["planOnly"] = true;
    return plan;
}

JsonValue FakeHandoffEndpoints::fullPlan(const std::string& hotelID, const std::string& deviceID,
                                         std::int64_t version) {
    // Starting from the empty plan keeps the members the two share in one place; only the choices,
    // the recipients and the steps differ.
    JsonValue plan = emptyPlan(hotelID, deviceID, version);
    plan["document"]["network"]["mode"] = "wifi";
    plan["document"]["network"]["primarySSID"] = "Hotel-Staff";
    plan["document"]["notifications"]["channel"] = "email";
    plan["document"]["notifications"]["recipients"] = JsonValue::array({"ops@hotel.example"});
    plan["steps"] = JsonValue::array({JsonValue{{"code", "cable"}, {"text", "ヘッドホン端子にアンプを接続する"}},
                                      JsonValue{{"code", "check"}, {"text", "Play the test chime"}}});
    return plan;
}

void FakeHandoffEndpoints::servePlan(std::vector<JsonValue> plans) {
    std::vector<ScriptedReply> replies;
    for (const JsonValue& plan : plans) replies.push_back(jsonReply(plan));
    server_.reply("GET", planPath, std::move(replies));
}

void FakeHandoffEndpoints::acknowledgeReports(std::function<void(JsonValue& receipt)> alter) {
    server_.route("POST", reportPath,
                  [this, sequence = sequence_, alter = std::move(alter)](const RecordedRequest& request) {
                      JsonValue receipt = JsonValue::object();
                      receipt["acknowledged"] = true;
                      receipt["hotelID"] = hotelID_;
                      receipt["deviceID"] = deviceID_;
                      receipt["report"] = parseJson(request.body);
                      // The counter is atomic and the increment yields the new value, so the first
                      // report gets 1 and two handled at once get different numbers.
                      receipt["sequence"] = ++*sequence;
                      receipt["receivedAt"] = receivedAt;
                      receipt["productionAccepted"] = false;
                      // Runs last, so it can replace or remove any member set above.
                      if (alter) alter(receipt);
                      return jsonReply(receipt);
                  });
}

std::vector<std::string> FakeHandoffEndpoints::reportBodies() const {
    std::vector<std::string> bodies;
    for (const RecordedRequest& request : server_.requests(reportPath)) bodies.push_back(request.body);
    return bodies;
}

}  // namespace sorvanti::testing
