// Every way "--service" ends: what the supervisor printed, its exit status, and the state
// document it left, which must agree with both and claim no child once none runs.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>

#include "Fixtures/Eventually.h"
#include "Fixtures/ProcessRun.h"
#include "SorvantiStartup/Lease.h"
#include "SorvantiStartup/Service.h"
#include "SorvantiStartup/ServicePlan.h"
#include "SorvantiStartup/ServiceState.h"
#include "FailureCode.h"
#include "ProgramRun.h"
#include "ServiceSite.h"

namespace sorvanti {
namespace {

using testing::attentionLine;
using testing::codeOf;
using testing::contentOf;
using testing::eventually;
using testing::ProgramOutput;
using testing::ProgramRun;
using testing::ServiceSite;

// "state/reason/pid" of the document's top level or of a history entry, "pid" standing for
// any process id.
std::string summary(const J& object, const char* pidKey) {
    const J& reason = *object.find("reason");
    return *object.find("state")->asString() + "/" + (reason.isString() ? *reason.asString() : "null") + "/" +
           (object.find(pidKey)->isNumber() ? "pid" : "null");
}

// The last history entry of the stored document, or "" while there is none to read.
std::string lastEntry(const ServiceSite& site) {
    try {
        std::vector<std::string> entries = site.history();
        return entries.empty() ? "" : entries.back();
    } catch (const Failure&) {
        return "";
    }
}

std::unique_ptr<ServiceSite> supervisedSite() {
    return std::make_unique<ServiceSite>(SORVANTI_PROGRAM, SORVANTI_HELPER_FAKESERVICEPLAYER);
}

ProgramOutput serviceAction(const ServiceSite& site, const std::string& word) {
    return testing::runServiceAction(site.dir, word, site.planPath);
}

// Every test takes the user's real service and player leases.
class SupervisorEndingTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(turn.leasesFree()) << "a service or player lease of this user stays taken"; }
    void TearDown() override { stopRequested.store(0); }

    testing::UserLeaseTurn turn;
};

// The fake player line that plays until the site's "go" file appears, then exits with status 1.
const std::string untilGo = "playing @GO 1";

std::string goPath(const ServiceSite& site) { return site.dir / "go"; }

// Once the first player plays: `change`, then the player exits, and the next attempt checks
// the plan again.
std::function<void(ServiceSite&, const ProgramRun&)> thenRelease(std::function<void(ServiceSite&)> change) {
    return [change](ServiceSite& site, const ProgramRun&) {
        EXPECT_TRUE(eventually([&] { return !site.logged("start").empty(); })) << "no player started";
        change(site);
        ServiceSite::writePrivate(goPath(site), "");
    };
}

TEST_F(SupervisorEndingTest, EachEndingLeavesTheDocumentSayingWhatWasPrinted) {
    const auto nothing = [](ServiceSite&) {};
    const auto meanwhileNothing = [](ServiceSite&, const ProgramRun&) {};
    const struct {
        const char* name;
        std::vector<std::string> script;  // "GO" stands for the site's go file
        std::function<void(ServiceSite&)> prepare;
        std::function<void(ServiceSite&, const ProgramRun&)> meanwhile;
        const char* printed;  // "": nothing; "state": the final document; otherwise a failure line's code
        const char* last;     // the document's state and its last history entry; "": left as it was
        bool childSignalsIgnored = false;  // SIGCHLD ignored: the supervisor's children reap themselves
        bool serviceLeaseTaken = false;
    } cases[] = {
        {"the player ends by itself", {"none 0 0"}, nothing, meanwhileNothing, "", "stopped/normalExit/null"},
        {"four attempts fail", {"none 0 1"}, nothing, meanwhileNothing, "state",
         "attention/restartBudgetExhausted/null"},
        {"a stop while the player plays", {"playing forever 0"}, nothing,
         [](ServiceSite& site, const ProgramRun& supervisor) {
             EXPECT_TRUE(eventually(
                 [&] { return !site.logged("start").empty() && exists(site.runtime + "/health.json"); }));
             ::kill(supervisor.pid(), SIGTERM);
         },
         "", "stopped/requestedStop/null"},
        {"the launcher cannot be spawned", {"none 0 0"},
         [](ServiceSite& site) {
             // Private, executable and of the named digest, but no format the system runs.
             ServiceSite::writePrivate(site.startup, "not a program\n");
             ::chmod(site.startup.c_str(), 0700);
             site.plan.set("startupSHA256", J::string(sha("not a program\n")));
             site.writePlan();
         },
         meanwhileNothing, "service_spawn", "attention/service_spawn/null"},
        {"the launcher opened to its group before an attempt", {untilGo}, nothing,
         thenRelease([](ServiceSite& site) { ::chmod(site.startup.c_str(), 0750); }), "unsafe_path",
         "attention/unsafe_path/null"},
        {"the configuration edited before an attempt", {untilGo}, nothing,
         thenRelease([](ServiceSite& site) {
             ServiceSite::writePrivate(site.config, site.configuration.text() + "\n");
         }),
         "service_config_changed", "attention/service_config_changed/null"},
        {"the maintenance plan edited before an attempt", {untilGo}, [](ServiceSite& site) { site.addMaintenance(); },
         thenRelease([](ServiceSite& site) {
             const std::string path = site.service + "/maintenance.json";
             ServiceSite::writePrivate(path, contentOf(path) + " ");
         }),
         "service_plan_changed", "attention/service_plan_changed/null"},
        {"the plan file no longer valid before an attempt", {untilGo}, nothing,
         thenRelease([](ServiceSite& site) {
             J extended = site.plan;
             extended.set("extra", J::null());
             site.writePlan(extended.text());
         }),
         "json_keys", "attention/json_keys/null"},
        {"the child cannot be waited for", {"none 0 0"}, nothing, meanwhileNothing, "service_wait",
         "attention/service_wait/null", true},
        {"the document refused while the player runs", {untilGo}, nothing,
         [](ServiceSite& site, const ProgramRun&) {
             // A second link makes the document unwritable (and unreadable) for the supervisor:
             // the end of the attempt cannot be recorded, nor can the failure.
             EXPECT_TRUE(eventually([&] { return lastEntry(site) == "running/null/pid"; }));
             ASSERT_EQ(::link(site.statePath.c_str(), (site.service + "/state-link").c_str()), 0);
             ServiceSite::writePrivate(goPath(site), "");
         },
         "unsafe_path", "running/null/pid"},
        {"another supervisor holds the service lease", {"none 0 0"},
         [](ServiceSite& site) {
             J document = defaultServiceState(ServicePlan(site.planPath));
             saveServiceState(document, site.statePath, "running", std::nullopt, 4242, 1700000000.0);
         },
         meanwhileNothing, "owner_busy", "", false, true},
        {"the document unreadable at the start", {"none 0 0"},
         [](ServiceSite& site) { ServiceSite::writePrivate(site.statePath, ""); }, meanwhileNothing, "file_budget",
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<ServiceSite> site = supervisedSite();
        std::vector<std::string> script = c.script;
        for (std::string& line : script) {
            if (const std::size_t at = line.find("GO"); at != std::string::npos) line.replace(at, 2, goPath(*site));
        }
        site->script(script);
        c.prepare(*site);
        const std::optional<std::string> before =
            exists(site->statePath) ? std::optional(contentOf(site->statePath)) : std::nullopt;
        std::optional<Lease> otherSupervisor;
        if (c.serviceLeaseTaken) otherSupervisor.emplace(Lease::servicePath());

        ProgramRun supervisor =
            c.childSignalsIgnored
                ? ProgramRun(site->dir,
                             {"-c", "trap '' CHLD; exec \"$0\" \"$@\"", SORVANTI_PROGRAM, "--service", site->planPath},
                             std::nullopt, "/bin/bash")
                : ProgramRun(site->dir, {"--service", site->planPath});
        c.meanwhile(*site, supervisor);
        const ProgramOutput output = supervisor.finishWithin(120);

        EXPECT_EQ(output.exitStatus, 0);
        EXPECT_EQ(output.err, "");
        const std::string printed = c.printed;
        if (printed == "state") {
            EXPECT_EQ(output.out, contentOf(site->statePath) + "\n");
        } else {
            EXPECT_EQ(output.out, printed.empty() ? "" : attentionLine(printed));
        }
        if (std::string(c.last).empty()) {
            const std::optional<std::string> after =
                exists(site->statePath) ? std::optional(contentOf(site->statePath)) : std::nullopt;
            EXPECT_EQ(after, before);
        } else {
            const J document = site->state();
            EXPECT_EQ(summary(document, "childPID"), c.last);
            const J::Array& history = *document.find("history")->asArray();
            ASSERT_FALSE(history.empty());
            EXPECT_EQ(summary(history.back(), "pid"), c.last);
        }
        // No player outlives the supervisor's ending.
        for (const std::string& pid : site->logged("start")) {
            EXPECT_TRUE(eventually([&] { return !testing::processRuns(std::stoi(pid)); }, std::chrono::seconds(30)))
                << "player " << pid << " still runs";
        }
        site->endLeftoverPlayers();
    }
}

// The player replaced (one byte appended) while the supervisor waits before its second attempt,
// on the production timing's first restart delay of 5 seconds.
TEST_F(SupervisorEndingTest, APlayerReplacedBetweenAttemptsNeedsAttentionUntilMendedAndReset) {
    std::unique_ptr<ServiceSite> site = supervisedSite();
    site->plan.set("qualification", J::null());
    site->writePlan();
    site->script({"none 0 1", "none 0 0"});
    const std::string original = contentOf(site->player);

    ProgramRun supervisor(site->dir, {"--service", site->planPath});
    ASSERT_TRUE(eventually([&] { return lastEntry(*site) == "retrying/previousRunFailed/null"; }));
    { std::ofstream(site->player, std::ios::binary | std::ios::app) << '\n'; }
    const ProgramOutput output = supervisor.finishWithin(120);
    EXPECT_EQ(output.exitStatus, 0);
    EXPECT_EQ(output.out, attentionLine("player_digest_mismatch"));
    std::vector<std::string> entries = site->history();
    EXPECT_EQ(std::vector<std::string>(entries.end() - 3, entries.end()),
              (std::vector<std::string>{"retrying/previousRunFailed/null", "running/starting/null",
                                        "attention/player_digest_mismatch/null"}));
    EXPECT_EQ(site->logged("start").size(), 1u);

    // With the original put back the plan holds again, and the state says what happened.
    { std::ofstream(site->player, std::ios::binary | std::ios::trunc) << original; }
    const J attention = site->state();
    EXPECT_EQ(summary(attention, "childPID"), "attention/player_digest_mismatch/null");
    EXPECT_EQ(serviceAction(*site, "--service-inspect").out, attention.text() + "\n");
    // A supervisor started on it starts nothing until a reset.
    EXPECT_EQ(serviceAction(*site, "--service").out, attention.text() + "\n");
    EXPECT_EQ(site->logged("start").size(), 1u);

    EXPECT_EQ(summary(J::parse(serviceAction(*site, "--service-reset").out), "childPID"), "ready/null/null");
    EXPECT_EQ(serviceAction(*site, "--service").out, "");
    EXPECT_EQ(lastEntry(*site), "stopped/normalExit/null");
    EXPECT_EQ(site->logged("start").size(), 2u);
    site->endLeftoverPlayers();
}

// The supervisor in this process, its document written through a writer that fails or raises a
// stop request at a chosen change: the endings that real processes cannot be made to meet.
TEST_F(SupervisorEndingTest, AFailedWriteOrAStopWhileThePlanIsCheckedIsRecordedWhenItCanBe) {
    const auto failOnce = [](std::function<bool(const J&)> when) {
        auto failed = std::make_shared<bool>(false);
        return std::function<void(const J&)>([=](const J& state) {
            if (!*failed && when(state)) {
                *failed = true;
                throw Failure("state_publish");
            }
        });
    };
    const auto failFrom = [](std::function<bool(const J&)> when) {
        auto failing = std::make_shared<bool>(false);
        return std::function<void(const J&)>([=](const J& state) {
            if (when(state)) *failing = true;
            if (*failing) throw Failure("state_publish");
        });
    };
    const auto recordsChild = [](const J& state) { return state.find("childPID")->isNumber(); };
    const auto reasonIs = [](const char* reason) {
        return [reason](const J& state) { return *state.find("reason") == J::string(reason); };
    };
    const struct {
        const char* name;
        const char* script;
        std::function<void(const J&)> beforeWrite;
        const char* thrown;
        std::vector<std::string> history;
    } cases[] = {
        {"the child's pid cannot be written, once", "playing forever 0", failOnce(recordsChild), "state_publish",
         {"running/starting/null", "running/null/pid", "attention/state_publish/null"}},
        {"the attempt's end cannot be written, once", "none 0 1", failOnce(reasonIs("childExit_256")),
         "state_publish",
         {"running/starting/null", "running/null/pid", "retrying/childExit_256/null", "attention/state_publish/null"}},
        {"nothing can be written from the child's pid on", "playing forever 0", failFrom(recordsChild),
         "state_publish", {"running/starting/null"}},
        {"a stop request while the plan is checked again", "none 0 0",
         [](const J& state) {
             if (*state.find("reason") == J::string("starting")) stopRequested.store(1);
         },
         "startup_stop_requested", {"running/starting/null", "stopped/requestedStop/null"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<ServiceSite> site = supervisedSite();
        site->script({c.script});
        std::vector<std::int64_t> children;
        ServiceSeams seams;
        seams.writeState = [&](const J& state, const std::string& path) {
            if (state.find("childPID")->isNumber()) children.push_back(state.find("childPID")->integer());
            c.beforeWrite(state);
            writeServiceState(state, path);
        };
        EXPECT_EQ(codeOf([&] { runService(site->planPath, "--service", seams); }), c.thrown);
        stopRequested.store(0);

        EXPECT_EQ(site->history(), c.history);
        EXPECT_EQ(summary(site->state(), "childPID"), c.history.back());
        // The supervisor reaped its child before it reported the failure.
        for (std::int64_t pid : children) {
            errno = 0;
            EXPECT_TRUE(::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) << "child " << pid << " remains";
        }
        site->endLeftoverPlayers();
    }
}

}  // namespace
}  // namespace sorvanti
