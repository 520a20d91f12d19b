#include "SorvantiPlayer/PlayerEntry.h"
#include "SorvantiSupport/ProcessEnd.h"

// A worker abandoned at its shutdown deadline may still run: the process ends around it.
int main(int argc, char** argv) {
    sorvanti::endProcess(sorvanti::runPlayer(argc, argv, sorvanti::builtInPlayerRuntimes()));
}
