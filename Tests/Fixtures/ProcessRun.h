#pragma once

#include "Fixtures/Eventually.h"

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace sorvanti::testing {

// While it lives, programs that the calling thread starts run ahead of the machine's other
// work, as a device's player runs on a device given to it: their real-time parts (the simulated
// output's render thread, the loop that keeps it fed, the route and clock checks) then hold on
// a machine that also runs builds and the other suites. Only where the process may raise a
// priority (root in CI); elsewhere the programs run as before. Per thread: the spawned child
// inherits the calling thread's niceness, and the destructor restores it.
class ProgramPriority {
public:
    static constexpr int raise = 10;
    ProgramPriority();
    ~ProgramPriority();
    ProgramPriority(const ProgramPriority&) = delete;
    ProgramPriority& operator=(const ProgramPriority&) = delete;

private:
    int previous_ = 0;
    bool raised_ = false;
};

// How to start one program.
struct ProcessOptions {
    // Variables to set (a value) or remove (nullopt) in the child's copy of this process's
    // environment.
    std::map<std::string, std::optional<std::string>> environment;
    // Descriptors of this process handed to the child: child number -> descriptor here. They
    // are open in the child without close-on-exec.
    std::map<int, int> inheritedDescriptors;
    // The child's argv[0]; the program's path when absent.
    std::optional<std::string> argumentZero;
};

struct ProcessOutput {
    int exitStatus = -1;  // -1 when the program did not exit normally
    int signal = 0;       // the signal that ended it, or 0
    std::string out;
    std::string err;
};

// A started program whose standard output and error go to files in `scratch`; standard input
// is /dev/null. Waits for the child on destruction if nobody did (killing it first).
class ProcessRun {
public:
    ProcessRun(const std::filesystem::path& scratch, const std::filesystem::path& program,
               const std::vector<std::string>& arguments, const ProcessOptions& options = {});
    ~ProcessRun();
    ProcessRun(const ProcessRun&) = delete;
    ProcessRun& operator=(const ProcessRun&) = delete;

    pid_t pid() const noexcept { return pid_; }
    void signal(int number) const;
    // Whether the program still runs; one that ended and waits to be collected does not.
    // Collects nothing.
    bool running() const;
    // Waits for the end and collects the output. Call once (or killAndWait).
    ProcessOutput wait();
    // Ends the program with SIGKILL, then wait(): for diagnostics after a test gave up on it.
    ProcessOutput killAndWait();

private:
    std::filesystem::path outPath_;
    std::filesystem::path errPath_;
    pid_t pid_ = -1;
    bool waited_ = false;
};

// Whether a process with this id runs, anyone's child; one that ended and waits to be
// collected does not.
bool processRuns(pid_t pid);

// The state letter of the process in /proc ('R', 'S', 'T' when stopped, 'Z', ...), or 0 when
// there is no such process.
char processState(pid_t process);

// Whether the process has signal `number` in hand, blocked or caught by its main thread (as
// /proc tells); false when there is no such process.
bool holdsSignal(pid_t process, int number);

// Starts the program and waits for it.
ProcessOutput runProcess(const std::filesystem::path& scratch, const std::filesystem::path& program,
                         const std::vector<std::string>& arguments, const ProcessOptions& options = {});

// Waits until `path` exists (polling through `eventually`).
bool waitForPath(const std::filesystem::path& path, double seconds = 60);

// A program's own events, waited for as long as it runs: a start-up that a busy machine
// stretches is not a failure; an ended program gives up at once. The guard (real time) only
// keeps a hung program from holding the suite.
inline constexpr double processGuardSeconds = 480;
bool waitWhileRunning(const ProcessRun& run, const std::function<bool()>& condition,
                      double guardSeconds = processGuardSeconds);
bool waitForPathWhileRunning(const ProcessRun& run, const std::filesystem::path& path,
                             double guardSeconds = processGuardSeconds);

}  // namespace sorvanti::testing
