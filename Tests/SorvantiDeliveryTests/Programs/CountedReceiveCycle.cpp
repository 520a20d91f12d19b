// Runs one receive cycle and kills itself with SIGKILL just before its <kill-at>-th call of the
// file layer (never, for 0). With a file name only the renames onto a file of that name count,
// so that 1 kills the cycle after it wrote that file's temporary and before the rename. When
// the cycle ends it prints the number of calls it counted and exits 0, or prints the error and
// exits 1.
// Usage: CountedReceiveCycle <credential file> <data root> <kill-at> [<file name>]
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <string_view>

#include <unistd.h>

#include "SorvantiDelivery/Download/DeviceDownload.h"
#include "SorvantiSupport/SystemCallFaults.h"

int main(int argc, char** argv) {
    using namespace sorvanti;
    if (argc != 4 && argc != 5) return 2;
    const unsigned long long killAt = std::strtoull(argv[3], nullptr, 10);
    const std::string target = argc == 5 ? std::string("/") + argv[4] : std::string();
    auto calls = std::make_shared<unsigned long long>(0);
    posix::setSystemCallHook([calls, killAt, target](posix::SystemCall call, std::string_view path) {
        if (!target.empty() && (call != posix::SystemCall::rename || !path.ends_with(target))) return 0;
        if (++*calls == killAt) ::kill(::getpid(), SIGKILL);
        return 0;
    });
    try {
        (void)DeviceDownload::run(argv[1], argv[2]);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
    std::printf("%llu\n", *calls);
    return 0;
}
