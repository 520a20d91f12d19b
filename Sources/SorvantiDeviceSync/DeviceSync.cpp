/*
 * Carries one command from its arguments to an exit status. Parsing yields a request or none, the
 * request selects an operation, and the operation's document is encoded and written. What is
 * thrown after parsing meets in one catch block, which turns it into a failure report. The context
 * is declared outside the try block so that both paths can release what the operation kept open.
 */
#include "SorvantiDeviceSync/DeviceSync.h"

#include <exception>

#include "SorvantiDelivery/Download/DeviceDownloadFailure.h"
#include "SorvantiSupport/FileSystem.h"

namespace sorvanti {

// A command not listed here prints sorted, so a new one that needs the plain profile must be
// added.
OutputProfile outputProfile(DeviceSyncCommand command) {
    switch (command) {
        case DeviceSyncCommand::pair:
        case DeviceSyncCommand::pairIn:
        case DeviceSyncCommand::prepareInstallation:
        case DeviceSyncCommand::prepareInstallationAndReport:
        case DeviceSyncCommand::watchJournals:
        case DeviceSyncCommand::collectJournal:
            return OutputProfile::plain;
        default:
            return OutputProfile::sorted;
    }
}

int runDeviceSync(const std::vector<std::string>& arguments, const DeviceSyncOperations& operations,
                  const DeviceSyncStreams& streams, const CancelToken& cancel) {
    const DeviceSyncInvocation invocation = parseDeviceSyncArguments(arguments);
    DeviceSyncContext context;
    context.diagnostics = invocation.diagnostics;
    context.cancel = cancel;
    try {
        // Thrown rather than returned, so that unusable arguments reach the same report and exit
        // status logic as other failures.
        if (!invocation.request) throw DeviceDownloadFailure(DeviceDownloadFailure::Case::requiresAttention);
        const DeviceSyncRequest& request = *invocation.request;
        const auto operation = operations.find(request.command);
        // An entry holding an empty callable is treated like a missing entry.
        if (operation == operations.end() || !operation->second) {
            throw DeviceSyncFailure(DeviceSyncFailure::Case::operationUnavailable);
        }
        const JsonValue document = operation->second(request, context);
        // Encoded in full before the first write, so an encoding failure leaves standard output
        // empty.
        const std::string bytes = printedDocument(document, outputProfile(request.command));
        posix::writeAll(streams.standardOutput, bytes.data(), bytes.size());
        posix::writeAll(streams.standardOutput, "\n", 1);
        context.releaseHeld();
        return 0;
    } catch (...) {
        // A store or file an operation kept open is closed before anything is reported.
        context.releaseHeld();
        const FailureReport report =
            failureReport(std::current_exception(), invocation.arguments, invocation.diagnostics, cancel.isCancelled());
        for (const std::string& line : report.lines) {
            try {
                posix::writeAll(streams.standardError, line.data(), line.size());
            } catch (...) {
                break;  // nowhere left to tell; the status still says it
            }
        }
        return report.exitStatus;
    }
}

}  // namespace sorvanti
