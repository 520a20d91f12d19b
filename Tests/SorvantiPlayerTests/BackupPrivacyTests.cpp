// The program backup beside the other accounts of the machine: it takes and makes backups only
// in a BACKUP that no other account can change, makes a new one private, and keeps the lock that
// lets one run of a user go at a time where only that user can write.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "BackupKeptFiles.h"
#include "Fixtures/BackupProgram.h"
#include "Fixtures/ProcessRun.h"
#include "Fixtures/ScratchDirectory.h"
#include "SorvantiSupport/FileSystem.h"

namespace sorvanti {
namespace {

using namespace backups;

std::string me() { return testing::ownerName(::getuid()); }

// Whom a directory on the way to BACKUP may belong to besides this user.
std::string meOrRoot() { return me() + (::getuid() == 0 ? "" : " or root"); }

void setMode(const fs::path& path, unsigned mode) {
    fs::permissions(path, static_cast<fs::perms>(mode), fs::perm_options::replace);
}

unsigned modeOf(const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
}

const std::string couldChange = ", so another account could change which backups it holds: ";

// A BACKUP that another account could change: what makes it so, and what the refusal says after
// "backup: nothing changed: ".
struct SharedBackup {
    std::string what;
    std::function<std::string(const KeptFiles&)> share;
    bool asRoot = false;
};

std::string writableBackup(unsigned mode) {
    char octal[8];
    std::snprintf(octal, sizeof octal, "%04o", mode);
    return "BACKUP can be written by others (mode " + std::string(octal) + ", owned by " + me() + ")" + couldChange +
           "chmod 700 BACKUP, or move the backups into a directory private to " + me();
}

std::string foreignOnTheWay(const std::string& what) {
    return what + " belongs to uid " + std::to_string(otherAccount()) + ", not to " + meOrRoot() + couldChange +
           "move the backups into a directory private to " + me() + " (mode 0700)";
}

// BACKUP moved to "backups" beside "work", and a symbolic link to it in its place.
fs::path linkedBackup(const KeptFiles& files) {
    fs::rename(files.work / "BACKUP", files.base / "backups");
    fs::create_directory_symlink("../backups", files.work / "BACKUP");
    return files.base / "backups";
}

const std::vector<SharedBackup> sharedBackups = {
    {"writable by everyone",
     [](const KeptFiles& files) {
         setMode(files.work / "BACKUP", 0777);
         return writableBackup(0777);
     }},
    {"sticky and writable by everyone, as /tmp is: others cannot rename, but can add",
     [](const KeptFiles& files) {
         setMode(files.work / "BACKUP", 01777);
         return writableBackup(01777);
     }},
    {"writable by its group",
     [](const KeptFiles& files) {
         setMode(files.work / "BACKUP", 0770);
         return writableBackup(0770);
     }},
    {"a symbolic link to a directory writable by everyone",
     [](const KeptFiles& files) {
         setMode(linkedBackup(files), 0777);
         return writableBackup(0777);
     }},
    {"in a directory writable by everyone",
     [](const KeptFiles& files) {
         setMode(files.work, 0777);
         return files.work.string() + ", a directory on the way to BACKUP, can be written by others (mode 0777, owned by " +
                me() + ")" + couldChange + "chmod go-w " + files.work.string() +
                ", or move the backups into a directory private to " + me();
     }},
    {"another account's",
     [](const KeptFiles& files) {
         handOver(files.work / "BACKUP");
         return foreignOnTheWay("BACKUP");
     },
     true},
    {"a symbolic link that another account made",
     [](const KeptFiles& files) {
         linkedBackup(files);
         handOver(files.work / "BACKUP");
         return foreignOnTheWay((files.work / "BACKUP").string() + ", a symbolic link on the way to BACKUP,");
     },
     true},
};

// A BACKUP that another account could change is refused as a whole by every restore and every
// backup, whatever it holds: nothing changes, not even what an interrupted restore left, no
// backup is added, and one line names the directory, its mode and owner and what to do.
TEST(BackupPrivacy, ABackupDirectoryAnotherAccountCouldChangeIsRefusedWholeByEveryRestoreAndBackup) {
    for (const SharedBackup& row : sharedBackups) {
        // Changing an owner needs root.
        if (row.asRoot && ::geteuid() != 0) continue;
        SCOPED_TRACE("BACKUP " + row.what);
        const KeptFiles files;
        files.backUp(classicBackup, firstSecond);
        files.backUp(contentBackup, nextSecond);
        files.backUp(siteBackup, "20261218-142307");
        for (const BackupKind& kind : everyKind) files.lose(kind);
        const fs::path interrupted = files.base / "srv" / (".backup-restore-" + std::to_string(::getuid()) + "-Xy12Ab");
        fs::create_directory(interrupted);
        std::vector<Kept> left;
        for (const BackupKind& kind : everyKind) left.push_back(files.kept(kind));
        const std::string why = row.share(files);
        const std::vector<std::string> backups = posix::listDirectory(fs::canonical(files.work / "BACKUP"));

        for (const BackupKind& kind : everyKind) {
            const ProcessOutput restore = files.run(kind.restore);
            EXPECT_EQ(restore.exitStatus, 1) << kind.restore;
            EXPECT_EQ(restore.out, "") << kind.restore;
            EXPECT_EQ(restore.err, "backup: nothing changed: " + why + "\n") << kind.restore;
        }
        for (std::size_t index = 0; index < everyKind.size(); ++index) {
            EXPECT_EQ(files.kept(everyKind[index]), left[index]) << everyKind[index].restore;
        }
        EXPECT_EQ(files.staging(), std::vector<fs::path>{interrupted});
        for (const BackupKind& kind : {classicBackup, contentBackup, siteBackup}) {
            const ProcessOutput backup = files.run(kind.backup);
            EXPECT_EQ(backup.exitStatus, 1) << kind.backup;
            EXPECT_EQ(backup.out, "") << kind.backup;
            EXPECT_EQ(backup.err, "backup: no backup made: " + why + "\n") << kind.backup;
        }
        EXPECT_EQ(posix::listDirectory(fs::canonical(files.work / "BACKUP")), backups);
    }
}

// A sticky directory above BACKUP, as /tmp is, leaves it private, since another account can
// rename nothing of this user's in it: the backup makes BACKUP there and the restore takes it.
TEST(BackupPrivacy, AStickyDirectoryWritableByEveryoneAboveAPrivateBackupDirectoryIsNoShare) {
    const KeptFiles files;
    setMode(files.work, 01777);
    files.backUp(classicBackup);
    const Kept backedUp = files.kept(classicBackup);
    files.lose(classicBackup);
    const Kept left = files.kept(classicBackup);
    const ProcessOutput restore = files.run(classicBackup.restore);
    ASSERT_EQ(restore.exitStatus, 0) << restore.err;
    EXPECT_EQ(restore.err, "");
    files.expectRestored(classicBackup, left, backedUp);
}

// A backup that makes BACKUP, and the directories above it that are missing, makes each private
// to its user whatever the umask of the shell that runs it, so that a restore takes from it.
TEST(BackupPrivacy, ABackupMakesItsBackupDirectoryAndThoseAboveItPrivate) {
    const KeptFiles files;
    const ProcessOutput made = files.run("classic", "umask 000\n");
    ASSERT_EQ(made.exitStatus, 0) << made.err;
    const std::vector<std::string> backups = posix::listDirectory(files.work / "BACKUP");
    ASSERT_EQ(backups.size(), 1U);
    EXPECT_EQ(modeOf(files.work / "BACKUP"), 0700U);
    EXPECT_EQ(modeOf(files.work / "BACKUP" / backups[0]), 0700U);
    for (const char* file : {"classic.tar", "manifest.json"}) {
        EXPECT_EQ(modeOf(files.work / "BACKUP" / backups[0] / file), 0600U) << file;
    }

    const fs::path deeper = files.work / "disk/backups/BACKUP";
    const testing::BackupTurn turn;
    const ProcessOutput nested =
        testing::runProcess(files.scratch.path(), "/bin/sh",
                            {"-c", "umask 000 && exec \"$0\" classic \"$1\" \"$2\"", testing::backupProgram().string(),
                             deeper.string(), (files.base / "srv").string()});
    ASSERT_EQ(nested.exitStatus, 0) << nested.err;
    for (const fs::path& directory : {files.work / "disk", files.work / "disk/backups", deeper}) {
        EXPECT_EQ(modeOf(directory), 0700U) << directory;
    }
}

// Where the lock used to be, "/tmp/sorvanti-backup-<uid>.lock": what stands there now, put aside
// while the test holds the tests' turn (so no run of them uses it meanwhile), and put back after.
class FormerLock {
public:
    FormerLock() {
        if (fs::exists(fs::symlink_status(path))) fs::rename(path, aside);
    }
    ~FormerLock() {
        std::error_code ignored;
        fs::remove_all(path, ignored);
        if (fs::exists(fs::symlink_status(aside, ignored))) fs::rename(aside, path, ignored);
    }
    FormerLock(const FormerLock&) = delete;
    FormerLock& operator=(const FormerLock&) = delete;

    const fs::path path = "/tmp/sorvanti-backup-" + std::to_string(::getuid()) + ".lock";
    const fs::path aside = path.string() + ".aside-" + std::to_string(::getpid());
};

// Whatever another account puts in sticky /tmp where the lock used to be (a file, a FIFO, a
// symbolic link, a directory), a backup and a restore run as if it were not there.
TEST(BackupLock, WhatAnotherAccountPutsWhereTheLockUsedToBeInTmpStopsNoRun) {
    const testing::BackupTurn turn;
    const FormerLock former;
    const std::vector<std::pair<std::string, std::function<void(const fs::path&)>>> planted = {
        {"a file", [](const fs::path& path) { testing::writeTestFile(path, "", 0644); }},
        {"a FIFO", [](const fs::path& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }},
        {"a symbolic link", [](const fs::path& path) { fs::create_symlink("/dev/null", path); }},
        {"a directory", [](const fs::path& path) { fs::create_directory(path); }},
    };
    for (const auto& [what, plant] : planted) {
        SCOPED_TRACE(what);
        plant(former.path);
        if (::geteuid() == 0) handOver(former.path);
        const KeptFiles files;
        const ProcessOutput backup = files.runInTurn("classic");
        ASSERT_EQ(backup.exitStatus, 0) << backup.err;
        EXPECT_EQ(backup.err, "");
        files.lose(classicBackup);
        const ProcessOutput restore = files.runInTurn("classic restore");
        EXPECT_EQ(restore.exitStatus, 0) << restore.err;
        EXPECT_EQ(restore.err, "");
        EXPECT_TRUE(restore.out.starts_with("BACKUP/")) << restore.out;
        fs::remove_all(former.path);
    }
}

// What another account or a mistake left in place of the lock's home or the lock itself: the
// home directory the password database names (here "home" of the scratch directory, through the
// watched run's seam), left in place, and what a run of backup then says after "backup: nothing
// changed: " (or "backup: no backup made: ").
struct TamperedLock {
    std::string what;
    std::function<std::string(const fs::path& home)> leave;
    bool asRoot = false;
};

std::string aboutHome(const fs::path& home) {
    return "the home directory " + home.string() + " of " + me() + ", which holds backup's lock, ";
}

std::string notALock(const fs::path& home, const std::string& what) {
    return (home / ".sorvanti-backup.lock").string() + " is " + what + ", not a private file of " + me() +
           ": remove it, and the next run makes it again";
}

const std::vector<TamperedLock> tamperedLocks = {
    {"no home directory",
     [](const fs::path& home) {
         fs::remove(home);
         return aboutHome(home) + "is missing: make it, owned by " + me() + ", mode 0700";
     }},
    {"a file for a home directory",
     [](const fs::path& home) {
         fs::remove(home);
         testing::writeTestFile(home, "");
         return aboutHome(home) + "is not a directory: make it a directory, owned by " + me() + ", mode 0700";
     }},
    {"a home directory others can write in",
     [](const fs::path& home) {
         setMode(home, 0775);
         return aboutHome(home) + "can be written by others (mode 0775): chmod go-w " + home.string();
     }},
    {"a home directory of another account",
     [](const fs::path& home) {
         handOver(home);
         return aboutHome(home) + "belongs to uid " + std::to_string(otherAccount()) + ": make it " + me() + "'s (chown " +
                me() + " " + home.string() + ")";
     },
     true},
    {"a FIFO for the lock, which no open may wait on",
     [](const fs::path& home) {
         EXPECT_EQ(::mkfifo((home / ".sorvanti-backup.lock").c_str(), 0600), 0);
         return notALock(home, "a FIFO (mode 0600) of " + me());
     }},
    {"a symbolic link for the lock, to a private file",
     [](const fs::path& home) {
         testing::writeTestFile(home / "elsewhere", "");
         fs::create_symlink(home / "elsewhere", home / ".sorvanti-backup.lock");
         return notALock(home, "a symbolic link of " + me());
     }},
    {"a directory for the lock",
     [](const fs::path& home) {
         fs::create_directory(home / ".sorvanti-backup.lock");
         setMode(home / ".sorvanti-backup.lock", 0700);
         return notALock(home, "a directory (mode 0700) of " + me());
     }},
    {"a lock others can open",
     [](const fs::path& home) {
         testing::writeTestFile(home / ".sorvanti-backup.lock", "", 0644);
         return notALock(home, "a file (mode 0644) of " + me());
     }},
    {"a lock with a second name",
     [](const fs::path& home) {
         testing::writeTestFile(home / ".sorvanti-backup.lock", "", 0600);
         fs::create_hard_link(home / ".sorvanti-backup.lock", home / "second-name");
         return notALock(home, "a file with 2 links (mode 0600) of " + me());
     }},
    {"a lock of another account",
     [](const fs::path& home) {
         testing::writeTestFile(home / ".sorvanti-backup.lock", "", 0600);
         handOver(home / ".sorvanti-backup.lock");
         return notALock(home, "a file (mode 0600) of uid " + std::to_string(otherAccount()));
     },
     true},
};

// The lock is a private file of the user in the home directory the password database names. A
// home another account or a mistake left unfit, or anything but such a file at the lock's path,
// stops every backup and restore at once with one line that says what is there and what to do:
// nothing changes, and none waits.
TEST(BackupLock, TheLockIsAPrivateFileInAPrivateHomeAndAnythingElseStopsEveryRunWithOneLine) {
    {
        const KeptFiles files;
        const fs::path home = files.base / "home";
        fs::create_directory(home);
        setMode(home, 0700);
        files.program.watch({.home = home});
        files.backUp(classicBackup);
        const fs::path lock = home / ".sorvanti-backup.lock";
        struct stat status {};
        ASSERT_EQ(::lstat(lock.c_str(), &status), 0);
        EXPECT_TRUE(S_ISREG(status.st_mode));
        EXPECT_EQ(status.st_mode & 07777, 0600U);
        EXPECT_EQ(status.st_uid, ::getuid());
    }
    for (const TamperedLock& row : tamperedLocks) {
        // Changing an owner needs root.
        if (row.asRoot && ::geteuid() != 0) continue;
        SCOPED_TRACE(row.what);
        const KeptFiles files;
        files.backUp(classicBackup);
        files.lose(classicBackup);
        const Kept left = files.kept(classicBackup);
        const fs::path home = files.base / "home";
        fs::create_directory(home);
        setMode(home, 0700);
        const std::string why = row.leave(home);
        files.program.watch({.home = home});

        const ProcessOutput restore = files.run(classicBackup.restore);
        EXPECT_EQ(restore.exitStatus, 1);
        EXPECT_EQ(restore.out, "");
        EXPECT_EQ(restore.err, "backup: nothing changed: " + why + "\n");
        EXPECT_EQ(files.kept(classicBackup), left);
        const ProcessOutput backup = files.run(classicBackup.backup);
        EXPECT_EQ(backup.exitStatus, 1);
        EXPECT_EQ(backup.out, "");
        EXPECT_EQ(backup.err, "backup: no backup made: " + why + "\n");
        EXPECT_EQ(posix::listDirectory(files.work / "BACKUP").size(), 1U);
    }
}

}  // namespace
}  // namespace sorvanti
