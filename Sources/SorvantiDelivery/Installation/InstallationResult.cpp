/*
 * Builds the report of a preparation run and turns it into JSON. The four factories differ in the
 * state text, the release and the flags, and hand these to one shared function that also derives
 * the service path. No factory sets the hand-off part: it is filled in on the finished result, and
 * json then nests its document under "handoff". What preparation never does is written as a
 * constant, not kept as a member, so no caller can turn it true.
 */
#include "SorvantiDelivery/Installation/InstallationResult.h"

#include <utility>

namespace sorvanti {

JsonValue InstallationHandoffResult::json() const {
    JsonValue document = JsonValue::object();
    document["planVersion"] = planVersion;
    document["instructionsPath"] = instructionsPath;
    document["managementAcknowledged"] = managementAcknowledged;
    document["receivedAt"] = receivedAt;
    document["networkApplied"] = false;
    document["externalNotificationEnabled"] = false;
    return document;
}

namespace {

// The four flags are told apart by position alone: service present, reused, media verified, remote
// checked. The calls below must keep that order, as a swap would still compile.
InstallationResult outcome(std::string state, std::string siteRoot, std::string hotelID, std::string deviceID,
                           std::optional<std::string> releaseID, bool servicePresent, bool reused, bool mediaVerified,
                           bool remoteChecked) {
    InstallationResult result;
    result.state = std::move(state);
    // Must come before the next line, which moves siteRoot away. For "/srv/a" the path is
    // "/srv/a/service"; without a service it stays unset.
    if (servicePresent) result.servicePath = siteRoot + "/service";
    result.siteRoot = std::move(siteRoot);
    result.hotelID = std::move(hotelID);
    result.deviceID = std::move(deviceID);
    result.releaseID = std::move(releaseID);
    result.reused = reused;
    result.mediaVerifiedThisCall = mediaVerified;
    result.remoteAssignmentChecked = remoteChecked;
    return result;
}

}  // namespace

InstallationResult InstallationResult::waitingForCompleteRelease(std::string siteRoot, std::string hotelID,
                                                                 std::string deviceID) {
    // No release is known yet, hence nullopt. The one true flag says that the server was asked.
    return outcome("waitingForCompleteRelease", std::move(siteRoot), std::move(hotelID), std::move(deviceID),
                   std::nullopt, false, false, false, true);
}

InstallationResult InstallationResult::waitingForStorageReceipt(std::string siteRoot, std::string hotelID,
                                                                std::string deviceID, std::string releaseID) {
    return outcome("waitingForStorageReceipt", std::move(siteRoot), std::move(hotelID), std::move(deviceID),
                   std::move(releaseID), false, false, true, true);
}

InstallationResult InstallationResult::installationPrepared(std::string siteRoot, std::string hotelID,
                                                            std::string deviceID, std::string releaseID) {
    return outcome("installationPrepared", std::move(siteRoot), std::move(hotelID), std::move(deviceID),
                   std::move(releaseID), true, false, true, true);
}

InstallationResult InstallationResult::installationAlreadyPrepared(std::string siteRoot, std::string hotelID,
                                                                   std::string deviceID, std::string releaseID) {
    // The package already there was relied on, so the last two flags stay false: this run claims
    // neither a media check nor a question to the server.
    return outcome("installationAlreadyPrepared", std::move(siteRoot), std::move(hotelID), std::move(deviceID),
                   std::move(releaseID), true, true, false, false);
}

JsonValue InstallationResult::json() const {
    JsonValue document = JsonValue::object();
    document["state"] = state;
    document["siteRoot"] = siteRoot;
    setIfPresent(document, "servicePath", servicePath);
    document["hotelID"] = hotelID;
    document["deviceID"] = deviceID;
    setIfPresent(document, "releaseID", releaseID);
    document["reused"] = reused;
    document["mediaVerifiedThisCall"] = mediaVerifiedThisCall;
    document["remoteAssignmentChecked"] = remoteAssignmentChecked;
    if (handoff) document["handoff"] = handoff->json();
    document["playbackStarted"] = false;
    document["serviceInstalledThisCall"] = false;
    document["productionAccepted"] = false;
    return document;
}

}  // namespace sorvanti
