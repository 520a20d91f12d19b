#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

#include "SorvantiDeviceSync/DeviceSync.h"

int main(int argc, char** argv) {
    // A closed output pipe must end in a failure status, not in a signal.
    std::signal(SIGPIPE, SIG_IGN);
    const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    const int status = sorvanti::runDeviceSync(
        arguments, sorvanti::builtInDeviceSyncOperations({}, argc > 0 ? std::string(argv[0]) : std::string()));
    // A failed journal watch leaves its worker running: end without the static destructors it
    // might still use. Everything was written with write(2), so nothing is lost.
    if (status != 0) std::_Exit(status);
    return status;
}
