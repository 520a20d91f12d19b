// The technician's manual's backup and restore of the machine that prepares content, run as
// written on a directory the tool works in, with the program "backup" on the PATH.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "AssetToolTestSupport.h"
#include "Fixtures/BackupProgram.h"
#include "Fixtures/ManualBlocks.h"
#include "Fixtures/ProcessRun.h"
#include "Fixtures/ScratchDirectory.h"
#include "Fixtures/WAVFixtures.h"
#include "SorvantiSupport/Sha256.h"

namespace sorvanti {
namespace {

namespace fs = std::filesystem;

// The names of the backups' directories in `backup`, in the order the restore sorts them.
std::vector<std::string> backupNames(const fs::path& backup) {
    std::vector<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(backup)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// The one directory the restore moved "content" aside into in `base`, as it holds it.
std::string lostDirectory(const fs::path& base) {
    std::vector<std::string> aside;
    for (const fs::directory_entry& entry : fs::directory_iterator(base)) {
        if (entry.path().filename().string().starts_with("content.lost-")) aside.push_back(entry.path().filename());
    }
    EXPECT_EQ(aside.size(), 1U);
    return aside.empty() ? "" : aside[0] + "/content";
}

// A content directory with the sources, the asset store, a release store and the request that
// made its release, all named relative to it as the content guide's example names them, is
// lost and comes back whole: the same request then changes nothing, and a request made after
// the backup makes the same release again. A second backup in the same second, after that
// request, is refused and leaves the first one as it was. Each run says what it did.
TEST(ContentBackupManual, TheRestoredDirectoryTakesItsRequestAgainAsReused) {
    testing::ReleaseRequestSite site;
    const fs::path base = fs::canonical(site.fixture.directory());
    const fs::path content = base / "content";
    const fs::path work = base / "work";
    fs::create_directories(work);
    fs::create_directories(content / "music");
    fs::permissions(content, fs::perms::owner_all, fs::perm_options::replace);
    fs::copy(site.fixture.assetStore(), content / "assets", fs::copy_options::recursive);
    fixtures::writeWAVFixture(content / "music/lobby-1.wav", 48000, 2, 480);
    // Requests name the stores relative to the directory, as the example's do.
    const auto writeRequest = [&](JsonValue request, const std::string& name) {
        request["releaseStore"] = "releases";
        request["assetStore"] = "assets";
        testing::writeTestFile(content / name, writeJson(request));
    };
    writeRequest(site.initializeRequest(site.definition({0, 1})), "initialize.json");

    const auto release = [&](const std::string& name) {
        const testing::ProcessOutput run = testing::runProcess(
            base, "/bin/sh",
            {"-c", "cd \"$1\" && exec \"$2\" release \"$3\"", "sh", content.string(), SORVANTI_PROGRAM, name});
        EXPECT_EQ(run.exitStatus, 0) << run.err;
        EXPECT_EQ(run.err, "");
        return testing::releaseResultOf(run.out);
    };
    // "backup" on the PATH, as the manual puts it there.
    const testing::BackupOnPath program(base / "programs", base);
    const auto runBlock = [&](const std::string& name) {
        testing::ManualBlock block = testing::manualBlock("operating.md", "backup", name);
        testing::replaceInBlock(block, "CONTENT", content.string());
        block.body = program.prefix() + block.body;
        const testing::BackupTurn turn;
        return testing::runManualBlock(block, work, base);
    };

    const ReleaseResult made = release("initialize.json");
    EXPECT_FALSE(made.reused);
    const auto before = testing::directoryTree(content);

    const testing::ProcessOutput backup = runBlock("content");
    EXPECT_EQ(backup.exitStatus, 0) << backup.err;
    EXPECT_EQ(backup.err, "");
    // A request after the backup, which the restore must take again.
    writeRequest(site.appendRequest(made.selection, {2}), "append.json");
    const ReleaseResult appended = release("append.json");
    const std::vector<std::string> backups = backupNames(work / "BACKUP");
    ASSERT_EQ(backups.size(), 1U);
    EXPECT_EQ(backup.out, "BACKUP/" + backups[0] + ": made content.tar manifest.json\n");
    const fs::path archive = work / "BACKUP" / backups[0] / "content.tar";
    const std::string backedUp = sha256HexOfFile(archive.string());
    program.watch({.stamp = backups[0]});
    const testing::ProcessOutput again = runBlock("content");
    program.unwatch();
    EXPECT_EQ(again.exitStatus, 1);
    EXPECT_EQ(again.err,
              "backup: no backup made: BACKUP/" + backups[0] + " is there already: run it again a second later\n");
    EXPECT_EQ(backupNames(work / "BACKUP"), backups);
    EXPECT_EQ(sha256HexOfFile(archive.string()), backedUp);
    fs::remove_all(content / "releases");
    fs::remove_all(content / "assets");
    const testing::ProcessOutput restore = runBlock("content restore");
    EXPECT_EQ(restore.exitStatus, 0) << restore.err;
    EXPECT_EQ(restore.err, "");
    EXPECT_EQ(testing::directoryTree(content), before);
    EXPECT_EQ(fs::status(content).permissions(), fs::perms::owner_all);
    // What was left of it is kept aside.
    const std::string lost = lostDirectory(base);
    EXPECT_TRUE(fs::exists(base / lost / "initialize.json"));
    const std::string aside = (base / fs::path(lost).parent_path()).string();
    EXPECT_EQ(restore.out, "BACKUP/" + backups[0] + ": taken\n" + content.string() + ": moved aside into " + aside +
                               "\n" + content.string() + ": put back\n");

    const ReleaseResult repeated = release("initialize.json");
    EXPECT_TRUE(repeated.reused);
    EXPECT_EQ(repeated.releaseID, made.releaseID);
    EXPECT_EQ(repeated.selection, made.selection);
    // The append comes back from the request kept beside the backup's directory.
    fs::copy_file(base / lost / "append.json", content / "append.json");
    const ReleaseResult reappended = release("append.json");
    EXPECT_FALSE(reappended.reused);
    EXPECT_EQ(reappended.releaseID, appended.releaseID);
    EXPECT_EQ(reappended.selection, appended.selection);
}

}  // namespace
}  // namespace sorvanti
