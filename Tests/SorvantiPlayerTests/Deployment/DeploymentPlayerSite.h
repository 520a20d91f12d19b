#pragma once

#include <filesystem>

#include "SorvantiDeliveryTests/Deployment/DeploymentSite.h"
#include "SorvantiPlayer/PlayerConfiguration.h"

namespace sorvanti::testing {

// A deployment root as the sync leaves it (DeploymentSite: fake server, credential, published
// compact-complete release) and a player of the site's hotel and device whose inbox it is. The
// runtime root "player" is not created. The package is one compact playback accepts. Not
// thread-safe but for the server.
struct DeploymentPlayerSite : DeploymentSite {
    std::filesystem::path base = std::filesystem::canonical(scratch.path());
    std::filesystem::path playerRoot = base / "player";

    // The standard package with the chime policies compact playback accepts ("skip" for an
    // interrupted chime), published in place of the standard one.
    DeploymentPlayerSite() {
        builder.settings["interruptedEvent"] = "skip";
        publish();
    }

    PlayerConfiguration configuration(bool withCredential = true) const {
        PlayerConfiguration config;
        config.hotelID = credential.hotelID;
        config.deviceID = credential.deviceID;
        config.serverURL = credential.serverURL;
        config.root = playerRoot.string();
        config.inbox = std::filesystem::canonical(root).string();
        if (withCredential) config.credentialPath = credentialFile.string();
        config.outputPolicy = PlayerOutputPolicy::headphoneJackMuted;
        return config;
    }
};

}  // namespace sorvanti::testing
