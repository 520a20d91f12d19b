// Runs one compact-complete preparation and kills itself with SIGKILL just before its
// <kill-at>-th call of the file layer (never, for 0). When the run ends it prints the number of
// calls it made and exits 0, or prints the error and exits 1.
// Usage: CountedPreparation <credential file> <preparation root> <release ID> <kill-at>
#include <cstdio>
#include <exception>

#include "KillAtCall.h"
#include "SorvantiDelivery/Download/DeviceDownload.h"

int main(int argc, char** argv) {
    using namespace sorvanti;
    if (argc != 5) return 2;
    const auto calls = testing::killAtCall(argv[4]);
    try {
        (void)DeviceDownload::prepareCompactComplete(argv[1], argv[2], argv[3]);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
    std::printf("%llu\n", *calls);
    return 0;
}
