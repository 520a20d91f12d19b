// Where the program backup copies from and a restore puts back into: each held, with its way, to
// the rule BACKUP is held to, and used through what was checked; what another account put at a
// name a restore needs is named before anything moves; what stands where the restore puts back is
// swapped out in one step, so that no name is ever free for another account to take, also while
// she races the restore; and a restore cut off just after that swap loses nothing.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "BackupKeptFiles.h"
#include "Fixtures/BackupProgram.h"
#include "Fixtures/ManualBlocks.h"
#include "Fixtures/ProcessRun.h"
#include "Fixtures/ScratchDirectory.h"
#include "SorvantiSupport/FileSystem.h"

namespace sorvanti {
namespace {

using namespace backups;

std::string her() { return "uid " + std::to_string(otherAccount()); }

// Gives the directory to her group, so that she may write in it where its mode lets the group.
void toHerGroup(const fs::path& path) {
    ASSERT_EQ(::lchown(path.c_str(), static_cast<uid_t>(-1), static_cast<gid_t>(otherAccount())), 0) << path;
}

struct stat statusOf(const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return status;
}

std::vector<std::string> restoreLeftovers(const fs::path& directory) {
    std::vector<std::string> left;
    for (const std::string& name : posix::listDirectory(directory)) {
        if (name.starts_with(".backup-restore-") || name.find(".lost-") != std::string::npos) left.push_back(name);
    }
    return left;
}

// What the manual's restores say of what another account put at a name they need.
std::string notOurs(const fs::path& path, const std::string& what) {
    return path.string() + " is " + what + " of " + her() + ", not of " + me() +
           ": as root, look at it and remove it, then run the restore again";
}

// CONTENT of its own, "holder/content" of the scratch directory, made as KeptFiles makes its
// content, so that the directory that holds it can be given any mode or owner without touching
// BACKUP's way; backed up once.
class ContentElsewhere {
public:
    explicit ContentElsewhere(const KeptFiles& files) : files(files) {
        fs::create_directory(holder);
        setMode(holder, 0755);
        fs::copy(files.base / "content", content, fs::copy_options::recursive);
        setMode(content, 0700);
        const ProcessOutput made = run("content");
        EXPECT_EQ(made.exitStatus, 0) << made.err;
        backedUp = testing::directoryTree(content);
    }

    testing::ManualBlock block(const std::string& name) const {
        testing::ManualBlock block = testing::manualBlock("operating.md", "backup", name);
        testing::replaceInBlock(block, "CONTENT", content.string());
        block.body = files.program.prefix() + block.body;
        return block;
    }

    ProcessOutput run(const std::string& name) const {
        const testing::BackupTurn turn;
        return testing::runManualBlock(block(name), files.work, files.scratch.path());
    }

    const KeptFiles& files;
    fs::path holder = files.base / "holder";
    fs::path content = holder / "content";
    DirectoryTree backedUp;
};

// A directory a backup copies from, or a restore puts back into, that another account could
// change (or on whose way she could): refused as a whole with one line that names it, who can
// change it and what to do, before anything is read or moved. A sticky directory that holds what
// a restore puts back is no such place: in it she can rename nothing of the user's.
TEST(BackupPlace, APlaceAnotherAccountCouldChangeIsRefusedBeforeAnythingIsCopiedOrMoved) {
    if (::geteuid() != 0) GTEST_SKIP() << "another account's directories need chown";
    const std::string restoring = ", so another account could change what the restore puts back: ";
    const std::string copying = ", so another account could change what the backup copies: ";
    struct Place {
        std::string what;
        std::function<void(const ContentElsewhere&)> make;
        // After "backup: nothing changed: " and "backup: no backup made: "; empty where it is taken.
        std::function<std::string(const ContentElsewhere&)> restore;
        std::function<std::string(const ContentElsewhere&)> backup;
    };
    const auto writable = [](const fs::path& path, const std::string& mode, const std::string& named,
                             const std::string& why, const fs::path& content) {
        return named + " can be written by others (mode " + mode + ", owned by " + me() + ")" + why + "chmod go-w " +
               path.string() + ", or move " + content.string() + " into a directory that only " + me() +
               " can write in";
    };
    const std::vector<Place> places{
        {"the directory that holds CONTENT, which her group can write in",
         [](const ContentElsewhere& at) {
             toHerGroup(at.holder);
             setMode(at.holder, 0770);
         },
         [&](const ContentElsewhere& at) {
             return writable(at.holder, "0770", at.holder.string() + ", which holds " + at.content.string() + ",",
                             restoring, at.content);
         },
         [&](const ContentElsewhere& at) {
             return writable(at.holder, "0770",
                             at.holder.string() + ", a directory on the way to " + at.content.string() + ",", copying,
                             at.content);
         }},
        {"the directory that holds CONTENT, which is hers",
         [](const ContentElsewhere& at) { handOver(at.holder); },
         [&](const ContentElsewhere& at) {
             return at.holder.string() + ", which holds " + at.content.string() + ", belongs to " + her() +
                    ", not to " + me() + (::getuid() == 0 ? "" : " or root") +
                    restoring.substr(0, restoring.size() - 2) +
                    ": move " + at.content.string() + " into a directory of " + me() + "'s that only " + me() +
                    " can write in";
         },
         [&](const ContentElsewhere& at) {
             return at.holder.string() + ", a directory on the way to " + at.content.string() + ", belongs to " +
                    her() + ", not to " + me() + (::getuid() == 0 ? "" : " or root") +
                    copying.substr(0, copying.size() - 2) + ": move " + at.content.string() + " into a directory of " +
                    me() + "'s that only " + me() + " can write in";
         }},
        {"CONTENT itself, which all can write in (a restore moves it aside whole)",
         [](const ContentElsewhere& at) { setMode(at.content, 0777); },
         nullptr,
         [&](const ContentElsewhere& at) {
             return writable(at.content, "0777", at.content.string(), copying, at.content);
         }},
        {"a sticky directory that all can write in, as /tmp",
         [](const ContentElsewhere& at) { setMode(at.holder, 01777); },
         nullptr,
         nullptr}};
    for (const Place& place : places) {
        SCOPED_TRACE(place.what);
        const KeptFiles files;
        const ContentElsewhere at(files);
        testing::writeTestFile(at.content / "since-backup", "written since");
        place.make(at);
        const DirectoryTree before = testing::directoryTree(at.content);
        // At a fixed second before the first backup's, so that it is never refused as one of the
        // same second, and the restore still takes the first.
        files.program.watch({.stamp = nextSecond});
        const ProcessOutput made = at.run("content");
        files.program.unwatch();
        if (place.backup) {
            EXPECT_EQ(made.exitStatus, 1);
            EXPECT_EQ(made.err, "backup: no backup made: " + place.backup(at) + "\n");
            EXPECT_EQ(posix::listDirectory(files.work / "BACKUP").size(), 1U);
        } else {
            EXPECT_EQ(made.exitStatus, 0) << made.err;
        }
        const ProcessOutput restored = at.run("content restore");
        if (place.restore) {
            EXPECT_EQ(restored.exitStatus, 1);
            EXPECT_EQ(restored.out, "");
            EXPECT_EQ(restored.err, "backup: nothing changed: " + place.restore(at) + "\n");
            EXPECT_EQ(testing::directoryTree(at.content), before);
            EXPECT_EQ(restoreLeftovers(at.holder), std::vector<std::string>{});
        } else {
            EXPECT_EQ(restored.exitStatus, 0) << restored.err;
            EXPECT_EQ(testing::directoryTree(at.content), at.backedUp);
        }
    }
}

// The same rule holds the device directory of the classic, inbox and site backups and restores:
// one all can write in is refused by each, one that is sticky only by the backups, which would
// copy what another account may add to it.
TEST(BackupPlace, ADeviceDirectoryAnotherAccountCouldChangeIsRefusedByItsBackupsAndRestores) {
    for (const unsigned mode : {0777U, 01777U}) {
        for (const BackupKind& kind : {classicBackup, inboxBackup, siteBackup}) {
            SCOPED_TRACE(kind.restore + ", the device directory of mode " + std::to_string(mode));
            const KeptFiles files;
            files.backUp(kind);
            files.lose(kind);
            const Kept left = files.kept(kind);
            const fs::path device = files.base / "srv";
            setMode(device, mode);
            const std::string refusal = device.string() + " can be written by others (mode " +
                                        (mode == 0777 ? "0777" : "1777") + ", owned by " + me() +
                                        "), so another account could change what the ";
            const std::string remedy = ": chmod go-w " + device.string() + ", or move " + device.string() +
                                       " into a directory that only " + me() + " can write in\n";
            const ProcessOutput restored = files.run(kind.restore);
            if (mode == 0777) {
                EXPECT_EQ(restored.exitStatus, 1);
                EXPECT_EQ(restored.err, "backup: nothing changed: " + refusal + "restore puts back" + remedy);
                EXPECT_EQ(files.kept(kind), left);
            } else {
                EXPECT_EQ(restored.exitStatus, 0) << restored.err;
            }
            const ProcessOutput made = files.run(kind.backup);
            EXPECT_EQ(made.exitStatus, 1);
            EXPECT_EQ(made.err, "backup: no backup made: " + refusal + "backup copies" + remedy);
        }
    }
}

// A site backup reads the journals of RUNTIME: a journal's directory that others can write in
// is refused as the device's directory is, and no backup is made.
TEST(BackupPlace, ASiteBackupReadsNoJournalFromADirectoryOthersCanWriteIn) {
    const KeptFiles files;
    const fs::path runtime = files.base / "srv/sites/6f0a4c1e-8d2b-4e5f-9a7c-3b1d2e4f5a6b-0123456789abcdef/runtime";
    ASSERT_NE(files.block("site").body.find(runtime.string()), std::string::npos) << files.block("site").body;
    const fs::path journal = runtime / "journal";
    fs::create_directories(journal);
    testing::writeTestFile(journal / "events.sqlite", "");
    setMode(journal, 0777);
    const ProcessOutput made = files.run("site");
    EXPECT_EQ(made.exitStatus, 1);
    EXPECT_EQ(made.err, "backup: no backup made: " + journal.string() +
                            " can be written by others (mode 0777, owned by " + me() +
                            "), so another account could change what the backup copies: chmod go-w " +
                            journal.string() + ", or move " + journal.string() + " into a directory that only " +
                            me() + " can write in\n");
    EXPECT_EQ(posix::listDirectory(files.work / "BACKUP"), std::vector<std::string>{});
}

// What another account put at a name a restore needs, in a sticky device directory or CONTENT's
// sticky holder where she may, or in a directory a fill puts back into: named with what it is
// and whose, and that root must remove it, before anything moves; so is a directory of the
// user's that a fill puts back into and others can write in.
TEST(BackupPlace, WhatAnotherAccountPutAtANameARestoreNeedsIsNamedBeforeAnythingMoves) {
    if (::geteuid() != 0) GTEST_SKIP() << "another account's entries need chown";
    struct Plant {
        std::string what;
        BackupKind kind;
        std::function<std::string(const KeptFiles&)> put;
    };
    const std::vector<Plant> plants{
        {"her directory where the lost classic was", classicBackup,
         [](const KeptFiles& files) {
             const fs::path classic = files.base / "srv/classic";
             fs::remove_all(classic);
             fs::create_directory(classic);
             setMode(classic, 0777);
             handOver(classic);
             return notOurs(classic, "a directory (mode 0777)");
         }},
        {"her symbolic link where the lost inbox was", inboxBackup,
         [](const KeptFiles& files) {
             const fs::path inbox = files.base / "srv/classic/inbox";
             fs::remove_all(inbox);
             fs::create_symlink(files.base / "hers", inbox);
             handOver(inbox);
             return notOurs(inbox, "a symbolic link");
         }},
        {"her program in bin, which the fill would keep", classicBackup,
         [](const KeptFiles& files) {
             const fs::path program = files.base / "srv/bin/SorvantiStartup";
             handOver(program);
             char mode[8];
             std::snprintf(mode, sizeof mode, "%04o", statusOf(program).st_mode & 07777);
             return notOurs(program, std::string("a file (mode ") + mode + ")");
         }},
        {"her directory where the lost credential was", siteBackup,
         [](const KeptFiles& files) {
             const fs::path credential = files.base / "srv/credential";
             fs::remove_all(credential);
             fs::create_directory(credential);
             setMode(credential, 0755);
             handOver(credential);
             return notOurs(credential, "a directory (mode 0755)");
         }},
        {"a directory of the user's in the bundle that all can write in", siteBackup,
         [](const KeptFiles& files) {
             const fs::path bin = files.base / "srv/bundle-1/bin";
             setMode(bin, 0777);
             return bin.string() + " can be written by others (mode 0777, owned by " + me() +
                    "), so another account could change what the restore puts in it: chmod go-w " + bin.string() +
                    ", then run it again";
         }}};
    for (const Plant& plant : plants) {
        SCOPED_TRACE(plant.what);
        const KeptFiles files;
        files.backUp(plant.kind);
        files.lose(plant.kind);
        setMode(files.base / "srv", 01777);
        const std::string line = plant.put(files);
        const Kept before = files.kept(plant.kind);
        const ProcessOutput restored = files.run(plant.kind.restore);
        EXPECT_EQ(restored.exitStatus, 1);
        EXPECT_EQ(restored.err, "backup: nothing changed: " + line + "\n");
        EXPECT_EQ(files.kept(plant.kind), before);
        EXPECT_EQ(restoreLeftovers(files.base / "srv"), std::vector<std::string>{});
    }

    const KeptFiles files;
    const ContentElsewhere at(files);
    setMode(at.holder, 01777);
    fs::remove_all(at.content);
    fs::create_directory(at.content);
    setMode(at.content, 0777);
    testing::writeTestFile(at.content / "hers", "hers");
    handOver(at.content / "hers");
    handOver(at.content);
    const ProcessOutput restored = at.run("content restore");
    EXPECT_EQ(restored.exitStatus, 1);
    EXPECT_EQ(restored.err, "backup: nothing changed: " + notOurs(at.content, "a directory (mode 0777)") + "\n");
    EXPECT_EQ(posix::listDirectory(at.content), std::vector<std::string>{"hers"});
    EXPECT_EQ(restoreLeftovers(at.holder), std::vector<std::string>{});
}

// Another account racing restores of CONTENT in a sticky directory, as /tmp: whenever she sees a
// restore's staging or ".lost-" directory she tries to rename it away and to make a directory of
// hers, or a link, at CONTENT's name. Where CONTENT is there, its name is never free: each
// restore puts the backup back. Where it was lost, she may make CONTENT first, and the restore
// then names hers and moves nothing; it never says "put back" of anything but the backup's copy,
// the user's.
TEST(BackupPlace, AnotherAccountRacingARestoreInAStickyDirectoryNeverGetsCONTENT) {
    if (::geteuid() != 0) GTEST_SKIP() << "another account's process needs setuid";
    const KeptFiles files;
    const ContentElsewhere at(files);
    setMode(files.base, 0711);
    setMode(at.holder, 01777);
    const std::string loop =
        "import random, time\n"
        "name = arguments[0]\n"
        "os.umask(0)\n"
        "content = os.path.join(place, name)\n"
        "open(os.path.join(place, 'racing'), 'w').close()\n"
        "pause, paused = os.path.join(place, 'pause'), os.path.join(place, 'paused')\n"
        "while True:\n"
        "    if os.path.exists(pause):\n"
        "        open(paused, 'w').close()\n"
        "        while os.path.exists(pause):\n"
        "            time.sleep(0.01)\n"
        "        os.unlink(paused)\n"
        "    for entry in os.listdir(place):\n"
        "        if not entry.startswith('.backup-restore-') and '.lost-' not in entry:\n"
        "            continue\n"
        "        try:\n"
        "            os.rename(os.path.join(place, entry), os.path.join(place, 'taken'))\n"
        "        except OSError:\n"
        "            pass\n"
        "        try:\n"
        "            if random.random() < 0.5:\n"
        "                os.mkdir(content, 0o777)\n"
        "            else:\n"
        "                os.symlink('/', content)\n"
        "        except OSError:\n"
        "            pass\n";
    const std::unique_ptr<testing::ProcessRun> racing =
        testing::startOtherAccountLoop(files.scratch.path(), at.holder, loop, {"content"});
    ASSERT_TRUE(testing::waitForPathWhileRunning(*racing, at.holder / "racing")) << racing->killAndWait().err;
    // What the test changes between rounds, it changes while she waits, so that she never acts
    // on what she saw before.
    const fs::path pause = at.holder / "pause";
    const fs::path paused = at.holder / "paused";
    const auto whileSheWaits = [&](const std::function<void()>& change) {
        testing::writeTestFile(pause, "");
        EXPECT_TRUE(testing::waitForPathWhileRunning(*racing, paused));
        change();
        fs::remove(pause);
        while (fs::exists(paused) && racing->running()) ::usleep(10000);
    };
    int hersFirst = 0;
    for (int round = 0; round < 24; ++round) {
        const bool lost = round % 2 == 1;
        SCOPED_TRACE("round " + std::to_string(round) + (lost ? ": CONTENT lost" : ": CONTENT there"));
        whileSheWaits([&] {
            if (fs::exists(fs::symlink_status(at.content)) && statusOf(at.content).st_uid != ::getuid()) {
                fs::remove_all(at.content);
            }
            if (!fs::exists(fs::symlink_status(at.content))) {
                fs::copy(files.base / "content", at.content, fs::copy_options::recursive);
                setMode(at.content, 0700);
            }
            for (const std::string& name : restoreLeftovers(at.holder)) fs::remove_all(at.holder / name);
            if (lost) fs::remove_all(at.content);
        });
        const ProcessOutput restored = at.run("content restore");
        ASSERT_TRUE(racing->running()) << racing->killAndWait().err;
        const struct stat status = statusOf(at.content);
        if (restored.exitStatus == 0) {
            EXPECT_EQ(restored.err, "");
            EXPECT_TRUE(restored.out.ends_with(at.content.string() + ": put back\n")) << restored.out;
            EXPECT_TRUE(S_ISDIR(status.st_mode));
            EXPECT_EQ(status.st_uid, ::getuid());
            EXPECT_EQ(testing::directoryTree(at.content), at.backedUp);
        } else {
            ++hersFirst;
            EXPECT_TRUE(lost) << restored.err;
            EXPECT_EQ(status.st_uid, otherAccount());
            EXPECT_EQ(restored.err, "backup: nothing changed: " +
                                        notOurs(at.content, S_ISLNK(status.st_mode) ? "a symbolic link"
                                                                                    : "a directory (mode 0777)") +
                                        "\n");
        }
        EXPECT_FALSE(fs::exists(fs::symlink_status(at.holder / "taken"))) << "she took an entry of the user's";
        for (const std::string& name : restoreLeftovers(at.holder)) {
            EXPECT_FALSE(name.starts_with(".backup-restore-")) << "a staging directory left: " << name;
        }
    }
    racing->signal(SIGKILL);
    (void)racing->wait();
    std::printf("she made CONTENT first in %d of 12 rounds where it was lost\n", hersFirst);
}

// A file system that cannot swap two names in one step: where only the user can make names
// beside what the restore puts back, it moves what is there aside and then puts the copy in its
// place, as the manual's lines say; where others can (a sticky directory), it changes nothing
// and says why, since the name would be free for a moment.
TEST(BackupPlace, WithoutASwapARestoreMovesAsideOnlyWhereNoOtherAccountCanTakeTheName) {
    for (const bool sticky : {false, true}) {
        SCOPED_TRACE(sticky ? "a sticky holder" : "a private holder");
        const KeptFiles files;
        const ContentElsewhere at(files);
        testing::writeTestFile(at.content / "since-backup", "written since");
        const DirectoryTree left = testing::directoryTree(at.content);
        if (sticky) setMode(at.holder, 01777);
        files.program.watch({.noExchange = true});
        const ProcessOutput restored = at.run("content restore");
        files.program.unwatch();
        if (sticky) {
            EXPECT_EQ(restored.exitStatus, 1);
            EXPECT_EQ(restored.err, "backup: nothing changed: " + at.content.string() +
                                        " cannot be swapped with the backup's copy in one step on its file system "
                                        "(Invalid argument), and other accounts can make names beside it, which would "
                                        "be free for a moment: put it back in a directory that only " +
                                        me() + " can write in\n");
            EXPECT_EQ(testing::directoryTree(at.content), left);
            EXPECT_EQ(restoreLeftovers(at.holder), std::vector<std::string>{});
        } else {
            EXPECT_EQ(restored.exitStatus, 0) << restored.err;
            EXPECT_NE(restored.out.find(at.content.string() + ": moved aside into " + at.content.string() + ".lost-"),
                      std::string::npos)
                << restored.out;
            EXPECT_TRUE(restored.out.ends_with(at.content.string() + ": put back\n")) << restored.out;
            EXPECT_EQ(testing::directoryTree(at.content), at.backedUp);
            const std::vector<std::string> aside = restoreLeftovers(at.holder);
            ASSERT_EQ(aside.size(), 1U);
            EXPECT_EQ(testing::directoryTree(at.holder / aside[0] / "content"), left);
        }
    }
}

// A restore killed just after it swapped the backup's copy in, before it moved what it swapped
// out into its ".lost-" directory, left the device's tree in its staging directory: the next run
// moves it aside, never removes it, and ends with the backup. One whose move fails there says it
// did not finish, and moves it aside itself.
TEST(BackupCrash, ARestoreCutOffJustAfterItsSwapLosesNothingOfWhatItSwappedOut) {
    for (const bool fail : {false, true}) {
        for (const BackupKind& kind : {classicBackup, inboxBackup, contentBackup}) {
            SCOPED_TRACE(kind.restore + (fail ? ": the move after the swap fails" : ": killed after the swap"));
            const KeptFiles files;
            files.backUp(kind);
            const Kept backedUp = files.kept(kind);
            files.lose(kind);
            const Kept left = files.kept(kind);
            const fs::path restored = files.base / kind.restored;
            const std::string movedAside =
                restored.string() + ": moved aside into " + (files.base / kind.aside).string();

            files.program.watch({.at = 1, .fail = fail, .after = "backup.exchange"});
            const ProcessOutput cut = files.run(kind.restore);
            files.program.unwatch();
            EXPECT_EQ(testing::directoryTree(restored), backedUp.restored);
            if (fail) {
                EXPECT_EQ(cut.exitStatus, 1);
                EXPECT_TRUE(cut.err.starts_with("backup: not finished, run it again once mended: ")) << cut.err;
                EXPECT_NE(cut.out.find(movedAside), std::string::npos) << cut.out;
                EXPECT_EQ(files.staging(), std::vector<fs::path>{});
            } else {
                EXPECT_TRUE(testing::killed(cut)) << cut.exitStatus << " " << cut.err;
                EXPECT_EQ(files.movedAside(kind), std::vector<DirectoryTree>{});
            }
            const std::vector<fs::path> leftover = files.staging();
            const ProcessOutput again = files.run(kind.restore);
            ASSERT_EQ(again.exitStatus, 0) << again.err;
            if (!fail) {
                ASSERT_EQ(leftover.size(), 1U);
                EXPECT_TRUE(again.out.starts_with(movedAside)) << again.out;
                EXPECT_NE(again.out.find(leftover[0].string() + ": removed, left by an interrupted restore\n"),
                          std::string::npos)
                    << again.out;
            }
            files.expectRestored(kind, left, backedUp);
            std::vector<DirectoryTree> aside{backedUp.restored, left.restored};
            std::sort(aside.begin(), aside.end());
            EXPECT_EQ(files.movedAside(kind), aside);
        }
    }
}

// The record of what a cut-off swap took out, changed on the disk so that it cannot be read: the
// next run cannot tell whether the staging directory holds the device's tree, so it removes
// nothing, changes nothing and says what to do.
TEST(BackupCrash, AStagingDirectoryWhoseRecordCannotBeReadIsLeftAsItIs) {
    const KeptFiles files;
    files.backUp(contentBackup);
    files.lose(contentBackup);
    const Kept left = files.kept(contentBackup);
    files.program.watch({.at = 1, .after = "backup.exchange"});
    const ProcessOutput cut = files.run(contentBackup.restore);
    files.program.unwatch();
    ASSERT_TRUE(testing::killed(cut)) << cut.exitStatus << " " << cut.err;
    const std::vector<fs::path> staging = files.staging();
    ASSERT_EQ(staging.size(), 1U);
    testing::writeTestFile(staging[0] / ".moved-aside.json", "{");
    const Kept between = files.kept(contentBackup);

    const ProcessOutput again = files.run(contentBackup.restore);
    EXPECT_EQ(again.exitStatus, 1);
    EXPECT_EQ(again.err, "backup: nothing changed: " + staging[0].string() +
                             " holds what a restore that was cut off moved aside, and its record .moved-aside.json is "
                             "unreadable: move what belongs to the device out of " +
                             staging[0].string() + ", remove it, and run the restore again\n");
    EXPECT_EQ(files.kept(contentBackup), between);
    EXPECT_EQ(testing::directoryTree(staging[0] / "content"), left.restored);
}

}  // namespace
}  // namespace sorvanti
