#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "SorvantiDeviceSync/DeviceSyncCommandLine.h"
#include "SorvantiDeviceSync/JournalWatch.h"
#include "SorvantiSupport/CancelToken.h"
#include "SorvantiSupport/Error.h"
#include "SorvantiSupport/Json.h"

namespace sorvanti {

// The device sync program's own error.
//   operationUnavailable  the command is recognised but this build has no operation for it
class DeviceSyncFailure : public Error {
public:
    SORVANTI_ERROR_CASES(DeviceSyncFailure, operationUnavailable)
};

// What an operation is given besides its request.
struct DeviceSyncContext {
    // The diagnostics flag (only the journal watch prints differently with it).
    bool diagnostics = false;
    // Cancelled when the program's main task is asked to stop.
    CancelToken cancel;

    // Keeps `resource` (an open store, an open file) alive after the operation returned, until its
    // document has been printed; on a failure it is released before the failure lines are
    // written. Resources are released in the reverse order of keeping.
    void keepUntilPrinted(std::shared_ptr<void> resource) const { held_->push_back(std::move(resource)); }
    // Releases what keepUntilPrinted() kept; the dispatcher calls it. Never throws as long as the
    // resources' destructors do not.
    void releaseHeld() const noexcept {
        while (!held_->empty()) held_->pop_back();
    }

private:
    std::shared_ptr<std::vector<std::shared_ptr<void>>> held_ =
        std::make_shared<std::vector<std::shared_ptr<void>>>();
};

// One command's operation: runs it with the request's operands and returns the document to
// print (the dispatcher picks the profile). Errors pass through unchanged to the failure report.
using DeviceSyncOperation = std::function<JsonValue(const DeviceSyncRequest&, const DeviceSyncContext&)>;

// The operations by command. A command without an entry fails with
// DeviceSyncFailure(operationUnavailable). Tests substitute entries.
using DeviceSyncOperations = std::map<DeviceSyncCommand, DeviceSyncOperation>;

// The operations of the real components for every command: downloads and preparation
// downloads, both pairings, the compact deployment sync, check, offline verifications and
// activation report, the preparation store commands, the journal collection pass, the journal
// watch (over `watch`) and the two installation preparations, which prove that the program
// running is the bundle's own through `invocationPath` (the process's argv[0] as given).
DeviceSyncOperations builtInDeviceSyncOperations(JournalWatch watch = {}, std::string invocationPath = {});

}  // namespace sorvanti
