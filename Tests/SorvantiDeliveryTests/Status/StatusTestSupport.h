#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "Fixtures/FakeManagementServer.h"
#include "Fixtures/FakeStatusEndpoint.h"
#include "Fixtures/ScratchDirectory.h"
#include "SorvantiDelivery/Status/StatusRecords.h"
#include "SorvantiDelivery/Transport/Credential.h"
#include "SorvantiDeliveryTests/Transport/TransportTestSupport.h"
#include "SorvantiSupport/Clock.h"
#include "SorvantiSupport/Json.h"

namespace sorvanti::testing {

inline DeviceStatusSnapshot statusSnapshot(DeviceReportedState state = DeviceReportedState::running) {
    return {.state = state,
            .outputMode = DeviceReportedOutputMode::audio,
            .capturedAtUTC = "2026-03-01T09:30:00Z",
            .stored = std::nullopt,
            .plan = std::nullopt,
            .output = std::nullopt};
}

// A credential file for a plain-HTTP fake server, a status directory not yet made, a manual
// clock shared with the code under test, and the fake server's status endpoint.
struct StatusFixture {
    ScratchDirectory scratch;
    std::unique_ptr<FakeManagementServer> server = FakeManagementServer::startHttp();
    // After the server: destroyed first, so that no hung request keeps the server from stopping.
    FakeStatusEndpoint endpoint{*server};
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(1000.0);
    std::filesystem::path credentialPath = scratch / "credential.json";
    std::filesystem::path root = scratch / "status";

    StatusFixture() { writeCredential(sampleCredential(server->origin())); }

    void writeCredential(const Credential& credential, unsigned mode = 0600) const {
        const std::vector<std::uint8_t> bytes = encodeCredential(credential);
        std::filesystem::remove(credentialPath);
        writeTestFile(credentialPath, std::string(bytes.begin(), bytes.end()), mode);
    }

    status::StatusIdentity identity() const {
        return {.deviceID = "device-1", .hotelID = "hotel-1", .serverURL = server->origin(), .trustAnchorSHA256 = {}};
    }

    std::string recordText() const { return readTestFile(root / "latest.json"); }
    status::StatusRecord record() const {
        return status::statusRecordFromJson(JsonObjectReader::parse(recordText()));
    }
    void writeRecord(const status::StatusRecord& stored) const {
        std::filesystem::create_directories(root);
        std::filesystem::permissions(root, std::filesystem::perms::owner_all);
        writeTestFile(root / "latest.json", writeJson(status::statusRecordJson(stored)));
    }
};

}  // namespace sorvanti::testing
