// Where make-room moves what it removes: a directory it makes beside the roots under a name no
// one can foresee, with a marker only its user can put in it, used through its descriptor. In a
// sticky directory that others write in, nothing another account puts at the names make-room
// gives its trash (or gave it once) is used or stops a run, also while make-room runs; what a
// killed run left is found again by its marker and finished; a trash that cannot be made is
// named, and nothing is removed.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "MakingRoomSite.h"

namespace sorvanti {
namespace {

namespace fs = std::filesystem;
using namespace makingRoom;

using testing::handOver;
using testing::otherAccount;
using testing::ownerName;

// A release store of 32 releases in the working directory, which is sticky and open to every
// account, as /tmp is, so that make-room's trash goes there, among what others put there.
class StoreInAStickyDirectory {
public:
    explicit StoreInAStickyDirectory(const ProcedureSite& site) : site(site), releases(fullStore(assets, store())) {
        fs::permissions(site.scratch.path(), static_cast<fs::perms>(0711));
        fs::permissions(site.work, static_cast<fs::perms>(01777));
    }

    fs::path store() const { return site.work / "STORE"; }

    // Fills the store up to 32 again, runs make-room on it, and expects it to make room: after
    // the lines `finished` of what killed runs left.
    void expectRoomMade(const std::string& finished = "") const {
        fill(store() / "releases", store() / "releases" / releases.back(), 32);
        const testing::ProcessOutput run = site.start(hangGuarded + "make-room store STORE\n")->wait();
        EXPECT_EQ(run.exitStatus, 0) << run.err;
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(run.out, finished + "STORE/releases: kept 2, removed 30\nSTORE/staging: kept 0, removed 0\n");
        EXPECT_EQ(entries(store() / "releases"), (std::set{releases[30], releases[31]}));
    }

    const ProcedureSite& site;
    const fixtures::ReleaseFixture assets;
    const std::vector<std::string> releases;
};

// A look-alike of make-room's trash name that it never made.
std::string lookAlike() { return oldTrashName() + "-Ab12Cd"; }

void madeDirectory(const fs::path& path, unsigned mode, std::optional<uid_t> owner = std::nullopt) {
    fs::create_directory(path);
    fs::permissions(path, static_cast<fs::perms>(mode));
    if (owner) handOver(path, *owner);
}

// A directory that holds what a trash holds: the marker and an entry moved there.
void likeATrash(const fs::path& path, unsigned mode, std::optional<uid_t> owner = std::nullopt) {
    madeDirectory(path, mode);
    testing::writeTestFile(path / trashMarker, "");
    madeDirectory(path / "1", 0700);
    if (owner) {
        for (const fs::path& entry : {path / trashMarker, path / "1", path}) handOver(entry, *owner);
    }
}

// Another account's directory (one all may write in, and one like a trash), symbolic link (to a
// directory of the user's that looks like a trash), file or FIFO at the name an older make-room
// gave its trash and at a name like the one make-room gives it now: passed over, left as it is,
// with what it holds, and the store gets room all the same.
TEST(MakingRoomTrash, whatAnotherAccountPutsAtATrashNameIsPassedOver) {
    if (::geteuid() != 0) GTEST_SKIP() << "another account's entries need chown";
    const ProcedureSite site;
    const StoreInAStickyDirectory device(site);
    const uid_t her = otherAccount();
    const fs::path decoy = site.scratch / "decoy";
    likeATrash(decoy, 0700);
    struct Plant {
        std::string what;
        std::function<void(const fs::path&)> put;
    };
    const std::vector<Plant> plants{
        {"a directory all may write in", [&](const fs::path& path) { madeDirectory(path, 0777, her); }},
        {"a directory like a trash", [&](const fs::path& path) { likeATrash(path, 0700, her); }},
        {"a symbolic link to a directory of the user's like a trash",
         [&](const fs::path& path) {
             fs::create_symlink(decoy, path);
             handOver(path, her);
         }},
        {"a file", [&](const fs::path& path) { testing::writeTestFile(path, "hers"); handOver(path, her); }},
        {"a FIFO", [&](const fs::path& path) {
             ASSERT_EQ(::mkfifo(path.c_str(), 0666), 0) << path;
             handOver(path, her);
         }}};
    for (const std::string& name : {oldTrashName(), lookAlike()}) {
        for (const Plant& plant : plants) {
            SCOPED_TRACE(name + ": " + plant.what + " of " + ownerName(her));
            const fs::path path = site.work / name;
            const Planted planted(path, plant.put);
            const bool directory = fs::is_directory(fs::symlink_status(path));
            const std::set<std::string> held = directory ? entries(path) : std::set<std::string>{};
            device.expectRoomMade();
            EXPECT_TRUE(planted.untouched());
            if (directory) {
                EXPECT_EQ(entries(path), held);
            }
            EXPECT_EQ(entries(site.work), (std::set<std::string>{"STORE", name}));
            EXPECT_EQ(entries(decoy), (std::set<std::string>{trashMarker, "1"}));
        }
    }
}

// What the user's own directories at trash names are taken for: an empty one made just before a
// run was killed, one holding the marker and what a killed run moved there, and one an older
// make-room left at its name are finished and gone (the run says so for what they held); one
// without the marker, and one that others may enter, were not made so and stay as they are.
TEST(MakingRoomTrash, whatAKilledRunLeftIsFoundByItsMarkerAndFinished) {
    const ProcedureSite site;
    const StoreInAStickyDirectory device(site);
    struct Left {
        std::string what;
        std::string name;
        std::function<void(const fs::path&)> make;
        // The entries the run removes from it, or none when it stays.
        std::optional<int> finished;
    };
    const auto withEntries = [](unsigned mode, bool marker) {
        return [mode, marker](const fs::path& path) {
            madeDirectory(path, mode);
            if (marker) testing::writeTestFile(path / trashMarker, "");
            madeDirectory(path / "1", 0700);
            testing::writeTestFile(path / "1" / "audio.caf", "moved");
            testing::writeTestFile(path / "2", "moved");
            fs::create_symlink("/", path / "3");
        };
    };
    const std::vector<Left> cases{
        {"made just before a kill", lookAlike(), [](const fs::path& path) { madeDirectory(path, 0700); }, 0},
        {"what a killed run moved", lookAlike(), withEntries(0700, true), 3},
        {"an older make-room's", oldTrashName(), withEntries(0700, false), 3},
        {"without the marker", lookAlike(), withEntries(0700, false), std::nullopt},
        {"others may enter", lookAlike(), withEntries(0755, true), std::nullopt},
        {"others may enter, at the older name", oldTrashName(), withEntries(0755, false), std::nullopt}};
    for (const Left& left : cases) {
        SCOPED_TRACE(left.what);
        const fs::path path = site.work / left.name;
        left.make(path);
        const testing::DirectoryTree before = testing::directoryTree(path);
        device.expectRoomMade(left.finished.value_or(0) > 0 ? path.string() + ": removed " +
                                                                  std::to_string(*left.finished) +
                                                                  " left by an interrupted make-room\n"
                                                            : "");
        if (left.finished) {
            EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
        } else {
            EXPECT_EQ(testing::directoryTree(path), before);
        }
        EXPECT_TRUE(fs::exists("/etc"));
        std::error_code ignored;
        fs::remove_all(path, ignored);
        EXPECT_EQ(entries(site.work), std::set<std::string>{"STORE"});
    }
}

// Another account racing each run: she makes and removes the older trash name, makes
// directories all may write in and links at names like make-room's, and tries to take the
// place of every trash of the user's she sees, or to put something in it (the runs go on until
// she has seen one). No run fails or uses anything of hers: all she made is as empty as she
// made it, and no trash is left.
TEST(MakingRoomTrash, anotherAccountRacingEveryRunNeverGetsWhatItRemoves) {
    if (::geteuid() != 0) GTEST_SKIP() << "another account's process needs setuid";
    const ProcedureSite site;
    const StoreInAStickyDirectory device(site);
    const uid_t her = otherAccount();
    const fs::path racer = site.scratch / "racer.py";
    testing::writeTestFile(racer,
                           "import os, random, sys\n"
                           "her, place, old = int(sys.argv[1]), sys.argv[2], sys.argv[3]\n"
                           "os.setgroups([]); os.setgid(her); os.setuid(her)\n"
                           "os.umask(0)\n"
                           "mine = os.path.join(place, 'hers')\n"
                           "os.mkdir(mine, 0o777)\n"
                           "made = set()\n"
                           "open(os.path.join(place, 'racing'), 'w').close()\n"
                           "while True:\n"
                           "    for call in (os.mkdir, os.rmdir):\n"
                           "        try:\n"
                           "            call(os.path.join(place, old))\n"
                           "        except OSError:\n"
                           "            pass\n"
                           "    for name in os.listdir(place):\n"
                           "        path = os.path.join(place, name)\n"
                           "        try:\n"
                           "            if not name.startswith(old + '-') or os.lstat(path).st_uid == her:\n"
                           "                continue\n"
                           "        except OSError:\n"
                           "            continue\n"
                           "        try:\n"
                           "            os.mkdir(os.path.join(path, 'hers'))\n"
                           "        except OSError:\n"
                           "            pass\n"
                           "        open(os.path.join(place, 'seen'), 'w').close()\n"
                           "        try:\n"
                           "            os.rename(mine, path)\n"
                           "            os.mkdir(mine, 0o777)  # a name the user's run had given up\n"
                           "        except OSError:\n"
                           "            pass\n"
                           "    if len(made) < 200:\n"
                           "        name = old + '-' + ''.join(random.choice('ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789') for _ in range(6))\n"
                           "        try:\n"
                           "            os.mkdir(os.path.join(place, name), 0o777) if len(made) % 2 else os.symlink(mine, os.path.join(place, name))\n"
                           "            made.add(name)\n"
                           "        except OSError:\n"
                           "            pass\n");
    site.takeTurn();  // before she races, so that she never races a run waiting for its turn
    testing::ProcessRun racing(site.scratch.path(), "/usr/bin/python3",
                               {racer.string(), std::to_string(her), site.work.string(), oldTrashName()});
    ASSERT_TRUE(testing::waitForPathWhileRunning(racing, site.work / "racing")) << racing.killAndWait().err;
    // Twelve runs at least, and as many more as it takes her to catch one with its trash made.
    for (int run = 0; run < 12 || !fs::exists(site.work / "seen"); ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        ASSERT_LT(run, 500) << "she never saw a trash of the user's";
        device.expectRoomMade();
        ASSERT_TRUE(racing.running()) << racing.killAndWait().err;
    }
    racing.signal(SIGKILL);
    (void)racing.wait();

    EXPECT_EQ(trashesBeside(site.work), std::vector<fs::path>{});
    for (const std::string& name : entries(site.work)) {
        if (name == "STORE") continue;
        SCOPED_TRACE(name);
        const posix::FileStatus status = *posix::lstatPath(site.work / name);
        EXPECT_EQ(status.owner, her);
        if (status.type == posix::FileType::directory) {
            EXPECT_EQ(entries(site.work / name), std::set<std::string>{});
        }
    }
}

// A trash that cannot be made beside the roots, or whose marker cannot be written (a full file
// system), is named with what the directory is and what to do, and nothing is removed.
TEST(MakingRoomTrash, aTrashThatCannotBeMadeIsNamedAndNothingIsRemoved) {
    const ProcedureSite site;
    const fixtures::ReleaseFixture assets;
    (void)fullStore(assets, site.work / "STORE");
    const fs::path home = site.scratch / "home";
    privateDirectory(home);
    const std::string user = ownerName(::getuid());
    const std::string line = site.work.string() + " (a directory owned by " + user +
                             ", mode 0700), where make-room moves what it removes, takes no new directory of " + user +
                             "'s (No space left on device): free space on its file system by hand, then run make-room again";
    for (const auto& [call, name] : {std::pair{"mkdir", ".make-room-trash-"}, {"open", "made-by-make-room"}}) {
        SCOPED_TRACE(call);
        site.fakeHome(home, failingCall(call, name, "ENOSPC"));
        expectRefused(site, "make-room store STORE", line);
    }
}

}  // namespace
}  // namespace sorvanti
