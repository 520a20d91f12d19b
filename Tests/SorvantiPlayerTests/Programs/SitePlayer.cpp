// The SorvantiPlayer program with its built-in runtimes, except that the instance lock file is
// the first argument instead of the per-user path, so that tests running side by side do not
// refuse each other. It takes the player's process name, which the health check asks of a
// record's pid. Usage: SitePlayer <lock file> <player arguments...>.
#include <sys/prctl.h>

#include "SorvantiPlayer/PlayerEntry.h"
#include "SorvantiSupport/ProcessEnd.h"

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    (void)::prctl(PR_SET_NAME, "SorvantiPlayer");
    sorvanti::PlayerEntrySeams seams;
    seams.lockPath = argv[1];
    // The entry takes its first word as the program name: here the lock file's path.
    sorvanti::endProcess(sorvanti::runPlayer(argc - 1, argv + 1, sorvanti::builtInPlayerRuntimes(), seams));
}
