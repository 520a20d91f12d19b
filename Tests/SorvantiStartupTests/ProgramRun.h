#pragma once

#include <csignal>
#include <fcntl.h>
#include <optional>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "Fixtures/ProcessRun.h"
#include "SorvantiStartup/ChildRunner.h"
#include "TemporaryDirectory.h"

extern char** environ;

namespace sorvanti::testing {

struct ProgramOutput {
    int exitStatus = -1;  // -1 when the program did not exit normally
    std::string out;
    std::string err;
};

// Runs SorvantiStartup (or another program) with the given words, standard output and error
// captured in files of `scratch`, without the lease variable unless `leaseValue` is given.
class ProgramRun {
public:
    ProgramRun(const TemporaryDirectory& scratch, const std::vector<std::string>& words,
               std::optional<std::string> leaseValue = std::nullopt, std::string program = SORVANTI_PROGRAM)
        : outPath_(scratch / ("out-" + std::to_string(counter()))), errPath_(outPath_ + ".err") {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        std::vector<std::string> arguments{program};
        arguments.insert(arguments.end(), words.begin(), words.end());
        std::vector<std::string> environment;
        for (char** entry = environ; *entry; ++entry) {
            std::string text(*entry);
            if (text.rfind(std::string(leaseVariable) + "=", 0) != 0) environment.push_back(text);
        }
        if (leaseValue) environment.push_back(std::string(leaseVariable) + "=" + *leaseValue);
        CStringVector argv(arguments);
        CStringVector envp(environment);
        int result = [&] {
            const ProgramPriority priority;
            return posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
        }();
        posix_spawn_file_actions_destroy(&actions);
        if (result != 0) throw std::runtime_error("spawn failed");
    }

    pid_t pid() const { return pid_; }

    ProgramOutput wait() {
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0) {
        }
        return outputFor(status);
    }

    // Waits up to `seconds` for the program to end; nullopt when it is still running.
    std::optional<ProgramOutput> waitFor(double seconds) {
        for (int i = 0; i < static_cast<int>(seconds * 50); ++i) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) return outputFor(status);
            ::usleep(20000);
        }
        return std::nullopt;
    }

    // Waits up to `seconds` for the program to end; one still running then is killed (and
    // reported with exit status -1).
    ProgramOutput finishWithin(double seconds) {
        if (std::optional<ProgramOutput> output = waitFor(seconds)) return *output;
        ::kill(pid_, SIGKILL);
        return wait();
    }

private:
    ProgramOutput outputFor(int status) const {
        ProgramOutput output;
        output.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        output.out = contentOf(outPath_);
        output.err = contentOf(errPath_);
        return output;
    }

    static int counter() {
        static int next = 0;
        return next++;
    }
    std::string outPath_;
    std::string errPath_;
    pid_t pid_ = -1;
};

inline ProgramOutput runProgram(const TemporaryDirectory& scratch, const std::vector<std::string>& words,
                                std::optional<std::string> leaseValue = std::nullopt) {
    return ProgramRun(scratch, words, std::move(leaseValue)).wait();
}

// Waits up to 30 s for something to appear at `path` (a file a program writes when it got that
// far); false when nothing did.
inline bool waitForFile(const std::string& path) {
    for (int i = 0; i < 3000; ++i) {
        if (::access(path.c_str(), F_OK) == 0) return true;
        ::usleep(10000);
    }
    return false;
}

// What a refused start prints: these bytes alone, no line feed after them.
inline std::string notStarted(const std::string& code) {
    return "{\"reason\":\"" + code + "\",\"state\":\"notStarted\"}";
}

// The line a failed service action prints.
inline std::string attentionLine(const std::string& code) {
    return "{\"reason\":\"" + code + "\",\"state\":\"attention\"}\n";
}

// Runs one service action ("--service", "--service-inspect", ...) on the plan to its end; one
// still running after two minutes is killed (exit status -1).
inline ProgramOutput runServiceAction(const TemporaryDirectory& scratch, const std::string& word,
                                      const std::string& planPath) {
    return ProgramRun(scratch, {word, planPath}).finishWithin(120);
}

}  // namespace sorvanti::testing
