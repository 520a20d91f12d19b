// The technician's manual's backup, restore and upgrade of a hand-started classic device, run as
// written: its blocks with the device's directory under a scratch directory in place of
// "/srv/sorvanti", the real launcher and player on the simulated audio, short muted runs.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Fixtures/DownloadInboxFixtures.h"
#include "Fixtures/ManualBlocks.h"
#include "Fixtures/ProcessRun.h"
#include "Fixtures/ReleaseFixtures.h"
#include "Fixtures/ScratchDirectory.h"
#include "Fixtures/UserLeaseTurn.h"
#include "SorvantiAudio/ReleaseStore/HotelReleaseStore.h"
#include "SorvantiPlayer/PlayerConfiguration.h"
#include "SorvantiPlayer/PlayerHealth.h"
#include "SorvantiPlayer/PlayerPrivateFiles.h"
#include "SorvantiSupport/FileSystem.h"
#include "SorvantiSupport/Sha256.h"
#include "SorvantiSupport/Sqlite.h"

namespace sorvanti {
namespace {

namespace fs = std::filesystem;
using testing::ProcessOutput;

struct JournalRow {
    std::int64_t sequence = 0;
    std::string id;
    std::string body;
    bool operator==(const JournalRow&) const = default;
};

std::vector<JournalRow> journalRows(const fs::path& root) {
    SqliteConnection database =
        SqliteConnection::open((root / "journal/events.sqlite").string(), SqliteConnection::Mode::readOnly);
    SqliteStatement rows = database.prepare("SELECT sequence, id, CAST(body AS TEXT) FROM events ORDER BY sequence");
    std::vector<JournalRow> result;
    while (rows.step()) result.push_back({rows.columnInt64(0), rows.columnText(1), rows.columnText(2)});
    return result;
}

// The rows `before` are the journal's first rows, unchanged, and a run added rows after them,
// among them a track it started.
void expectJournalContinues(const std::vector<JournalRow>& before, const std::vector<JournalRow>& after) {
    ASSERT_FALSE(before.empty());
    ASSERT_GT(after.size(), before.size());
    EXPECT_TRUE(std::equal(before.begin(), before.end(), after.begin()));
    bool started = false;
    for (std::size_t i = before.size(); i < after.size(); ++i) {
        EXPECT_GT(after[i].sequence, after[i - 1].sequence);
        started = started || after[i].body.find("\"kind\":\"trackStarted\"") != std::string::npos;
    }
    EXPECT_TRUE(started);
}

void copyProgram(const fs::path& from, const fs::path& to, fs::perms mode) {
    fs::copy_file(from, to);
    fs::permissions(to, mode, fs::perm_options::replace);
}

// A hand-started classic device laid out as the manual lays it out, in "srv" of a scratch
// directory instead of "/srv/sorvanti": the programs in "bin"; a credential directory; and in
// "classic" the configuration, the maintenance plan with its vault, the download inbox (holding
// generation 1 of a release of three tracks) and the runtime root. It was paired but starts
// without its credential, so that it reports to no server. The technician works in "work",
// where the manual's BACKUP is.
class HandStartedDevice {
public:
    HandStartedDevice() {
        for (const fs::path& directory : {srv, srv / "bin", srv / "credential", classic, root, classic / "vault-song", work}) {
            privateDirectory(directory);
        }
        copyProgram(SORVANTI_STARTUP_PROGRAM, srv / "bin/SorvantiStartup", fs::perms::owner_all);
        copyProgram(SORVANTI_PROGRAM, srv / "bin/SorvantiPlayer", fs::perms::owner_all);
        testing::writeTestFile(srv / "credential/credential.json", R"({"deviceID":"device-0001"})");
        savePrivate(PlayerConfiguration{.schemaVersion = 1,
                                        .hotelID = fixtures::ReleaseFixture::hotelID,
                                        .deviceID = fixtures::DownloadInboxFixture::deviceID,
                                        .serverURL = fixtures::DownloadInboxFixture::serverURL,
                                        .root = root.string(),
                                        .inbox = (classic / "inbox").string(),
                                        .credentialPath = std::nullopt,
                                        .outputPolicy = std::nullopt},
                    classic / "config.json");
        testing::writeTestFile(
            classic / "maintenance-plan.json",
            R"({"schemaVersion":1,"hotelID":")" + fixtures::ReleaseFixture::hotelID + R"(","deviceID":")" +
                fixtures::DownloadInboxFixture::deviceID + R"(","serverURL":")" + fixtures::DownloadInboxFixture::serverURL +
                R"(","root":")" + root.string() +
                R"(","lanes":[{"lane":"song","streamID":"2B7E1C4D-5A6F-4B8C-9D0E-1F2A3B4C5D6E","vault":")" +
                (classic / "vault-song").string() + R"("}]})");
        inbox.emplace(releases, classic / "inbox");
        inbox->install(inbox->definition({0, 1, 2}), 1);
    }

    // Runs the manual's block `name` of `kind` in the technician's directory, with the device's
    // paths, the user who runs the test as the device's user, and short runs of the player.
    ProcessOutput run(const std::string& kind, const std::string& name) const {
        testing::ManualBlock block = testing::manualBlock("operating.md", kind, name);
        testing::replaceInBlock(block, "/srv/sorvanti", srv.string());
        if (block.body.find(" -o sorvanti -g sorvanti ") != std::string::npos) {
            testing::replaceInBlock(block, " -o sorvanti -g sorvanti ",
                                    " -o " + std::to_string(::getuid()) + " -g " + std::to_string(::getgid()) + " ");
        }
        if (block.body.find("-- --muted\n") != std::string::npos) {
            testing::replaceInBlock(block, "-- --muted\n", "-- --muted --run-seconds 4\n");
        }
        testing::ProcessOptions options;
        options.environment["SORVANTI_STARTUP_LOCK_FD"] = std::nullopt;
        options.environment["SORVANTI_SIMULATED_AUDIO"] = "";
        return testing::runManualBlock(block, work, scratch.path(), options);
    }

    // Starts the device with the command of the block and checks that it played the release its
    // store selects, from `source`, to the end of its run.
    void play(const std::string& kind, const std::string& name, const std::string& source) const {
        SCOPED_TRACE(kind + ": " + name);
        const ProcessOutput output = run(kind, name);
        EXPECT_EQ(output.exitStatus, 0) << output.err;
        EXPECT_EQ(output.out + output.err, "");
        const PlayerHealth last =
            PlayerHealth::fromJson(JsonObjectReader::parse(testing::readTestFile(root / "last-run.json")));
        EXPECT_EQ(last.reason, "duration");
        EXPECT_EQ(last.initialSource, source);
        EXPECT_EQ(last.workersDrained, true);
        EXPECT_EQ(last.journalState, "finished");
        // The maintenance pass ran before the player, on the vault of the plan.
        EXPECT_NE(testing::readTestFile(classic / "config.json.startup-maintenance.json").find("\"workerReaped\":true"),
                  std::string::npos);
    }

    std::string selection() const { return testing::readTestFile(root / "player/current.json"); }

    testing::ScratchDirectory scratch{"backups"};
    fs::path base = fs::canonical(scratch.path());
    fs::path srv = base / "srv";
    fs::path classic = srv / "classic";
    fs::path root = classic / "runtime";
    fs::path work = base / "work";
    fixtures::ReleaseFixture releases{4};
    std::optional<fixtures::DownloadInboxFixture> inbox;
};

// A device that played a release from its inbox, then took a newer one, is backed up, loses its
// runtime root and is restored: it plays the newer release again, at the generation a fresh
// root could not have, and its journal goes on from the backup's. Then new programs replace the
// old ones, and the device plays on with the same selection and journal.
TEST(BackupManual, AHandStartedDeviceComesBackFromItsBackupAndTakesNewPrograms) {
    testing::UserLeaseTurn turn;
    ASSERT_TRUE(turn.leasesFree()) << "the player or service lease stays taken";
    HandStartedDevice device;
    device.play("backup", "classic start", "completeLocalInbox");

    // The server's next release, an append, as the player's updater installs it from the inbox.
    device.inbox->install(device.inbox->definition({0, 1, 2, 3}), 2);
    {
        HotelReleaseStore store(device.root / "player", fixtures::ReleaseFixture::hotelID,
                                fixtures::ReleaseFixture::roomyLimits());
        EXPECT_EQ(store.installDownloaded(device.inbox->request(), store.selection()).selection.generation, 2);
    }
    const std::string selection = device.selection();
    const std::vector<JournalRow> played = journalRows(device.root);
    const std::string credential = testing::readTestFile(device.srv / "credential/credential.json");

    const ProcessOutput backup = device.run("backup", "classic");
    ASSERT_EQ(backup.exitStatus, 0) << backup.err;
    EXPECT_EQ(backup.out + backup.err, "");
    const std::vector<std::string> backups = posix::listDirectory(device.work / "BACKUP");
    ASSERT_EQ(backups.size(), 1U);
    struct stat copy {};
    ASSERT_EQ(::stat((device.work / "BACKUP" / backups[0] / "classic.tar").c_str(), &copy), 0);
    EXPECT_EQ(copy.st_mode & 07777, 0600U);

    fs::remove_all(device.root);
    const ProcessOutput restore = device.run("backup", "classic restore");
    ASSERT_EQ(restore.exitStatus, 0) << restore.err;
    EXPECT_EQ(restore.out + restore.err, "");
    EXPECT_EQ(device.selection(), selection);
    EXPECT_EQ(testing::readTestFile(device.srv / "credential/credential.json"), credential);
    // What was left of the device's directory is kept aside.
    std::vector<std::string> aside;
    for (const std::string& name : posix::listDirectory(device.srv)) {
        if (name.starts_with("classic.lost-")) aside.push_back(name);
    }
    ASSERT_EQ(aside.size(), 1U);
    EXPECT_TRUE(fs::exists(device.srv / aside[0] / "inbox/installed-record.json"));
    EXPECT_FALSE(fs::exists(device.srv / aside[0] / "runtime"));

    device.play("backup", "classic start", "localSelection");
    EXPECT_EQ(device.selection(), selection);
    const std::vector<JournalRow> restored = journalRows(device.root);
    expectJournalContinues(played, restored);

    // The new bundle's programs: the same launcher, and a player that differs from the
    // installed one by a few bytes at its end, which the system loader never reads.
    const fs::path bundle = device.srv / "bundle-2/bin";
    fs::create_directories(bundle);
    const fs::perms bundled = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec;
    copyProgram(SORVANTI_STARTUP_PROGRAM, bundle / "SorvantiStartup", bundled);
    copyProgram(SORVANTI_PROGRAM, bundle / "SorvantiPlayer", bundled);
    std::ofstream(bundle / "SorvantiPlayer", std::ios::binary | std::ios::app) << "player 2";
    const std::string upgraded = sha256HexOfFile((bundle / "SorvantiPlayer").string());
    ASSERT_NE(upgraded, sha256HexOfFile((device.srv / "bin/SorvantiPlayer").string()));

    const ProcessOutput install = device.run("upgrade", "install");
    ASSERT_EQ(install.exitStatus, 0) << install.err;
    EXPECT_EQ(install.out + install.err, "");
    EXPECT_EQ(sha256HexOfFile((device.srv / "bin/SorvantiPlayer").string()), upgraded);
    for (const std::string program : {"SorvantiStartup", "SorvantiPlayer"}) {
        struct stat installed {};
        ASSERT_EQ(::stat((device.srv / "bin" / program).c_str(), &installed), 0);
        EXPECT_EQ(installed.st_mode & 07777, 0700U) << program;
        EXPECT_EQ(installed.st_uid, ::getuid()) << program;
    }

    device.play("upgrade", "start", "localSelection");
    EXPECT_EQ(device.selection(), selection);
    expectJournalContinues(restored, journalRows(device.root));
}

}  // namespace
}  // namespace sorvanti
