#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "SorvantiDelivery/Transport/Credential.h"
#include "SorvantiSupport/Json.h"

namespace sorvanti {

// The management server's site-setup plan for one device: the planned network connection, how
// operators are meant to be notified, and the ordered on-site steps. Advisory only: the device
// never applies a setting or sends a notification. A plain value; any thread may read it.
struct InstallationPlan {
    struct Network {
        // "undecided", "ethernet" or "wifi".
        std::string mode;
        std::optional<std::string> primarySSID{};
        std::optional<std::string> backupSSID{};

        bool operator==(const Network&) const = default;
    };
    struct Notifications {
        // "undecided", "dashboard" or "email".
        std::string channel;
        std::vector<std::string> recipients;

        bool operator==(const Notifications&) const = default;
    };
    struct Document {
        std::int64_t schemaVersion = 1;
        Network network;
        Notifications notifications;

        bool operator==(const Document&) const = default;
    };
    struct Step {
        // Carried and written back, never shown.
        std::string code;
        std::string text;

        bool operator==(const Step&) const = default;
    };

    // The most steps and recipients, and the highest version, a valid plan has.
    static constexpr std::size_t maximumSteps = 16;
    static constexpr std::size_t maximumRecipients = 5;
    static constexpr std::int64_t maximumVersion = 128;

    std::int64_t schemaVersion = 1;
    std::string hotelID;
    std::string deviceID;
    // 0 means the plan has not been saved on the server yet.
    std::int64_t version = 0;
    std::string documentSHA256;
    Document document;
    std::vector<Step> steps;
    bool planOnly = true;

    bool operator==(const InstallationPlan&) const = default;

    // Every key required but the two SSIDs (absent or null: none); unknown keys ignored. A
    // missing key, a null where a value is required or a wrong JSON type throws JsonError.
    static InstallationPlan fromJson(const JsonObjectReader& object);
    // All keys; an absent SSID is left out, never null.
    JsonValue json() const;

    // Checks every rule of a usable plan for this credential's hotel and device, in a fixed
    // order, and throws SyncError(integrity) at the first that fails (which one is not said).
    // Throws nothing else and changes nothing. Lengths count UTF-8 bytes.
    void validate(const Credential& credential) const;

    // The Japanese on-site procedure text of a validated plan: lines joined by line feeds,
    // ending with one. Precondition: validate() passed (the mode and channel are known ones).
    std::string instructions() const;
};

}  // namespace sorvanti
