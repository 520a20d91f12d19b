// The technician's manual's first installation, backup, restore and upgrade of a hand-started
// classic device, and a prepared site's backup, run as written: its blocks with the device's
// directory under a scratch directory in place of "/srv/sorvanti", the bundle's "backup" on the
// PATH as the manual puts it there, the real launcher and player on the simulated audio, short
// muted runs.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Fixtures/BackupProgram.h"
#include "Fixtures/DownloadInboxFixtures.h"
#include "Fixtures/Eventually.h"
#include "Fixtures/ManualBlocks.h"
#include "Fixtures/ProcessRun.h"
#include "Fixtures/ReleaseFixtures.h"
#include "Fixtures/ScratchDirectory.h"
#include "Fixtures/UserLeaseTurn.h"
#include "SorvantiAudio/ReleaseStore/HotelReleaseSelection.h"
#include "SorvantiAudio/ReleaseStore/HotelReleaseStore.h"
#include "SorvantiPlayer/PlayerConfiguration.h"
#include "SorvantiPlayer/PlayerHealth.h"
#include "SorvantiPlayer/PlayerPrivateFiles.h"
#include "SorvantiSupport/FileSystem.h"
#include "SorvantiSupport/Json.h"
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

std::vector<JournalRow> journalRowsOf(const fs::path& database) {
    SqliteConnection connection = SqliteConnection::open(database.string(), SqliteConnection::Mode::readOnly);
    SqliteStatement rows = connection.prepare("SELECT sequence, id, CAST(body AS TEXT) FROM events ORDER BY sequence");
    std::vector<JournalRow> result;
    while (rows.step()) result.push_back({rows.columnInt64(0), rows.columnText(1), rows.columnText(2)});
    return result;
}

std::vector<JournalRow> journalRows(const fs::path& root) { return journalRowsOf(root / "journal/events.sqlite"); }

// The backups' directories in `backup`, in the order the manual's restore sorts them.
std::vector<std::string> backupNames(const fs::path& backup) {
    std::vector<std::string> names = posix::listDirectory(backup);
    std::sort(names.begin(), names.end());
    return names;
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

const fs::perms bundled = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                          fs::perms::others_read | fs::perms::others_exec;

// Texts of a manual's block, each with what a test runs in its place.
using Replacements = std::vector<std::pair<std::string, std::string>>;

// A hand-started classic device laid out as the manual lays it out, in "srv" of a scratch
// directory instead of "/srv/sorvanti": the programs in "bin", installed from a bundle as the
// manual says, the bundle unpacked under umask 077; a credential directory when it was paired;
// and in "classic" the configuration, the maintenance plan with its vault and the runtime root,
// made and put there by the manual's first start, and the download inbox (holding generation 1
// of a release of three tracks, unless it is to have received none). A paired one starts
// without its credential too, so that it reports to no server. The technician works in "work",
// where the manual's BACKUP is; "made" is the machine where the bundle was made. The backup
// blocks find "backup" where the manual puts it, in "bin", unless the test watches it.
class HandStartedDevice {
public:
    explicit HandStartedDevice(bool paired = true, bool received = true) {
        privateDirectory(work);
        // The bundle as make-bundle leaves it: directories and programs 0755, its manifest 0644.
        fs::create_directories(made / "bundle-1/bin");
        for (const fs::path& directory : {made / "bundle-1", made / "bundle-1/bin"}) {
            fs::permissions(directory, bundled, fs::perm_options::replace);
        }
        copyProgram(SORVANTI_STARTUP_PROGRAM, made / "bundle-1/bin/SorvantiStartup", bundled);
        copyProgram(SORVANTI_PROGRAM, made / "bundle-1/bin/SorvantiPlayer", bundled);
        copyProgram(SORVANTI_ASSET_TOOL_PROGRAM, made / "bundle-1/bin/SorvantiAssetTool", bundled);
        copyProgram(testing::backupProgram(), made / "bundle-1/bin/backup", bundled);
        testing::writeTestFile(made / "bundle-1/SHA256SUMS.json", "{}", 0644);
        // The root shell that unpacks it has umask 077.
        unpacked = run("bundle", "unpack", {{"/tmp", made.string()}}, "umask 077\n");
        installed = run("bundle", "install bin");

        if (paired) {
            privateDirectory(srv / "credential");
            testing::writeTestFile(srv / "credential/credential.json", R"({"deviceID":"device-0001"})");
        }
        savePrivate(PlayerConfiguration{.schemaVersion = 1,
                                        .hotelID = fixtures::ReleaseFixture::hotelID,
                                        .deviceID = fixtures::DownloadInboxFixture::deviceID,
                                        .serverURL = fixtures::DownloadInboxFixture::serverURL,
                                        .root = root.string(),
                                        .inbox = (classic / "inbox").string(),
                                        .credentialPath = std::nullopt,
                                        .outputPolicy = std::nullopt},
                    work / "config.json");
        testing::writeTestFile(
            work / "maintenance-plan.json",
            R"({"schemaVersion":1,"hotelID":")" + fixtures::ReleaseFixture::hotelID + R"(","deviceID":")" +
                fixtures::DownloadInboxFixture::deviceID + R"(","serverURL":")" + fixtures::DownloadInboxFixture::serverURL +
                R"(","root":")" + root.string() +
                R"(","lanes":[{"lane":"song","streamID":"2B7E1C4D-5A6F-4B8C-9D0E-1F2A3B4C5D6E","vault":")" +
                (classic / "vault-song").string() + R"("}]})");
        firstTime = run("start", "first time");
        if (!received) return;
        inbox.emplace(releases, classic / "inbox");
        inbox->install(inbox->definition({0, 1, 2}), 1);
    }

    // The manual's block `name` of `kind` with the device's paths, the user who runs the test as
    // the device's user, its player found by its path, and runs of the player of `seconds`;
    // `replacements` come first and `prefix` before the block. A backup block runs with the
    // device's programs on the PATH, as the manual's line puts them there.
    testing::ManualBlock block(const std::string& kind, const std::string& name, const Replacements& replacements,
                               const std::string& prefix, int seconds) const {
        testing::ManualBlock block = testing::manualBlock("operating.md", kind, name);
        for (const auto& [from, to] : replacements) testing::replaceInBlock(block, from, to);
        const std::string path = kind == "backup" ? testing::manualBlock("operating.md", "start", "tool path").body : "";
        block.body = path + prefix + block.body;
        testing::asDeviceUser(block, srv);
        const std::string user = std::to_string(::getuid());
        const Replacements optional = {
            // The device's player alone, never a player of another test of this user.
            {"pgrep -u sorvanti -x SorvantiPlayer", "pgrep -u " + user + " -f ^" + (srv / "bin/SorvantiPlayer").string()},
            {"-- --muted\n", "-- --muted --run-seconds " + std::to_string(seconds) + "\n"}};
        for (const auto& [from, to] : optional) {
            if (block.body.find(from) != std::string::npos) testing::replaceInBlock(block, from, to);
        }
        return block;
    }

    static testing::ProcessOptions options() {
        testing::ProcessOptions options;
        options.environment["SORVANTI_STARTUP_LOCK_FD"] = std::nullopt;
        options.environment["SORVANTI_SIMULATED_AUDIO"] = "";
        return options;
    }

    // Runs the block in the technician's directory and waits for it; one that runs "backup" in
    // its turn.
    ProcessOutput run(const std::string& kind, const std::string& name, const Replacements& replacements = {},
                      const std::string& prefix = "") const {
        const testing::ManualBlock command = block(kind, name, replacements, prefix, 4);
        std::optional<testing::BackupTurn> turn;
        if (command.body.find("backup ") != std::string::npos) turn.emplace();
        return testing::runManualBlock(command, work, scratch.path(), options());
    }

    // Starts the device with the command of the block, to play until it is stopped (600 seconds
    // bound a run the test lost), and waits until it plays; nothing when it does not.
    std::unique_ptr<testing::ProcessRun> start(const std::string& kind, const std::string& name) const {
        const testing::ManualBlock command = block(kind, name, {}, "", 600);
        const fs::path script = scratch.path() / "started.sh";
        fs::remove(script);
        std::unique_ptr<testing::ProcessRun> started =
            testing::startShellScript(command.body, command.language, work, script, options());
        const bool playing = testing::waitWhileRunning(*started, [&] {
            try {
                const PlayerHealth health =
                    PlayerHealth::fromJson(JsonObjectReader::parse(testing::readTestFile(root / "health.json")));
                return health.phase == "running" && health.audioState == "playing" && health.observedThroughFrame > 0;
            } catch (...) {
                return false;  // not written yet
            }
        });
        if (playing) return started;
        ADD_FAILURE() << "the device does not play: " << started->killAndWait().err;
        return nullptr;
    }

    // Stops the started device with the manual's block and checks that it ended in order.
    void stop(std::unique_ptr<testing::ProcessRun> started, const std::string& kind, const std::string& name) const {
        SCOPED_TRACE(kind + ": " + name);
        ASSERT_TRUE(started);
        const ProcessOutput stopping = run(kind, name);
        EXPECT_EQ(stopping.exitStatus, 0) << stopping.err;
        EXPECT_EQ(stopping.out + stopping.err, "");
        // The block returns once the player has gone; the shell that started it ends right after.
        ASSERT_TRUE(testing::eventually([&] { return !started->running(); }))
            << "the start block's shell runs on after the player has gone";
        const ProcessOutput ended = started->wait();
        EXPECT_EQ(ended.exitStatus, 0) << ended.err;
        const PlayerHealth last = lastRun();
        EXPECT_EQ(last.reason, "signal");
        EXPECT_EQ(last.workersDrained, true);
        EXPECT_EQ(last.journalState, "finished");
    }

    PlayerHealth lastRun() const {
        return PlayerHealth::fromJson(JsonObjectReader::parse(testing::readTestFile(root / "last-run.json")));
    }

    // Starts the device with the command of the block and checks that it played the release its
    // store selects, from `source`, to the end of its run.
    void play(const std::string& kind, const std::string& name, const std::string& source,
              const Replacements& replacements = {}) const {
        SCOPED_TRACE(kind + ": " + name);
        const ProcessOutput output = run(kind, name, replacements);
        EXPECT_EQ(output.exitStatus, 0) << output.err;
        EXPECT_EQ(output.out + output.err, "");
        const PlayerHealth last = lastRun();
        EXPECT_EQ(last.reason, "duration");
        EXPECT_EQ(last.initialSource, source);
        EXPECT_EQ(last.workersDrained, true);
        EXPECT_EQ(last.journalState, "finished");
        // The maintenance pass ran before the player, on the vault of the plan.
        EXPECT_NE(testing::readTestFile(classic / "config.json.startup-maintenance.json").find("\"workerReaped\":true"),
                  std::string::npos);
    }

    std::string selection() const { return testing::readTestFile(root / "player/current.json"); }

    // The file in the backup of the newest directory in BACKUP, as it holds it.
    std::string backedUp(const std::string& file) const {
        const std::vector<std::string> backups = backupNames(work / "BACKUP");
        if (backups.empty()) return "";
        const fs::path archive = work / "BACKUP" / backups.back() / "classic.tar";
        return testing::runProcess(scratch.path(), "/bin/tar", {"-xOf", archive.string(), file}).out;
    }

    testing::ScratchDirectory scratch{"backups"};
    fs::path base = fs::canonical(scratch.path());
    // "backup" watched, for the runs that put it first on the PATH.
    testing::BackupOnPath program{base / "programs", base};
    fs::path srv = base / "srv";
    fs::path classic = srv / "classic";
    fs::path root = classic / "runtime";
    fs::path work = base / "work";
    fs::path made = base / "made";
    fixtures::ReleaseFixture releases{4};
    std::optional<fixtures::DownloadInboxFixture> inbox;
    // What the manual's first installation printed.
    ProcessOutput unpacked;
    ProcessOutput installed;
    ProcessOutput firstTime;
};

// The files, the mode and the owner of each entry below `directory`, as the manual's first
// installation must leave them.
void expectPrivate(const fs::path& directory, const std::vector<std::pair<std::string, unsigned>>& entries) {
    for (const auto& [name, mode] : entries) {
        struct stat status {};
        ASSERT_EQ(::lstat((directory / name).c_str(), &status), 0) << name;
        EXPECT_EQ(status.st_mode & 07777, mode) << name;
        EXPECT_EQ(status.st_uid, ::getuid()) << name;
    }
}

// A device that played a release from its inbox, then took a newer one, is backed up, loses its
// runtime root and is restored: it plays the newer release again, at the generation a fresh
// root could not have, and its journal goes on from the backup's. A backup made after the loss
// in the same second as the first is refused, and a later one killed while it writes is none, so
// the restore passes over it, says so, and takes the whole one. Then,
// playing, it takes new programs in the manual's order: stopped first, then backed up beside the
// first backup, so that the new one holds what the stopped player left; it plays on with the
// same selection and journal.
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
    EXPECT_EQ(backup.err, "");
    const std::vector<std::string> backups = posix::listDirectory(device.work / "BACKUP");
    ASSERT_EQ(backups.size(), 1U);
    EXPECT_EQ(backup.out, "BACKUP/" + backups[0] + ": made classic.tar manifest.json\n");
    for (const std::string file : {"classic.tar", "manifest.json"}) {
        struct stat copy {};
        ASSERT_EQ(::stat((device.work / "BACKUP" / backups[0] / file).c_str(), &copy), 0);
        EXPECT_EQ(copy.st_mode & 07777, 0600U) << file;
    }
    EXPECT_EQ(device.backedUp("credential/credential.json"), credential);
    const fs::path firstArchive = device.work / "BACKUP" / backups[0] / "classic.tar";
    const std::string firstBackup = sha256HexOfFile(firstArchive.string());

    fs::remove_all(device.root);
    device.program.watch({.stamp = backups[0]});
    const ProcessOutput sameSecond = device.run("backup", "classic", {}, device.program.prefix());
    EXPECT_EQ(sameSecond.exitStatus, 1);
    EXPECT_EQ(sameSecond.out, "");
    EXPECT_EQ(sameSecond.err,
              "backup: no backup made: BACKUP/" + backups[0] + " is there already: run it again a second later\n");
    EXPECT_EQ(backupNames(device.work / "BACKUP"), backups);
    EXPECT_EQ(sha256HexOfFile(firstArchive.string()), firstBackup);

    // A later backup killed while it writes its archive is none.
    const std::string killedName = "99991231-235959";
    device.program.watch({.stamp = killedName, .at = 40});
    const ProcessOutput killed = device.run("backup", "classic", {}, device.program.prefix());
    EXPECT_TRUE(testing::killed(killed)) << killed.exitStatus << " " << killed.err;
    ASSERT_EQ(backupNames(device.work / "BACKUP"), (std::vector<std::string>{backups[0], killedName}));
    EXPECT_EQ(posix::listDirectory(device.work / "BACKUP" / killedName), std::vector<std::string>{"classic.tar.part"});

    const ProcessOutput restore = device.run("backup", "classic restore");
    ASSERT_EQ(restore.exitStatus, 0) << restore.err;
    EXPECT_EQ(restore.err, "backup: passed over BACKUP/" + killedName +
                               ": no classic.tar: a backup that failed or was cut off, or not a classic backup\n");
    EXPECT_EQ(device.selection(), selection);
    EXPECT_EQ(testing::readTestFile(device.srv / "credential/credential.json"), credential);
    // What was left of the device's directory is kept aside; "bin" and "credential" were whole.
    std::vector<std::string> aside;
    for (const std::string& name : posix::listDirectory(device.srv)) {
        if (name.starts_with("classic.lost-")) aside.push_back(name);
    }
    ASSERT_EQ(aside.size(), 1U);
    const std::string srv = device.srv.string();
    EXPECT_EQ(restore.out, "BACKUP/" + backups[0] + ": taken\n" + srv + "/bin: put back 0, kept 4\n" + srv +
                               "/credential: put back 0, kept 1\n" + srv + "/classic: moved aside into " + srv + "/" +
                               aside[0] + "\n" + srv + "/classic: put back\n");
    EXPECT_TRUE(fs::exists(device.srv / aside[0] / "classic/inbox/installed-record.json"));
    EXPECT_FALSE(fs::exists(device.srv / aside[0] / "classic/runtime"));
    // The killed backup's directory is removed, as the manual says.
    fs::remove_all(device.work / "BACKUP" / killedName);

    device.play("backup", "classic start", "localSelection");
    EXPECT_EQ(device.selection(), selection);
    const std::vector<JournalRow> restored = journalRows(device.root);
    expectJournalContinues(played, restored);

    // The new bundle's programs, unpacked under umask 022: the same launcher, and a player that
    // differs from the installed one by a few bytes at its end, which the system loader never
    // reads.
    const fs::path bundle = device.srv / "bundle-2/bin";
    fs::create_directories(bundle);
    copyProgram(SORVANTI_STARTUP_PROGRAM, bundle / "SorvantiStartup", bundled);
    copyProgram(SORVANTI_PROGRAM, bundle / "SorvantiPlayer", bundled);
    std::ofstream(bundle / "SorvantiPlayer", std::ios::binary | std::ios::app) << "player 2";
    const std::string upgraded = sha256HexOfFile((bundle / "SorvantiPlayer").string());
    ASSERT_NE(upgraded, sha256HexOfFile((device.srv / "bin/SorvantiPlayer").string()));

    // Steps 1 and 2: the playing device is stopped, then backed up.
    device.stop(device.start("backup", "classic start"), "upgrade", "stop");
    const std::string stopped = testing::readTestFile(device.root / "last-run.json");
    const std::vector<JournalRow> beforeUpgrade = journalRows(device.root);
    expectJournalContinues(restored, beforeUpgrade);
    const ProcessOutput upgradeBackup = device.run("backup", "classic");
    ASSERT_EQ(upgradeBackup.exitStatus, 0) << upgradeBackup.err;
    EXPECT_EQ(device.backedUp("classic/runtime/last-run.json"), stopped);
    const std::vector<std::string> both = backupNames(device.work / "BACKUP");
    ASSERT_EQ(both.size(), 2U);
    EXPECT_EQ(both[0], backups[0]);
    EXPECT_EQ(upgradeBackup.out, "BACKUP/" + both[1] + ": made classic.tar manifest.json\n");
    EXPECT_EQ(sha256HexOfFile(firstArchive.string()), firstBackup);

    const ProcessOutput install = device.run("upgrade", "install");
    ASSERT_EQ(install.exitStatus, 0) << install.err;
    EXPECT_EQ(install.out + install.err, "");
    EXPECT_EQ(sha256HexOfFile((device.srv / "bin/SorvantiPlayer").string()), upgraded);
    expectPrivate(device.srv / "bin", {{"SorvantiStartup", 0700U}, {"SorvantiPlayer", 0700U}});

    device.play("upgrade", "start", "localSelection");
    EXPECT_EQ(device.selection(), selection);
    expectJournalContinues(beforeUpgrade, journalRows(device.root));
}

// A device that was never paired, its programs installed the first time from a bundle unpacked
// under umask 077, is stopped while it plays and backed up; then all of its directory is lost,
// and with "bin" the "backup" the manual's PATH names. Made again by root for the device's user,
// with the bundle unpacked again, it takes the backup through the bundle's "backup" and plays on:
// the same selection, the journal going on from the backup's.
TEST(BackupManual, ANeverPairedDeviceComesBackWhenAllOfItsDirectoryIsGone) {
    testing::UserLeaseTurn turn;
    ASSERT_TRUE(turn.leasesFree()) << "the player or service lease stays taken";
    HandStartedDevice device(false);
    ASSERT_EQ(device.unpacked.exitStatus, 0) << device.unpacked.err;
    EXPECT_EQ(device.unpacked.out + device.unpacked.err, "");
    ASSERT_EQ(device.installed.exitStatus, 0) << device.installed.err;
    EXPECT_EQ(device.installed.out + device.installed.err, "");
    ASSERT_EQ(device.firstTime.exitStatus, 0) << device.firstTime.err;
    EXPECT_EQ(device.firstTime.out + device.firstTime.err, "");
    // The modes the manual names for a bundle unpacked under umask 077, and the programs
    // installed private whatever the bundle's modes.
    expectPrivate(device.srv, {{"", 0700U},
                               {"bundle-1", 0700U},
                               {"bundle-1/bin", 0700U},
                               {"bundle-1/bin/SorvantiPlayer", 0700U},
                               {"bundle-1/SHA256SUMS.json", 0600U},
                               {"bin", 0700U},
                               {"bin/SorvantiStartup", 0700U},
                               {"bin/SorvantiPlayer", 0700U},
                               {"classic", 0700U},
                               {"classic/runtime", 0700U},
                               {"classic/vault-song", 0700U},
                               {"classic/config.json", 0600U},
                               {"classic/maintenance-plan.json", 0600U}});
    EXPECT_EQ(sha256HexOfFile((device.srv / "bin/SorvantiPlayer").string()), sha256HexOfFile(SORVANTI_PROGRAM));

    device.stop(device.start("backup", "classic start"), "backup", "classic stop");
    EXPECT_EQ(device.lastRun().initialSource, "completeLocalInbox");
    const std::string selection = device.selection();
    const std::vector<JournalRow> played = journalRows(device.root);

    const ProcessOutput backup = device.run("backup", "classic");
    ASSERT_EQ(backup.exitStatus, 0) << backup.err;
    EXPECT_EQ(backup.err, "");
    EXPECT_EQ(backup.out, "BACKUP/" + backupNames(device.work / "BACKUP").at(0) + ": made classic.tar manifest.json\n");
    EXPECT_EQ(device.backedUp("classic/runtime/player/current.json"), selection);
    const std::string taken = "BACKUP/" + backupNames(device.work / "BACKUP").at(0) + ": taken\n";

    fs::remove_all(device.srv);
    // The manual's "backup" went with "bin".
    const ProcessOutput gone = device.run("backup", "classic restore");
    EXPECT_EQ(gone.exitStatus, 127);
    EXPECT_NE(gone.err.find("backup: not found"), std::string::npos) << gone.err;
    // The bundle's, from wherever it is, cannot restore into a directory that is gone.
    const Replacements madeBundle = {
        {"/srv/sorvanti/bundle-1/bin/backup", (device.made / "bundle-1/bin/backup").string()}};
    const ProcessOutput refused = device.run("backup", "classic restore from the bundle", madeBundle);
    EXPECT_EQ(refused.exitStatus, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err, "backup: nothing changed: " + device.srv.string() + " is not a directory\n");
    EXPECT_FALSE(fs::exists(device.srv));

    const ProcessOutput made = device.run("backup", "classic directory");
    ASSERT_EQ(made.exitStatus, 0) << made.err;
    EXPECT_EQ(made.out + made.err, "");
    const ProcessOutput unpacked = device.run("bundle", "unpack", {{"/tmp", device.made.string()}}, "umask 077\n");
    ASSERT_EQ(unpacked.exitStatus, 0) << unpacked.err;
    const ProcessOutput restore = device.run("backup", "classic restore from the bundle");
    ASSERT_EQ(restore.exitStatus, 0) << restore.err;
    EXPECT_EQ(restore.err, "");
    // All of "bin" comes back, and "classic": none was left to move aside, and there is no
    // credential.
    const std::string srv = device.srv.string();
    EXPECT_EQ(restore.out, taken + srv + "/bin: put back 4, kept 0\n" + srv + "/classic: put back\n");
    std::vector<std::string> entries = posix::listDirectory(device.srv);
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(entries, (std::vector<std::string>{"bin", "bundle-1", "classic"}));
    expectPrivate(device.srv, {{"", 0700U},
                               {"bin", 0700U},
                               {"bin/SorvantiPlayer", 0700U},
                               {"bin/backup", 0700U},
                               {"classic", 0700U},
                               {"classic/config.json", 0600U}});

    device.play("backup", "classic start", "localSelection");
    EXPECT_EQ(device.selection(), selection);
    expectJournalContinues(played, journalRows(device.root));
}

// A new device, its inbox empty, fails its first start by hand with local_storage_failed; the
// manual's asset tool request then puts a release into its store, made from the technician's
// asset store and request in the directory they work in, and the same start command plays it.
TEST(StartByHandManual, ANewDeviceTakesItsReleaseFromTheAssetToolAndPlaysIt) {
    testing::UserLeaseTurn turn;
    ASSERT_TRUE(turn.leasesFree()) << "the player or service lease stays taken";
    HandStartedDevice device(false, false);
    ASSERT_EQ(device.firstTime.exitStatus, 0) << device.firstTime.err;
    const Replacements shortRun = {{"--run-seconds 20", "--run-seconds 4"}};

    const ProcessOutput first = device.run("start", "by hand", shortRun);
    EXPECT_EQ(first.exitStatus, 1);
    EXPECT_EQ(first.err, "local_storage_failed\n");
    EXPECT_EQ(device.lastRun().reason, "local_storage_failed");

    // The content guide's asset store and its request, naming the device's store and hotel.
    fs::copy(device.releases.assetStore(), device.work / "assets", fs::copy_options::recursive);
    JsonValue request = JsonValue::object();
    request["operation"] = "initialize";
    request["hotelID"] = fixtures::ReleaseFixture::hotelID;
    request["releaseStore"] = (device.root / "player").string();
    request["assetStore"] = "assets";
    request["definition"] = device.releases.normalizedDefinition({0, 1, 2}).toJson();
    testing::writeTestFile(device.work / "initialize.json", writeJson(request));

    // The tool is called by its name, as the content guide calls it: found once the manual's
    // line has put the device's programs on the PATH.
    const ProcessOutput notFound = device.run("start", "local release");
    EXPECT_EQ(notFound.exitStatus, 127);
    EXPECT_NE(notFound.err.find("SorvantiAssetTool: not found"), std::string::npos) << notFound.err;
    testing::ManualBlock release = device.block("start", "tool path", {}, "", 4);
    release.body += device.block("start", "local release", {}, "", 4).body;
    const auto runRelease = [&] {
        return testing::runManualBlock(release, device.work, device.scratch.path(), HandStartedDevice::options());
    };
    const ProcessOutput released = runRelease();
    ASSERT_EQ(released.exitStatus, 0) << released.err;
    EXPECT_EQ(released.err, "");
    const JsonObjectReader result = JsonObjectReader::parse(released.out);
    EXPECT_EQ(result.int64("assetCount"), 3);
    EXPECT_FALSE(result.boolean("reused"));
    const HotelReleaseSelection selection = HotelReleaseSelection::fromJson(result.object("selection"));
    EXPECT_EQ(selection.generation, 1);
    EXPECT_EQ(selection.currentReleaseID, result.string("releaseID"));

    device.play("start", "by hand", "localSelection", shortRun);
    {
        const HotelReleaseStore store(device.root / "player", fixtures::ReleaseFixture::hotelID,
                                      fixtures::ReleaseFixture::roomyLimits());
        EXPECT_EQ(store.selection(), selection);
    }
    const std::vector<JournalRow> played = journalRows(device.root);
    EXPECT_TRUE(std::any_of(played.begin(), played.end(), [](const JournalRow& row) {
        return row.body.find("\"kind\":\"trackStarted\"") != std::string::npos;
    }));

    // While the player plays it holds its store: the request fails as the manual's tables say,
    // changes nothing, and the player plays on.
    std::unique_ptr<testing::ProcessRun> playing = device.start("backup", "classic start");
    ASSERT_TRUE(playing);
    const ProcessOutput busy = runRelease();
    EXPECT_EQ(busy.exitStatus, 1);
    EXPECT_EQ(busy.out, "");
    EXPECT_EQ(busy.err, "asset_tool_failed\n");
    EXPECT_TRUE(playing->running());
    device.stop(std::move(playing), "backup", "classic stop");
    EXPECT_EQ(HotelReleaseSelection::fromJson(JsonObjectReader::parse(device.selection())), selection);
}

// The manual's backup of a prepared site copies its credential, its bundle and both journals
// into a directory of its own; a second backup in the same second, after the journal grew, is
// refused and leaves the first one as it was. One whose journal cannot be copied keeps nothing.
// The site's restore puts back what was lost of the credential and leaves the journals alone.
TEST(BackupManual, ASiteBackupNeverReplacesAnEarlierOneAndItsRestoreFillsInTheCredential) {
    testing::ScratchDirectory scratch("site-backup");
    const fs::path base = fs::canonical(scratch.path());
    const fs::path srv = base / "srv";
    const fs::path work = base / "work";
    const fs::path runtime = srv / "sites/6f0a4c1e-8d2b-4e5f-9a7c-3b1d2e4f5a6b-0123456789abcdef/runtime";
    const testing::BackupOnPath program(base / "programs", base);
    for (const fs::path& directory : {srv / "credential", srv / "bundle-1", work}) fs::create_directories(directory);
    testing::writeTestFile(srv / "credential/credential.json", R"({"deviceID":"device-0001"})");
    testing::writeTestFile(srv / "credential/.pair-1", "pairing");
    testing::writeTestFile(srv / "bundle-1/SHA256SUMS.json", "{}");
    const auto journal = [&](const std::string& lane) { return runtime / lane / "events.sqlite"; };
    const auto append = [&](const std::string& lane, int sequence) {
        fs::create_directories(journal(lane).parent_path());
        SqliteConnection database =
            SqliteConnection::open(journal(lane).string(), SqliteConnection::Mode::readWriteCreate);
        database.exec("CREATE TABLE IF NOT EXISTS events (sequence INTEGER PRIMARY KEY, id TEXT, body BLOB)");
        database.exec("INSERT INTO events VALUES (" + std::to_string(sequence) + ", '" + lane + "', '{}')");
    };
    append("journal", 1);
    append("chime-journal", 1);
    const auto runBlock = [&](const std::string& name, const std::string& prefix) {
        testing::ManualBlock block = testing::manualBlock("operating.md", "backup", name);
        testing::asDeviceUser(block, srv);
        block.body = program.prefix() + prefix + block.body;
        const testing::BackupTurn turn;
        return testing::runManualBlock(block, work, scratch.path());
    };

    const ProcessOutput made = runBlock("site", "");
    ASSERT_EQ(made.exitStatus, 0) << made.err;
    EXPECT_EQ(made.err, "");
    const std::vector<std::string> backups = backupNames(work / "BACKUP");
    ASSERT_EQ(backups.size(), 1U);
    EXPECT_EQ(made.out,
              "BACKUP/" + backups[0] + ": made chime-journal.sqlite device.tar journal.sqlite manifest.json\n");
    const fs::path backup = work / "BACKUP" / backups[0];
    const std::vector<JournalRow> copied = journalRowsOf(backup / "journal.sqlite");
    EXPECT_EQ(copied, journalRowsOf(journal("journal")));
    EXPECT_EQ(journalRowsOf(backup / "chime-journal.sqlite"), journalRowsOf(journal("chime-journal")));
    // The manifest records the copies too, as they are.
    const JsonObjectReader manifest = JsonObjectReader::parse(testing::readTestFile(backup / "manifest.json"));
    EXPECT_EQ(manifest.string("kind"), "site");
    EXPECT_EQ(manifest.string("bundle"), "bundle-1");
    const std::string copy = sha256HexOfFile((backup / "journal.sqlite").string());
    EXPECT_NE(testing::readTestFile(backup / "manifest.json").find(copy), std::string::npos);
    const std::string device = sha256HexOfFile((backup / "device.tar").string());

    append("journal", 2);
    program.watch({.stamp = backups[0]});
    const ProcessOutput sameSecond = runBlock("site", "");
    EXPECT_EQ(sameSecond.exitStatus, 1);
    EXPECT_EQ(sameSecond.err,
              "backup: no backup made: BACKUP/" + backups[0] + " is there already: run it again a second later\n");
    EXPECT_EQ(backupNames(work / "BACKUP"), backups);
    EXPECT_EQ(journalRowsOf(backup / "journal.sqlite"), copied);
    EXPECT_EQ(sha256HexOfFile((backup / "device.tar").string()), device);

    // What was lost of the credential comes back; what is there, and the journals, stay.
    program.unwatch();
    fs::remove(srv / "credential/credential.json");
    testing::writeTestFile(srv / "credential/.pair-1", "paired since");
    const std::vector<JournalRow> grown = journalRowsOf(journal("journal"));
    const ProcessOutput restore = runBlock("site restore", "");
    ASSERT_EQ(restore.exitStatus, 0) << restore.err;
    EXPECT_EQ(restore.err, "");
    EXPECT_EQ(restore.out, "BACKUP/" + backups[0] + ": taken\n" + srv.string() + "/credential: put back 1, kept 1\n" +
                               srv.string() + "/bundle-1: put back 0, kept 1\n");
    EXPECT_EQ(testing::readTestFile(srv / "credential/credential.json"), R"({"deviceID":"device-0001"})");
    EXPECT_EQ(testing::readTestFile(srv / "credential/.pair-1"), "paired since");
    EXPECT_EQ(journalRowsOf(journal("journal")), grown);

    // A journal that cannot be copied stops the backup, though the chime journal after it could
    // be: it keeps nothing, so no directory is left in BACKUP.
    testing::writeTestFile(journal("journal"), std::string(4096, 'x'));
    const std::string later = "99991231-235959";
    program.watch({.stamp = later});
    const ProcessOutput failed = runBlock("site", "");
    EXPECT_EQ(failed.exitStatus, 1);
    EXPECT_EQ(failed.out, "");
    const std::string refusal = "backup: no backup made: " + journal("journal").string() + " cannot be copied: ";
    EXPECT_TRUE(failed.err.starts_with(refusal)) << failed.err;
    EXPECT_NE(failed.err.find("not a database"), std::string::npos) << failed.err;
    EXPECT_EQ(std::count(failed.err.begin(), failed.err.end(), '\n'), 1);
    EXPECT_FALSE(fs::exists(work / "BACKUP" / later));
}
}  // namespace
}  // namespace sorvanti
