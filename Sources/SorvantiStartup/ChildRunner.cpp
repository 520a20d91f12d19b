#include "SorvantiStartup/ChildRunner.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "SorvantiStartup/Failure.h"

extern char** environ;

namespace sorvanti {

namespace {

constexpr double pollInterval = 0.02;
constexpr double termGrace = 1.0;
constexpr double killGrace = 2.0;

class ReportFile {
public:
    explicit ReportFile(int fd) : fd(fd) {}
    ~ReportFile() { ::close(fd); }
    ReportFile(const ReportFile&) = delete;
    ReportFile& operator=(const ReportFile&) = delete;
    const int fd;
};

class Waiter {
public:
    Waiter(pid_t pid, const ChildRunnerSeams& seams) : pid_(pid), seams_(seams) {}

    // True once the child is reaped; throws "worker_wait_failed" on a failed poll.
    bool poll() {
        while (true) {
            pid_t result = ::waitpid(pid_, &status, WNOHANG);
            if (result == pid_) return true;
            if (result == 0) return false;
            if (errno != EINTR) throw Failure("worker_wait_failed");
        }
    }

    void sleep() {
        if (seams_.sleep) {
            seams_.sleep(pollInterval);
            return;
        }
        struct timespec interval {0, static_cast<long>(pollInterval * 1e9)};
        while (::nanosleep(&interval, &interval) != 0 && errno == EINTR) {
        }
    }

    double now() const { return seams_.clock->uptime(); }

    // Polls at once and then every interval until reaped or `grace` seconds have passed.
    bool pollFor(double grace) {
        double start = now();
        while (true) {
            if (poll()) return true;
            if (now() - start >= grace) return false;
            sleep();
        }
    }

    // After a wait failure or an unreaped child: kill and try to reap for a last grace.
    [[noreturn]] void abandon(const char* code) {
        ::kill(pid_, SIGKILL);
        double start = now();
        while (now() - start < killGrace) {
            pid_t result = ::waitpid(pid_, &status, WNOHANG);
            if (result == pid_ || (result < 0 && errno != EINTR)) break;
            sleep();
        }
        throw Failure(code);
    }

    int status = 0;

private:
    pid_t pid_;
    const ChildRunnerSeams& seams_;
};

}  // namespace

CStringVector::CStringVector(const std::vector<std::string>& strings) : strings_(strings) {
    for (std::string& s : strings_) pointers_.push_back(s.data());
    pointers_.push_back(nullptr);
}

SpawnActions::SpawnActions(const char* failureCode) {
    if (::posix_spawn_file_actions_init(&actions_) != 0) throw Failure(failureCode);
}

SpawnActions::~SpawnActions() { ::posix_spawn_file_actions_destroy(&actions_); }

SpawnAttributes::SpawnAttributes(StopSignals stopSignals, const char* failureCode) {
    if (::posix_spawnattr_init(&attributes_) != 0) throw Failure(failureCode);
    if (!setSpawnedStopSignals(attributes_, stopSignals)) {
        ::posix_spawnattr_destroy(&attributes_);
        throw Failure(failureCode);
    }
}

SpawnAttributes::~SpawnAttributes() { ::posix_spawnattr_destroy(&attributes_); }

std::vector<std::string> environmentWithout(const std::string& name) {
    std::vector<std::string> result;
    std::string prefix = name + "=";
    for (char** entry = environ; entry && *entry; ++entry) {
        std::string text(*entry);
        if (text.rfind(prefix, 0) != 0) result.push_back(std::move(text));
    }
    return result;
}

std::vector<std::string> environmentWith(const std::string& name, const std::string& value) {
    std::vector<std::string> result = environmentWithout(name);
    result.push_back(name + "=" + value);
    return result;
}

ChildResult child(const std::string& path, const std::vector<std::string>& arguments, const Lease& lease,
                  double seconds, const ChildRunnerSeams& seams) {
    std::string reportTemplate = seams.reportDirectory + "/sorvanti-startup-XXXXXX";
    int reportFd = ::mkostemp(reportTemplate.data(), O_CLOEXEC);
    if (reportFd < 3) {
        if (reportFd >= 0) {
            ::unlink(reportTemplate.c_str());
            ::close(reportFd);
        }
        throw Failure("worker_report_unavailable");
    }
    ReportFile report(reportFd);
    ::unlink(reportTemplate.c_str());

    SpawnActions actions("spawn_actions");
    // dup2 onto itself clears close-on-exec in the child only, so the lease is inherited.
    if (::posix_spawn_file_actions_adddup2(actions.get(), lease.fd, lease.fd) != 0 ||
        ::posix_spawn_file_actions_adddup2(actions.get(), report.fd, STDOUT_FILENO) != 0 ||
        ::posix_spawn_file_actions_addclose(actions.get(), report.fd) != 0 ||
        ::posix_spawn_file_actions_addopen(actions.get(), STDERR_FILENO, "/dev/null", O_WRONLY, 0) != 0) {
        throw Failure("spawn_actions");
    }

    std::vector<std::string> argumentStrings{path};
    argumentStrings.insert(argumentStrings.end(), arguments.begin(), arguments.end());
    CStringVector argv(argumentStrings);
    CStringVector envp(environmentWith(leaseVariable, std::to_string(lease.fd)));
    const SpawnAttributes attributes(SpawnAttributes::StopSignals::unblocked, "spawn_actions");
    pid_t pid = 0;
    if (::posix_spawn(&pid, path.c_str(), actions.get(), attributes.get(), argv.data(), envp.data()) != 0) {
        throw Failure("worker_unavailable");
    }

    Waiter waiter(pid, seams);
    ChildResult result;
    try {
        double start = waiter.now();
        bool reaped = false;
        while (!(reaped = waiter.poll())) {
            if (stopRequested.load() != 0 || waiter.now() >= start + seconds) break;
            waiter.sleep();
        }
        if (!reaped) {
            result.terminated = true;
            ::kill(pid, SIGTERM);
            if (!waiter.pollFor(termGrace)) {
                ::kill(pid, SIGKILL);
                if (!waiter.pollFor(killGrace)) waiter.abandon("worker_unreaped");
            }
        }
    } catch (const Failure& failure) {
        if (failure.code != "worker_wait_failed") throw;
        waiter.abandon("worker_wait_failed");
    }
    result.status = waiter.status;

    if (stopRequested.load() != 0) throw Failure("startup_stop_requested");
    if (::lseek(report.fd, 0, SEEK_SET) != 0) throw Failure("worker_report_read");
    result.output.resize(childOutputBudget + 1);
    ssize_t count = ::read(report.fd, result.output.data(), result.output.size());
    if (count < 0 || static_cast<std::size_t>(count) > childOutputBudget) throw Failure("worker_report_budget");
    result.output.resize(static_cast<std::size_t>(count));
    return result;
}

J runMaintenance(const std::string& self, const std::string& configuration,
                 const std::optional<std::string>& plan, const Lease& lease, const ChildRunnerSeams& seams) {
    auto deferred = [](const std::string& reason, const char* flag, bool flagValue) {
        return J::object({{"state", J::string("deferred")}, {"reason", J::string(reason)},
                          {flag, J::boolean(flagValue)}});
    };
    if (!plan) return J::object({{"state", J::string("notConfigured")}});
    ChildResult result;
    try {
        result = child(self, {"--worker", "--config", configuration, "--maintenance-plan", *plan}, lease,
                       childTimeBudget, seams);
    } catch (const Failure& failure) {
        if (failure.code == "worker_report_unavailable" || failure.code == "spawn_actions" ||
            failure.code == "worker_unavailable") {
            return deferred(failure.code, "workerStarted", false);
        }
        throw;
    }
    if (result.status == 0 && !result.terminated) {
        try {
            J report = J::parse(result.output);
            if (report.isObject()) {
                report.set("workerReaped", J::boolean(true));
                return report;
            }
        } catch (const Failure&) {
        }
        return deferred("maintenance_report_invalid", "workerReaped", true);
    }
    return deferred(result.terminated ? "maintenance_time_budget" : "maintenance_worker_failed",
                    "workerReaped", true);
}

}  // namespace sorvanti
