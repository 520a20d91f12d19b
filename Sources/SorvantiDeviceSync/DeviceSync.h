#pragma once

#include <string>
#include <vector>

#include <unistd.h>

#include "SorvantiDeviceSync/DeviceSyncCommandLine.h"
#include "SorvantiDeviceSync/DeviceSyncOperations.h"
#include "SorvantiDeviceSync/DeviceSyncOutput.h"
#include "SorvantiSupport/CancelToken.h"

namespace sorvanti {

// The profile in which a command's result is printed.
OutputProfile outputProfile(DeviceSyncCommand command);

// Where the program writes; the program uses the standard descriptors.
struct DeviceSyncStreams {
    int standardOutput = STDOUT_FILENO;
    int standardError = STDERR_FILENO;
};

// The whole SorvantiDeviceSync program over the process arguments after the program path;
// returns the exit status. Reads the command line, runs the one operation it names from
// `operations` and prints its document in the command's profile on standard output, then a line
// feed as a second write, and returns 0. Any failure (usage, a command without an operation, an
// operation's error, a document that cannot be encoded or written) prints nothing on standard
// output and the failure report's lines on standard error, and returns its status (1 or 2).
// What the operation kept with DeviceSyncContext::keepUntilPrinted is released after the line
// feed, or on a failure before the first failure line. `cancel` stands for the cancellation of the main task. Runs on the calling thread.
int runDeviceSync(const std::vector<std::string>& arguments, const DeviceSyncOperations& operations,
                  const DeviceSyncStreams& streams = {}, const CancelToken& cancel = {});

}  // namespace sorvanti
