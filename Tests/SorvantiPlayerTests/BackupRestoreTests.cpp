// The technician's manual's backups and restores of every kind, run as written on a few files
// laid out as the manual lays them out: which entry of BACKUP a restore takes and which it passes
// over, restores killed or failing at any moment and run again, a full disk, the usage and a
// second run beside a first.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "BackupKeptFiles.h"
#include "Fixtures/BackupProgram.h"
#include "Fixtures/CrashTrials.h"
#include "Fixtures/ManualBlocks.h"
#include "Fixtures/ProcessRun.h"
#include "Fixtures/ScratchDirectory.h"
#include "SorvantiSupport/FileSystem.h"

namespace sorvanti {
namespace {

using namespace backups;

// An entry of BACKUP, newer than any whole backup, that is no whole backup of the kind: what
// leaves it there, its name, and why the restore passes over it.
struct OddEntry {
    std::string what;
    std::string name;
    std::function<std::string(const KeptFiles&, const BackupKind&)> leave;
    // Only for a restore of this name, when given.
    std::string only = "";
    // Left by another account: only where the test may change an owner.
    bool asRoot = false;
    // Also as the only entry, without a whole backup before it.
    bool alone = false;
    // Only for a restore that leaves a part of the backup where it is: a kind with `changed` files.
    bool partial = false;
};

// Why the restore passes over an entry whose `part` ("" for its directory) another account owns.
std::string ownedByAnother(const std::string& part) {
    return (part.empty() ? "" : part + " is ") + "owned by uid " + std::to_string(otherAccount()) + ", not by " +
           testing::ownerName(::getuid()) + ": a restore takes only its own user's backups";
}

// Changes one hex digit of the SHA-256 that the manifest `manifest` records for the file
// `member`, as a bit that rotted on the disk would.
void rotDigest(const fs::path& manifest, const std::string& member) {
    std::string text = testing::readTestFile(manifest);
    const std::size_t listed = text.find("\"name\": \"" + member + "\"");
    ASSERT_NE(listed, std::string::npos) << member;
    const std::size_t digest = text.find("\"sha256\": \"", listed) + 11;
    text[digest] = text[digest] == '0' ? '1' : '0';
    fs::remove(manifest);
    testing::writeTestFile(manifest, text);
}

const std::vector<OddEntry> oddEntries = {
    {.what = "a directory named by hand that holds a later backup",
     .name = "before-upgrade",
     .leave =
         [](const KeptFiles& files, const BackupKind& kind) {
             files.backUp(kind, nextSecond);
             fs::rename(nextBackup(files), files.work / "BACKUP/before-upgrade");
             return std::string("not a backup's name (the second it was made, as 20261218-142305)");
         },
     .alone = true},
    {"a symbolic link named like a later second to a later backup", "99991231-235959",
     [](const KeptFiles& files, const BackupKind& kind) {
         files.backUp(kind, nextSecond);
         fs::rename(nextBackup(files), files.base / "elsewhere");
         fs::create_directory_symlink(files.base / "elsewhere", files.work / "BACKUP/99991231-235959");
         return std::string("a symbolic link, not a directory the backup made");
     }},
    {"another kind's archive under this kind's name", nextSecond,
     [](const KeptFiles& files, const BackupKind& kind) {
         const BackupKind other = kind.other == "classic" ? classicBackup : contentBackup;
         files.backUp(other, nextSecond);
         fs::rename(nextBackup(files) / kind.otherArchive, nextBackup(files) / kind.archive);
         return "a " + kind.otherName + " backup, not a " + kind.name + " one";
     }},
    {"a later backup of another device", nextSecond,
     [](const KeptFiles& files, const BackupKind& kind) {
         const KeptFiles another;
         another.change(kind, "another device");
         another.backUp(kind, nextSecond);
         fs::create_directories(files.work / "BACKUP");
         fs::copy(nextBackup(another), nextBackup(files), fs::copy_options::recursive);
         return "a backup of " + (another.base / kind.of).string() + ", not of " + (files.base / kind.of).string();
     }},
    {"an archive cut exactly at a member's end", nextSecond,
     [](const KeptFiles& files, const BackupKind& kind) {
         files.backUp(kind, nextSecond);
         testing::cutArchiveAtAMembersEnd(nextBackup(files) / kind.archive);
         return kind.archive + " does not match its manifest: cut short or changed since it was made";
     }},
    {"an archive cut short inside a member", nextSecond,
     [](const KeptFiles& files, const BackupKind& kind) {
         files.backUp(kind, nextSecond);
         testing::cutArchiveShort(nextBackup(files) / kind.archive);
         return kind.archive + " does not match its manifest: cut short or changed since it was made";
     }},
    {"an archive changed since its manifest was written", nextSecond,
     [](const KeptFiles& files, const BackupKind& kind) {
         files.backUp(kind, nextSecond);
         const fs::path archive = nextBackup(files) / kind.archive;
         std::string bytes = testing::readTestFile(archive);
         const std::size_t at = bytes.find(std::string(1024, 'p'));
         bytes[at + 512] = 'q';
         fs::remove(archive);
         testing::writeTestFile(archive, bytes);
         return kind.archive + " does not match its manifest: cut short or changed since it was made";
     }},
    {"a backup cut off while it writes its archive", nextSecond,
     [](const KeptFiles& files, const BackupKind& kind) {
         files.program.watch({.stamp = nextSecond, .at = 12});
         const ProcessOutput cut = files.run(kind.backup);
         files.program.unwatch();
         EXPECT_TRUE(testing::killed(cut)) << cut.exitStatus << " " << cut.err;
         EXPECT_EQ(posix::listDirectory(nextBackup(files)), std::vector<std::string>{kind.archive + ".part"});
         return "no " + kind.archive + ": a backup that failed or was cut off, or not a " + kind.name + " backup";
     }},
    {"an archive the manual's earlier commands made, without a manifest", nextSecond,
     [](const KeptFiles& files, const BackupKind& kind) {
         fs::create_directories(nextBackup(files));
         std::vector<std::string> arguments = {"-C", (files.base / kind.of).string(), "-cf",
                                               (nextBackup(files) / kind.archive).string()};
         arguments.insert(arguments.end(), kind.oldArchive.begin(), kind.oldArchive.end());
         const ProcessOutput made = testing::runProcess(files.scratch.path(), "/bin/tar", arguments);
         EXPECT_EQ(made.exitStatus, 0) << made.err;
         return "no manifest.json beside " + kind.archive +
                ": made by the manual's earlier commands, which kept no record of what it holds";
     }},
    {"a later backup without an inbox", nextSecond,
     [](const KeptFiles& files, const BackupKind& kind) {
         fs::rename(files.base / "srv/classic/inbox", files.base / "inbox-away");
         files.backUp(kind, nextSecond);
         fs::rename(files.base / "inbox-away", files.base / "srv/classic/inbox");
         return std::string("holds no classic/inbox");
     },
     "classic inbox restore"},
    {.what = "a later backup that another account made",
     .name = nextSecond,
     .leave =
         [](const KeptFiles& files, const BackupKind& kind) {
             files.backUp(kind, nextSecond);
             for (const fs::path& path : {nextBackup(files) / kind.archive, nextBackup(files) / "manifest.json",
                                          nextBackup(files)}) {
                 handOver(path);
             }
             return ownedByAnother("");
         },
     .asRoot = true},
    {.what = "a later backup whose archive another account put in place",
     .name = nextSecond,
     .leave =
         [](const KeptFiles& files, const BackupKind& kind) {
             files.backUp(kind, nextSecond);
             handOver(nextBackup(files) / kind.archive);
             return ownedByAnother(kind.archive);
         },
     .asRoot = true},
    {.what = "a later backup whose manifest another account wrote",
     .name = nextSecond,
     .leave =
         [](const KeptFiles& files, const BackupKind& kind) {
             files.backUp(kind, nextSecond);
             handOver(nextBackup(files) / "manifest.json");
             return ownedByAnother("manifest.json");
         },
     .asRoot = true},
    {.what = "a later backup whose directory others can write in",
     .name = nextSecond,
     .leave =
         [](const KeptFiles& files, const BackupKind& kind) {
             files.backUp(kind, nextSecond);
             fs::permissions(nextBackup(files), fs::perms::all, fs::perm_options::replace);
             return std::string("writable by others (mode 0777): a restore takes only what no other account can change");
         }},
    {.what = "a later backup whose manifest lists a file's SHA-256 with one digit rotted",
     .name = nextSecond,
     .leave =
         [](const KeptFiles& files, const BackupKind& kind) {
             files.backUp(kind, nextSecond);
             // A file of what the restore puts back, so that each restore stages it.
             rotDigest(nextBackup(files) / "manifest.json", fs::path(kind.lost[0]).lexically_relative(kind.of));
             return kind.archive + " does not hold what its manifest lists";
         },
     .alone = true},
    {.what = "a later backup whose manifest lists a wrong SHA-256 for a file the restore leaves as it is",
     .name = nextSecond,
     .leave =
         [](const KeptFiles& files, const BackupKind& kind) {
             files.backUp(kind, nextSecond);
             // Outside what the restore puts back ("classic/config.json" beside the inbox, say),
             // but a part of the backup all the same.
             rotDigest(nextBackup(files) / "manifest.json", fs::path(kind.changed[0]).lexically_relative(kind.of));
             return kind.archive + " does not hold what its manifest lists";
         },
     .alone = true,
     .partial = true},
    {.what = "a later site backup whose copy of the journal is not the one its manifest records",
     .name = nextSecond,
     .leave =
         [](const KeptFiles& files, const BackupKind& kind) {
             const fs::path journal =
                 files.base / "srv/sites/6f0a4c1e-8d2b-4e5f-9a7c-3b1d2e4f5a6b-0123456789abcdef/runtime/journal";
             fs::create_directories(journal);
             const ProcessOutput made = testing::runProcess(
                 files.scratch.path(), "/usr/bin/sqlite3",
                 {(journal / "events.sqlite").string(), "CREATE TABLE events(x); INSERT INTO events VALUES (1);"});
             EXPECT_EQ(made.exitStatus, 0) << made.err;
             files.backUp(kind, nextSecond);
             std::ofstream(nextBackup(files) / "journal.sqlite", std::ios::binary | std::ios::app) << "rot";
             return std::string("journal.sqlite does not match its manifest: cut short or changed since it was made");
         },
     .only = "site restore",
     .alone = true},
};

// Every restore checks the entries of BACKUP from the newest back before it moves anything, and
// takes only a whole backup that `backup` made of the same directory, as its own user, and that no
// other account can change: each odd entry newer than it is passed over with its line (one whose
// files do not match its manifest too, also where the restore would not put those files back,
// its staging copy removed), and the whole backup before it is taken. With none (an odd entry alone), the restore says so and changes
// nothing.
TEST(BackupProgram, ARestorePassesOverEveryEntryNoBackupOfItsOwnMadeAndTakesTheWholeOne) {
    for (const BackupKind& kind : everyKind) {
        for (const OddEntry& row : oddEntries) {
            if (!row.only.empty() && row.only != kind.restore) continue;
            if (row.partial && kind.changed.empty()) continue;
            // Changing an owner needs root.
            if (row.asRoot && ::geteuid() != 0) continue;
            for (const bool wholeBefore : {true, false}) {
                if (!wholeBefore && !row.alone) continue;
                SCOPED_TRACE(kind.restore + ", the newest entry " + row.what +
                             (wholeBefore ? ", a whole backup before it" : ""));
                const KeptFiles files;
                Kept backedUp;
                if (wholeBefore) {
                    files.backUp(kind, firstSecond);
                    backedUp = files.kept(kind);
                }
                files.change(kind, "changed since the first backup");
                const std::string passedOver =
                    "backup: passed over BACKUP/" + row.name + ": " + row.leave(files, kind) + "\n";
                files.lose(kind);
                const Kept left = files.kept(kind);

                const ProcessOutput restore = files.run(kind.restore);
                if (!wholeBefore) {
                    EXPECT_EQ(restore.exitStatus, 1);
                    EXPECT_EQ(restore.out, "");
                    EXPECT_EQ(restore.err, passedOver + "backup: " + kind.noWholeBackup + "\n");
                    EXPECT_EQ(files.kept(kind), left);
                    EXPECT_EQ(files.movedAside(kind), std::vector<DirectoryTree>{});
                    EXPECT_EQ(files.staging(), std::vector<fs::path>{});
                    continue;
                }
                EXPECT_EQ(restore.exitStatus, 0) << restore.err;
                EXPECT_EQ(restore.err, passedOver);
                EXPECT_TRUE(restore.out.starts_with("BACKUP/" + firstSecond + ": taken\n")) << restore.out;
                files.expectRestored(kind, left, backedUp);
                if (!kind.aside.empty()) {
                    EXPECT_EQ(files.movedAside(kind), std::vector<DirectoryTree>{left.restored});
                }
            }
        }
    }
}

// No file ever stands cut short under its final name: a restore killed with SIGKILL, or whose
// change fails, at any moment of its run leaves each part of what it restores as it was left or
// as the backup holds it, never in between; and the same restore run again ends with every file
// the backup's bytes and modes, what survived as it was, and what was left of the device in one
// directory moved aside (later ones hold only what a run put back).
TEST(BackupCrash, ARestoreKilledOrFailingAtAnyMomentLeavesNoFileCutShortAndARunAgainEndsWithTheBackup) {
    testing::CrashTrials trials(12);
    SCOPED_TRACE(trials.seedTrace());
    for (const BackupKind& kind : everyKind) {
        SCOPED_TRACE(kind.restore);
        std::uint64_t changes = 0;
        {
            const KeptFiles files;
            files.backUp(kind);
            files.lose(kind);
            files.program.watch({});
            const ProcessOutput whole = files.run(kind.restore);
            ASSERT_EQ(whole.exitStatus, 0) << whole.err;
            changes = files.program.changes();
        }
        ASSERT_GT(changes, 10U);
        for (int trial = 0; trial < trials.trials; ++trial) {
            const std::uint64_t at = trials.pick(changes);
            const bool fail = trials.pick(2) == 2;
            SCOPED_TRACE((fail ? "failing at change " : "killed at change ") + std::to_string(at) + " of " +
                         std::to_string(changes));
            const KeptFiles files;
            files.backUp(kind);
            const Kept backedUp = files.kept(kind);
            files.lose(kind);
            const Kept left = files.kept(kind);

            files.program.watch({.at = at, .fail = fail});
            const ProcessOutput cut = files.run(kind.restore);
            files.program.unwatch();
            if (!fail) {
                EXPECT_TRUE(testing::killed(cut)) << cut.exitStatus << " " << cut.err;
            } else if (cut.exitStatus != 0) {
                // A failure of the last cleanup is the next run's to mend, and the run succeeds.
                EXPECT_EQ(cut.exitStatus, 1);
                EXPECT_TRUE(cut.err.starts_with("backup: ") && std::count(cut.err.begin(), cut.err.end(), '\n') == 1 &&
                            cut.err.find("Input/output error") != std::string::npos)
                    << cut.err;
            }
            const Kept between = files.kept(kind);
            if (!kind.restored.empty()) {
                EXPECT_TRUE(between.restored.empty() || between.restored == left.restored ||
                            between.restored == backedUp.restored);
            }
            for (std::size_t index = 0; index < kind.filled.size(); ++index) {
                for (const auto& [path, entry] : between.filled[index]) {
                    const auto wasLeft = left.filled[index].find(path);
                    const auto backedUpOne = backedUp.filled[index].find(path);
                    EXPECT_TRUE((wasLeft != left.filled[index].end() && wasLeft->second == entry) ||
                                (backedUpOne != backedUp.filled[index].end() && backedUpOne->second == entry))
                        << kind.filled[index] << "/" << path;
                }
            }

            const std::vector<fs::path> leftover = files.staging();
            const ProcessOutput again = files.run(kind.restore);
            ASSERT_EQ(again.exitStatus, 0) << again.err;
            EXPECT_EQ(again.err, "");
            // A run cut off between its swap and its move left what it swapped out in its staging
            // directory: the next run moves that aside first, then removes the staging directory.
            const std::string movedOn =
                kind.aside.empty() ? std::string()
                                   : (files.base / kind.restored).string() + ": moved aside into " +
                                         (files.base / kind.aside).string();
            for (const fs::path& staging : leftover) {
                const std::string removed = staging.string() + ": removed, left by an interrupted restore\n";
                const std::size_t line = again.out.find('\n');
                EXPECT_TRUE(again.out.starts_with(removed) ||
                            (!movedOn.empty() && again.out.starts_with(movedOn) &&
                             again.out.substr(line + 1).starts_with(removed)))
                    << again.out;
            }
            files.expectRestored(kind, left, backedUp);
            if (kind.aside.empty()) continue;
            const std::vector<DirectoryTree> aside = files.movedAside(kind);
            EXPECT_EQ(std::count(aside.begin(), aside.end(), left.restored), 1);
            EXPECT_EQ(std::count(aside.begin(), aside.end(), backedUp.restored) + 1, static_cast<long>(aside.size()));
        }
    }
}

// A backup killed with SIGKILL at any moment of its run is none: it never leaves its archive
// under its name, and the restore passes over what it left for the whole backup before it.
TEST(BackupCrash, ABackupKilledAtAnyMomentLeavesNoArchiveAndTheRestoreTakesTheOneBefore) {
    testing::CrashTrials trials(8);
    SCOPED_TRACE(trials.seedTrace());
    for (const BackupKind& kind : {classicBackup, contentBackup, siteBackup}) {
        SCOPED_TRACE(kind.backup);
        std::uint64_t changes = 0;
        {
            // As in the trials, beside an earlier backup: BACKUP is there.
            const KeptFiles files;
            files.backUp(kind, firstSecond);
            files.program.watch({.stamp = nextSecond});
            const ProcessOutput whole = files.run(kind.backup);
            ASSERT_EQ(whole.exitStatus, 0) << whole.err;
            changes = files.program.changes();
        }
        ASSERT_GT(changes, 10U);
        for (int trial = 0; trial < trials.trials; ++trial) {
            const std::uint64_t at = trials.pick(changes);
            SCOPED_TRACE("killed at change " + std::to_string(at) + " of " + std::to_string(changes));
            const KeptFiles files;
            files.backUp(kind, firstSecond);
            const Kept backedUp = files.kept(kind);
            files.change(kind, "changed since the first backup");
            files.program.watch({.stamp = nextSecond, .at = at});
            const ProcessOutput cut = files.run(kind.backup);
            files.program.unwatch();
            EXPECT_TRUE(testing::killed(cut)) << cut.exitStatus << " " << cut.err;
            EXPECT_FALSE(fs::exists(nextBackup(files) / kind.archive));
            files.lose(kind);
            const Kept left = files.kept(kind);

            const ProcessOutput restore = files.run(kind.restore);
            ASSERT_EQ(restore.exitStatus, 0) << restore.err;
            if (fs::exists(nextBackup(files))) {
                EXPECT_TRUE(restore.err.starts_with("backup: passed over BACKUP/" + nextSecond + ": no " + kind.archive +
                                                    ": a backup that failed or was cut off"))
                    << restore.err;
            }
            EXPECT_TRUE(restore.out.starts_with("BACKUP/" + firstSecond + ": taken\n")) << restore.out;
            files.expectRestored(kind, left, backedUp);
        }
    }
}

// A full disk, stood in for by the shell's file-size limit (which the program takes as a failed
// write, not as a signal to die): a backup under it says so, keeps nothing and leaves BACKUP as
// it was; a restore under it says so and changes nothing; the same run without the limit ends
// whole.
TEST(BackupProgram, UnderAFileSizeLimitABackupAndARestoreSayWhyAndChangeNothingAndARunWithoutItEndsWhole) {
    // 64 KiB in the 512-byte blocks of the manual's shell: less than each kind's large file.
    const std::string limit = "ulimit -f 128\n";
    for (const BackupKind& kind : everyKind) {
        SCOPED_TRACE(kind.restore);
        const KeptFiles files;
        files.program.watch({.stamp = firstSecond});
        const ProcessOutput full = files.run(kind.backup, limit);
        EXPECT_EQ(full.exitStatus, 1);
        EXPECT_EQ(full.out, "");
        EXPECT_EQ(full.err,
                  "backup: no backup made: BACKUP/" + firstSecond + "/" + kind.archive + ".part: File too large\n");
        EXPECT_EQ(posix::listDirectory(files.work / "BACKUP"), std::vector<std::string>{});
        // The same second again, since the failed run left nothing.
        files.backUp(kind, firstSecond);
        const Kept backedUp = files.kept(kind);
        files.lose(kind);
        const Kept left = files.kept(kind);

        const ProcessOutput failed = files.run(kind.restore, limit);
        EXPECT_EQ(failed.exitStatus, 1);
        EXPECT_EQ(failed.out, "");
        EXPECT_TRUE(failed.err.starts_with("backup: nothing changed: " + files.base.string() + "/")) << failed.err;
        EXPECT_NE(failed.err.find(": File too large (while staging it in " + files.base.string()), std::string::npos)
            << failed.err;
        EXPECT_EQ(std::count(failed.err.begin(), failed.err.end(), '\n'), 1) << failed.err;
        EXPECT_EQ(files.kept(kind), left);
        EXPECT_EQ(files.movedAside(kind), std::vector<DirectoryTree>{});
        EXPECT_EQ(files.staging(), std::vector<fs::path>{});

        const ProcessOutput again = files.run(kind.restore);
        ASSERT_EQ(again.exitStatus, 0) << again.err;
        EXPECT_EQ(again.err, "");
        files.expectRestored(kind, left, backedUp);
    }
}

// Restores run again and again in the same second each keep what they moved aside, whole, in a
// directory of their own, and one whose move fails changes nothing.
TEST(BackupProgram, EveryRestoreKeepsWhatItMovesAsideApartAndChangesNothingWhenTheMoveFails) {
    for (const BackupKind& kind : {classicBackup, inboxBackup, contentBackup}) {
        SCOPED_TRACE(kind.restore);
        const KeptFiles files;
        files.backUp(kind);
        const Kept backedUp = files.kept(kind);
        const fs::path restored = files.base / kind.restored;

        std::vector<DirectoryTree> left;
        for (int run = 1; run <= 3; ++run) {
            SCOPED_TRACE("run " + std::to_string(run));
            testing::writeTestFile(restored / ("since-run-" + std::to_string(run)), "written before run");
            left.push_back(testing::directoryTree(restored));
            files.program.watch({.stamp = nextSecond});
            const ProcessOutput restore = files.run(kind.restore);
            EXPECT_EQ(restore.exitStatus, 0) << restore.err;
            EXPECT_EQ(restore.err, "");
            EXPECT_NE(restore.out.find(restored.string() + ": moved aside into " + (files.base / kind.aside).string() +
                                       nextSecond + "-"),
                      std::string::npos)
                << restore.out;
            EXPECT_TRUE(restore.out.ends_with(restored.string() + ": put back\n")) << restore.out;
            EXPECT_EQ(testing::directoryTree(restored), backedUp.restored);
            std::sort(left.begin(), left.end());
            EXPECT_EQ(files.movedAside(kind), left);
        }

        testing::writeTestFile(restored / "since-run-4", "written before the failed move");
        const Kept before = files.kept(kind);
        const std::size_t asideBefore = files.asideDirectories(kind);
        files.program.watch({.stamp = nextSecond, .failing = restored});
        const ProcessOutput restore = files.run(kind.restore);
        EXPECT_EQ(restore.exitStatus, 1);
        EXPECT_EQ(restore.err, "backup: nothing changed: " + restored.string() + ": Input/output error\n");
        EXPECT_EQ(files.kept(kind), before);
        EXPECT_EQ(files.movedAside(kind), left);
        EXPECT_EQ(files.asideDirectories(kind), asideBefore);
    }
}

// The usage the manual shows, as the program prints it for a command line that matches none of
// its lines; and a second run of the user's beside a first changes nothing.
TEST(BackupProgram, AWrongCommandLineGetsTheUsageAndARunBesideAnotherChangesNothing) {
    const KeptFiles files;
    // The manual's usage block: the command, then what it prints as comments.
    const testing::ManualBlock block = testing::manualBlock("operating.md", "backup", "usage");
    ASSERT_TRUE(block.body.starts_with("backup\n") && block.body.ends_with("# (exit status 2)\n")) << block.body;
    std::string usage;
    for (std::size_t line = block.body.find('\n') + 1; line < block.body.size();) {
        const std::size_t end = block.body.find('\n', line);
        const std::string text = block.body.substr(line, end - line);
        if (text != "# (exit status 2)") usage += (text == "#" ? "" : text.substr(2)) + "\n";
        line = end + 1;
    }
    const ProcessOutput shown = files.run("usage");
    EXPECT_EQ(shown.exitStatus, 2);
    EXPECT_EQ(shown.out, "");
    EXPECT_EQ(shown.err, usage);
    const std::vector<std::vector<std::string>> wrong = {
        {}, {"restore"}, {"classic", "BACKUP"}, {"restore-site", "BACKUP", "DEVICE", "more"}, {"site", "a", "b", "c"}};
    for (const std::vector<std::string>& arguments : wrong) {
        const ProcessOutput run = testing::runProcess(files.scratch.path(), testing::backupProgram(), arguments);
        EXPECT_EQ(run.exitStatus, 2) << arguments.size();
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, usage);
    }

    files.backUp(classicBackup);
    files.lose(classicBackup);
    const Kept left = files.kept(classicBackup);
    const testing::BackupTurn turn;
    const int descriptor = ::open(testing::backupLock().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(descriptor, 0);
    ASSERT_EQ(::flock(descriptor, LOCK_EX | LOCK_NB), 0);
    const ProcessOutput restore = files.runInTurn("classic restore");
    const ProcessOutput backup = files.runInTurn("classic");
    ::close(descriptor);
    EXPECT_EQ(restore.exitStatus, 1);
    EXPECT_EQ(restore.out, "");
    EXPECT_EQ(restore.err, "backup: nothing changed: another backup or restore is running\n");
    EXPECT_EQ(backup.exitStatus, 1);
    EXPECT_EQ(backup.err, "backup: no backup made: another backup or restore is running\n");
    EXPECT_EQ(files.kept(classicBackup), left);
    EXPECT_EQ(posix::listDirectory(files.work / "BACKUP").size(), 1U);
}

}  // namespace
}  // namespace sorvanti
