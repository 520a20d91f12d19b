// Runs one compact-complete preparation and kills itself with SIGKILL just before its
// <kill-at>-th call of the file layer (never, for 0). When the run ends it prints the number of
// calls it made and exits 0, or prints the error and exits 1.
// Usage: CountedPreparation <credential file> <preparation root> <release ID> <kill-at>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>

#include <unistd.h>

#include "SorvantiDelivery/Download/DeviceDownload.h"
#include "SorvantiSupport/SystemCallFaults.h"

int main(int argc, char** argv) {
    using namespace sorvanti;
    if (argc != 5) return 2;
    const unsigned long long killAt = std::strtoull(argv[4], nullptr, 10);
    auto calls = std::make_shared<unsigned long long>(0);
    posix::setSystemCallHook([calls, killAt](posix::SystemCall, std::string_view) {
        if (++*calls == killAt) ::kill(::getpid(), SIGKILL);
        return 0;
    });
    try {
        (void)DeviceDownload::prepareCompactComplete(argv[1], argv[2], argv[3]);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
    std::printf("%llu\n", *calls);
    return 0;
}
