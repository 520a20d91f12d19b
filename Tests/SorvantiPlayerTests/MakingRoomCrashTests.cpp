// make-room on a classic device at its limit, killed with SIGKILL before a rename or removal
// picked evenly among all those of a whole run, then killed again while the next run finishes
// what the first one left: every entry of the directories it prunes stays whole or goes whole,
// every release still in a store verifies against its manifest, what the device keeps stays, and
// a third run finishes the job and leaves nothing behind. The device then plays. Likewise in the
// store of a runtime root that no player has used yet.
// SORVANTI_CRASH_TRIALS sets the number of trials (default 24); SORVANTI_CRASH_SEED repeats a run.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "Fixtures/CrashTrials.h"
#include "MakingRoomSite.h"
#include "SorvantiPlayer/PlayerHealth.h"
#include "SorvantiSupport/Json.h"

namespace sorvanti {
namespace {

namespace fs = std::filesystem;
using namespace makingRoom;

const std::string player = SORVANTI_PROGRAM;

// What make-room prunes: the directories as it prints them, and the stores below them.
struct Pruned {
    std::vector<std::string> directories;
    std::vector<std::string> stores;
};
// On a classic device, and in the store of a runtime root.
const Pruned classic{{"INBOX/installed/releases", "INBOX/installed/staging", "INBOX/downloads", "ROOT/player/releases",
                      "ROOT/player/staging"},
                     {"INBOX/installed", "ROOT/player"}};
const Pruned runtimeStore{{"ROOT/player/releases", "ROOT/player/staging"}, {"ROOT/player"}};

bool keepsReleases(const std::string& directory) { return !directory.ends_with("staging"); }

// Each path below `entry` with its size, -1 for a directory.
std::map<std::string, std::int64_t> shape(const fs::path& entry) {
    std::map<std::string, std::int64_t> paths{{"", fs::is_directory(entry) ? -1 : std::int64_t(fs::file_size(entry))}};
    if (!fs::is_directory(entry)) return paths;
    for (const fs::directory_entry& below : fs::recursive_directory_iterator(entry)) {
        paths[fs::relative(below.path(), entry).string()] =
            below.is_directory() ? -1 : static_cast<std::int64_t>(below.file_size());
    }
    return paths;
}

// What holds wherever make-room stopped: every entry left in a directory it prunes is the one
// the device had, whole; every release left in a store verifies; the kept ones are all there.
void expectWhole(const fs::path& work, const fs::path& original, const std::set<std::string>& kept,
                 const Pruned& pruned) {
    for (const std::string& directory : pruned.directories) {
        const std::set<std::string> names = entries(work / directory);
        for (const std::string& name : names) {
            EXPECT_EQ(shape(work / directory / name), shape(original / directory / name)) << directory << "/" << name;
        }
        if (keepsReleases(directory)) {
            EXPECT_TRUE(std::includes(names.begin(), names.end(), kept.begin(), kept.end())) << directory;
        }
    }
    for (const std::string& path : pruned.stores) {
        HotelReleaseStore store(work / path, fixtures::ReleaseFixture::hotelID, deviceLimits());
        for (const std::string& releaseID : entries(work / path / "releases")) {
            EXPECT_NO_THROW((void)store.load(releaseID)) << path << ": " << releaseID;
        }
    }
}

// What a run prints that finds the device as it is now: first what it finishes of a killed run,
// then each directory.
std::string expectedLines(const fs::path& work, const std::set<std::string>& kept, const Pruned& pruned) {
    std::string lines;
    for (const fs::path& trash : trashesBeside(work)) {
        if (const std::size_t left = trashed(trash).size(); left > 0) {
            lines += trash.string() + ": removed " + std::to_string(left) + " left by an interrupted make-room\n";
        }
    }
    for (const std::string& directory : pruned.directories) {
        const std::set<std::string> names = entries(work / directory);
        const auto keeping = keepsReleases(directory) ? std::count_if(names.begin(), names.end(),
                                                                      [&](const auto& name) { return kept.contains(name); })
                                                      : 0;
        lines += directory + ": kept " + std::to_string(keeping) + ", removed " +
                 std::to_string(static_cast<std::int64_t>(names.size()) - keeping) + "\n";
    }
    return lines;
}

// Runs `command` to the end, not watched: it must finish what the killed runs left, say so,
// and leave only what the device keeps.
void expectFinished(const ProcedureSite& site, const std::string& command, const std::set<std::string>& kept,
                    const Pruned& pruned) {
    site.unwatch();
    const std::string expected = expectedLines(site.work, kept, pruned);
    const testing::ProcessOutput finished = site.start(command)->wait();
    EXPECT_EQ(finished.exitStatus, 0) << finished.err;
    EXPECT_EQ(finished.err, "");
    EXPECT_EQ(finished.out, expected);
    for (const std::string& directory : pruned.directories) {
        EXPECT_EQ(entries(site.work / directory), keepsReleases(directory) ? kept : std::set<std::string>{})
            << directory;
    }
    EXPECT_EQ(trashesBeside(site.work), std::vector<fs::path>{});
}

// The renames and removals of a whole run of `command`, which must print `whole`.
std::uint64_t callsOfAWholeRun(const ProcedureSite& site, const std::string& command, const std::string& whole) {
    site.watch(0, 0);
    const testing::ProcessOutput counted = site.start(command)->wait();
    EXPECT_EQ(counted.exitStatus, 0) << counted.err;
    EXPECT_EQ(counted.out, whole);
    return site.watchedCalls();
}

void restore(const fs::path& work, const fs::path& original) {
    fs::remove_all(work);
    fs::copy(original, work, fs::copy_options::recursive);
}

TEST(MakingRoomCrash, aKilledRunLeavesEveryEntryWholeAndTheNextRunFinishesIt) {
    testing::CrashTrials crash(24);
    SCOPED_TRACE(crash.seedTrace());
    ProcedureSite site;
    const ClassicDeviceAtItsLimit device(site.work);
    const std::set<std::string> kept = device.kept();
    const fs::path original = site.scratch / "original";
    fs::copy(site.work, original, fs::copy_options::recursive);
    const std::string command = "exec make-room classic INBOX ROOT\n";

    const std::uint64_t calls = callsOfAWholeRun(site, command, expectedLines(site.work, kept, classic));
    ASSERT_GT(calls, 500u);

    for (int trial = 0; trial < crash.trials; ++trial) {
        restore(site.work, original);
        const std::uint64_t first = crash.pick(calls);
        const std::uint64_t second = crash.pick(calls);
        SCOPED_TRACE("trial " + std::to_string(trial) + ": killed before call " + std::to_string(first) +
                     ", then before call " + std::to_string(second) + " of the next run");
        site.watch(first, SIGKILL);
        const testing::ProcessOutput killed = site.start(command)->wait();
        ASSERT_EQ(killed.signal, SIGKILL) << killed.err;
        expectWhole(site.work, original, kept, classic);

        site.watch(second, SIGKILL);
        const testing::ProcessOutput again = site.start(command)->wait();
        if (again.signal != SIGKILL) {
            EXPECT_EQ(again.exitStatus, 0) << again.err;
        }
        expectWhole(site.work, original, kept, classic);

        expectFinished(site, command, kept, classic);
        expectWhole(site.work, original, kept, classic);
        if (::testing::Test::HasFailure()) return;
    }

    // The device plays what it kept, from its own selection.
    const fs::path configuration = site.scratch / "config.json";
    savePrivate(device.configuration(), configuration);
    testing::ProcessOptions options;
    options.environment["SORVANTI_STARTUP_LOCK_FD"] = std::nullopt;
    options.environment["SORVANTI_SIMULATED_AUDIO"] = "";
    const testing::ProcessOutput played = testing::runProcess(
        site.scratch.path(), player, {"--config", configuration.string(), "--muted", "--run-seconds", "2"}, options);
    EXPECT_EQ(played.exitStatus, 0) << played.err;
    const PlayerHealth last =
        PlayerHealth::fromJson(JsonObjectReader::parse(testing::readTestFile(site.work / "ROOT" / "last-run.json")));
    EXPECT_EQ(last.reason, "duration");
    EXPECT_EQ(last.initialSource, "localSelection");
    EXPECT_GT(last.observedThroughFrame, 0);
}

// The store of a runtime root that no player has used yet, which holds only "player": a killed
// run leaves nothing of its own inside the root, and when the player has started beside what it
// left, the next run still finishes it.
TEST(MakingRoomCrash, aKilledRunLeavesNothingInsideARuntimeRootNoPlayerUsedYet) {
    testing::CrashTrials crash(24);
    SCOPED_TRACE(crash.seedTrace());
    ProcedureSite site;
    const fixtures::ReleaseFixture assets;
    const fs::path root = site.work / "ROOT";
    privateDirectory(root);
    const std::vector<std::string> releases = fullStore(assets, root / "player");
    const std::set<std::string> kept{releases[30], releases[31]};
    const fs::path original = site.scratch / "original";
    fs::copy(site.work, original, fs::copy_options::recursive);
    const std::string command = "exec make-room store ROOT/player\n";

    const std::uint64_t calls = callsOfAWholeRun(site, command, expectedLines(site.work, kept, runtimeStore));
    ASSERT_GT(calls, 30u);

    for (int trial = 0; trial < crash.trials; ++trial) {
        restore(site.work, original);
        const std::uint64_t killAt = crash.pick(calls);
        SCOPED_TRACE("trial " + std::to_string(trial) + ": killed before call " + std::to_string(killAt));
        site.watch(killAt, SIGKILL);
        const testing::ProcessOutput killed = site.start(command)->wait();
        ASSERT_EQ(killed.signal, SIGKILL) << killed.err;
        EXPECT_EQ(entries(root), std::set<std::string>{"player"});
        expectWhole(site.work, original, kept, runtimeStore);

        // The player binds the root to its configuration as it first starts.
        testing::writeTestFile(root / "player-identity.json", "{}");
        expectFinished(site, command, kept, runtimeStore);
        EXPECT_EQ(entries(root), (std::set<std::string>{"player", "player-identity.json"}));
        expectWhole(site.work, original, kept, runtimeStore);
        if (::testing::Test::HasFailure()) return;
    }
}

}  // namespace
}  // namespace sorvanti
