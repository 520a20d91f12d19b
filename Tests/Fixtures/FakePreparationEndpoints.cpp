/*
 * Scripts a fake management server so that one device can be offered, assigned and sent
 * preparation packages. The JSON builders fill in the device and hotel given at construction and
 * return plain documents, which a test may alter before passing them to the methods that install
 * routes. Served files, offers and assignments are independent: publishing a tree announces
 * nothing, and nothing checks that an offer's manifest size matches the files. The object keeps no
 * log of its own, so requests are read back from the server, which it holds by reference and which
 * must outlive its use.
 */
#include "Fixtures/FakePreparationEndpoints.h"
#include "Fixtures/PreparationInboxFixtures.h"

#include <fstream>
#include <iterator>
#include <stdexcept>

namespace sorvanti::testing {

FakePreparationEndpoints::FakePreparationEndpoints(FakeManagementServer& server, std::string deviceID,
                                                   std::string hotelID)
    : server_(server), deviceID_(std::move(deviceID)), hotelID_(std::move(hotelID)) {}

// The trailing slash matters because serveTree() appends relative paths directly: generation 7 and
// "manifest.json" give "/v1/device/compact-deployments/7/manifest.json".
std::string FakePreparationEndpoints::deploymentPrefix(std::int64_t generation) {
    return deploymentFiles + std::to_string(generation) + "/";
}

void FakePreparationEndpoints::serveTree(const std::filesystem::path& directory, const std::string& prefix) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(directory)) {
        // Directories are walked but get no route of their own, so an empty one leaves no trace on
        // the server.
        if (!entry.is_regular_file()) continue;
        // Binary mode keeps the bytes as they are on disk, so sizes and digests agree with the
        // package on platforms that translate line ends.
        std::ifstream file(entry.path(), std::ios::binary);
        if (!file) throw std::runtime_error("cannot read " + entry.path().string());
        std::string content{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
        // The path below the package root is written with forward slashes on every platform:
        // "a/b.mp3" under prefix "/p/" becomes "/p/a/b.mp3". The content is handed over here, so
        // later changes on disk are not served.
        server_.serveFile(prefix + entry.path().lexically_relative(directory).generic_string(), std::move(content));
    }
}

// Unlike compactOffer(), this document carries neither a schemaVersion nor an artifactKind.
JsonValue FakePreparationEndpoints::completeOffer(const std::string& releaseID, std::int64_t manifestBytes) const {
    JsonValue offer = JsonValue::object();
    offer["releaseID"] = releaseID;
    offer["hotelID"] = hotelID_;
    offer["requiredPlayerCapability"] = "sorvanti-complete-chimes-v1";
    offer["manifestBytes"] = manifestBytes;
    offer["playbackAdopted"] = false;
    return offer;
}

JsonValue FakePreparationEndpoints::compactOffer(const std::string& releaseID, std::int64_t manifestBytes,
                                                 std::int64_t hotelRevision,
                                                 const std::string& hotelSettingsSHA256) const {
    JsonValue offer = JsonValue::object();
    offer["schemaVersion"] = 1;
    offer["artifactKind"] = "sorvanti-compact-bgm-preparation";
    offer["releaseID"] = releaseID;
    offer["hotelID"] = hotelID_;
    offer["requiredPlayerCapability"] = "sorvanti-compact-mp3-v1";
    offer["hotelRevision"] = hotelRevision;
    offer["hotelSettingsSHA256"] = hotelSettingsSHA256;
    offer["manifestBytes"] = manifestBytes;
    offer["playbackAdopted"] = false;
    return offer;
}

// Only the hotel comes from this object; the shared inbox fixture determines the rest of the
// document.
JsonValue FakePreparationEndpoints::compactCompleteOffer(const std::string& releaseID,
                                                         std::int64_t manifestBytes) const {
    return fixtures::compactCompleteOffer(hotelID_, releaseID, manifestBytes);
}

void FakePreparationEndpoints::offer(const std::string& offers, const std::string& releaseID,
                                     std::vector<JsonValue> documents) {
    // Documents are serialized now, so changing a JsonValue after this call does not affect the
    // replies. Their order is kept because the server plays them in sequence.
    std::vector<ScriptedReply> replies;
    for (const JsonValue& document : documents) {
        replies.push_back(json(document));
    }
    server_.reply("GET", offers + releaseID, std::move(replies));
}

// The generation here is only a member of the document. The files have to be published separately
// under deploymentPrefix() with the same number for the two to belong together.
JsonValue FakePreparationEndpoints::assignment(const std::string& releaseID, std::int64_t manifestBytes,
                                               std::int64_t generation, const std::string& bgmReleaseID,
                                               const std::string& chimePlanSHA256) const {
    JsonValue assignment = JsonValue::object();
    assignment["schemaVersion"] = 1;
    assignment["generation"] = generation;
    assignment["manifestBytes"] = manifestBytes;
    assignment["hotelID"] = hotelID_;
    assignment["deviceID"] = deviceID_;
    assignment["releaseID"] = releaseID;
    assignment["requiredPlayerCapability"] = "sorvanti-compact-deployment-v1";
    assignment["bundleCapability"] = "sorvanti-compact-complete-v1";
    assignment["authorizationKind"] = "explicitDeviceCompleteRelease";
    assignment["activationPolicy"] = "afterNativeVerificationAtSafeBoundary";
    assignment["bgmReleaseID"] = bgmReleaseID;
    assignment["chimePlanSHA256"] = chimePlanSHA256;
    return assignment;
}

ScriptedReply FakePreparationEndpoints::envelope(const std::optional<JsonValue>& assignment) const {
    JsonValue body = JsonValue::object();
    body["deviceID"] = deviceID_;
    body["hotelID"] = hotelID_;
    // Without an assignment the key is left out rather than set to null, which is how a poll says
    // that nothing is assigned.
    if (assignment) body["assignment"] = *assignment;
    return json(body);
}

void FakePreparationEndpoints::assign(std::vector<ScriptedReply> replies) {
    server_.reply("GET", assignmentPath, std::move(replies));
}

ScriptedReply FakePreparationEndpoints::json(const JsonValue& body) {
    return ScriptedReply::text(200, writeJson(body), {{"Content-Type", "application/json"}});
}

void FakePreparationEndpoints::acknowledgeInstallations() {
    server_.route("POST", installedPath, [](const RecordedRequest& request) {
        JsonValue reply = JsonValue::object();
        reply["acknowledged"] = true;
        // Only the generation is taken from the receipt, so the body must be a JSON object holding
        // that integer; its other members are not checked.
        reply["generation"] = JsonObjectReader::parse(request.body).int64("generation");
        reply["playbackAdopted"] = false;
        return json(reply);
    });
}

void FakePreparationEndpoints::acknowledgeActivations() {
    server_.route("POST", activatedPath, [](const RecordedRequest& request) {
        JsonValue reply = JsonValue::object();
        reply["acknowledged"] = true;
        // The whole receipt is parsed and nested in the reply, so it returns as equal JSON but not
        // necessarily as the same bytes.
        reply["activation"] = parseJson(request.body);
        reply["acousticOutputConfirmed"] = false;
        return json(reply);
    });
}

std::vector<RecordedRequest> FakePreparationEndpoints::requestsUnder(const std::string& prefix) const {
    std::vector<RecordedRequest> matching;
    for (RecordedRequest& request : server_.requests()) {
        // A plain prefix test: an offer prefix plus release ID matches both the offer and its
        // files, while filePrefix() with its final slash leaves the offer out.
        if (request.path.starts_with(prefix)) matching.push_back(std::move(request));
    }
    return matching;
}

}  // namespace sorvanti::testing
