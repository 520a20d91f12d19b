/*
 * Starts programs with posix_spawn and follows them through waitpid and /proc. The constructor
 * assembles descriptors, arguments, environment and signal attributes, then spawns; wait()
 * collects the child and reads back the two files it wrote to. `waited_` ties the methods
 * together: once it is set, running() and the destructor leave the process id alone, because the
 * kernel may give it to another process.
 */
#include "Fixtures/ProcessRun.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <spawn.h>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Fixtures/ScratchDirectory.h"
#include "SorvantiSupport/StopSignals.h"

extern char** environ;

namespace sorvanti::testing {
namespace {

// The pointers lead into `texts`, which must stay alive and unchanged until the spawn call
// returns. The closing null pointer is how exec finds the end of argv and of the environment.
std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> result;
    for (std::string& text : texts) result.push_back(text.data());
    result.push_back(nullptr);
    return result;
}

// The process id keeps test processes sharing a scratch directory apart, the counter the runs
// within one process: in process 41 the first run writes "process-41-0.out" and
// "process-41-0.out.err".
std::string nextName() {
    static std::atomic<int> counter{0};
    return "process-" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1));
}

}  // namespace

ProgramPriority::ProgramPriority() {
    // A per-thread value on Linux: "who" 0 is the calling thread.
    errno = 0;
    previous_ = ::getpriority(PRIO_PROCESS, 0);
    // -1 is also a valid niceness, so only errno, cleared beforehand, tells a failure. `raised_`
    // then stays false and the destructor changes nothing.
    if (errno != 0) return;
    // A lower niceness means a higher priority: from 0 this asks for -10.
    raised_ = ::setpriority(PRIO_PROCESS, 0, previous_ - raise) == 0;
}

ProgramPriority::~ProgramPriority() {
    if (raised_) ::setpriority(PRIO_PROCESS, 0, previous_);
}

ProcessRun::ProcessRun(const std::filesystem::path& scratch, const std::filesystem::path& program,
                       const std::vector<std::string>& arguments, const ProcessOptions& options)
    : outPath_(scratch / (nextName() + ".out")), errPath_(outPath_.string() + ".err") {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // dup2 leaves the copy without close-on-exec (also when both numbers are equal).
    for (const auto& [child, here] : options.inheritedDescriptors) {
        // The actions run in the order they were added, so an entry for child number 1 or 2
        // replaces the output file opened above.
        posix_spawn_file_actions_adddup2(&actions, here, child);
    }
    std::vector<std::string> argv{options.argumentZero.value_or(program.string())};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text(*entry);
        const std::string name = text.substr(0, text.find('='));
        // Every variable named in the options is dropped here, whether it is to be set or removed.
        // A set one is added below, so the child never sees two entries for it.
        if (!options.environment.contains(name)) environment.push_back(text);
    }
    for (const auto& [name, value] : options.environment) {
        if (value) environment.push_back(name + "=" + *value);
    }
    // Taken only now that both vectors are complete; adding a string later could move the others
    // and leave the pointers dangling.
    std::vector<char*> argvPointers = pointers(argv);
    std::vector<char*> environmentPointers = pointers(environment);
    // As from a shell: SIGTERM and SIGINT at their default action and unblocked, whatever this
    // thread holds (a test that watched the signals in-process leaves them blocked here).
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    setSpawnedStopSignals(attributes, SpawnedStopSignals::unblocked);
    // The lambda limits the raised priority to the spawn itself: the child inherits it, and this
    // thread has its old niceness back before anything else happens.
    const int result = [&] {
        const ProgramPriority priority;
        return posix_spawn(&pid_, program.c_str(), &actions, &attributes, argvPointers.data(),
                           environmentPointers.data());
    }();
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns the error number. Throwing from the constructor means the destructor
    // does not run, so SIGKILL is never sent to the initial `pid_` of -1, which kill() takes as
    // every process it may signal.
    if (result != 0) throw std::runtime_error("cannot start " + program.string());
}

ProcessRun::~ProcessRun() {
    if (waited_) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    // A signal handled by this thread can interrupt the wait; giving up then would leave a zombie
    // behind.
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
}

void ProcessRun::signal(int number) const { ::kill(pid_, number); }

bool ProcessRun::running() const { return !waited_ && processRuns(pid_); }

bool processRuns(pid_t pid) {
    const char state = processState(pid);
    // An ended child keeps its /proc entry as 'Z' until its parent collects it, so the entry alone
    // does not prove that it runs.
    return state != 0 && state != 'Z';
}

ProcessOutput ProcessRun::wait() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0) {
        if (errno != EINTR) throw std::runtime_error("waitpid failed");
    }
    waited_ = true;
    ProcessOutput output;
    if (WIFEXITED(status)) output.exitStatus = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) output.signal = WTERMSIG(status);
    // Read only after the child has ended, when everything it wrote itself is in the files.
    output.out = readTestFile(outPath_);
    output.err = readTestFile(errPath_);
    return output;
}

ProcessOutput ProcessRun::killAndWait() {
    ::kill(pid_, SIGKILL);
    return wait();
}

char processState(pid_t process) {
    // The state follows the command name in parentheses, which may itself hold ") ".
    std::ifstream file("/proc/" + std::to_string(process) + "/stat");
    const std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const std::size_t close = stat.rfind(')');
    // The state letter stands two past the last parenthesis: in "7 (a) b) S 1" that is at index 7
    // and 'S' at 9. Without a process the text is empty, no parenthesis is found, and the result
    // is 0.
    return close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : 0;
}

bool holdsSignal(pid_t process, int number) {
    std::ifstream status("/proc/" + std::to_string(process) + "/status");
    // The masks hold signal n in bit n - 1: SIGTERM, 15, is 0x4000.
    const unsigned long long bit = 1ULL << (number - 1);
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("SigBlk:", 0) == 0 || line.rfind("SigCgt:", 0) == 0) {
            if (std::stoull(line.substr(7), nullptr, 16) & bit) return true;
        }
    }
    return false;
}

ProcessOutput runProcess(const std::filesystem::path& scratch, const std::filesystem::path& program,
                         const std::vector<std::string>& arguments, const ProcessOptions& options) {
    return ProcessRun(scratch, program, arguments, options).wait();
}

bool waitForPath(const std::filesystem::path& path, double seconds) {
    return eventually([&] { return ::access(path.c_str(), F_OK) == 0; }, std::chrono::duration<double>(seconds));
}

bool waitWhileRunning(const ProcessRun& run, const std::function<bool()>& condition, double guardSeconds) {
    bool met = false;
    // The condition is asked before the process state, so an event that is already there counts
    // even if the program has ended. `met` keeps the reason the polling stopped.
    eventually([&] { return (met = condition()) || !run.running(); }, std::chrono::duration<double>(guardSeconds));
    // An event written just before the end still counts.
    return met || condition();
}

bool waitForPathWhileRunning(const ProcessRun& run, const std::filesystem::path& path, double guardSeconds) {
    return waitWhileRunning(run, [&] { return ::access(path.c_str(), F_OK) == 0; }, guardSeconds);
}

}  // namespace sorvanti::testing
