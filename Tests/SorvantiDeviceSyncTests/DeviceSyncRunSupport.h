#pragma once

#include <string>
#include <vector>

#include <unistd.h>

#include "SorvantiDeviceSync/DeviceSync.h"

namespace sorvanti::testing {

// What one in-process run of the program printed.
struct DeviceSyncRun {
    int status = -1;
    std::string out;
    std::string err;
};

// Reads what a pipe holds once its writer is closed.
inline std::string drainPipe(int descriptor) {
    std::string text;
    char buffer[4096];
    for (ssize_t count; (count = ::read(descriptor, buffer, sizeof buffer)) > 0;) text.append(buffer, count);
    ::close(descriptor);
    return text;
}

// Runs the program's entry with `operations`, its two streams going to pipes (documents here
// are far below a pipe's capacity, so nothing blocks).
inline DeviceSyncRun runInProcess(const std::vector<std::string>& arguments, const DeviceSyncOperations& operations,
                                  const CancelToken& cancel = {}) {
    int out[2];
    int err[2];
    if (::pipe(out) != 0 || ::pipe(err) != 0) return {};
    DeviceSyncRun run;
    run.status = runDeviceSync(arguments, operations, {.standardOutput = out[1], .standardError = err[1]}, cancel);
    ::close(out[1]);
    ::close(err[1]);
    run.out = drainPipe(out[0]);
    run.err = drainPipe(err[0]);
    return run;
}

}  // namespace sorvanti::testing
