#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include "Fixtures/PackageFixtures.h"
#include "Fixtures/PreparationInboxFixtures.h"
#include "PlayerTestSupport.h"
#include "SorvantiPlayer/PlayerConfiguration.h"

namespace sorvanti::testing {

// A player site for the compact runtime: a configuration of the package's hotel with a headphone
// policy and no credential, and a compact-complete inbox written as a finished preparation
// download leaves it.
struct CompactRuntimeSite {
    PlayerSite site;
    Identity identity{.deviceID = "device-1",
                      .hotelID = fixtures::CompactBGMPackage::hotelID,
                      .serverURL = "https://example.test"};

    JsonValue document(PlayerOutputPolicy policy = PlayerOutputPolicy::headphoneJackMuted) const {
        JsonValue json = site.configuration();
        json["hotelID"] = identity.hotelID;
        json["deviceID"] = identity.deviceID;
        json["serverURL"] = identity.serverURL;
        json["outputPolicy"] = std::string(rawValue(policy));
        return json;
    }
    PlayerConfiguration configuration(PlayerOutputPolicy policy = PlayerOutputPolicy::headphoneJackMuted) const {
        return PlayerConfiguration::fromJson(JsonObjectReader(document(policy)));
    }

    // The standard package with the chime policies the daily chime runtime plays.
    static fixtures::CompactCompletePackage playablePackage() {
        fixtures::CompactCompletePackage package;
        package.settings["interruptedEvent"] = "skip";
        return package;
    }

    // Writes the package into the inbox, replacing what was there; returns the release ID.
    std::string writeInbox(const fixtures::CompactCompletePackage& package = playablePackage()) {
        std::filesystem::remove_all(site.inbox);
        return fixtures::writeCompactCompleteInbox(site.inbox, identity, package);
    }

    JsonValue readDocument(const std::string& name) const { return parseJson(readTestFile(site.root / name)); }
};

// "HH:MM:SS" in Tokyo (UTC+09:00, the chime plan's zone) of a Unix time.
inline std::string tokyoTimeOfDay(std::int64_t unixSeconds) {
    const std::int64_t second = ((unixSeconds + 9 * 3600) % 86400 + 86400) % 86400;
    char text[16];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d", static_cast<int>(second / 3600),
                  static_cast<int>(second / 60 % 60), static_cast<int>(second % 60));
    return text;
}

}  // namespace sorvanti::testing
