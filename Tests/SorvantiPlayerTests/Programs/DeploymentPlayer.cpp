// The real player (entry and built-in runtimes) with a lock file of the test's own, so that real
// runs do not contend with other players for the per-user lock.
// Usage: DeploymentPlayer <lock file> <player arguments...>.
#include "SorvantiPlayer/PlayerEntry.h"

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    sorvanti::PlayerEntrySeams seams;
    seams.lockPath = argv[1];
    // The entry takes its first word as the program name: here the lock file's path.
    return sorvanti::runPlayer(argc - 1, argv + 1, sorvanti::builtInPlayerRuntimes(), seams);
}
