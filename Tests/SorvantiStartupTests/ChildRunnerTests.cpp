#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <pthread.h>
#include <spawn.h>
#include <functional>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "SorvantiStartup/ChildRunner.h"
#include "SorvantiStartup/PrivateFiles.h"
#include "TemporaryDirectory.h"

extern char** environ;

namespace sorvanti {
namespace {

using testing::TemporaryDirectory;

// A private directory for the reports, a private lease and a fake clock that only moves once
// the worker said it is ready (its marker file exists), so budgets never depend on real speed.
class ChildRunnerTest : public ::testing::Test {
protected:
    ChildRunnerTest() : lease(dir / "player.lock") {
        seams.reportDirectory = reports.path();
        seams.clock = &clock;
        seams.sleep = [this](double seconds) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            if (::access(marker().c_str(), F_OK) == 0) clock.advance(seconds);
        };
    }
    ~ChildRunnerTest() override { stopRequested.store(0); }

    std::string marker() const { return dir / "ready"; }
    std::string plan(const std::string& mode) const { return dir.write("plan", mode + "\n"); }

    std::string codeOf(const std::function<void()>& action) {
        try {
            action();
        } catch (const Failure& failure) {
            return failure.code;
        }
        return "ok";
    }

    ChildResult run(const std::string& mode, double budget = 5.0) {
        return child(SORVANTI_HELPER_FAKEWORKER, {"--worker", "--config", "c", "--maintenance-plan", plan(mode)},
                     lease, budget, seams);
    }

    J maintain(const std::string& mode) {
        return runMaintenance(SORVANTI_HELPER_FAKEWORKER, dir / "config.json", plan(mode), lease, seams);
    }

    TemporaryDirectory dir;
    TemporaryDirectory reports;
    Lease lease;
    ManualClock clock;
    ChildRunnerSeams seams;
};

TEST_F(ChildRunnerTest, OutputUpToTheBudgetIsAccepted) {
    ChildResult result = run("bytes:16384");
    EXPECT_EQ(result.status, 0);
    EXPECT_FALSE(result.terminated);
    EXPECT_EQ(result.output.size(), 16384u);
    EXPECT_EQ(codeOf([&] { run("bytes:16385"); }), "worker_report_budget");
    EXPECT_TRUE(reports.names().empty());
}

TEST_F(ChildRunnerTest, AWorkerIgnoringSigtermIsKilledAfterTheGrace) {
    ::unlink(marker().c_str());
    double start = clock.uptime();
    ChildResult result = run("ignore-term:" + marker());
    EXPECT_TRUE(result.terminated);
    EXPECT_TRUE(WIFSIGNALED(result.status));
    EXPECT_EQ(WTERMSIG(result.status), SIGKILL);
    double elapsed = clock.uptime() - start;
    EXPECT_GE(elapsed, 6.0);
    EXPECT_LT(elapsed, 8.0);
    EXPECT_TRUE(reports.names().empty());
}

TEST_F(ChildRunnerTest, AStopRequestStopsTheChildAndFails) {
    ::unlink(marker().c_str());
    // The clock keeps moving after the stop, so a worker that misses its SIGTERM is killed after
    // the grace instead of hanging the test.
    seams.sleep = [this](double seconds) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (::access(marker().c_str(), F_OK) == 0) {
            stopRequested.store(1);
            clock.advance(seconds);
        }
    };
    EXPECT_EQ(codeOf([&] { run("term-exits:" + marker()); }), "startup_stop_requested");
    EXPECT_TRUE(reports.names().empty());
}

TEST_F(ChildRunnerTest, MissingExecutableOrReportDirectoryAreStartFailures) {
    EXPECT_EQ(codeOf([&] { child(dir / "missing", {}, lease, 5.0, seams); }), "worker_unavailable");
    seams.reportDirectory = dir / "missing";
    EXPECT_EQ(codeOf([&] { run("object"); }), "worker_report_unavailable");
}

TEST_F(ChildRunnerTest, MaintenanceReports) {
    ::unlink(marker().c_str());
    struct Case {
        std::string mode;
        std::string report;
    };
    const Case cases[] = {
        {"object", "{\"state\":\"done\",\"workerReaped\":true}"},
        {"print\n{\"a\":1}  \n\n", "{\"a\":1,\"workerReaped\":true}"},
        {"print\n[1]", "{\"reason\":\"maintenance_report_invalid\",\"state\":\"deferred\",\"workerReaped\":true}"},
        {"print\n{\"a\":1}\nmore", "{\"reason\":\"maintenance_report_invalid\",\"state\":\"deferred\",\"workerReaped\":true}"},
        {"print\n\"\\x\"", "{\"reason\":\"maintenance_report_invalid\",\"state\":\"deferred\",\"workerReaped\":true}"},
        {"exit:3", "{\"reason\":\"maintenance_worker_failed\",\"state\":\"deferred\",\"workerReaped\":true}"},
        {"killed", "{\"reason\":\"maintenance_worker_failed\",\"state\":\"deferred\",\"workerReaped\":true}"},
        {"term-exits:" + marker(), "{\"reason\":\"maintenance_time_budget\",\"state\":\"deferred\",\"workerReaped\":true}"},
        {"ignore-term:" + marker(), "{\"reason\":\"maintenance_time_budget\",\"state\":\"deferred\",\"workerReaped\":true}"},
    };
    for (const Case& c : cases) {
        ::unlink(marker().c_str());
        EXPECT_EQ(maintain(c.mode).text(), c.report) << c.mode;
    }
    ::unlink(marker().c_str());
    EXPECT_EQ(runMaintenance(SORVANTI_HELPER_FAKEWORKER, "c", std::nullopt, lease, seams).text(),
              "{\"state\":\"notConfigured\"}");
    EXPECT_EQ(runMaintenance(dir / "missing", "c", dir / "plan", lease, seams).text(),
              "{\"reason\":\"worker_unavailable\",\"state\":\"deferred\",\"workerStarted\":false}");
    EXPECT_EQ(codeOf([&] { maintain("bytes:16385"); }), "worker_report_budget");
    EXPECT_TRUE(reports.names().empty());
}

// The launcher holds the stop signals around its own steps, and may have been started with
// SIGINT ignored; what it spawns gets them as each child needs, whatever that state: the probe
// and the worker at their default action, unblocked, so that the runner's SIGTERM ends them;
// the start chain the supervisor spawns held, so that a stop before its first instruction waits
// for the launcher instead of killing it.
TEST_F(ChildRunnerTest, ChildrenGetTheStopSignalsAsTheyNeedWhateverTheLaunchersState) {
    sigset_t mask;
    ::pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    struct sigaction interrupt {};
    ::sigaction(SIGINT, nullptr, &interrupt);

    const auto state = [](bool blocked) {
        const std::string value = blocked ? "true" : "false";
        return "{\"intBlocked\":" + value + ",\"intIgnored\":false,\"termBlocked\":" + value +
               ",\"termIgnored\":false}";
    };
    holdStopSignals();
    std::signal(SIGINT, SIG_IGN);
    EXPECT_EQ(run("signals").output, state(false));

    defaultStopSignals();
    std::signal(SIGINT, SIG_IGN);
    const std::string out = dir / "held.out";
    SpawnActions actions("spawn_actions");
    ::posix_spawn_file_actions_addopen(actions.get(), STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const SpawnAttributes attributes(SpawnAttributes::StopSignals::held, "service_spawn");
    CStringVector argv({SORVANTI_HELPER_FAKEWORKER, "--worker", "--config", "c", "--maintenance-plan", plan("signals")});
    pid_t pid = 0;
    ASSERT_EQ(::posix_spawn(&pid, SORVANTI_HELPER_FAKEWORKER, actions.get(), attributes.get(), argv.data(), environ), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(testing::contentOf(out), state(true));

    ::sigaction(SIGINT, &interrupt, nullptr);
    ::pthread_sigmask(SIG_SETMASK, &mask, nullptr);
}

}  // namespace
}  // namespace sorvanti
