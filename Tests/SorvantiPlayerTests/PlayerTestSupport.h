#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "Fixtures/ScratchDirectory.h"
#include "SorvantiPlayer/PlayerFailure.h"
#include "SorvantiSupport/Json.h"

namespace sorvanti::testing {

// The PlayerFailure code an action throws, "ok" when it returns, or "other" for another error.
inline std::string codeOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const PlayerFailure& failure) {
        return failure.code;
    } catch (...) {
        return "other";
    }
    return "ok";
}

// A scratch site for one player: a canonical base directory with the runtime root and inbox
// paths (neither created), a configuration file and a lock file path of its own.
class PlayerSite {
public:
    PlayerSite()
        : base(std::filesystem::canonical(scratch.path())),
          root(base / "runtime"),
          inbox(base / "inbox"),
          configPath(base / "config.json"),
          lockPath(base / "player.lock") {}

    // A valid configuration document for this site.
    JsonValue configuration() const {
        JsonValue document = JsonValue::object();
        document["schemaVersion"] = 1;
        document["hotelID"] = "hotel-1";
        document["deviceID"] = "device-1";
        document["serverURL"] = "https://example.test";
        document["root"] = root.string();
        document["inbox"] = inbox.string();
        return document;
    }

    // Writes `document` as the configuration file (mode 0600) and returns its path.
    std::string writeConfiguration(const JsonValue& document) const {
        std::filesystem::remove(configPath);
        writeTestFile(configPath, writeJson(document));
        return configPath.string();
    }

    ScratchDirectory scratch{"sorvanti-player"};
    std::filesystem::path base;
    std::filesystem::path root;
    std::filesystem::path inbox;
    std::filesystem::path configPath;
    std::filesystem::path lockPath;
};

}  // namespace sorvanti::testing
