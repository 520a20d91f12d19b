#include <csignal>
#include <string>
#include <vector>

#include <unistd.h>

#include "SorvantiAssetTool/AssetTool.h"

int main(int argc, char** argv) {
    // A closed output pipe must end in the failure line and status 1, not in a signal.
    std::signal(SIGPIPE, SIG_IGN);
    const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    return sorvanti::AssetTool::run(arguments, STDOUT_FILENO, STDERR_FILENO);
}
