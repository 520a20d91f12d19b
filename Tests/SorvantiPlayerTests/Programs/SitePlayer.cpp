// The SorvantiPlayer program with its built-in runtimes, except that the instance lock file is
// the first argument instead of the per-user path, so that tests running side by side do not
// refuse each other. Usage: SitePlayer <lock file> <player arguments...>.
#include "SorvantiPlayer/PlayerEntry.h"

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    sorvanti::PlayerEntrySeams seams;
    seams.lockPath = argv[1];
    // The entry takes its first word as the program name: here the lock file's path.
    return sorvanti::runPlayer(argc - 1, argv + 1, sorvanti::builtInPlayerRuntimes(), seams);
}
