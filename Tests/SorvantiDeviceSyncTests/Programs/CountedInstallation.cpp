// Runs one installation preparation with hand-off and kills itself with SIGKILL just before its
// <kill-at>-th call of the file layer (never, for 0). When the run ends it prints the number of
// calls it made and exits 0, or prints the error and exits 1. The volume counts as roomy, as the
// test's own runs see it.
// Usage: CountedInstallation <credential> <installations> <bundle> <lease directory> <invocation> <kill-at>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>

#include <unistd.h>

#include "SorvantiDelivery/Transport/DeliveryFiles.h"
#include "SorvantiDeviceSync/InstallationPreparation.h"
#include "SorvantiSupport/SystemCallFaults.h"

int main(int argc, char** argv) {
    using namespace sorvanti;
    if (argc != 7) return 2;
    const unsigned long long killAt = std::strtoull(argv[6], nullptr, 10);
    delivery::setFreeSpaceProbe([](const std::filesystem::path&) { return std::optional<std::int64_t>(1LL << 50); });
    auto calls = std::make_shared<unsigned long long>(0);
    posix::setSystemCallHook([calls, killAt](posix::SystemCall, std::string_view) {
        if (++*calls == killAt) ::kill(::getpid(), SIGKILL);
        return 0;
    });
    try {
        const InstallationEnvironment environment{.invocationPath = argv[5], .leaseDirectory = argv[4]};
        (void)InstallationPreparation::prepare(argv[1], argv[2], argv[3], true, environment);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
    std::printf("%llu\n", *calls);
    return 0;
}
