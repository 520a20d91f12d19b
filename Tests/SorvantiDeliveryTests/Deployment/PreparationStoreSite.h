#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Fixtures/ErrorOutcome.h"
#include "Fixtures/PackageFixtures.h"
#include "Fixtures/PreparationInboxFixtures.h"
#include "Fixtures/ScratchDirectory.h"
#include "SorvantiDelivery/Deployment/CompactCompletePreparationStore.h"

namespace sorvanti::testing {

// A preparation store directory ("store", not created) for one device identity, and inboxes of
// compact-complete releases that differ by hotel revision, written once each on first use.
struct PreparationStoreSite {
    ScratchDirectory scratch{"preparation-store"};
    Identity identity{.deviceID = "device-1",
                      .hotelID = fixtures::CompactBGMPackage::hotelID,
                      .serverURL = "https://sync.example.com:8443"};
    std::filesystem::path directory = scratch / "store";

    struct Inbox {
        std::filesystem::path root;
        std::string releaseID;
    };

    std::unique_ptr<CompactCompletePreparationStore> open() const {
        return std::make_unique<CompactCompletePreparationStore>(directory, identity.hotelID, identity.deviceID,
                                                                 identity.serverURL, identity.trustAnchorSHA256);
    }

    // The inbox of the package with hotel revision `revision`.
    const Inbox& inbox(std::int64_t revision) {
        auto found = inboxes_.find(revision);
        if (found != inboxes_.end()) return found->second;
        fixtures::CompactCompletePackage package;
        package.hotelRevision = revision;
        const std::filesystem::path root = scratch / ("inbox-" + std::to_string(revision));
        const std::string releaseID = fixtures::writeCompactCompleteInbox(root, identity, package);
        return inboxes_.emplace(revision, Inbox{root, releaseID}).first->second;
    }

private:
    std::map<std::int64_t, Inbox> inboxes_;
};

}  // namespace sorvanti::testing
