#pragma once

#include <filesystem>
#include <string>

#include "SorvantiDelivery/Deployment/CompactPreparationSelection.h"
#include "SorvantiDeviceSync/DeviceSyncOperations.h"
#include "SorvantiSupport/Json.h"

namespace sorvanti {

// What the preparation store commands print: the store's selection as prepareSelected() handed
// it out and the directory of the selected version. A plain value.
struct PreparationSelectionResult {
    static constexpr const char* verifiedState = "compactPreparationVerifiedOffline";
    static constexpr const char* selectedState = "compactPreparationSelected";

    std::string state;
    CompactPreparationSelection selection;
    std::filesystem::path inbox;
    bool playbackAdopted = false;
    bool preparationOnly = true;

    bool operator==(const PreparationSelectionResult&) const = default;

    // {"inbox", "playbackAdopted", "preparationOnly", "selection", "state"}, all five always.
    JsonValue toJson() const;
};

// The three commands on a compact-complete preparation store. Each opens the store at STORE for
// HOTEL, DEVICE and SERVER without a trust-anchor digest (so a store bound with one, such as a
// deployment's "retained" store, is refused as foreignStore), runs its operation under the
// request's REVISION, verifies the selection that results with prepareSelected() and returns
// its PreparationSelectionResult. The open store is kept by `context`, so it is closed after the
// result is printed, or before a failure is reported. The store's errors pass through
// unchanged. Run on the calling thread.
class PreparationStoreCommands {
public:
    PreparationStoreCommands() = delete;

    // --verify-selected-compact-preparation HOTEL DEVICE SERVER STORE REVISION: prepareSelected
    // with REVISION. Nothing at STORE (no file, no directory, no link): DeviceDownloadFailure
    // requiresAttention before anything is opened or created.
    static JsonValue verifySelected(const DeviceSyncRequest& request, const DeviceSyncContext& context);
    // --select-retained-compact-preparation HOTEL DEVICE SERVER STORE RELEASE REVISION:
    // selectRetained(RELEASE, REVISION), then prepareSelected with the revision it returned.
    // Nothing at STORE: requiresAttention, as above.
    static JsonValue selectRetained(const DeviceSyncRequest& request, const DeviceSyncContext& context);
    // --pin-compact-complete-preparation HOTEL DEVICE SERVER INBOX STORE RELEASE REVISION:
    // pin(INBOX, RELEASE, REVISION), then prepareSelected with the revision it returned. The store
    // is opened (and created) whatever is at STORE.
    static JsonValue pin(const DeviceSyncRequest& request, const DeviceSyncContext& context);
};

}  // namespace sorvanti
