// Stands in for the launcher's worker mode. Called as
//   FakeWorker --worker --config <c> --maintenance-plan <p>
// it behaves as the first line of the file <p> says (see the modes below).
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "SorvantiStartup/Failure.h"
#include "SorvantiStartup/Lease.h"

namespace {

void print(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

void touch(const std::string& path) { std::ofstream(path) << "ready"; }

[[noreturn]] void sleepForever() {
    while (true) ::pause();
}

void onTerm(int) { ::_exit(0); }

// Whether the signal's bit is set in the hexadecimal mask of /proc/self/status's `field` line.
bool statusBit(const std::string& field, int signal) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(field + ":", 0) == 0) {
            return (std::stoull(line.substr(field.size() + 1), nullptr, 16) >> (signal - 1)) & 1;
        }
    }
    return false;
}

std::string flag(bool value) { return value ? "true" : "false"; }

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6 || std::string(argv[1]) != "--worker") return 64;
    std::ifstream planFile(argv[5]);
    std::string mode;
    std::getline(planFile, mode);
    std::string argument;
    if (auto colon = mode.find(':'); colon != std::string::npos) {
        argument = mode.substr(colon + 1);
        mode = mode.substr(0, colon);
    }
    if (mode == "object") {
        print("{\"state\":\"done\",\"workerReaped\":false}\n");
    } else if (mode == "bytes") {
        // One JSON object of exactly the given number of bytes.
        std::size_t size = std::stoul(argument);
        print("{\"p\":\"" + std::string(size - 8, 'x') + "\"}");
    } else if (mode == "exit") {
        return std::stoi(argument);
    } else if (mode == "killed") {
        ::raise(SIGKILL);
    } else if (mode == "ignore-term") {
        std::signal(SIGTERM, SIG_IGN);
        touch(argument);
        sleepForever();
    } else if (mode == "term-exits") {
        std::signal(SIGTERM, onTerm);
        touch(argument);
        sleepForever();
    } else if (mode == "signals") {
        // How the stop signals reached this process.
        print("{\"intBlocked\":" + flag(statusBit("SigBlk", SIGINT)) + ",\"intIgnored\":" +
              flag(statusBit("SigIgn", SIGINT)) + ",\"termBlocked\":" + flag(statusBit("SigBlk", SIGTERM)) +
              ",\"termIgnored\":" + flag(statusBit("SigIgn", SIGTERM)) + "}");
    } else if (mode == "print") {
        // The rest of the plan file, unchanged.
        std::string rest((std::istreambuf_iterator<char>(planFile)), {});
        print(rest);
    } else if (mode == "lease") {
        // Reports what was inherited and adopts it on the lock path given.
        const char* variable = ::getenv(sorvanti::leaseVariable);
        std::string seen = variable ? variable : "";
        std::string code = "adopted";
        try {
            int fd = sorvanti::takeInheritedLeaseDescriptor();
            sorvanti::Lease lease(argument, fd);
            int other = ::open(argument.c_str(), O_RDONLY | O_CLOEXEC);
            bool otherLocked = ::flock(other, LOCK_EX | LOCK_NB) == 0;
            ::close(other);
            const char* after = ::getenv(sorvanti::leaseVariable);
            print("{\"code\":\"" + code + "\",\"seen\":\"" + seen + "\",\"otherLocked\":" +
                  (otherLocked ? "true" : "false") + ",\"variableLeft\":" + (after ? "true" : "false") + "}");
        } catch (const sorvanti::Failure& failure) {
            print("{\"code\":\"" + failure.code + "\",\"seen\":\"" + seen + "\"}");
        }
    } else {
        return 65;
    }
    return 0;
}
