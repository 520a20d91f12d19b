#pragma once

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <sstream>
#include <string>
#include <sys/file.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "SorvantiStartup/J.h"
#include "SorvantiStartup/Lease.h"
#include "SorvantiStartup/PrivateFiles.h"
#include "Fixtures/UserLeaseTurn.h"
#include "TemporaryDirectory.h"

extern char** environ;

namespace sorvanti::testing {

// A prepared site as the service actions see it:
//   <dir>/service  (startup, player, config.json, service.json, service-state.json)
//   <dir>/runtime  (the player's root)
// The plan and the configuration are kept as objects that tests change and write again. Without
// sources the executables are small private files with known digests.
class ServiceSite {
public:
    explicit ServiceSite(const std::string& startupSource = "", const std::string& playerSource = "") {
        service = dir / "service";
        runtime = dir / "runtime";
        for (const std::string& path : {service, runtime, dir / "inbox"}) ::mkdir(path.c_str(), 0700);
        startup = install(startupSource, "startup", "#!/bin/sh\n# startup\n");
        player = install(playerSource, "player", "#!/bin/sh\n# player\n");
        config = service + "/config.json";
        planPath = service + "/service.json";
        statePath = service + "/service-state.json";
        configuration = J::object({{"schemaVersion", J::number(std::int64_t{1})},
                                   {"hotelID", J::string("H1")},
                                   {"deviceID", J::string("D1")},
                                   {"serverURL", J::string("https://example.test")},
                                   {"root", J::string(runtime)},
                                   {"inbox", J::string(dir / "inbox")},
                                   {"outputPolicy", J::string("headphoneJackMuted")}});
        plan = J::object({{"schemaVersion", J::number(std::int64_t{1})},
                          {"startup", J::string(startup)},
                          {"startupSHA256", J::string(sha(contentOf(startup)))},
                          {"player", J::string(player)},
                          {"playerSHA256", J::string(sha(contentOf(player)))},
                          {"config", J::string(config)},
                          {"maintenance", J::null()},
                          {"arguments", J::array({J::string("--compact-deployment-muted"), J::string("--run-seconds"),
                                                  J::string("900")})},
                          {"qualification", J::boolean(true)}});
        writeConfiguration();
    }

    // Writes the configuration (with optional raw text instead) and records its digest in the plan,
    // then writes the plan.
    void writeConfiguration(const std::string& rawText = "") {
        std::string text = rawText.empty() ? configuration.text() : rawText;
        writePrivate(config, text);
        plan.set("configSHA256", J::string(sha(text)));
        writePlan();
    }

    void writePlan(const std::string& rawText = "") const {
        writePrivate(planPath, rawText.empty() ? plan.text() : rawText);
    }

    // A maintenance plan for one lane, named in the service plan with its digest.
    void addMaintenance() {
        ::mkdir((runtime + "/journal").c_str(), 0700);
        ::mkdir((dir / "vault").c_str(), 0700);
        std::string path = service + "/maintenance.json";
        J maintenance = J::object({{"schemaVersion", J::number(std::int64_t{1})},
                                   {"root", J::string(runtime)},
                                   {"hotelID", J::string("H1")},
                                   {"deviceID", J::string("D1")},
                                   {"serverURL", J::string("https://example.test")},
                                   {"lanes", J::array({J::object({{"lane", J::string("song")},
                                                                  {"streamID", J::string("0F8E1C2A-3B4D-4E5F-8A9B-0C1D2E3F4A5B")},
                                                                  {"vault", J::string(dir / "vault")}})})}});
        writePrivate(path, maintenance.text());
        plan.set("maintenance", J::object({{"path", J::string(path)}, {"sha256", J::string(sha(maintenance.text()))}}));
        writePlan();
    }

    // The state document as stored.
    J state() const { return J::parse(contentOf(statePath)); }

    // Each history entry of the stored document as "state/reason/pid", the pid shown as "pid"
    // when there is one.
    std::vector<std::string> history() const {
        std::vector<std::string> entries;
        J document = state();
        for (const J& entry : *document.find("history")->asArray()) {
            const J& reason = *entry.find("reason");
            entries.push_back(*entry.find("state")->asString() + "/" +
                              (reason.isString() ? *reason.asString() : "null") + "/" +
                              (entry.find("pid")->isNumber() ? "pid" : "null"));
        }
        return entries;
    }

    // The script of the fake service player (Programs/FakeServicePlayer.cpp), one run a line.
    void script(const std::vector<std::string>& lines) const {
        std::string text;
        for (const std::string& line : lines) text += line + "\n";
        writePrivate(player + ".script", text);
    }

    // The fake service player's log lines.
    std::vector<std::string> log() const {
        std::vector<std::string> lines;
        std::ifstream in(player + ".log");
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    // The log lines of one kind ("start", "term", "fds") without their kind word.
    std::vector<std::string> logged(const std::string& kind) const {
        std::vector<std::string> found;
        for (const std::string& line : log()) {
            if (line.rfind(kind + " ", 0) == 0) found.push_back(line.substr(kind.size() + 1));
        }
        return found;
    }

    // A failed test may leave a fake player behind; ends only processes that run this site's copy.
    void endLeftoverPlayers() const {
        for (const std::string& pid : logged("start")) {
            char target[4096];
            ssize_t length = ::readlink(("/proc/" + pid + "/exe").c_str(), target, sizeof target);
            if (length > 0 && std::string(target, static_cast<std::size_t>(length)) == player) {
                ::kill(std::stoi(pid), SIGKILL);
            }
        }
    }

    static void writePrivate(const std::string& path, const std::string& text) {
        { std::ofstream(path, std::ios::binary | std::ios::trunc) << text; }
        ::chmod(path.c_str(), 0600);
    }

    TemporaryDirectory dir;
    std::string service;
    std::string runtime;
    std::string startup;
    std::string player;
    std::string config;
    std::string planPath;
    std::string statePath;
    J configuration;
    J plan;

private:
    std::string install(const std::string& source, const std::string& name, const std::string& content) const {
        std::string path = service + "/" + name;
        if (source.empty()) {
            writePrivate(path, content);
        } else {
            std::filesystem::copy_file(source, path);
        }
        ::chmod(path.c_str(), 0700);
        return path;
    }
};

// Writes a private (0700) copy of the real player without its debug sections: the player of the
// sanitizer test build is larger than the launcher accepts (64 MiB), its code is the same.
inline void copyRealPlayer(const std::string& destination) {
    const std::string source = SORVANTI_PLAYER_PROGRAM;
    std::vector<std::string> words{"strip", "--strip-debug", "-o", destination, source};
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    int status = 0;
    if (::posix_spawnp(&pid, "strip", nullptr, nullptr, argv.data(), environ) != 0 ||
        ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::filesystem::copy_file(source, destination, std::filesystem::copy_options::overwrite_existing);
    }
    ::chmod(destination.c_str(), 0700);
}

}  // namespace sorvanti::testing
