// make-room never waits on a lock, and what stands in a lock's place is named with its owner and
// left where it is: at the player's and the service's lease of a directory's owner, and at
// make-room's own lock in the user's home, which must be the user's own; what another account
// put at the lock's old place in /tmp no longer matters. Each run has a timeout that only a hang
// reaches.
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "MakingRoomSite.h"
#include "SorvantiSupport/FileLock.h"

namespace sorvanti {
namespace {

namespace fs = std::filesystem;
using namespace makingRoom;

using testing::handOver;
using testing::otherAccount;
using testing::ownerName;

void check(bool done, const fs::path& path) {
    if (!done) throw std::system_error(errno, std::generic_category(), path.string());
}

void lockFileOf(const fs::path& path, uid_t uid, unsigned mode = 0600) {
    testing::writeTestFile(path, "", mode);
    handOver(path, uid);
}

// Something other than a lock file of `owner` at a lock path: `what` is how make-room names it.
struct Impostor {
    std::string what;
    std::function<void(const fs::path&)> put;
};

// Each thing that stands in the place of a lock of `owner`: its own FIFO, a file of its own that
// group and others may read, or with a second link; and, with `other`, that account's FIFO,
// directory, private file and symbolic link (to a lock file of `owner` in `scratch`).
std::vector<Impostor> impostors(const fs::path& scratch, uid_t owner, std::optional<uid_t> other) {
    std::vector<Impostor> found{
        {"a FIFO owned by " + ownerName(owner),
         [owner](const fs::path& path) {
             check(::mkfifo(path.c_str(), 0600) == 0, path);
             handOver(path, owner);
         }},
        {"a file owned by " + ownerName(owner) + ", mode 0644",
         [owner](const fs::path& path) { lockFileOf(path, owner, 0644); }},
        {"a file owned by " + ownerName(owner) + ", with 2 links", [owner](const fs::path& path) {
             lockFileOf(path, owner);
             fs::create_hard_link(path, secondLink(path));
         }}};
    if (!other) return found;
    const std::string of = " owned by " + ownerName(*other);
    const fs::path target = scratch / "lock-elsewhere";
    found.push_back({"a FIFO" + of, [other](const fs::path& path) {
                         check(::mkfifo(path.c_str(), 0600) == 0, path);
                         handOver(path, *other);
                     }});
    found.push_back({"a directory" + of, [other](const fs::path& path) {
                         fs::create_directory(path);
                         handOver(path, *other);
                     }});
    found.push_back({"a file" + of, [other](const fs::path& path) { lockFileOf(path, *other); }});
    found.push_back({"a symbolic link" + of, [=](const fs::path& path) {
                         if (!fs::exists(target)) lockFileOf(target, owner);
                         fs::create_symlink(target, path);
                         handOver(path, *other);
                     }});
    return found;
}

// What the lines of make-room say to do when the way to the home is wrong.
std::string moveHome(const std::string& user) {
    return "as root, give " + user + " a home of its own in a directory that only " +
           (user == "root" ? "root" : "root and " + user) + " can write in (usermod -m -d NEWHOME " + user + "), owned by " +
           user + ", mode 0700";
}

// The directory belongs to another account, so make-room looks at that account's leases, which
// the player and the service of that account would take.
TEST(MakingRoomLocks, whatStandsAtTheOwnersLeaseIsNamedAndLeftAndNothingWaits) {
    if (::geteuid() != 0) GTEST_SKIP() << "a directory of another account needs chown";
    const ProcedureSite site;
    const uid_t owner = otherAccount();
    privateDirectory(site.work / "STORE");
    handOver(site.work / "STORE", owner);
    for (const auto& [name, holder] : {std::pair{"player", "the player"}, {"service", "the service"}}) {
        const fs::path lease = "/tmp/sorvanti-" + std::string(name) + "-" + std::to_string(owner) + ".lock";
        for (const Impostor& impostor : impostors(site.scratch.path(), owner, ::getuid())) {
            SCOPED_TRACE(lease.string() + ": " + impostor.what);
            const Planted planted(lease, impostor.put);
            expectRefused(site, "make-room store STORE",
                          lease.string() + " is " + impostor.what + ", not a lease file " + holder + " takes, and " +
                              holder + " refuses to start with it too: remove it as root; the next start makes a new one");
            EXPECT_TRUE(planted.untouched());
        }

        SCOPED_TRACE(lease.string() + ": the owner's lease file");
        const Planted planted(lease, [owner](const fs::path& path) { lockFileOf(path, owner); });
        {
            const std::optional<FileLock> running = FileLock::tryAcquire(lease, false);
            ASSERT_TRUE(running.has_value());
            expectRefused(site, "make-room store STORE", lease.string() + " is held: stop " + holder + " first");
        }
        // Free, it is taken, and make-room goes on to the store's documents.
        expectRefused(site, "make-room store STORE", "STORE/identity.json is missing");
        EXPECT_TRUE(planted.untouched());
    }
}

// The home must be the user's own, writable by no one else, and the lock in it a private file of
// the user's; a user without an entry, or a home or lock that is not so, is refused and named.
TEST(MakingRoomLocks, itsOwnLockIsAPrivateFileInTheUsersOwnHome) {
    const ProcedureSite site;
    const fixtures::ReleaseFixture assets;
    (void)fullStore(assets, site.work / "STORE");
    const bool root = ::geteuid() == 0;
    const uid_t uid = ::getuid();
    const std::string user = ownerName(uid);
    const fs::path home = site.scratch / "home";
    const std::string command = "make-room store STORE";

    site.fakeHome(std::nullopt);
    expectRefused(site, command,
                  "uid " + std::to_string(uid) +
                      " has no entry in the password database, so make-room has no home directory for its lock: run "
                      "it as the device's user");

    site.fakeHome(home);
    const std::string where = home.string() + ", the home directory of " + user + " where make-room keeps its lock, ";
    const auto directory = [&](unsigned mode) {
        return [&, mode] {
            fs::create_directory(home);
            fs::permissions(home, static_cast<fs::perms>(mode));
        };
    };
    std::vector<std::pair<std::string, std::function<void()>>> homes{
        {"does not exist: make it, owned by " + user + ", mode 0700", [] {}},
        {"is not a directory: make it one, owned by " + user + ", mode 0700", [&] { testing::writeTestFile(home, ""); }},
        {"can be written by others (mode 0770): chmod go-w " + home.string(), directory(0770)},
        {"can be written by others (mode 0707): chmod go-w " + home.string(), directory(0707)}};
    if (root) {
        // Never handed over to the user: it may be that account's own home.
        homes.push_back({"belongs to " + ownerName(otherAccount()) + ", another account: " + moveHome(user),
                         [&] {
                             privateDirectory(home);
                             handOver(home, otherAccount());
                         }});
    }
    for (const auto& [why, make] : homes) {
        SCOPED_TRACE(why);
        make();
        expectRefused(site, command, where + why);
        fs::remove_all(home);
    }

    privateDirectory(home);
    const fs::path lock = home / ".sorvanti-make-room.lock";
    for (const Impostor& impostor : impostors(site.scratch.path(), uid, root ? std::optional(otherAccount()) : std::nullopt)) {
        SCOPED_TRACE(impostor.what);
        const Planted planted(lock, impostor.put);
        expectRefused(site, command,
                      lock.string() + ", make-room's lock, is " + impostor.what +
                          ": remove it; the next make-room makes a new one");
        EXPECT_TRUE(planted.untouched());
    }

    // A home that others may read will do; the lock is made there, private.
    fs::permissions(home, static_cast<fs::perms>(0755));
    const testing::ProcessOutput run = site.start(hangGuarded + command + "\n")->wait();
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_EQ(run.out, "STORE/releases: kept 2, removed 30\nSTORE/staging: kept 0, removed 0\n");
    const posix::FileStatus made = posix::fstatDescriptor(posix::openPath(lock, O_RDONLY).get());
    EXPECT_EQ(made.type, posix::FileType::regular);
    EXPECT_EQ(made.owner, uid);
    EXPECT_EQ(made.mode & 07777, 0600u);
    EXPECT_EQ(made.linkCount, 1u);

    // The lock of a directory it prunes is not waited on either.
    const Planted fifo(site.work / "STORE" / "writer.lock",
                       [](const fs::path& path) { check(::mkfifo(path.c_str(), 0600) == 0, path); });
    expectRefused(site, command, "STORE/writer.lock is a FIFO owned by " + user + ", not a lock file");
}

// Every directory on the way to the home, and every symbolic link followed, is the user's or
// root's, and no directory on it is writable by others but a sticky one, in which only an entry's
// owner can rename it. Anything else is named with its mode and owner; the lines never hand
// another account's directory to the user.
TEST(MakingRoomLocks, theWayToItsHomeIsOneNoOtherAccountCanChange) {
    const ProcedureSite site;
    const fixtures::ReleaseFixture assets;
    (void)fullStore(assets, site.work / "STORE");
    const std::string user = ownerName(::getuid());
    const fs::path ways = site.scratch / "ways";
    const auto directory = [](const fs::path& path, unsigned mode, std::optional<uid_t> owner = std::nullopt) {
        fs::create_directories(path);
        fs::permissions(path, static_cast<fs::perms>(mode));
        if (owner) handOver(path, *owner);
    };
    const auto homeIn = [&](const fs::path& parent) {
        directory(parent / "home", 0700);
        return parent / "home";
    };
    struct Way {
        std::string name;
        // Makes the way and returns the home.
        std::function<fs::path()> make;
        // What the refusal names, in `ways`, and what it says of it; none when the way is taken.
        std::string at;
        std::string kind;
        std::string fault;
    };
    const auto writable = [&](const std::string& mode, const std::string& in) {
        return "can be written by others (mode " + mode + ", owned by " + user +
               "), so another account could put another home in its place: chmod go-w " + (ways / in).string() +
               ", or " + moveHome(user);
    };
    const std::string hers =
        "belongs to " + ownerName(otherAccount()) + ", who could put another home in its place: " + moveHome(user);
    const auto linked = [&](const std::string& link, std::optional<uid_t> owner) {
        return [&, link, owner] {
            directory(ways / "real", 0755);
            fs::create_symlink(ways / "real", ways / link);
            if (owner) handOver(ways / link, *owner);
            (void)homeIn(ways / "real");
            return ways / link / "home";
        };
    };
    std::vector<Way> cases{
        {"a parent all may write in",
         [&] {
             directory(ways / "open", 0777);
             return homeIn(ways / "open");
         },
         "open", "a directory", writable("0777", "open")},
        {"a parent its group may write in",
         [&] {
             directory(ways / "group", 0770);
             return homeIn(ways / "group");
         },
         "group", "a directory", writable("0770", "group")},
        {"a sticky parent",
         [&] {
             directory(ways / "sticky", 01777);
             return homeIn(ways / "sticky");
         },
         "", "", ""},
        {"a sticky directory above the parent",
         [&] {
             directory(ways / "sticky" / "parent", 0755);
             fs::permissions(ways / "sticky", static_cast<fs::perms>(01777));
             return homeIn(ways / "sticky" / "parent");
         },
         "", "", ""},
        {"a link of the user's", linked("link", std::nullopt), "", "", ""}};
    if (::geteuid() == 0) {
        cases.push_back({"a directory of another account",
                         [&] {
                             directory(ways / "hers", 0755, otherAccount());
                             return homeIn(ways / "hers");
                         },
                         "hers", "a directory", hers});
        cases.push_back({"a link of another account", linked("hers", otherAccount()), "hers", "a symbolic link", hers});
    }
    for (const Way& way : cases) {
        SCOPED_TRACE(way.name);
        directory(ways, 0755);
        const fs::path home = way.make();
        site.fakeHome(home);
        if (way.at.empty()) {
            const testing::ProcessOutput run = site.start(hangGuarded + "make-room store STORE\n")->wait();
            EXPECT_EQ(run.exitStatus, 0) << run.err;
            EXPECT_EQ(run.err, "");
            EXPECT_TRUE(fs::is_regular_file(home / ".sorvanti-make-room.lock"));
        } else {
            expectRefused(site, "make-room store STORE",
                          (ways / way.at).string() + ", " + way.kind + " on the way to " + home.string() +
                              ", the home directory of " + user + " where make-room keeps its lock, " + way.fault);
        }
        fs::remove_all(ways);
    }
}

// A lock the home cannot take (a full file system, one mounted read-only, a failing disk) is
// named with what failed and what to do, whether it was to be made or is there.
TEST(MakingRoomLocks, aLockItsHomeCannotTakeIsNamedWithWhatToDo) {
    const ProcedureSite site;
    const fixtures::ReleaseFixture assets;
    (void)fullStore(assets, site.work / "STORE");
    const fs::path home = site.scratch / "home";
    privateDirectory(home);
    const fs::path lock = home / ".sorvanti-make-room.lock";
    const std::string space =
        "free space on the file system of " + home.string() + " (df " + home.string() + "), or lift the quota";
    const std::string mend = "as root, look at the file system of " + home.string() + " (dmesg, mount) and mend it";
    struct Failure {
        std::string error;
        bool there;
        std::string line;
    };
    for (const Failure& failure : {Failure{"ENOSPC", false, "made (No space left on device): " + space},
                                   Failure{"EDQUOT", false, "made (Disk quota exceeded): " + space},
                                   Failure{"EROFS", false, "made (Read-only file system): " + mend},
                                   Failure{"EIO", true, "opened (Input/output error): " + mend}}) {
        SCOPED_TRACE(failure.error);
        if (failure.there) testing::writeTestFile(lock, "");
        site.fakeHome(home, failingCall("open", lock.filename().string(), failure.error));
        expectRefused(site, "make-room store STORE",
                      lock.string() + ", make-room's lock, cannot be " + failure.line + ", then run make-room again");
        EXPECT_EQ(fs::exists(lock), failure.there);
        fs::remove(lock);
    }
}

// Another account's file, FIFO, directory or link at "/tmp/sorvanti-make-room-<uid>.lock", where
// make-room kept its lock before, stops no run. The path is this user's, which an older make-room
// uses, so the site holds the user's turn meanwhile.
TEST(MakingRoomLocks, anotherAccountsThingAtTheOldLockInTmpNoLongerMatters) {
    if (::geteuid() != 0) GTEST_SKIP() << "a file of another account needs chown";
    const ProcedureSite site;
    site.takeTurn();
    const fixtures::ReleaseFixture assets;
    (void)fullStore(assets, site.work / "STORE");
    const fs::path old = "/tmp/sorvanti-make-room-" + std::to_string(::getuid()) + ".lock";
    std::string removed = "30";
    for (const Impostor& impostor : impostors(site.scratch.path(), ::getuid(), otherAccount())) {
        if (impostor.what.find(ownerName(otherAccount())) == std::string::npos) continue;
        SCOPED_TRACE(impostor.what);
        const Planted planted(old, impostor.put);
        const testing::ProcessOutput run = site.start(hangGuarded + "make-room store STORE\n")->wait();
        EXPECT_EQ(run.exitStatus, 0) << run.err;
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(run.out, "STORE/releases: kept 2, removed " + removed + "\nSTORE/staging: kept 0, removed 0\n");
        EXPECT_TRUE(planted.untouched());
        removed = "0";
    }
}

}  // namespace
}  // namespace sorvanti
