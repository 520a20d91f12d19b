#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>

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
using testing::ProgramRun;
using testing::TemporaryDirectory;

// The real launcher in front of the real classic player: probe, lease hand-over, journal
// maintenance, exec; while the player plays, its health satisfies the supervisor's watch.
TEST(StartChainProgram, StartsTheClassicPlayerAndItsHealthSatisfiesTheSupervisor) {
    testing::UserLeaseTurn turn;
    ASSERT_TRUE(turn.leasesFree()) << "the player lease stays taken";
    TemporaryDirectory dir;
    fixtures::ReleaseFixture releases;
    fixtures::DownloadInboxFixture inbox(releases, dir / "inbox");
    inbox.install(inbox.definition({0, 1, 2}), 1);
    ::mkdir((dir / "root").c_str(), 0700);
    ::mkdir((dir / "root/journal").c_str(), 0700);
    ::mkdir((dir / "vault").c_str(), 0700);
    const std::string identity = "\"hotelID\":\"" + fixtures::ReleaseFixture::hotelID + "\",\"deviceID\":\"" +
                                 fixtures::DownloadInboxFixture::deviceID + "\",\"serverURL\":\"" +
                                 fixtures::DownloadInboxFixture::serverURL + "\",\"root\":\"" + (dir / "root") + "\"";
    const std::string config =
        dir.write("config.json", "{\"schemaVersion\":1," + identity + ",\"inbox\":\"" + (dir / "inbox") + "\"}");
    const std::string plan = dir.write("plan.json", "{\"schemaVersion\":1," + identity +
                                                        ",\"lanes\":[{\"lane\":\"song\",\"streamID\":"
                                                        "\"0F8E1C2A-3B4D-4E5F-8A9B-0C1D2E3F4A5B\",\"vault\":\"" +
                                                        (dir / "vault") + "\"}]}");
    const std::string player = dir / "player";
    testing::copyRealPlayer(player);

    const SystemClock& clock = SystemClock::shared();
    const double before = clock.uptime();
    ProgramRun run(dir, {"--config", config, "--player", player, "--player-sha256", sha(contentOf(player)),
                         "--maintenance-plan", plan, "--", "--muted", "--run-seconds", "12"});
    // The supervisor's own limits are far wider; these are what a healthy run must meet anyway.
    AttemptWatch watch({.startupGrace = 60, .stallLimit = 30, .stableAfter = 6}, run.pid(), clock.uptime(), before);
    bool stable = false;
    std::optional<testing::ProgramOutput> ended;
    while (!ended) {
        const double now = clock.uptime();
        watch.check(now, readHealth(dir / "root"));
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
    EXPECT_NE(contentOf(config + ".startup-maintenance.json").find("\"workerReaped\":true"), std::string::npos);
    const std::string lastRun = contentOf(dir / "root/last-run.json");
    EXPECT_NE(lastRun.find("\"reason\": \"duration\""), std::string::npos) << lastRun;
    EXPECT_NE(lastRun.find("\"workersDrained\": true"), std::string::npos) << lastRun;
}

}  // namespace
}  // namespace sorvanti
