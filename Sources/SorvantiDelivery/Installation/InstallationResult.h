#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "SorvantiSupport/Json.h"

namespace sorvanti {

// What the hand-off step of a preparation reports. Preparation applies no network setting and
// enables no external notification, so the document always says false for both.
struct InstallationHandoffResult {
    std::int64_t planVersion = 0;
    // The procedure text written for that plan in the site root's hand-off directory.
    std::string instructionsPath;
    bool managementAcknowledged = false;
    // The receipt's reception time as the server gave it.
    double receivedAt = 0;

    bool operator==(const InstallationHandoffResult&) const = default;

    // Six keys: the four fields plus "networkApplied" and "externalNotificationEnabled", false.
    JsonValue json() const;
};

// The outcome of one installation preparation run, printed by the device sync program. The four
// factories make the four outcomes with the flags each one carries.
// Preparation never starts playback, never loads the service and never accepts production: the
// document always says false for "playbackStarted", "serviceInstalledThisCall" and
// "productionAccepted".
struct InstallationResult {
    std::string state;
    std::string siteRoot;
    std::optional<std::string> servicePath{};
    std::string hotelID;
    std::string deviceID;
    std::optional<std::string> releaseID{};
    bool reused = false;
    bool mediaVerifiedThisCall = false;
    bool remoteAssignmentChecked = false;
    // Present only after a hand-off step; it changes nothing else.
    std::optional<InstallationHandoffResult> handoff{};

    bool operator==(const InstallationResult&) const = default;

    // The server assigns no compact deployment yet: nothing verified, no service.
    static InstallationResult waitingForCompleteRelease(std::string siteRoot, std::string hotelID,
                                                        std::string deviceID);
    // The deployment's media verified, its storage receipt still missing.
    static InstallationResult waitingForStorageReceipt(std::string siteRoot, std::string hotelID, std::string deviceID,
                                                       std::string releaseID);
    // This run completed and verified the service package at siteRoot + "/service".
    static InstallationResult installationPrepared(std::string siteRoot, std::string hotelID, std::string deviceID,
                                                   std::string releaseID);
    // A complete package verified; nothing was prepared and the server was not asked.
    static InstallationResult installationAlreadyPrepared(std::string siteRoot, std::string hotelID,
                                                          std::string deviceID, std::string releaseID);

    // Every always-present key, absent optionals left out (never null).
    JsonValue json() const;
};

}  // namespace sorvanti
