// Runs one compact deployment sync and kills itself with SIGKILL just before its <kill-at>-th
// call of the file layer (never, for 0). With a file name only the renames onto a file of that
// name count, so that 1 kills the sync after it wrote that file's temporary and before the
// rename. When the sync ends it prints the number of calls it counted and exits 0, or prints
// the error and exits 1.
// Usage: CountedCompactSync <credential file> <deployment root> <kill-at> [<file name>]
#include <cstdio>
#include <exception>

#include "KillAtCall.h"
#include "SorvantiDelivery/Download/DeviceDownload.h"

int main(int argc, char** argv) {
    using namespace sorvanti;
    if (argc != 4 && argc != 5) return 2;
    const auto calls = testing::killAtCall(argv[3], argc == 5 ? argv[4] : "");
    try {
        (void)DeviceDownload::syncCompactDeployment(argv[1], argv[2]);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
    std::printf("%llu\n", *calls);
    return 0;
}
