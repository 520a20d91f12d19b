/*
 * Keeps a child process running within a restart budget and a state document in step with it.
 * runService checks the plan, takes the service lease and loads the document, then prints it,
 * rewrites it or hands it to a Supervisor. There supervise loops: attempt spawns the child through
 * serviceSpawn, watch polls it until it is reaped, and the AttemptEnd decides between stopping and
 * another try. The stop flag set by signals is tested between steps, and the attempt count lives
 * in the document, not in the Supervisor.
 */
#include "SorvantiStartup/Service.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "SorvantiStartup/AttemptWatch.h"
#include "SorvantiStartup/ChildRunner.h"
#include "SorvantiStartup/Launcher.h"
#include "SorvantiStartup/PrivateFiles.h"
#include "SorvantiStartup/ServiceState.h"

namespace sorvanti {

namespace {

constexpr std::int64_t attemptBudget = 4;
constexpr double restartDelayStep = 0.05;
const std::string requestedStop = "requestedStop";

bool stopping() { return stopRequested.load() != 0; }

// A signal ends the sleep early; every caller tests the stop flag next.
void sleepFor(double seconds) {
    // The seconds field is fixed at 0, so `seconds` must stay below 1: 0.25 gives 250000000 ns,
    // while 1.0 would give 1000000000, which nanosleep rejects without sleeping.
    struct timespec interval {0, static_cast<long>(seconds * 1e9)};
    ::nanosleep(&interval, nullptr);
}

void killAndReap(pid_t pid) {
    ::kill(pid, SIGKILL);
    int status = 0;
    // A stop signal can interrupt the blocking wait, so EINTR is retried; otherwise the killed
    // child would stay a zombie.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

struct AttemptEnd {
    int status = 0;
    std::optional<std::string> pending;
};

class Supervisor {
public:
    Supervisor(const ServicePlan& plan, J& state, const ServiceSeams& seams)
        : plan_(plan), state_(state), seams_(seams), path_(serviceStatePath(plan)) {}

    void run() {
        // Both states are final for this action: a new start prints them and spawns nothing until
        // a reset writes "ready".
        const std::string& current = *state_.find("state")->asString();
        if (current == "stopped" || current == "attention") {
            printLine(state_);
            return;
        }
        installStopHandlers();
        try {
            supervise();
        } catch (const Failure& failure) {
            recordEnding(failure.code);
            throw;
        } catch (...) {
            recordEnding(unexpectedFailureCode);
            throw;
        }
    }

private:
    void supervise() {
        if (stopping()) return stopAndPrint();
        while (true) {
            std::int64_t attempts = state_.find("attempts")->integer();
            // With production delays and a child that keeps failing, start 1 is immediate and
            // starts 2, 3 and 4 follow waits of 5, 30 and 120 seconds. The fourth failure leaves
            // attempts at 4, and the loop ends here.
            if (attempts >= attemptBudget) {
                save("attention", "restartBudgetExhausted");
                if (stopping()) save("stopped", requestedStop);
                printLine(state_);
                return;
            }
            if (attempts >= 1 && !waitRestartDelay(attempts)) return stopAndPrint();
            // Counted and saved before the spawn, so an attempt cut short together with the
            // supervisor has still used up its place in the budget.
            state_.set("attempts", J::number(attempts + 1));
            save("running", "starting");
            AttemptEnd end = attempt();
            if (stopping()) return save("stopped", requestedStop);
            // Exit status 0 alone is not enough: a child that ends cleanly after being terminated
            // for a pending reason is retried.
            if (end.status == 0 && !end.pending) return save("stopped", "normalExit");
            // The status is the raw wait status, not the exit code: exit code 1 is recorded as
            // childExit_256, and death by SIGKILL normally as childExit_9.
            save("retrying", end.pending.value_or("childExit_" + std::to_string(end.status)));
            if (stopping()) return stopAndPrint();
        }
    }

    // No ending may leave the document claiming an attempt or a child that no longer runs: it
    // records the failure's code, as the caller prints it, or a stop for a stop request met
    // while the plan was checked again. Best effort: the failure may be this very write, and
    // the original failure is what the caller reports.
    void recordEnding(const std::string& code) noexcept {
        try {
            if (code == "startup_stop_requested") {
                save("stopped", requestedStop);
            } else {
                save("attention", code);
            }
        } catch (...) {
        }
    }

    void save(const std::string& state, const std::optional<std::string>& reason = std::nullopt,
              std::optional<std::int32_t> childPID = std::nullopt) {
        saveServiceState(state_, path_, state, reason, childPID, seams_.clock->wallNow(), seams_.writeState);
    }

    void stopAndPrint() {
        save("stopped", requestedStop);
        printLine(state_);
    }

    double now() const { return seams_.clock->uptime(); }

    // False when a stop was requested during the wait.
    bool waitRestartDelay(std::int64_t attempts) {
        save("retrying", "previousRunFailed");
        // Attempts 1 picks the first delay and attempts 3 the third; higher counts reuse the last.
        // The index needs attempts of at least 1 and a list that is not empty.
        std::size_t position = std::min(static_cast<std::size_t>(attempts), plan_.restartDelays.size());
        double deadline = now() + plan_.restartDelays[position - 1];
        while (now() < deadline && !stopping()) sleepFor(restartDelayStep);
        return !stopping();
    }

    AttemptEnd attempt() {
        pid_t pid = serviceSpawn(plan_);
        double firstProgress = now();
        double start = now();
        // From here on no failure may leave the child behind.
        try {
            save("running", std::nullopt, pid);
            return watch(pid, start, firstProgress);
        } catch (...) {
            killAndReap(pid);
            throw;
        }
    }

    AttemptEnd watch(pid_t pid, double start, double firstProgress) {
        AttemptWatch watch({plan_.startupGrace, plan_.stallLimit, plan_.stableAfter}, pid, start, firstProgress);
        double nextCheck = start;
        std::optional<double> terminatedAt;
        double pause = plan_.pollInterval >= 1 ? 0.25 : 0.05;
        AttemptEnd end;
        pid_t polled = ::waitpid(pid, &end.status, WNOHANG);
        // Saved at once, because the clock, health and state calls in the loop may overwrite errno
        // before it is tested.
        int pollError = errno;
        while (polled != pid) {
            if (polled < 0 && pollError != EINTR) throw Failure("service_wait");
            double current = now();
            // Once SIGTERM is sent, health is no longer checked and nothing more is saved here;
            // the loop only waits for the child to end or the grace to run out.
            if (!terminatedAt) {
                if (current >= nextCheck && !stopping()) {
                    watch.check(current, readHealth(plan_.root));
                    nextCheck = current + plan_.pollInterval;
                    if (watch.becomesStable(current)) {
                        // Back to 1, not 0, because the current run counts as the first attempt: a
                        // later failure waits the first delay and has three starts left.
                        state_.set("attempts", J::number(std::int64_t{1}));
                        save("running", "stable", pid);
                    }
                }
                bool stop = stopping();
                if (stop) {
                    // A stop outranks a pending reason. The pid is saved because the child still
                    // runs; supervise saves again without it after the child is reaped.
                    save("stopped", requestedStop, pid);
                } else if (watch.pending()) {
                    save("retrying", *watch.pending(), pid);
                }
                if (stop || watch.pending()) {
                    ::kill(pid, SIGTERM);
                    terminatedAt = current;
                }
            }
            // Repeated on each pass until waitpid returns the pid. The child is not reaped before
            // that, so the number cannot have passed to another process.
            if (terminatedAt && current - *terminatedAt > plan_.killGrace) ::kill(pid, SIGKILL);
            sleepFor(pause);
            polled = ::waitpid(pid, &end.status, WNOHANG);
            pollError = errno;
        }
        end.pending = watch.pending();
        return end;
    }

    const ServicePlan& plan_;
    J& state_;
    const ServiceSeams& seams_;
    std::string path_;
};

// Reset and stop rewrite the document without a history entry, and only while no start chain
// or player of this user runs.
void rewriteState(const ServicePlan& plan, J& state, const std::string& action, const ServiceSeams& seams) {
    Lease playerLease(seams.playerLeasePath);
    if (action == "--service-reset") {
        // The next start then has no restart delay and the full budget of four. A stop leaves the
        // count as it was.
        state.set("attempts", J::number(std::int64_t{0}));
        state.set("state", J::string("ready"));
        state.set("reason", J::null());
    } else {
        state.set("state", J::string("stopped"));
        state.set("reason", J::string(requestedStop));
    }
    state.set("childPID", J::null());
    seams.writeState(state, serviceStatePath(plan));
    printLine(state);
}

}  // namespace

void runService(const std::string& planPath, const std::string& action, const ServiceSeams& seams) {
    ServicePlan plan(planPath);
    Lease serviceLease(seams.serviceLeasePath);
    // Read only after the lease is taken, so that another holder's last write is not missed.
    J state = serviceState(plan);
    if (action == "--service-inspect") {
        printLine(state);
    } else if (action == "--service-reset" || action == "--service-stop") {
        rewriteState(plan, state, action, seams);
    } else {
        Supervisor(plan, state, seams).run();
    }
}

std::int32_t serviceSpawn(const ServicePlan& plan) {
    // Built only for its checks, which throw if a file changed since the supervisor started; the
    // values used below still come from `plan`.
    ServicePlan unchangedPlan(plan.path);
    std::vector<std::string> arguments = {plan.startup, "--player", plan.player, "--player-sha256", plan.playerSHA256,
                                          "--config",   plan.config};
    if (plan.maintenancePlan) arguments.insert(arguments.end(), {"--maintenance-plan", *plan.maintenancePlan});
    arguments.push_back("--");
    arguments.insert(arguments.end(), plan.arguments.begin(), plan.arguments.end());

    SpawnActions actions("service_spawn");
    // The child applies these actions in order, so 0 to 2 are opened before everything from 3
    // upwards is closed.
    if (::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0) != 0 ||
        ::posix_spawn_file_actions_addopen(actions.get(), STDOUT_FILENO, "/dev/null", O_WRONLY, 0) != 0 ||
        ::posix_spawn_file_actions_addopen(actions.get(), STDERR_FILENO, "/dev/null", O_WRONLY, 0) != 0 ||
        // Whatever the service manager left open (without close-on-exec) stays with the supervisor.
        ::posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1) != 0) {
        throw Failure("service_spawn");
    }
    CStringVector argv(arguments);
    CStringVector envp(environmentWithout(leaseVariable));
    const SpawnAttributes attributes(SpawnAttributes::StopSignals::held, "service_spawn");
    pid_t pid = 0;
    // posix_spawn returns the error number itself, and pid is meaningful only when it returns 0.
    if (::posix_spawn(&pid, plan.startup.c_str(), actions.get(), attributes.get(), argv.data(), envp.data()) != 0) {
        throw Failure("service_spawn");
    }
    return pid;
}

}  // namespace sorvanti
