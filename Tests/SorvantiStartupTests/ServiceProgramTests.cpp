/*
 * Runs the startup program as a separate process on a temporary site and judges it by its exit
 * status, its output, the stored state document and the log of a fake player. ServiceProgramTest
 * covers the inspect, reset and stop actions, often on a state document written beforehand.
 * SupervisorTest builds on it, scripts how successive player starts behave and then follows the
 * supervisor through the history it leaves. The tests share the user's real leases, so a turn is
 * taken before a site is used and no player may outlive its test.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <functional>
#include <sstream>
#include <unistd.h>

#include "Fixtures/Eventually.h"
#include "SorvantiStartup/ServicePlan.h"
#include "SorvantiStartup/ServiceState.h"
#include "ProgramRun.h"
#include "ServiceSite.h"

namespace sorvanti {
namespace {

using testing::attentionLine;
using testing::contentOf;
using testing::eventually;
using testing::ProgramOutput;
using testing::ProgramRun;
using testing::ServiceSite;

// Runs of SorvantiStartup's service actions on one site. Every test holds the user's lease turn,
// since the actions take the real per-user service and player leases.
class ServiceProgramTest : public ::testing::Test {
protected:
    // The two executables are chosen together, because the supervisor tests need the whole start
    // chain; tests that never start a player leave them out.
    explicit ServiceProgramTest(bool realExecutables = false)
        : site(realExecutables ? SORVANTI_PROGRAM : "", realExecutables ? SORVANTI_HELPER_FAKESERVICEPLAYER : "") {}

    // A fatal failure here skips the test body. With a lease still taken elsewhere, actions would
    // answer "owner_busy" and the failures would point at the wrong cause.
    void SetUp() override { ASSERT_TRUE(turn.leasesFree()) << "a service or player lease of this user stays taken"; }

    // Waits for the action to end. Refusals also exit with 0, so callers have to look at the
    // output to tell them from success; -1 stands for a run that did not end.
    ProgramOutput action(const std::string& word) {
        ProgramOutput output = testing::runServiceAction(site.dir, word, site.planPath);
        EXPECT_NE(output.exitStatus, -1) << word << " did not end";
        return output;
    }

    J state() const { return site.state(); }
    std::vector<std::string> history() const { return site.history(); }

    // Reads the file again on each call and dereferences without checks, so the entry must exist
    // and hold a numeric atUnix. Differences between two entries give the supervisor's own timing,
    // free of the test's process start-up.
    double atUnix(std::size_t entry) const {
        return std::stod(*state().find("history")->asArray()->at(entry).find("atUnix")->asNumber());
    }

    // For entries that recorded a live child, shown with "pid" as the last part of their history
    // string; the others hold null there.
    std::int64_t pidAt(std::size_t entry) const {
        return state().find("history")->asArray()->at(entry).find("pid")->integer();
    }

    // A stored state document for this site's plan.
    void store(const std::function<void(J&)>& change) {
        // Starting from the default document for the current plan gives a planSHA256 that fits, so
        // an action accepts the document unless the change breaks it on purpose.
        J document = defaultServiceState(ServicePlan(site.planPath));
        change(document);
        ServiceSite::writePrivate(site.statePath, document.text());
    }

    // Declared before the site, so it is constructed first and destroyed last: the turn covers the
    // site's whole lifetime.
    testing::UserLeaseTurn turn;
    ServiceSite site;
};

TEST_F(ServiceProgramTest, InspectPrintsTheDefaultWithoutWritingIt) {
    ProgramOutput output = action("--service-inspect");
    EXPECT_EQ(output.exitStatus, 0);
    EXPECT_EQ(output.out, defaultServiceState(ServicePlan(site.planPath)).text() + "\n");
    EXPECT_EQ(output.err, "");
    // Inspect shows what the state would be, and the missing file must still be missing
    // afterwards.
    EXPECT_FALSE(exists(site.statePath));
}

TEST_F(ServiceProgramTest, ResetAndStopRewriteOnlyTheirFields) {
    // All the fields an action could touch get values that differ from the default, so that a
    // field reset by mistake shows up.
    store([](J& s) {
        s.set("attempts", J::number(std::int64_t{2}));
        s.set("state", J::string("retrying"));
        s.set("reason", J::string("childExit_256"));
        s.set("childPID", J::number(std::int64_t{77}));
        s.set("history", J::array({J::object({{"state", J::string("retrying")}})}));
    });
    J before = state();

    ProgramOutput stopped = action("--service-stop");
    EXPECT_EQ(stopped.exitStatus, 0);
    // The expectation is a copy of the stored document with three fields replaced. Comparing whole
    // texts therefore also proves that attempts and history survive a stop.
    J expected = before;
    expected.set("state", J::string("stopped"));
    expected.set("reason", J::string("requestedStop"));
    expected.set("childPID", J::null());
    EXPECT_EQ(stopped.out, expected.text() + "\n");
    EXPECT_EQ(contentOf(site.statePath), expected.text());
    // A second stop gives the same document and adds no history entry.
    EXPECT_EQ(action("--service-stop").out, expected.text() + "\n");
    EXPECT_EQ(contentOf(site.statePath), expected.text());

    ProgramOutput reset = action("--service-reset");
    // Reset builds on the stopped document: it clears the budget and the reason but keeps the
    // history. childPID is already null from the stop.
    expected.set("attempts", J::number(std::int64_t{0}));
    expected.set("state", J::string("ready"));
    expected.set("reason", J::null());
    EXPECT_EQ(reset.out, expected.text() + "\n");
    EXPECT_EQ(contentOf(site.statePath), expected.text());
}

TEST_F(ServiceProgramTest, RefusedActionsChangeNothing) {
    // A player started by hand holds the player lease: reset and stop refuse, with or without a document.
    {
        // The test process itself holds the lease until the end of this block; the cases after it
        // need the lease free again.
        Lease player(Lease::globalPath());
        for (const char* word : {"--service-reset", "--service-stop"}) {
            EXPECT_EQ(action(word).out, attentionLine("owner_busy")) << word;
            EXPECT_FALSE(exists(site.statePath)) << word;
        }
        // Inspect starts and changes nothing, so a held player lease does not stop it.
        EXPECT_EQ(action("--service-inspect").exitStatus, 0);
    }
    // A document of an earlier plan text.
    store([](J& s) { s.set("planSHA256", J::string(std::string(64, '0'))); });
    std::string foreign = contentOf(site.statePath);
    // The supervisor action is in the list too: it must refuse a state that belongs to another
    // plan instead of overwriting it.
    for (const char* word : {"--service-inspect", "--service-reset", "--service-stop", "--service"}) {
        ProgramOutput output = action(word);
        EXPECT_EQ(output.exitStatus, 0) << word;
        EXPECT_EQ(output.out, attentionLine("service_state_changed")) << word;
        EXPECT_EQ(contentOf(site.statePath), foreign) << word;
    }
    // A configuration replaced after installation fails even inspect.
    ::unlink(site.statePath.c_str());
    // An added newline leaves the JSON value as it was but changes the file's digest, and that is
    // enough for refusal. The state file was removed first so that its mismatch cannot be the
    // answer.
    ServiceSite::writePrivate(site.config, site.configuration.text() + "\n");
    EXPECT_EQ(action("--service-inspect").out, attentionLine("service_config_changed"));
}

// A lone surrogate escape is refused like a cut-off string by each document the actions read.
TEST_F(ServiceProgramTest, ALoneSurrogateInAnyDocumentIsAStringFailure) {
    // Searches for the value with its quotes, so that part of a longer string does not match, then
    // replaces what lies between them. The doubled backslash puts the six characters of the escape
    // into the file, leaving the decoding to the program.
    const auto withLoneSurrogate = [](std::string text, const std::string& value) {
        const std::size_t at = text.find("\"" + value + "\"");
        EXPECT_NE(at, std::string::npos) << value;
        return text.replace(at + 1, value.size(), "\\ud800");
    };
    const struct {
        const char* name;
        std::function<void()> write;
    } cases[] = {
        {"plan", [&] { site.writePlan(withLoneSurrogate(site.plan.text(), "--run-seconds")); }},
        {"configuration", [&] { site.writeConfiguration(withLoneSurrogate(site.configuration.text(), "H1")); }},
        {"state",
         [&] {
             const std::string state = defaultServiceState(ServicePlan(site.planPath)).text();
             ServiceSite::writePrivate(site.statePath, withLoneSurrogate(state, "ready"));
         }},
    };
    for (const auto& c : cases) {
        // Rewrites the files from the unchanged JSON values, so that the damage of the previous
        // case does not reach this one.
        site.writeConfiguration();
        ::unlink(site.statePath.c_str());
        c.write();
        ProgramOutput output = action("--service-inspect");
        EXPECT_EQ(output.exitStatus, 0) << c.name;
        EXPECT_EQ(output.out, attentionLine("json_string")) << c.name;
    }
}

// The supervisor runs the real start chain against a fake player on the qualification timing.
class SupervisorTest : public ServiceProgramTest {
protected:
    SupervisorTest() : ServiceProgramTest(true) {}

    // Runs even when an assertion ended the test early. A player scripted to run forever would
    // otherwise keep the player lease and block the tests that follow.
    void TearDown() override { site.endLeftoverPlayers(); }

    // Successive starts take successive lines: the health the player shows, how many seconds it
    // runs, its exit status, and an optional "ignore-term".
    void script(const std::vector<std::string>& lines) const { site.script(lines); }
    std::vector<std::string> logged(const std::string& kind) const { return site.logged(kind); }

    // Returns once the supervisor has ended, so the scripts used with it must lead to a normal
    // exit or an exhausted budget.
    ProgramOutput supervise() { return action("--service"); }
};

TEST_F(SupervisorTest, NoHealthIsStartupStalledThenTerminatedAndKilled) {
    // The first player never reports health and ignores SIGTERM, so both the start-up grace and
    // the kill grace have to run out. The second exits with 0 at once, which ends the supervisor.
    script({"none forever 0 ignore-term", "none 0 0"});
    ProgramOutput output = supervise();
    EXPECT_EQ(output.exitStatus, 0);
    EXPECT_EQ(output.out, "");
    EXPECT_EQ(output.err, "");
    // An entry reads state/reason/pid. The stall is recorded twice, first with the child still
    // alive and then with null once it is gone; the time checks below use these positions.
    EXPECT_EQ(history(), (std::vector<std::string>{"running/starting/null", "running/null/pid",
                                                   "retrying/startupStalled/pid", "retrying/startupStalled/null",
                                                   "retrying/previousRunFailed/null", "running/starting/null",
                                                   "running/null/pid", "stopped/normalExit/null"}));
    EXPECT_EQ(*state().find("attempts"), J::number(std::int64_t{2}));
    // More than the start-up grace after the spawn; SIGKILL more than the kill grace after
    // SIGTERM, long before the ignoring player would have ended by itself.
    EXPECT_GT(atUnix(2) - atUnix(1), 2.95);
    // The bound sits a little under the configured 0.5 seconds to leave room for rounding and
    // timer jitter.
    EXPECT_GT(atUnix(3) - atUnix(2), 0.45);
    EXPECT_LT(atUnix(3) - atUnix(2), 30);
    std::vector<std::string> starts = logged("start");
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_EQ(starts[0], std::to_string(pidAt(1)));
    EXPECT_EQ(std::to_string(pidAt(2)), starts[0]);
    // The second player ended by itself, so the first must be the one process that saw SIGTERM.
    EXPECT_EQ(logged("term"), std::vector<std::string>{starts[0]});

    // The player saw /dev/null on 0-2 and the player lease, and nothing of the supervisor's.
    std::vector<std::string> descriptors = logged("fds");
    ASSERT_EQ(descriptors.size(), 2u);
    for (const std::string& line : descriptors) {
        std::istringstream words(line);
        std::vector<std::string> open;
        for (std::string word; words >> word;) open.push_back(word);
        // Five words are the pid, descriptors 0 to 2 and the lease. A descriptor leaked by the
        // supervisor would be a sixth.
        ASSERT_EQ(open.size(), 5u) << line;
        EXPECT_EQ(std::vector<std::string>(open.begin() + 1, open.begin() + 4),
                  (std::vector<std::string>{"0:/dev/null", "1:/dev/null", "2:/dev/null"}));
        // Compares the path after the colon, since the number the lease descriptor gets does not
        // matter.
        EXPECT_EQ(open[4].substr(open[4].find(':') + 1), Lease::globalPath()) << line;
    }
}

TEST_F(SupervisorTest, AFrozenFrameWhilePlayingIsOutputStalledButWaitingNever) {
    // Waiting for 7 seconds goes past both the stall limit of 4 and the stable time of 5, so the
    // second player must be declared stable and not stalled.
    script({"frozen forever 0", "waiting 7 0"});
    ProgramOutput output = supervise();
    EXPECT_EQ(output.exitStatus, 0);
    EXPECT_EQ(output.out, "");
    // The history keeps the last eight entries. This run makes nine, so the first
    // "running/starting/null" has dropped out and index 0 is the spawn.
    EXPECT_EQ(history(), (std::vector<std::string>{"running/null/pid", "retrying/outputStalled/pid",
                                                   "retrying/outputStalled/null", "retrying/previousRunFailed/null",
                                                   "running/starting/null", "running/null/pid", "running/stable/pid",
                                                   "stopped/normalExit/null"}));
    EXPECT_GT(atUnix(1) - atUnix(0), 4);
    // The second start raised the count to 2, and reaching the stable time set it back to 1.
    EXPECT_EQ(*state().find("attempts"), J::number(std::int64_t{1}));
    EXPECT_EQ(logged("term").size(), 1u);
}

TEST_F(SupervisorTest, FourFailuresNeedAttentionUntilAReset) {
    // Four failing starts use up the budget; the fifth line stays unread until the run after the
    // reset.
    script({"none 0 1", "none 0 1", "none 0 1", "none 0 1", "none 0 0"});
    ProgramOutput output = supervise();
    EXPECT_EQ(output.exitStatus, 0);
    EXPECT_EQ(output.out, contentOf(site.statePath) + "\n");
    J exhausted = state();
    EXPECT_EQ(*exhausted.find("attempts"), J::number(std::int64_t{4}));
    EXPECT_EQ(*exhausted.find("childPID"), J::null());
    // The number in the reason is the raw wait status: exit status 1 is kept in the high byte, 1 *
    // 256 = 256.
    EXPECT_EQ(history(), (std::vector<std::string>{"running/starting/null", "running/null/pid",
                                                   "retrying/childExit_256/null", "retrying/previousRunFailed/null",
                                                   "running/starting/null", "running/null/pid",
                                                   "retrying/childExit_256/null",
                                                   "attention/restartBudgetExhausted/null"}));
    EXPECT_EQ(logged("start").size(), 4u);

    // The next run only prints the state.
    EXPECT_EQ(supervise().out, exhausted.text() + "\n");
    // Equality of the whole document shows that not even a history entry was added.
    EXPECT_EQ(state(), exhausted);
    EXPECT_EQ(logged("start").size(), 4u);

    // After a reset the first attempt starts without a restart delay.
    EXPECT_EQ(action("--service-reset").exitStatus, 0);
    EXPECT_EQ(supervise().out, "");
    std::vector<std::string> entries = history();
    // No "retrying/previousRunFailed" entry lies between attention and the new start, which shows
    // that no restart delay was taken.
    EXPECT_EQ(std::vector<std::string>(entries.end() - 4, entries.end()),
              (std::vector<std::string>{"attention/restartBudgetExhausted/null", "running/starting/null",
                                        "running/null/pid", "stopped/normalExit/null"}));
    EXPECT_EQ(*state().find("attempts"), J::number(std::int64_t{1}));
}

TEST_F(SupervisorTest, ARestartedSupervisorContinuesTheStoredBudget) {
    // A supervisor that ended during the third attempt left "running" behind.
    store([](J& s) {
        // Three attempts are already spent, so the new supervisor takes the third delay, makes the
        // fourth attempt and, when that fails, has none left. The leftover "running" counts as a
        // failed run.
        s.set("attempts", J::number(std::int64_t{3}));
        s.set("state", J::string("running"));
        s.set("childPID", J::number(std::int64_t{1}));
    });
    script({"none 0 1"});
    ProgramOutput output = supervise();
    EXPECT_EQ(output.out, contentOf(site.statePath) + "\n");
    EXPECT_EQ(history(), (std::vector<std::string>{"retrying/previousRunFailed/null", "running/starting/null",
                                                   "running/null/pid", "retrying/childExit_256/null",
                                                   "attention/restartBudgetExhausted/null"}));
    EXPECT_GE(atUnix(1) - atUnix(0), 0.29);  // the third restart delay
    EXPECT_EQ(logged("start").size(), 1u);
}

TEST_F(SupervisorTest, AStableAttemptStartsAFreshBudget) {
    // The second player lasts 6.5 seconds, past the stable time of 5, and then fails. The counter
    // goes 1, 2, back to 1 when stable, and 2 for the third start.
    script({"none 0 1", "playing 6.5 1", "none 0 0"});
    ProgramOutput output = supervise();
    EXPECT_EQ(output.exitStatus, 0);
    EXPECT_EQ(output.out, "");
    std::vector<std::string> entries = history();
    // Looks at the end alone, because the eight-entry history has already lost the earliest
    // entries.
    std::vector<std::string> tail(entries.end() - 7, entries.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"running/null/pid", "running/stable/pid", "retrying/childExit_256/null",
                                              "retrying/previousRunFailed/null", "running/starting/null",
                                              "running/null/pid", "stopped/normalExit/null"}));
    // Three attempts, but the one after the stable run counts as the second of a fresh budget.
    EXPECT_EQ(*state().find("attempts"), J::number(std::int64_t{2}));
    EXPECT_EQ(logged("start").size(), 3u);
}

TEST_F(SupervisorTest, SigtermStopsTheChildAndLaterRunsStartNothing) {
    script({"playing forever 0"});
    // Started in the background, as the test has to run other actions and send a signal while the
    // supervisor lives.
    ProgramRun supervisor(site.dir, {"--service", site.planPath});
    // Waits for the health file as well as the logged start, so that the signal meets a player
    // that is really running.
    bool playing = eventually([&] { return !logged("start").empty() && exists(site.runtime + "/health.json"); });
    EXPECT_TRUE(playing);
    // A guard instead of a fatal assertion: if the player never came up, the supervisor below
    // still gets its signal and is waited for.
    if (playing) {
        // Beside a running supervisor every action is refused and changes nothing.
        std::string during = contentOf(site.statePath);
        for (const char* word : {"--service", "--service-inspect", "--service-reset", "--service-stop"}) {
            EXPECT_EQ(action(word).out, attentionLine("owner_busy")) << word;
        }
        EXPECT_EQ(contentOf(site.statePath), during);
    }
    ::kill(supervisor.pid(), SIGTERM);
    // An empty result means the supervisor was still running after the wait, and the checks after
    // it would have nothing to read.
    std::optional<ProgramOutput> output = supervisor.waitFor(60);
    ASSERT_TRUE(output);
    EXPECT_EQ(output->exitStatus, 0);
    EXPECT_EQ(output->out, "");
    EXPECT_EQ(output->err, "");
    std::vector<std::string> entries = history();
    // The stop is recorded before the child has gone, with its pid, and again with null after it
    // ended, so the document never claims too early that no player is left.
    EXPECT_EQ(std::vector<std::string>(entries.end() - 2, entries.end()),
              (std::vector<std::string>{"stopped/requestedStop/pid", "stopped/requestedStop/null"}));
    std::string child = logged("start").at(0);
    EXPECT_EQ(std::to_string(pidAt(entries.size() - 2)), child);
    EXPECT_EQ(logged("term"), std::vector<std::string>{child});
    // The player's own last report shows that it ended through its signal handling and was not
    // killed. The inner quotes are there because text() gives JSON text.
    EXPECT_EQ(J::parse(contentOf(site.runtime + "/health.json")).find("phase")->text(), "\"stopped:signal\"");

    J stopped = state();
    // A requested stop lasts beyond the supervisor: the next run prints the stored state, and the
    // start count stays at one.
    EXPECT_EQ(supervise().out, stopped.text() + "\n");
    EXPECT_EQ(logged("start").size(), 1u);
}

}  // namespace
}  // namespace sorvanti
