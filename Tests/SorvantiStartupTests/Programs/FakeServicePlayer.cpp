// Stands in for the player under the service supervisor. It answers the lock protocol probe;
// started for real (argv: --config <config> <player arguments>) it plays the line of the script
// "<argv[0]>.script" that belongs to this run (the count is kept in "<argv[0]>.runs"; the last
// line repeats), writes "health.json" in the configuration's root as the player does, and
// appends "start <pid>", "fds <pid> <descriptor>:<target>..." (what it inherited) and
// "term <pid>" lines to "<argv[0]>.log".
//
// A script line is "<health> <until> <exit code> [ignore-term]":
//   health: none | playing (frames advance) | frozen (playing, frame fixed) | waiting (frame fixed)
//   until:  seconds, "forever", or "@<path>" (until that file exists)
// SIGTERM, which the launcher hands over held, ends the run with status 0 (after a
// "stopped:signal" health record) unless the line says ignore-term. No run lasts more than 60 seconds.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "SorvantiStartup/J.h"
#include "SorvantiStartup/PrivateFiles.h"
#include "SorvantiStartup/ServiceState.h"
#include "SorvantiSupport/Clock.h"

namespace {

using sorvanti::J;

volatile std::sig_atomic_t terminated = 0;

void onTerm(int) { terminated = 1; }

void append(const std::string& path, const std::string& line) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    std::string text = line + "\n";
    (void)!::write(fd, text.data(), text.size());
    ::close(fd);
}

// The zero-based number of this run; counts it.
int nextRun(const std::string& self) {
    int run = 0;
    std::ifstream(self + ".runs") >> run;
    std::ofstream(self + ".runs", std::ios::trunc) << run + 1;
    return run;
}

std::vector<std::string> scriptLine(const std::string& self, int run) {
    std::ifstream script(self + ".script");
    std::vector<std::string> lines;
    for (std::string line; std::getline(script, line);) {
        if (!line.empty()) lines.push_back(line);
    }
    std::vector<std::string> words;
    if (lines.empty()) return words;
    std::istringstream in(lines[std::min<std::size_t>(static_cast<std::size_t>(run), lines.size() - 1)]);
    for (std::string word; in >> word;) words.push_back(word);
    return words;
}

// The open descriptors and what they lead to, in descriptor order.
std::string descriptors() {
    std::vector<std::pair<int, std::string>> found;
    DIR* directory = ::opendir("/proc/self/fd");
    if (!directory) return "unknown";
    while (dirent* entry = ::readdir(directory)) {
        if (entry->d_name[0] == '.') continue;
        int fd = std::atoi(entry->d_name);
        if (fd == ::dirfd(directory)) continue;
        char target[4096];
        ssize_t length = ::readlink(("/proc/self/fd/" + std::string(entry->d_name)).c_str(), target, sizeof target);
        found.emplace_back(fd, length > 0 ? std::string(target, static_cast<std::size_t>(length)) : "?");
    }
    ::closedir(directory);
    std::sort(found.begin(), found.end());
    std::string text;
    for (const auto& [fd, target] : found) text += " " + std::to_string(fd) + ":" + target;
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    std::string self = argv[0];
    if (argc == 2 && std::string(argv[1]) == "--startup-lock-protocol") {
        const std::string line = "sorvanti-startup-lock-v1\n";
        (void)!::write(STDOUT_FILENO, line.data(), line.size());
        return 0;
    }
    if (argc < 3) return 64;
    std::string root = *J::parse(sorvanti::readFile(argv[2], 32768)).find("root")->asString();
    std::vector<std::string> words = scriptLine(self, nextRun(self));
    if (words.size() < 3) return 65;
    const std::string& health = words[0];
    const std::string& until = words[1];
    int exitCode = std::stoi(words[2]);
    bool ignoreTerm = words.size() > 3 && words[3] == "ignore-term";

    // The launcher hands the stop signals over held; the player takes them itself.
    std::signal(SIGTERM, onTerm);
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGTERM);
    ::sigprocmask(SIG_UNBLOCK, &stops, nullptr);
    const sorvanti::Clock& clock = sorvanti::SystemClock::shared();
    double began = clock.uptime();
    std::string pid = std::to_string(::getpid());
    append(self + ".log", "start " + pid);
    append(self + ".log", "fds " + pid + descriptors());

    std::int64_t frame = 48000;
    J record = J::object({{"pid", J::number(std::int64_t{::getpid()})},
                          {"phase", J::string("running")},
                          {"audioState", J::string(health == "waiting" ? "waiting" : "playing")},
                          {"runID", J::string("8C5E2D1A-4B3F-4E6A-9D7C-1F2E3A4B5C6D")}});
    auto writeHealth = [&] {
        record.set("observedThroughFrame", J::number(frame));
        record.set("capturedAtUnix", J::number(sorvanti::unixTimeText(clock.wallNow())));
        try {
            sorvanti::atomicJSON(record, root + "/health.json", false);
        } catch (const sorvanti::Failure&) {
        }
    };
    bool termSeen = false;
    double nextHealth = began;
    while (clock.uptime() - began < 60) {
        if (terminated && !termSeen) {
            termSeen = true;
            append(self + ".log", "term " + pid);
            if (!ignoreTerm) {
                if (health != "none") {
                    record.set("phase", J::string("stopped:signal"));
                    writeHealth();
                }
                return 0;
            }
        }
        bool over = until == "forever" ? false
                    : until.front() == '@' ? ::access(until.c_str() + 1, F_OK) == 0
                                           : clock.uptime() - began >= std::stod(until);
        if (over) return exitCode;
        if (health != "none" && clock.uptime() >= nextHealth) {
            if (health == "playing") frame += 9600;
            writeHealth();
            nextHealth = clock.uptime() + 0.2;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return 3;
}
