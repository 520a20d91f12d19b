#pragma once

#include <functional>
#include <map>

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
};

// One command's operation: runs it with the request's operands and returns the document to
// print (the dispatcher picks the profile). Errors pass through unchanged to the failure report.
using DeviceSyncOperation = std::function<JsonValue(const DeviceSyncRequest&, const DeviceSyncContext&)>;

// The operations by command. A command without an entry fails with
// DeviceSyncFailure(operationUnavailable). Tests substitute entries.
using DeviceSyncOperations = std::map<DeviceSyncCommand, DeviceSyncOperation>;

// The operations of the real components: the complete-release download, both pairings, the
// journal collection pass and the journal watch (over `watch`). The compact deployment,
// preparation download, installation and preparation store commands have no entry yet.
DeviceSyncOperations builtInDeviceSyncOperations(JournalWatch watch = {});

}  // namespace sorvanti
