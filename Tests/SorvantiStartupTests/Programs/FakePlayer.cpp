// Stands in for the player. Its behaviour comes from the file "<argv[0]>.mode" (first line):
// answering the lock protocol probe properly unless told to misbehave ("no-newline", "twice",
// "exit1", "sleep", "touch", "replace"). Started for real, it records its arguments, the lease
// variable and what it inherited in "<argv[0]>.record", then waits until "<argv[0]>.release"
// exists (at most 30 s) and exits 0.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "SorvantiStartup/J.h"
#include "SorvantiStartup/Lease.h"

namespace {

using sorvanti::J;

void print(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

bool present(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// Without the lease variable the record holds only argv, so a missing "variable" key shows that no
// lease was handed over.
J record(int argc, char** argv) {
    J::Array arguments;
    for (int i = 0; i < argc; ++i) arguments.push_back(J::string(argv[i]));
    J result = J::object({{"argv", J::array(arguments)}});
    const char* variable = ::getenv(sorvanti::leaseVariable);
    if (!variable) return result;
    result.set("variable", J::string(variable));
    int fd = std::atoi(variable);
    struct stat inherited {};
    struct stat named {};
    std::string lockPath = sorvanti::Lease::globalPath();
    // Device and inode together identify a file, so this is false when the descriptor leads to a
    // file other than the one now at the lock path.
    bool sameFile = ::fstat(fd, &inherited) == 0 && ::stat(lockPath.c_str(), &named) == 0 &&
                    inherited.st_dev == named.st_dev && inherited.st_ino == named.st_ino;
    result.set("sameFile", J::boolean(sameFile));
    // A flock lock belongs to the open file description, so locking again through a descriptor
    // that already holds it succeeds at once; LOCK_NB makes a conflict fail instead of hanging.
    result.set("relockable", J::boolean(::flock(fd, LOCK_EX | LOCK_NB) == 0));
    int other = ::open(lockPath.c_str(), O_RDONLY | O_CLOEXEC);
    // A second open has its own file description, so its flock conflicts with the inherited one
    // even inside this process. It runs after the relock above, and closing it leaves the
    // inherited lock in place.
    result.set("lockedAgainstOthers", J::boolean(other >= 0 && ::flock(other, LOCK_EX | LOCK_NB) != 0));
    if (other >= 0) ::close(other);
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    std::string self = argv[0];
    std::string mode;
    std::getline(std::ifstream(self + ".mode"), mode);
    if (argc == 2 && std::string(argv[1]) == "--startup-lock-protocol") {
        const std::string line = "sorvanti-startup-lock-v1\n";
        if (mode == "no-newline") {
            print("sorvanti-startup-lock-v1");
        } else if (mode == "twice") {
            print(line + line);
        } else if (mode == "exit1") {
            print(line);
            return 1;
        } else if (mode == "sleep") {
            // Written before the pause, so its presence shows that the probe is under way and
            // unanswered.
            std::ofstream(self + ".probing") << "1";
            std::this_thread::sleep_for(std::chrono::seconds(6));
            print(line);
        } else if (mode == "touch") {
            // Sets both file times to 1000 seconds after the epoch before answering, so the change
            // is in place once the line is read.
            struct timespec times[2] = {{1000, 0}, {1000, 0}};
            ::utimensat(AT_FDCWD, self.c_str(), times, 0);
            print(line);
        } else if (mode == "replace") {
            // The rename puts a new inode with the same bytes at the path, while this process goes
            // on running from the old one.
            std::filesystem::copy_file(self, self + ".new");
            std::filesystem::rename(self + ".new", self);
            print(line);
        } else {
            print(line);
        }
        return 0;
    }
    {
        // The inner block closes the stream, and so flushes it, before the rename; whoever waits
        // for ".record" then never reads a partial file.
        std::ofstream out(self + ".record.tmp");
        out << record(argc, argv).text();
    }
    std::filesystem::rename(self + ".record.tmp", self + ".record");
    // 3000 rounds of 10 ms give the 30 s limit; running out of time also ends with status 0.
    for (int i = 0; i < 3000 && !present(self + ".release"); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return 0;
}
