/*
 * Gives every command a callable that passes the request's operands to a delivery component and
 * returns the component's result as JSON. The callables hold next to no logic: they pick operands
 * by position, choose between a resolved path and the raw text, and hand on the cancel token where
 * the component takes one. Building the map runs no command; work starts when the dispatcher calls
 * an entry. The installation entries and the journal watch also carry values captured while the
 * map is built. Nothing is caught here, so an exception from a component or a missing operand
 * reaches the caller.
 */
#include "SorvantiDeviceSync/DeviceSyncOperations.h"

#include <optional>
#include <utility>

#include "SorvantiDelivery/Collection/JournalCollection.h"
#include "SorvantiDelivery/Download/DeviceDownload.h"
#include "SorvantiDelivery/Transport/DevicePairing.h"
#include "SorvantiDeviceSync/CompactDeploymentChecks.h"
#include "SorvantiDeviceSync/InstallationPreparation.h"
#include "SorvantiDeviceSync/PreparationStoreCommands.h"

namespace sorvanti {

DeviceSyncOperations builtInDeviceSyncOperations(JournalWatch watch, std::string invocationPath) {
    using Request = DeviceSyncRequest;
    using Context = DeviceSyncContext;
    DeviceSyncOperations operations;
    // path() resolves when the operation runs, so a relative operand follows the working directory
    // of that moment, not the one in which the map was built.
    operations[DeviceSyncCommand::download] = [](const Request& request, const Context& context) {
        return DeviceDownload::run(request.path(0), request.path(1), context.cancel).toJson();
    };
    operations[DeviceSyncCommand::pair] = [](const Request& request, const Context& context) {
        return DevicePairing::claim(request.path(0), request.path(1), context.cancel).json();
    };
    operations[DeviceSyncCommand::pairIn] = [](const Request& request, const Context& context) {
        return DevicePairing::claimIn(request.path(0), request.path(1), context.cancel).json();
    };
    // The paths go as typed: the preparation itself refuses any that is not canonical.
    for (const DeviceSyncCommand command :
         {DeviceSyncCommand::prepareInstallation, DeviceSyncCommand::prepareInstallationAndReport}) {
        // Worked out before the lambda and captured by value, because the loop variable is gone
        // when the operation runs. It is the one difference between the two entries: false for
        // prepareInstallation, true for prepareInstallationAndReport.
        const bool handoff = command == DeviceSyncCommand::prepareInstallationAndReport;
        operations[command] = [handoff, invocationPath](const Request& request, const Context& context) {
            // Fields not named here, such as the lease directory, keep their defaults.
            const InstallationEnvironment environment{.invocationPath = invocationPath, .cancel = context.cancel};
            return InstallationPreparation::prepare(request.text(0), request.text(1), request.text(2), handoff,
                                                    environment)
                .json();
        };
    }
    operations[DeviceSyncCommand::syncCompactDeployment] = [](const Request& request, const Context& context) {
        return DeviceDownload::syncCompactDeployment(request.path(0), request.path(1), context.cancel).toJson();
    };
    operations[DeviceSyncCommand::reportCompactActivation] = [](const Request& request, const Context& context) {
        return DeviceDownload::reportCompactActivation(request.path(0), request.path(1), request.path(2),
                                                       context.cancel)
            .toJson();
    };
    // RELEASE comes first on these command lines.
    operations[DeviceSyncCommand::prepareComplete] = [](const Request& request, const Context& context) {
        // The operands are {RELEASE, CREDENTIAL, ROOT}, so indexes 1 and 2 go first as paths and
        // index 0 last. RELEASE must stay text: path() would put the working directory in front of
        // it.
        return DeviceDownload::prepareComplete(request.path(1), request.path(2), request.text(0), context.cancel)
            .toJson();
    };
    operations[DeviceSyncCommand::prepareCompact] = [](const Request& request, const Context& context) {
        return DeviceDownload::prepareCompact(request.path(1), request.path(2), request.text(0), context.cancel)
            .toJson();
    };
    operations[DeviceSyncCommand::prepareCompactComplete] = [](const Request& request, const Context& context) {
        return DeviceDownload::prepareCompactComplete(request.path(1), request.path(2), request.text(0),
                                                      context.cancel)
            .toJson();
    };
    // Stored directly because it already takes a request and a context. The verifications below
    // take the request alone and need a lambda that drops the context.
    operations[DeviceSyncCommand::checkCompactAssignment] = CompactDeploymentChecks::checkAssignment;
    operations[DeviceSyncCommand::verifyCompactDeployment] = [](const Request& request, const Context&) {
        return CompactDeploymentChecks::verifyDeployment(request);
    };
    operations[DeviceSyncCommand::verifyCompactCompleteOffline] = [](const Request& request, const Context&) {
        return CompactDeploymentChecks::verifyCompactCompleteOffline(request);
    };
    operations[DeviceSyncCommand::verifyCompactOffline] = [](const Request& request, const Context&) {
        return CompactDeploymentChecks::verifyCompactOffline(request);
    };
    operations[DeviceSyncCommand::verifySelectedCompactPreparation] = PreparationStoreCommands::verifySelected;
    operations[DeviceSyncCommand::selectRetainedCompactPreparation] = PreparationStoreCommands::selectRetained;
    operations[DeviceSyncCommand::pinCompactCompletePreparation] = PreparationStoreCommands::pin;
    // LANE, operand 3, is a plain text and not a path like the three before it.
    operations[DeviceSyncCommand::collectJournal] = [](const Request& request, const Context& context) {
        return JournalCollection::collect(request.path(0), request.path(1), request.path(2), request.text(3),
                                          std::nullopt, context.cancel)
            .json();
    };
    // The operation owns the watch from here on. std::function needs a copyable callable and the
    // lambda is not mutable, so JournalWatch has to stay copyable and its run() const.
    operations[DeviceSyncCommand::watchJournals] = [watch = std::move(watch)](const Request& request,
                                                                              const Context& context) {
        // A watch request without its parsed SECONDS throws std::bad_optional_access here instead
        // of running with a made-up interval.
        return watch.run(request.path(0), request.path(1), request.integer.value(), context.diagnostics,
                         context.cancel);
    };
    return operations;
}

}  // namespace sorvanti
