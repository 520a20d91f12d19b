// The program backup beside the other accounts of the machine: it takes and makes backups only
// in a BACKUP that no other account can change, also one she makes while it runs, makes a new one
// private, names what stands at BACKUP's name, and keeps the lock that lets one run of a user go
// at a time where only that user can write.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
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

// Whom a directory on the way to BACKUP may belong to besides this user.
std::string meOrRoot() { return me() + (::getuid() == 0 ? "" : " or root"); }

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

// Every restore and every backup stops with `why`: nothing they keep changes from `left` and no
// staging directory but `staging` is there.
void expectEveryRunRefused(const KeptFiles& files, const std::vector<Kept>& left, const std::string& why,
                           const std::vector<fs::path>& staging) {
    for (const BackupKind& kind : everyKind) {
        const ProcessOutput restore = files.run(kind.restore);
        EXPECT_EQ(restore.exitStatus, 1) << kind.restore;
        EXPECT_EQ(restore.out, "") << kind.restore;
        EXPECT_EQ(restore.err, "backup: nothing changed: " + why + "\n") << kind.restore;
    }
    for (std::size_t index = 0; index < everyKind.size(); ++index) {
        EXPECT_EQ(files.kept(everyKind[index]), left[index]) << everyKind[index].restore;
    }
    EXPECT_EQ(files.staging(), staging);
    for (const BackupKind& kind : {classicBackup, contentBackup, siteBackup}) {
        const ProcessOutput backup = files.run(kind.backup);
        EXPECT_EQ(backup.exitStatus, 1) << kind.backup;
        EXPECT_EQ(backup.out, "") << kind.backup;
        EXPECT_EQ(backup.err, "backup: no backup made: " + why + "\n") << kind.backup;
    }
}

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

        expectEveryRunRefused(files, left, why, {interrupted});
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

// What stands at BACKUP's name, or on the way to it, that is no directory: what puts it there,
// and what the refusal says after "backup: nothing changed: " (or "backup: no backup made: ").
struct NoDirectory {
    std::string what;
    std::function<std::string(const KeptFiles&)> plant;
    bool asRoot = false;
};

std::string herRemedy() { return " (as uid " + std::to_string(otherAccount()) + " or root)"; }

const std::vector<NoDirectory> noDirectories = {
    {"another account's file",
     [](const KeptFiles& files) {
         testing::writeTestFile(files.work / "BACKUP", "", 0644);
         handOver(files.work / "BACKUP");
         return "BACKUP is a file (mode 0644) of uid " + std::to_string(otherAccount()) + ", not a directory: remove it" +
                herRemedy() + ", or name another BACKUP";
     },
     true},
    {"another account's FIFO, which no run may wait on",
     [](const KeptFiles& files) {
         EXPECT_EQ(::mkfifo((files.work / "BACKUP").c_str(), 0600), 0);
         handOver(files.work / "BACKUP");
         return "BACKUP is a FIFO (mode 0600) of uid " + std::to_string(otherAccount()) + ", not a directory: remove it" +
                herRemedy() + ", or name another BACKUP";
     },
     true},
    {"a file of the user's own",
     [](const KeptFiles& files) {
         testing::writeTestFile(files.work / "BACKUP", "", 0644);
         return "BACKUP is a file (mode 0644) of " + me() + ", not a directory: remove it, or name another BACKUP";
     }},
    {"a file on the way, through a symbolic link of the user's",
     [](const KeptFiles& files) {
         testing::writeTestFile(files.work / "disk", "", 0600);
         fs::create_directory_symlink("disk/backups", files.work / "BACKUP");
         return (files.work / "disk").string() + ", on the way to BACKUP, is a file (mode 0600) of " + me() +
                ", not a directory: remove it, or name another BACKUP";
     }},
    {"a loop of symbolic links",
     [](const KeptFiles& files) {
         fs::create_directory_symlink("BACKUP", files.work / "BACKUP");
         return std::string("BACKUP goes through more than 40 symbolic links, or a loop of them: name another "
                            "BACKUP, or mend the links on its way");
     }},
};

// Anything but a directory at BACKUP's name, or on the way to it, stops every restore and every
// backup with one line that names it, what it is, its owner and what to do; nothing changes, and
// what stands there stays as it is.
TEST(BackupPrivacy, WhatStandsAtTheBackupDirectorysNameThatIsNoDirectoryIsNamedWithItsOwner) {
    for (const NoDirectory& row : noDirectories) {
        // Changing an owner needs root.
        if (row.asRoot && ::geteuid() != 0) continue;
        SCOPED_TRACE(row.what);
        const KeptFiles files;
        for (const BackupKind& kind : everyKind) files.lose(kind);
        std::vector<Kept> left;
        for (const BackupKind& kind : everyKind) left.push_back(files.kept(kind));
        const std::string why = row.plant(files);
        const fs::file_status planted = fs::symlink_status(files.work / "BACKUP");

        expectEveryRunRefused(files, left, why, {});
        EXPECT_EQ(fs::symlink_status(files.work / "BACKUP").type(), planted.type());
    }
}

// Another account's process, started ahead of the moment it is wanted: dropped to her uid, it
// waits until make() tells it to make `target`, a directory of hers that anyone can write in, or,
// with `linkTo`, a symbolic link to it; then it ends. Not copyable.
class HerMake {
public:
    explicit HerMake(const fs::path& target, const std::optional<fs::path>& linkTo = std::nullopt) {
        int ends[2];
        EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
        const unsigned uid = otherAccount();
        const std::string name = target.string();
        const std::string link = linkTo ? linkTo->string() : std::string();
        child_ = ::fork();
        if (child_ == 0) {
            ::close(ends[1]);
            if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(3);
            char go = 0;
            if (::read(ends[0], &go, 1) != 1) ::_exit(4);
            int made = linkTo ? ::symlink(link.c_str(), name.c_str()) : ::mkdir(name.c_str(), 0777);
            if (made == 0 && !linkTo) made = ::chmod(name.c_str(), 0777);
            ::_exit(made == 0 ? 0 : errno == EEXIST ? 1 : 2);
        }
        ::close(ends[0]);
        go_ = ends[1];
    }
    ~HerMake() {
        if (go_ >= 0) ::close(go_);
        if (child_ > 0) ::waitpid(child_, nullptr, 0);
    }
    HerMake(const HerMake&) = delete;
    HerMake& operator=(const HerMake&) = delete;

    // Whether she made it (not: the name was taken first).
    bool make() {
        EXPECT_EQ(::write(go_, "g", 1), 1);
        ::close(go_);
        go_ = -1;
        int status = 0;
        EXPECT_EQ(::waitpid(child_, &status, 0), child_);
        child_ = -1;
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) <= 1) << status;
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

private:
    pid_t child_ = -1;
    int go_ = -1;
};

// Waits until `path` is opened (by the run, which alone reads it), as long as the run runs.
bool openedWhileRunning(const testing::ProcessRun& run, const fs::path& path) {
    const int notify = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    EXPECT_GE(notify, 0);
    EXPECT_GE(::inotify_add_watch(notify, path.c_str(), IN_OPEN), 0) << path;
    bool opened = false;
    while (!opened && run.running()) {
        pollfd ready{.fd = notify, .events = POLLIN, .revents = 0};
        char events[4096];
        opened = ::poll(&ready, 1, 50) > 0 && ::read(notify, events, sizeof events) > 0;
    }
    ::close(notify);
    return opened;
}

// BACKUP missing in a sticky directory, as in /tmp, where another account can make it first:
// while a backup walks a large device, she makes a directory of hers that anyone can write in at
// BACKUP's name, or a symbolic link to one. When she made it first, the backup refuses it with
// the manual's line and writes nothing in hers; when the backup made BACKUP first, the backup is
// whole, in a BACKUP of the user's own. Never in hers. Her make is cued by the run's own opening
// of a directory it walks (before it makes BACKUP) or of a file it archives (after), so that
// both orders come round whatever the machine's speed.
TEST(BackupPrivacy, ABackupNeverLandsInABackupDirectoryThatAnotherAccountMakesWhileItRuns) {
    if (::geteuid() != 0) GTEST_SKIP() << "another account's process needs root";
    const KeptFiles files;
    const fs::path many = files.base / "srv/classic/runtime/many";
    for (int directory = 0; directory < 40; ++directory) {
        const fs::path place = many / ("d" + std::to_string(10 + directory));
        fs::create_directories(place);
        for (int file = 0; file < 200; ++file) testing::writeTestFile(place / ("f" + std::to_string(100 + file)), "x");
    }
    fs::permissions(files.base, static_cast<fs::perms>(0711), fs::perm_options::replace);
    setMode(files.work, 01777);
    const fs::path backup = files.work / "BACKUP";
    const fs::path walked = many / "d11";
    const fs::path archived = many / "d10/f100";
    const testing::ManualBlock block = files.block(classicBackup.backup);
    int refused = 0, whole = 0;
    for (int round = 0; round < 30; ++round) {
        const bool link = round % 2 == 1;
        const fs::path& cue = round % 3 == 2 ? archived : walked;
        SCOPED_TRACE("round " + std::to_string(round) + ": " + (link ? "a symbolic link to her directory" : "her directory") +
                     ", made once the backup opens " + cue.string());
        std::optional<fs::path> hers;
        if (link) {
            hers = files.work / ("hers-" + std::to_string(round));
            ASSERT_TRUE(HerMake(*hers).make());
        }
        HerMake her(backup, hers);
        const testing::BackupTurn turn;
        const std::unique_ptr<testing::ProcessRun> run = testing::startShellScript(
            block.body, block.language, files.work, files.scratch.path() / "racing.sh");
        const bool cued = openedWhileRunning(*run, cue);
        const bool herFirst = cued && her.make();
        const ProcessOutput made = run->wait();
        ASSERT_TRUE(cued) << made.exitStatus << " " << made.err;
        if (herFirst) {
            ++refused;
            EXPECT_EQ(made.exitStatus, 1);
            EXPECT_EQ(made.out, "");
            EXPECT_EQ(made.err, "backup: no backup made: " +
                                    foreignOnTheWay(link ? backup.string() + ", a symbolic link on the way to BACKUP,"
                                                         : std::string("BACKUP")) +
                                    "\n");
        } else {
            ++whole;
            EXPECT_EQ(made.exitStatus, 0) << made.err;
            struct stat status {};
            ASSERT_EQ(::lstat(backup.c_str(), &status), 0);
            EXPECT_TRUE(S_ISDIR(status.st_mode));
            EXPECT_EQ(status.st_uid, ::getuid());
            EXPECT_EQ(status.st_mode & 07777, 0700U);
            const std::vector<std::string> backups = posix::listDirectory(backup);
            ASSERT_EQ(backups.size(), 1U);
            EXPECT_EQ(made.out, "BACKUP/" + backups[0] + ": made classic.tar manifest.json\n");
        }
        if (link || herFirst) {
            EXPECT_EQ(posix::listDirectory(link ? *hers : backup), std::vector<std::string>{});
        }
        fs::remove_all(backup);
        if (hers) fs::remove_all(*hers);
    }
    std::printf("her directory first in %d rounds, the user's BACKUP first in %d\n", refused, whole);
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

// What another account or a mistake left in place of the lock's home, of a directory on the way
// to it, or of the lock itself: the home directory the password database names (here
// "homes/home" of the scratch directory, through the watched run's seam), left in place, and
// what a run of backup then says after "backup: nothing changed: " (or "backup: no backup made: ").
// With `failing`, making or opening the lock fails with that error, as on a full file system.
struct TamperedLock {
    std::string what;
    std::function<std::string(const fs::path& home)> leave;
    bool asRoot = false;
    int failing = 0;
};

std::string aboutHome(const fs::path& home) {
    return "the home directory " + home.string() + " of " + me() + ", which holds backup's lock, ";
}

std::string notALock(const fs::path& home, const std::string& what) {
    return (home / ".sorvanti-backup.lock").string() + " is " + what + ", not a private file of " + me() +
           ": remove it, and the next run makes it again";
}

// The refusal of `path`, a `kind` on the way to the home that another account could change.
std::string onTheWayHome(const fs::path& path, const fs::path& home, const std::string& kind,
                         const std::string& problem, const std::string& remedy) {
    return path.string() + ", a " + kind + " on the way to " + aboutHome(home) + problem +
           ", so another account could put another home, with another lock, in its place: the home must lie in "
           "directories that only root or " + me() + " can write: as root, " + remedy + "give " + me() +
           " a home in such directories (usermod -d)";
}

std::string lockFailed(const fs::path& home, const std::string& there, const std::string& doing,
                       const std::string& error, const std::string& remedy) {
    return (home / ".sorvanti-backup.lock").string() + ", backup's lock, " + there + " cannot be " + doing + ": " +
           error + ": " + remedy + ", and run it again";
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
         testing::writeTestFile(home, "", 0600);
         return aboutHome(home) + "is a file (mode 0600) of " + me() +
                ", not a directory: remove it and make a directory in its place, owned by " + me() + ", mode 0700";
     }},
    {"a FIFO of another account for a home directory",
     [](const fs::path& home) {
         fs::remove(home);
         EXPECT_EQ(::mkfifo(home.c_str(), 0600), 0);
         handOver(home);
         const std::string her = "uid " + std::to_string(otherAccount());
         return aboutHome(home) + "is a FIFO (mode 0600) of " + her + ", not a directory: remove it (as " + her +
                " or root) and make a directory in its place, owned by " + me() + ", mode 0700";
     },
     true},
    {"a home reached through a loop of symbolic links",
     [](const fs::path& home) {
         const fs::path homes = home.parent_path();
         fs::remove_all(homes);
         fs::create_directory_symlink("homes", homes);
         return aboutHome(home) + "goes through more than 40 symbolic links, or a loop of them: as root, give " +
                me() + " a home whose way has no such loop (usermod -d)";
     }},
    {"a home directory others can write in",
     [](const fs::path& home) {
         setMode(home, 0775);
         return aboutHome(home) + "can be written by others (mode 0775): chmod go-w " + home.string();
     }},
    {"a home directory of another account, which is hers to keep",
     [](const fs::path& home) {
         handOver(home);
         const std::string her = "uid " + std::to_string(otherAccount());
         return aboutHome(home) + "belongs to " + her + ", who could take the lock or put another in its place: as " +
                "root, give " + me() + " a home of its own (usermod -d), and leave " + her + "'s directory to " + her;
     },
     true},
    {"a home in a directory others can write in, where another account could swap the home",
     [](const fs::path& home) {
         setMode(home.parent_path(), 0777);
         return onTheWayHome(home.parent_path(), home, "directory",
                             "can be written by others (mode 0777, owned by " + me() + ")",
                             "chmod go-w " + home.parent_path().string() + ", or ");
     }},
    {"a home in a sticky directory others can write in, as /tmp is",
     [](const fs::path& home) {
         setMode(home.parent_path(), 01777);
         return std::string();
     }},
    {"a home in a directory of another account",
     [](const fs::path& home) {
         handOver(home.parent_path());
         return onTheWayHome(home.parent_path(), home, "directory",
                             "belongs to uid " + std::to_string(otherAccount()) + ", not to " + meOrRoot(), "");
     },
     true},
    {"a home reached through another account's symbolic link",
     [](const fs::path& home) {
         const fs::path homes = home.parent_path();
         fs::rename(homes, homes.string() + "-real");
         fs::create_directory_symlink(homes.filename().string() + "-real", homes);
         handOver(homes);
         return onTheWayHome(homes, home, "symbolic link",
                             "belongs to uid " + std::to_string(otherAccount()) + ", not to " + meOrRoot(), "");
     },
     true},
    {"a full file system where the lock is to be made",
     [](const fs::path& home) {
         return lockFailed(home, "is not there and", "made", "No space left on device",
                           "free space on the file system of " + home.string() + " (df " + home.string() +
                               "), or lift the quota");
     },
     false, ENOSPC},
    {"a lock that cannot be opened",
     [](const fs::path& home) {
         testing::writeTestFile(home / ".sorvanti-backup.lock", "", 0600);
         return lockFailed(home, "a file (mode 0600) of " + me() + ",", "opened", "Input/output error",
                           "as root, look at the file system of " + home.string() + " (dmesg, mount) and mend it");
     },
     false, EIO},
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

// The lock is a private file of the user in the home directory the password database names,
// which lies where only the user or root can write. A home another account or a mistake left
// unfit or could swap, anything but such a file at the lock's path, or a lock that cannot be
// made or opened, stops every backup and restore at once with one line that says what is there
// and what to do: nothing changes, and none waits. A sticky directory on the way is no share.
TEST(BackupLock, TheLockIsAPrivateFileInAPrivateHomeAndAnythingElseStopsEveryRunWithOneLine) {
    {
        const KeptFiles files;
        const fs::path home = files.base / "homes/home";
        fs::create_directories(home);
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
        const fs::path home = files.base / "homes/home";
        fs::create_directories(home);
        setMode(home, 0700);
        const std::string why = row.leave(home);
        files.program.watch({.failing = row.failing != 0 ? home / ".sorvanti-backup.lock" : fs::path(),
                             .failingError = row.failing,
                             .home = home});
        if (why.empty()) {
            const ProcessOutput restore = files.run(classicBackup.restore);
            EXPECT_EQ(restore.exitStatus, 0) << restore.err;
            EXPECT_EQ(restore.err, "");
            continue;
        }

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
