#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <sys/stat.h>

#include "SorvantiStartup/Launcher.h"
#include "SorvantiStartup/Lease.h"
#include "SorvantiStartup/PrivateFiles.h"
#include "ProgramRun.h"
#include "ServiceSite.h"
#include "TemporaryDirectory.h"

namespace sorvanti {
namespace {

using testing::contentOf;
using testing::notStarted;
using testing::ProgramRun;
using testing::runProgram;
using testing::TemporaryDirectory;

// A site as the start chain sees it: configuration, runtime root with a journal directory, a
// vault, a maintenance plan and a private copy of the fake player.
class Site {
public:
    Site() {
        const testing::StartChainFiles files =
            testing::writeStartChainFiles(dir, "\"hotelID\":\"H1\",\"deviceID\":\"D1\",\"serverURL\":\"https://example.test\"");
        config = files.config;
        plan = files.plan;
        player = dir / "player";
        std::filesystem::copy_file(SORVANTI_HELPER_FAKEPLAYER, player);
        ::chmod(player.c_str(), 0700);
        digest = sha(contentOf(player));
        report = config + ".startup-maintenance.json";
    }

    void mode(const std::string& name) {
        for (const char* suffix : {".record", ".release", ".probing"}) std::filesystem::remove(player + suffix);
        std::filesystem::remove(report);
        dir.write("player.mode", name + "\n");
    }

    std::vector<std::string> start(std::vector<std::string> extra = {}) const {
        std::vector<std::string> words = {"--config", config, "--player", player, "--player-sha256", digest};
        words.insert(words.end(), extra.begin(), extra.end());
        words.insert(words.end(), {"--", "--compact-deployment", "--run-seconds", "5"});
        return words;
    }

    TemporaryDirectory dir;
    std::string config;
    std::string plan;
    std::string player;
    std::string digest;
    std::string report;
};

// The maintenance report of the site's plan: its one lane has no archive in its vault yet.
const std::string noArchiveReport =
    "{\"lanes\":[{\"lane\":\"song\",\"reason\":\"unsafe_path\",\"state\":\"deferred\"}],\"state\":\"completed\","
    "\"workerReaped\":true}";

// Every run here takes the real per-user player lease, so they all live in one test body and
// never run in parallel with each other.
TEST(StartChainProgram, AllRunsThatTakeThePlayerLease) {
    testing::UserLeaseTurn turn;
    ASSERT_TRUE(turn.leasesFree()) << "the player lease stays taken";
    Site site;

    // The exec'd player holds the still-locked lease; a third process is refused.
    for (bool withPlan : {false, true}) {
        site.mode("good");
        ProgramRun run(site.dir, site.start(withPlan ? std::vector<std::string>{"--maintenance-plan", site.plan}
                                                     : std::vector<std::string>{}));
        ASSERT_TRUE(testing::waitForFile(site.player + ".record")) << run.wait().err;
        J record = J::parse(contentOf(site.player + ".record"));
        EXPECT_EQ(record.find("argv")->text(),
                  J::array({J::string(site.player), J::string("--config"), J::string(site.config),
                            J::string("--compact-deployment"), J::string("--run-seconds"), J::string("5")})
                      .text());
        ASSERT_NE(record.find("variable"), nullptr);
        EXPECT_EQ(*record.find("sameFile"), J::boolean(true));
        EXPECT_EQ(*record.find("relockable"), J::boolean(true));
        EXPECT_EQ(*record.find("lockedAgainstOthers"), J::boolean(true));
        auto third = runProgram(site.dir, {"--maintain", "--config", site.config, "--maintenance-plan", site.plan});
        EXPECT_EQ(third.err, notStarted("owner_busy"));
        EXPECT_EQ(contentOf(site.report),
                  withPlan ? noArchiveReport
                           : "{\"state\":\"notConfigured\"}");
        site.dir.write("player.release", "");
        auto output = run.wait();
        EXPECT_EQ(output.exitStatus, 0);
        EXPECT_EQ(output.out, "");
        EXPECT_EQ(output.err, "");
    }

    // The real player, exec'd with the lease: it adopts the inherited descriptor (a player that
    // opened the lock file itself would find the lease taken, "player_already_running_or_unsafe_lock")
    // and then fails on this bare configuration, which names no release to play.
    const std::string realPlayer = site.dir / "real-player";
    testing::copyRealPlayer(realPlayer);
    if (std::filesystem::file_size(realPlayer) <= maximumPlayerBytes) {
        std::string document = contentOf(site.config);
        document.insert(1, "\"outputPolicy\":\"headphoneJackMuted\",");
        const std::string config = site.dir.write("real-config.json", document);
        auto output = runProgram(site.dir, {"--config", config, "--player", realPlayer, "--player-sha256",
                                            sha(contentOf(realPlayer)), "--", "--compact-muted",
                                            "--run-seconds", "5"});
        EXPECT_EQ(output.exitStatus, 1);
        EXPECT_EQ(output.out, "");
        EXPECT_EQ(output.err, "player_failed\n");
        EXPECT_EQ(contentOf(config + ".startup-maintenance.json"), "{\"state\":\"notConfigured\"}");
    }

    // Probe misbehaviours and a player changed after it was proven: never started.
    struct Case {
        std::string mode;
        std::string expected;
    };
    const Case cases[] = {
        {"no-newline", "player_startup_protocol_required"},
        {"twice", "player_startup_protocol_required"},
        {"exit1", "player_startup_protocol_required"},
        {"sleep", "player_startup_protocol_required"},
        {"touch", "player_changed_during_maintenance"},
        {"replace", "player_changed_during_maintenance"},
    };
    for (const Case& c : cases) {
        site.mode(c.mode);
        auto output = runProgram(site.dir, site.start({"--maintenance-plan", site.plan}));
        EXPECT_EQ(output.exitStatus, 1) << c.mode;
        EXPECT_EQ(output.out, "") << c.mode;
        EXPECT_EQ(output.err, notStarted(c.expected)) << c.mode;
        EXPECT_FALSE(exists(site.player + ".record")) << c.mode;
    }

    // SIGTERM while the probe runs: the probe is stopped and no report is written.
    site.mode("sleep");
    {
        ProgramRun run(site.dir, site.start());
        ASSERT_TRUE(testing::waitForFile(site.player + ".probing"));
        ::kill(run.pid(), SIGTERM);
        auto output = run.wait();
        EXPECT_EQ(output.exitStatus, 1);
        EXPECT_EQ(output.err, notStarted("startup_stop_requested"));
        EXPECT_FALSE(exists(site.report));
    }

    // --maintain publishes and prints the worker's report.
    site.mode("good");
    auto maintained = runProgram(site.dir, {"--maintain", "--config", site.config, "--maintenance-plan", site.plan});
    EXPECT_EQ(maintained.exitStatus, 0);
    EXPECT_EQ(maintained.out, noArchiveReport + "\n");
    EXPECT_EQ(contentOf(site.report) + "\n", maintained.out);

    // Argument checks made with the lease held; preparation modes on a lane without a journal
    // database; a response bundle that is not a file.
    std::string bundle = site.dir.path();
    const std::pair<std::vector<std::string>, std::string> failures[] = {
        {site.start({"--receipt-bundle", bundle}), "start_arguments"},
        {{"--config", site.config, "--player", site.player, "--player-sha256", site.digest}, "player_required"},
        {{"--config", site.config, "--player", site.player, "--", "--muted"}, "player_required"},
        {{"--config", site.config, "--player", site.player, "--player-sha256", site.digest, "--", "--run-seconds", "5"},
         "explicit_player_mode_required"},
        {{"--config", site.config, "--player", site.player, "--player-sha256", std::string(64, '0'), "--", "--muted"},
         "player_digest_mismatch"},
        {{"--maintain", "--config", site.config}, "maintain_arguments"},
        {{"--maintain", "--config", site.config, "--maintenance-plan", site.plan, "--", "--muted"}, "maintain_arguments"},
        {{"--prepare-retention", "--config", site.config, "--maintenance-plan", site.plan}, "preparation_arguments"},
        {{"--preparation-request", "--config", site.config, "--maintenance-plan", site.plan}, "unsafe_path"},
        {{"--restore-retention", "--config", site.config, "--maintenance-plan", site.plan}, "unsafe_path"},
        {{"--prepare-retention", "--config", site.config, "--maintenance-plan", site.plan, "--receipt-bundle", bundle},
         "unsafe_path"},
    };
    for (const auto& [words, expected] : failures) {
        auto output = runProgram(site.dir, words);
        EXPECT_EQ(output.exitStatus, 1) << expected;
        EXPECT_EQ(output.err, notStarted(expected));
    }

    // A running player (holding the lease) refuses every non-worker mode.
    {
        Lease held(Lease::globalPath());
        for (const std::vector<std::string>& words : std::vector<std::vector<std::string>>{
                 site.start(),
                 {"--maintain", "--config", site.config, "--maintenance-plan", site.plan},
                 {"--preparation-request", "--config", site.config, "--maintenance-plan", site.plan}}) {
            EXPECT_EQ(runProgram(site.dir, words).err, notStarted("owner_busy")) << words.front();
        }
    }
    for (const std::string& name : site.dir.names()) EXPECT_NE(name.rfind(".startup-", 0), 0u) << name;
}

}  // namespace
}  // namespace sorvanti
