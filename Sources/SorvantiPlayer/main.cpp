#include "SorvantiPlayer/PlayerEntry.h"

int main(int argc, char** argv) {
    return sorvanti::runPlayer(argc, argv, sorvanti::builtInPlayerRuntimes());
}
