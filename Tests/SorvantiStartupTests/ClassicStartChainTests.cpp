#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <vector>

#include "Fixtures/CrashTrials.h"
#include "Fixtures/DownloadInboxFixtures.h"
#include "Fixtures/ReleaseFixtures.h"
#include "ProgramRun.h"
#include "ServiceSite.h"
#include "SorvantiStartup/AttemptWatch.h"
#include "SorvantiStartup/PrivateFiles.h"
#include "SorvantiSupport/Clock.h"
#include "TemporaryDirectory.h"

namespace sorvanti {
namespace {

using testing::contentOf;
using testing::ProgramOutput;
using testing::ProgramRun;
using testing::TemporaryDirectory;

// A classic device started by hand: a release waiting in the inbox, a runtime root with its
// journal directory, a vault and the maintenance plan naming it, and a private copy of the real
// player.
class ClassicDevice {
public:
    ClassicDevice() : inbox(releases, dir / "inbox") {
        inbox.install(inbox.definition({0, 1, 2}), 1);
        const testing::StartChainFiles files = testing::writeStartChainFiles(
            dir, "\"hotelID\":\"" + fixtures::ReleaseFixture::hotelID + "\",\"deviceID\":\"" +
                     fixtures::DownloadInboxFixture::deviceID + "\",\"serverURL\":\"" +
                     fixtures::DownloadInboxFixture::serverURL + "\"");
        config = files.config;
        plan = files.plan;
        player = dir / "player";
        testing::copyRealPlayer(player);
        digest = sha(contentOf(player));
    }

    // The launcher's words, as the technician's manual gives them, for these player words.
    std::vector<std::string> start(const std::vector<std::string>& playerWords) const {
        std::vector<std::string> words{"--config", config, "--player", player, "--player-sha256", digest,
                                       "--maintenance-plan", plan, "--"};
        words.insert(words.end(), playerWords.begin(), playerWords.end());
        return words;
    }

    std::string root() const { return dir / "root"; }

    TemporaryDirectory dir;
    fixtures::ReleaseFixture releases;
    fixtures::DownloadInboxFixture inbox;
    std::string config;
    std::string plan;
    std::string player;
    std::string digest;
};

// The real launcher in front of the real classic player: probe, lease hand-over, journal
// maintenance, exec; while the player plays, its health satisfies the supervisor's watch.
TEST(StartChainProgram, StartsTheClassicPlayerAndItsHealthSatisfiesTheSupervisor) {
    testing::UserLeaseTurn turn;
    ASSERT_TRUE(turn.leasesFree()) << "the player lease stays taken";
    ClassicDevice device;

    const SystemClock& clock = SystemClock::shared();
    const double before = clock.uptime();
    ProgramRun run(device.dir, device.start({"--muted", "--run-seconds", "12"}));
    // The supervisor's own limits are far wider; these are what a healthy run must meet anyway.
    AttemptWatch watch({.startupGrace = 60, .stallLimit = 30, .stableAfter = 6}, run.pid(), clock.uptime(), before);
    bool stable = false;
    std::optional<testing::ProgramOutput> ended;
    while (!ended) {
        const double now = clock.uptime();
        watch.check(now, readHealth(device.root()));
        stable = watch.becomesStable(now) || stable;
        EXPECT_FALSE(watch.pending()) << *watch.pending();
        if (watch.pending()) break;
        ended = run.waitFor(0.25);
        ASSERT_LT(now - before, 120) << "the run did not end";
    }
    if (!ended) ended = run.wait();
    EXPECT_TRUE(stable);
    EXPECT_EQ(ended->exitStatus, 0) << ended->err;
    EXPECT_EQ(ended->out + ended->err, "");
    // The maintenance ran before the player (its lane has no archive yet).
    EXPECT_NE(contentOf(device.config + ".startup-maintenance.json").find("\"workerReaped\":true"), std::string::npos);
    const std::string lastRun = contentOf(device.root() + "/last-run.json");
    EXPECT_NE(lastRun.find("\"reason\": \"duration\""), std::string::npos) << lastRun;
    EXPECT_NE(lastRun.find("\"workersDrained\": true"), std::string::npos) << lastRun;
}

// Whether the process has taken SIGTERM in hand (blocked or caught) as the launcher's or the
// player's image: the launcher does so with its first instruction. Before that the process is
// still the test's fork or the loader, whose death by the signal is nobody's to prevent.
bool holdsStopSignal(pid_t pid, const std::vector<std::string>& images) {
    const std::string proc = "/proc/" + std::to_string(pid);
    std::error_code error;
    const std::string image = std::filesystem::read_symlink(proc + "/exe", error).string();
    if (error || std::find(images.begin(), images.end(), image) == images.end()) return false;
    return testing::holdsSignal(pid, SIGTERM);
}

// The run's end when it is one of the documented orderly ends of a stopped start: the
// launcher's refusal before the hand-over, or the player's stop during its start-up or in its
// loop (clean, or unclean when a worker missed its shutdown deadline), each with its
// "last-run.json"; none for anything else, a death by the signal above all.
std::optional<std::string> orderlyEnd(const ProgramOutput& output, const std::string& root) {
    const std::string lastRunPath = root + "/last-run.json";
    std::optional<std::string> lastRun;
    if (std::filesystem::exists(lastRunPath)) {
        const J document = J::parse(contentOf(lastRunPath));
        if (const J* reason = document.find("reason"); reason != nullptr && reason->asString()) {
            lastRun = *reason->asString();
        }
    }
    if (!output.out.empty()) return std::nullopt;
    if (output.exitStatus == 1 && output.err == testing::notStarted("startup_stop_requested") && !lastRun) {
        return "startup_stop_requested";
    }
    if (output.exitStatus == 1 && output.err == "stop_during_startup\n" && lastRun == "stop_during_startup") {
        return "stop_during_startup";
    }
    if ((output.exitStatus == 0 && output.err.empty()) || (output.exitStatus == 1 && output.err == "signal\n")) {
        if (lastRun == "signal") return "signal";
    }
    return std::nullopt;
}

// A stop at any moment of a start ends the run in order: the launcher's or the player's word,
// never a death by the signal, wherever in the chain it lands (the digest, the probe, the
// maintenance worker, the exec, the player's start before its watcher runs, its loop). The
// stops are spread over the time this machine takes from the launcher's first instruction to a
// playing player, and a little beyond; what a trial asserts does not depend on where it landed.
// SORVANTI_CRASH_TRIALS sets the number of stops (default 24); SORVANTI_CRASH_SEED repeats a run.
TEST(StartChainProgram, AStopAtAnyMomentOfTheStartEndsTheRunInOrder) {
    testing::UserLeaseTurn turn;
    ASSERT_TRUE(turn.leasesFree()) << "the player lease stays taken";
    ClassicDevice device;
    const std::vector<std::string> words = device.start({"--muted"});
    const std::vector<std::string> images{SORVANTI_PROGRAM, device.player};
    const SystemClock& clock = SystemClock::shared();
    constexpr double guardSeconds = 120;

    // Starts the chain, waits until it holds the stop signals, then until `until` (given the
    // seconds since) holds, stops it with `number` and returns how it ended.
    const auto stopped = [&](int number, const std::function<bool(double)>& until) {
        std::filesystem::remove(device.root() + "/last-run.json");
        ProgramRun run(device.dir, words);
        const auto ended = [&] {
            siginfo_t info{};
            return ::waitid(P_PID, static_cast<id_t>(run.pid()), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                   info.si_pid == run.pid();
        };
        const double started = clock.uptime();
        while (!holdsStopSignal(run.pid(), images) && !ended()) {
            if (clock.uptime() - started > guardSeconds) break;
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
        const double held = clock.uptime();
        while (!until(clock.uptime() - held) && !ended() && clock.uptime() - held < guardSeconds) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ::kill(run.pid(), number);
        std::optional<ProgramOutput> output = run.waitFor(guardSeconds);
        if (!output) {
            ::kill(run.pid(), SIGKILL);
            output = run.wait();
            ADD_FAILURE() << "the stopped run did not end";
        }
        return *output;
    };

    // The first start plays before it is stopped, and measures the span the others cover.
    double span = 0;
    const ProgramOutput playing = stopped(SIGTERM, [&](double seconds) {
        const std::optional<std::string> health = readHealth(device.root());
        span = seconds;
        return health && health->find("\"phase\": \"running\"") != std::string::npos;
    });
    EXPECT_EQ(orderlyEnd(playing, device.root()), "signal") << playing.exitStatus << " " << playing.err;
    span = std::max(1.0, span * 1.25);

    testing::CrashTrials trials(24);
    SCOPED_TRACE(trials.seedTrace());
    for (int trial = 0; trial < trials.trials; ++trial) {
        // Evenly over the span, each at a random point of its own step.
        const double delay = span * (trial + static_cast<double>(trials.pick(1000) - 1) / 1000) / trials.trials;
        const int number = trial % 2 == 0 ? SIGTERM : SIGINT;
        const ProgramOutput output = stopped(number, [&](double seconds) { return seconds >= delay; });
        EXPECT_TRUE(orderlyEnd(output, device.root()))
            << "signal " << number << " after " << delay << " s of " << span << ": exit status " << output.exitStatus
            << ", standard error \"" << output.err << "\", last run "
            << contentOf(device.root() + "/last-run.json");
    }
}

}  // namespace
}  // namespace sorvanti
