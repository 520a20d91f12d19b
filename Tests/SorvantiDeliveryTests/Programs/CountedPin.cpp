// Opens a preparation store and pins one release from an inbox on top of the store's current
// selection, killing itself with SIGKILL just before its <kill-at>-th call of the file layer
// (never, for 0). When the pin ends it prints the number of calls it made and exits 0, or
// prints the error and exits 1.
// Usage: CountedPin <store> <hotel ID> <device ID> <server URL> <inbox> <release ID> <kill-at>
#include <cstdio>
#include <exception>

#include "KillAtCall.h"
#include "SorvantiDelivery/Deployment/CompactCompletePreparationStore.h"

int main(int argc, char** argv) {
    using namespace sorvanti;
    if (argc != 8) return 2;
    const auto calls = testing::killAtCall(argv[7]);
    try {
        CompactCompletePreparationStore store(argv[1], argv[2], argv[3], argv[4]);
        const std::optional<CompactPreparationSelection> current = store.selection();
        (void)store.pin(argv[5], argv[6], current ? current->localRevision : 0);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
    std::printf("%llu\n", *calls);
    return 0;
}
