// Runs one journal collection pass and kills itself with SIGKILL just before its n-th call of
// the file layer, for the collection crash test.
// usage: JournalCollectionPassRunner <credential> <journal> <outbox> <lane> <kill-at, 0: never>
// Prints "<state> <file calls made>" and exits 0 when the pass returns; prints the error and
// exits 3 when it throws.
#include <cstdio>
#include <exception>
#include <optional>

#include "KillAtCall.h"
#include "SorvantiDelivery/Collection/JournalCollection.h"

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: %s credential journal outbox lane kill-at\n", argv[0]);
        return 2;
    }
    const auto calls = sorvanti::testing::killAtCall(argv[5]);
    try {
        const sorvanti::JournalCollectionResult result =
            sorvanti::JournalCollection::collect(argv[1], argv[2], argv[3], argv[4], std::nullopt);
        std::printf("%s %llu\n", result.state.c_str(), *calls);
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 3;
    }
}
