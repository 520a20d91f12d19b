#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Fixtures/FakeManagementServer.h"
#include "SorvantiSupport/Json.h"

namespace sorvanti::testing {

// The hand-off routes of a FakeManagementServer for one device:
//   GET "/v1/device/site-setup"                 the plan documents servePlan() scripted
//   POST "/v1/device/installation-preparation"  reports, answered as acknowledgeReports() says
// Plans and receipts are JSON documents, so that a test can break any member. Every request
// stays in the server's log. Any thread may script and read.
class FakeHandoffEndpoints {
public:
    static constexpr const char* planPath = "/v1/device/site-setup";
    static constexpr const char* reportPath = "/v1/device/installation-preparation";
    // The reception time every receipt gives.
    static constexpr double receivedAt = 1766000000.25;

    FakeHandoffEndpoints(FakeManagementServer& server, std::string deviceID, std::string hotelID);

    // The smallest valid plan of `version` for a device: no SSIDs, both choices "undecided", no
    // recipients, no steps.
    static JsonValue emptyPlan(const std::string& hotelID, const std::string& deviceID, std::int64_t version);
    // A fuller valid plan: mode "wifi" with a primary SSID, channel "email" with one recipient,
    // two steps (one in Japanese).
    static JsonValue fullPlan(const std::string& hotelID, const std::string& deviceID, std::int64_t version);
    // The same for this device.
    JsonValue plan(std::int64_t version = 1) const { return fullPlan(hotelID_, deviceID_, version); }
    // Answers GET planPath with these documents in order; the last repeats.
    void servePlan(std::vector<JsonValue> plans);

    // Answers reports as a server that accepts them: {"acknowledged": true, "hotelID",
    // "deviceID", "report": <the body as sent>, "sequence": 1, 2, ... per report,
    // "receivedAt", "productionAccepted": false}, passed through `alter` first when given.
    void acknowledgeReports(std::function<void(JsonValue& receipt)> alter = {});

    // The bodies of the reports received, in arrival order.
    std::vector<std::string> reportBodies() const;

private:
    FakeManagementServer& server_;
    std::string deviceID_;
    std::string hotelID_;
    std::shared_ptr<std::atomic<std::int64_t>> sequence_ = std::make_shared<std::atomic<std::int64_t>>(0);
};

}  // namespace sorvanti::testing
