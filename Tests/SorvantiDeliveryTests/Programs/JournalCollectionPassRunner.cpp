// Runs one journal collection pass and kills itself with SIGKILL just before its n-th call of
// the file layer, for the collection crash test.
// usage: JournalCollectionPassRunner <credential> <journal> <outbox> <lane> <kill-at, 0: never>
// Prints "<state> <file calls made>" and exits 0 when the pass returns; prints the error and
// exits 3 when it throws.
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>

#include <unistd.h>

#include "SorvantiDelivery/Collection/JournalCollection.h"
#include "SorvantiSupport/SystemCallFaults.h"

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: %s credential journal outbox lane kill-at\n", argv[0]);
        return 2;
    }
    const std::uint64_t killAt = std::strtoull(argv[5], nullptr, 10);
    auto calls = std::make_shared<std::uint64_t>(0);
    sorvanti::posix::setSystemCallHook([calls, killAt](sorvanti::posix::SystemCall, std::string_view) {
        if (++*calls == killAt) ::kill(::getpid(), SIGKILL);
        return 0;
    });
    try {
        const sorvanti::JournalCollectionResult result =
            sorvanti::JournalCollection::collect(argv[1], argv[2], argv[3], argv[4], std::nullopt);
        std::printf("%s %llu\n", result.state.c_str(), static_cast<unsigned long long>(*calls));
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 3;
    }
}
