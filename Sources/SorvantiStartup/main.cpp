/*
 * Hands the command line to runLauncher, whose result becomes the exit status.
 */
#include "SorvantiStartup/Launcher.h"

int main(int argc, char** argv) { return sorvanti::runLauncher(argc, argv); }
