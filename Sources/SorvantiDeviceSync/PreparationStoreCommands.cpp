/*
 * Carries out three commands on a preparation store and turns each outcome into JSON. A command
 * reads its operands by position, opens the store, leaves it with the context and ends in
 * prepareSelected(), whose selection and inbox fill the printed result. The two commands that
 * choose a version pass the revision they got back into that last call, so the output shows the
 * selection as verified, not merely as requested.
 */
#include "SorvantiDeviceSync/PreparationStoreCommands.h"

#include <memory>

#include "SorvantiDelivery/Deployment/CompactCompletePreparationStore.h"
#include "SorvantiDelivery/Download/DeviceDownloadFailure.h"
#include "SorvantiSupport/FileSystem.h"

namespace sorvanti {
namespace {

using Store = CompactCompletePreparationStore;

// Refuses a STORE path where nothing is, so that a mistyped path is not made into a new store.
void requireSomethingAt(const std::filesystem::path& store) {
    // The path itself is examined, not what a link points to, so a dangling link counts as
    // something and passes.
    if (!posix::lstatPath(store)) throw DeviceDownloadFailure(DeviceDownloadFailure::Case::requiresAttention);
}

// The store of the request's HOTEL, DEVICE and SERVER at `directory`, never bound to an anchor.
std::shared_ptr<Store> open(const DeviceSyncRequest& request, const std::filesystem::path& directory,
                            const DeviceSyncContext& context) {
    auto store = std::make_shared<Store>(directory, request.text(0), request.text(1), request.text(2), std::nullopt);
    // Handed over before any operation runs, so the context holds the store even when the
    // operation throws.
    context.keepUntilPrinted(store);
    return store;
}

JsonValue resultOf(const char* state, const SelectedCompactPreparation& prepared) {
    // The two flags are not set here and keep their defaults, false and true, for every command.
    return PreparationSelectionResult{.state = state, .selection = prepared.selection, .inbox = prepared.inbox}
        .toJson();
}

}  // namespace

JsonValue PreparationSelectionResult::toJson() const {
    JsonValue document = JsonValue::object();
    document["state"] = state;
    document["selection"] = selection.toJson();
    document["inbox"] = inbox.string();
    document["playbackAdopted"] = playbackAdopted;
    document["preparationOnly"] = preparationOnly;
    return document;
}

JsonValue PreparationStoreCommands::verifySelected(const DeviceSyncRequest& request, const DeviceSyncContext& context) {
    const std::filesystem::path directory = request.path(3);
    requireSomethingAt(directory);
    const std::shared_ptr<Store> store = open(request, directory, context);
    return resultOf(PreparationSelectionResult::verifiedState, store->prepareSelected(request.integer.value()));
}

JsonValue PreparationStoreCommands::selectRetained(const DeviceSyncRequest& request, const DeviceSyncContext& context) {
    const std::filesystem::path directory = request.path(3);
    requireSomethingAt(directory);
    const std::shared_ptr<Store> store = open(request, directory, context);
    const CompactPreparationSelection selection = store->selectRetained(request.text(4), request.integer.value());
    // The request's REVISION belongs to selectRetained(); the check after it must use the revision
    // of the selection that came back.
    return resultOf(PreparationSelectionResult::selectedState, store->prepareSelected(selection.localRevision));
}

JsonValue PreparationStoreCommands::pin(const DeviceSyncRequest& request, const DeviceSyncContext& context) {
    // INBOX takes position 3 here, which moves STORE to 4 and RELEASE to 5; the other two commands
    // have STORE at 3.
    const std::shared_ptr<Store> store = open(request, request.path(4), context);
    const CompactPreparationSelection selection =
        store->pin(request.path(3), request.text(5), request.integer.value());
    return resultOf(PreparationSelectionResult::selectedState, store->prepareSelected(selection.localRevision));
}

}  // namespace sorvanti
