#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "Fixtures/ManualBlocks.h"
#include "Fixtures/ProcessRun.h"
#include "Fixtures/ScratchDirectory.h"
#include "SorvantiSupport/Clock.h"

// The manual's health blocks ("health: check", "health: keys" in operating.md), run as written on
// a runtime root, which the block calls ROOT, with the repository's scripts/health-check on the
// PATH as the device's "health-check".
namespace sorvanti::testing {

inline std::filesystem::path healthCheckProgram() { return deviceProgram("health-check"); }

// Shell text started in a scratch directory of its own, where ROOT names `root` and the PATH
// starts with `programs`, a directory that holds "health-check": by default one of its own that
// holds the repository's program. The run is ended (SIGKILL) and collected before the directory
// goes.
struct RootScript {
    ScratchDirectory scratch{"health-check"};
    std::unique_ptr<ProcessRun> run;

    RootScript(const std::filesystem::path& root, const std::string& script, std::filesystem::path programs = {}) {
        std::filesystem::create_directory(scratch / "work");
        std::filesystem::create_symlink(root, scratch / "work" / "ROOT");
        if (programs.empty()) {
            programs = scratch / "bin";
            std::filesystem::create_directory(programs);
            std::filesystem::create_symlink(healthCheckProgram(), programs / "health-check");
        }
        ProcessOptions options;
        const char* path = std::getenv("PATH");
        options.environment["PATH"] = programs.string() + ":" + (path != nullptr ? path : "/usr/bin:/bin");
        run = startShellScript(script, "sh", scratch / "work", scratch / "block.sh", options);
    }
};

// A process the check takes for a player, as a record's "pid": one named as the player
// ("SorvantiPlayer", a link to `program` in a scratch directory of its own), started when made,
// and ended (SIGKILL) and collected when it goes unless a test collected it. `started` is a wall
// time taken once it was started: its start is no later.
struct StandInPlayer {
    ScratchDirectory scratch{"health-player"};
    std::unique_ptr<ProcessRun> run;
    WallInstant started = 0;

    explicit StandInPlayer(const std::filesystem::path& program = "/bin/sleep",
                           const std::vector<std::string>& arguments = {"600"}) {
        std::filesystem::create_symlink(program, scratch / "SorvantiPlayer");
        run = std::make_unique<ProcessRun>(scratch.path(), scratch / "SorvantiPlayer", arguments);
        started = SystemClock::shared().wallNow();
    }
};

// The body of the block "health: <name>", a shell text.
inline std::string healthBlock(const std::string& name) {
    const ManualBlock block = manualBlock("operating.md", "health", name);
    EXPECT_EQ(block.language, "sh");
    return block.body;
}

// Runs the block "health: <name>" on `root` and waits for it.
inline ProcessOutput runHealthBlock(const std::filesystem::path& root, const std::string& name) {
    return RootScript(root, healthBlock(name)).run->wait();
}

// Expects of the check's output its exit status and its one line, which must match `line` (a
// regular expression).
inline void expectHealthLine(const ProcessOutput& output, int status, const std::string& line) {
    EXPECT_EQ(output.exitStatus, status) << output.out << output.err;
    EXPECT_EQ(output.err, "");
    EXPECT_TRUE(std::regex_match(output.out, std::regex(line + "\n"))) << output.out;
}

// Runs the check on `root` and expects its status and line.
inline void expectHealthVerdict(const std::filesystem::path& root, int status, const std::string& line) {
    expectHealthLine(runHealthBlock(root, "check"), status, line);
}

// The "healthy:" line of a runtime ("classic", "compact", "deployment") and a pid, as a regular
// expression.
inline std::string healthyLine(const std::string& runtime, const std::string& pid) {
    return "healthy: the " + runtime + " runtime \\(pid " + pid +
           "\\) played [0-9.]+ s of output in the [0-9.]+ s between two records; \"journalState\" is \"[A-Za-z]+\"";
}

// What ends a line for journal issues listed at both readings with nothing refused or lost in
// between; `issues` is the array as the check prints it, a regular expression.
inline std::string earlierIssues(const std::string& issues) {
    return "; \"journalIssues\" is " + issues +
           ", listed at the first reading already, with nothing refused or lost between the readings";
}

}  // namespace sorvanti::testing
