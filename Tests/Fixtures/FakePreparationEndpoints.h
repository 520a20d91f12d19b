#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "Fixtures/FakeManagementServer.h"
#include "SorvantiSupport/Json.h"

namespace sorvanti::testing {

// The preparation and compact deployment routes of a FakeManagementServer for one device:
//   GET <kind prefix><releaseID>                   the offer documents offer() scripted
//   GET <files prefix><path>                       the files of a package serveTree() published,
//                                                  with ETag and ranges as ScriptedReply::file
//   GET "/v1/device/compact-assignment"            the envelopes assign() scripted
//   POST "/v1/device/compact-installed"            installation acknowledgements
//   POST "/v1/device/compact-activated"            activation acknowledgements
// Offers and assignments are JSON documents, so that a test can break any member. Every
// request stays in the server's log. Any thread may script and read.
class FakePreparationEndpoints {
public:
    static constexpr const char* completeOffers = "/v1/device/preparations/";
    static constexpr const char* compactOffers = "/v1/device/compact-preparations/";
    static constexpr const char* compactCompleteOffers = "/v1/device/compact-complete-preparations/";
    static constexpr const char* deploymentFiles = "/v1/device/compact-deployments/";
    static constexpr const char* assignmentPath = "/v1/device/compact-assignment";
    static constexpr const char* installedPath = "/v1/device/compact-installed";
    static constexpr const char* activatedPath = "/v1/device/compact-activated";

    FakePreparationEndpoints(FakeManagementServer& server, std::string deviceID, std::string hotelID);

    // The file prefix of a standalone kind: the kind's offer prefix, the release ID and "/".
    static std::string filePrefix(const std::string& offers, const std::string& releaseID) {
        return offers + releaseID + "/";
    }
    // "/v1/device/compact-deployments/<generation>/".
    static std::string deploymentPrefix(std::int64_t generation);

    // Serves "manifest.json" and every file below the package directory (read now) at `prefix`
    // followed by its relative path.
    void serveTree(const std::filesystem::path& directory, const std::string& prefix);

    // Valid offers of the kinds for this device's hotel.
    JsonValue completeOffer(const std::string& releaseID, std::int64_t manifestBytes) const;
    JsonValue compactOffer(const std::string& releaseID, std::int64_t manifestBytes, std::int64_t hotelRevision,
                           const std::string& hotelSettingsSHA256) const;
    JsonValue compactCompleteOffer(const std::string& releaseID, std::int64_t manifestBytes) const;
    // Answers GET `offers` + `releaseID` with these documents in order; the last repeats.
    void offer(const std::string& offers, const std::string& releaseID, std::vector<JsonValue> documents);

    // A valid assignment of generation `generation` for this device.
    JsonValue assignment(const std::string& releaseID, std::int64_t manifestBytes, std::int64_t generation,
                         const std::string& bgmReleaseID, const std::string& chimePlanSHA256) const;
    // The reply of the poll for this device: {"deviceID", "hotelID", "assignment"?}.
    ScriptedReply envelope(const std::optional<JsonValue>& assignment) const;
    // Answers the assignment polls with these replies in order; the last repeats.
    void assign(std::vector<ScriptedReply> replies);

    // Answers the installation acknowledgements as a server that accepts them:
    // {"acknowledged": true, "generation": <the receipt's>, "playbackAdopted": false}.
    void acknowledgeInstallations();
    // Answers the activation reports as a server that accepts them: {"acknowledged": true,
    // "activation": <the receipt as sent>, "acousticOutputConfirmed": false}.
    void acknowledgeActivations();
    // A JSON reply of status 200.
    static ScriptedReply json(const JsonValue& body);

    // Requests whose path starts with `prefix`, in arrival order.
    std::vector<RecordedRequest> requestsUnder(const std::string& prefix) const;

private:
    FakeManagementServer& server_;
    std::string deviceID_;
    std::string hotelID_;
};

}  // namespace sorvanti::testing
