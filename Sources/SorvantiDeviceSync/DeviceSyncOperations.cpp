#include "SorvantiDeviceSync/DeviceSyncOperations.h"

#include <optional>
#include <utility>

#include "SorvantiDelivery/Collection/JournalCollection.h"
#include "SorvantiDelivery/Download/DeviceDownload.h"
#include "SorvantiDelivery/Transport/DevicePairing.h"

namespace sorvanti {

DeviceSyncOperations builtInDeviceSyncOperations(JournalWatch watch) {
    using Request = DeviceSyncRequest;
    using Context = DeviceSyncContext;
    DeviceSyncOperations operations;
    operations[DeviceSyncCommand::download] = [](const Request& request, const Context& context) {
        return DeviceDownload::run(request.path(0), request.path(1), context.cancel).toJson();
    };
    operations[DeviceSyncCommand::pair] = [](const Request& request, const Context& context) {
        return DevicePairing::claim(request.path(0), request.path(1), context.cancel).json();
    };
    operations[DeviceSyncCommand::pairIn] = [](const Request& request, const Context& context) {
        return DevicePairing::claimIn(request.path(0), request.path(1), context.cancel).json();
    };
    operations[DeviceSyncCommand::collectJournal] = [](const Request& request, const Context& context) {
        return JournalCollection::collect(request.path(0), request.path(1), request.path(2), request.text(3),
                                          std::nullopt, context.cancel)
            .json();
    };
    operations[DeviceSyncCommand::watchJournals] = [watch = std::move(watch)](const Request& request,
                                                                              const Context& context) {
        return watch.run(request.path(0), request.path(1), request.integer.value(), context.diagnostics,
                         context.cancel);
    };
    return operations;
}

}  // namespace sorvanti
