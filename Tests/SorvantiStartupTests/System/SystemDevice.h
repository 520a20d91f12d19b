#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "Fixtures/FakePairingEndpoint.h"
#include "Fixtures/ProcessRun.h"
#include "SorvantiDeliveryTests/Download/ReceiverSite.h"

namespace sorvanti::testing {

// One device of a whole-device test beside its management server: the fake server with its
// release endpoints and release fixture (ReceiverSite, pinned HTTPS), pairing confirmed for
// every claim, a canonical scratch base, and the real SorvantiDeviceSync run there. The
// credential path is where pairing writes it. Not thread-safe but for the server.
struct SystemDevice {
    static inline const std::string deviceID = "device-1";

    explicit SystemDevice(int assetCount = 1, std::int64_t frames = fixtures::ReleaseFixture::assetFrames)
        : site(assetCount, frames) {
        FakePairing::confirmClaims(*site.pinned.server);
    }

    ProcessOutput sync(const std::vector<std::string>& arguments) const {
        return runProcess(base, SORVANTI_DEVICE_SYNC_PROGRAM, arguments);
    }

    // Pairs through the program with a ticket for the server; what it printed.
    ProcessOutput pair() const {
        const std::filesystem::path ticket = base / "ticket.json";
        writeTestFile(ticket, writeJson(FakePairing::ticket(*site.pinned.server, site.pinned.authority.certificateBase64(),
                                                            site.credential.hotelID, deviceID)));
        return sync({"--pair", ticket.string(), credential.string()});
    }

    ReceiverSite site;
    std::filesystem::path base = std::filesystem::canonical(site.scratch.path());
    std::filesystem::path credential = base / "pairing" / "credential.json";
};

}  // namespace sorvanti::testing
