// Where make-room moves what it removes: a directory it makes beside the roots under a name no
// one can foresee, with a marker only its user can put in it, used through its descriptor. In a
// sticky directory that others write in, nothing another account puts at the names make-room
// gives its trash (or gave it once) is used or stops a run, also while make-room runs; what a
// killed run left is found again by its marker and finished; a trash whose name leads elsewhere
// is left to whoever put something there. A place, a directory to prune or a way to either that
// another account could change is refused before anything is removed; a trash that cannot be made
// is named, and nothing is removed; an error once the run has removed something says the run is
// not finished, and the next one finishes it.
#include <gtest/gtest.h>

#include <algorithm>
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
    fs::create_directories(path);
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
    const std::string loop =
        "import random\n"
        "old = arguments[0]\n"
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
        "            pass\n";
    site.takeTurn();  // before she races, so that she never races a run waiting for its turn
    const std::unique_ptr<testing::ProcessRun> racing =
        testing::startOtherAccountLoop(site.scratch.path(), site.work, loop, {oldTrashName()});
    ASSERT_TRUE(testing::waitForPathWhileRunning(*racing, site.work / "racing")) << racing->killAndWait().err;
    // Twelve runs at least, and as many more as it takes her to catch one with its trash made.
    for (int run = 0; run < 12 || !fs::exists(site.work / "seen"); ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        ASSERT_LT(run, 500) << "she never saw a trash of the user's";
        device.expectRoomMade();
        ASSERT_TRUE(racing->running()) << racing->killAndWait().err;
    }
    racing->signal(SIGKILL);
    (void)racing->wait();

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

// The place make-room moves what it removes into must be one no other account can change, the
// way there too: another account racing every run in a place all may write in (not sticky), to
// rename each trash of the user's away and put a directory of hers, empty or not, at its name,
// never gets a run that far. Each is refused before it makes anything, and all of hers stays.
TEST(MakingRoomTrash, aPlaceAnotherAccountCouldChangeIsRefusedBeforeAnyTrashIsMade) {
    if (::geteuid() != 0) GTEST_SKIP() << "another account's process needs setuid";
    const ProcedureSite site;
    const StoreInAStickyDirectory device(site);
    fs::permissions(site.work, static_cast<fs::perms>(0777));
    const std::string loop =
        "old = arguments[0]\n"
        "os.umask(0o022)\n"
        "for name in ('hers', 'hers-with-a-file'):\n"
        "    os.mkdir(os.path.join(place, name))\n"
        "open(os.path.join(place, 'hers-with-a-file', 'file'), 'w').close()\n"
        "open(os.path.join(place, 'racing'), 'w').close()\n"
        "taken = 0\n"
        "while True:\n"
        "    for name in os.listdir(place):\n"
        "        path = os.path.join(place, name)\n"
        "        try:\n"
        "            if not name.startswith(old) or os.lstat(path).st_uid == her:\n"
        "                continue\n"
        "            taken += 1\n"
        "            os.rename(path, os.path.join(place, 'taken-' + str(taken)))\n"
        "            os.mkdir(path)\n"
        "            if taken % 2:\n"
        "                open(os.path.join(path, 'file'), 'w').close()\n"
        "            open(os.path.join(place, 'seen'), 'w').close()\n"
        "        except OSError:\n"
        "            pass\n";
    site.takeTurn();
    const std::unique_ptr<testing::ProcessRun> racing =
        testing::startOtherAccountLoop(site.scratch.path(), site.work, loop, {oldTrashName()});
    ASSERT_TRUE(testing::waitForPathWhileRunning(*racing, site.work / "racing")) << racing->killAndWait().err;
    const std::string user = ownerName(::getuid());
    const std::string line = site.work.string() + " (a directory owned by " + user +
                             ", mode 0777), where make-room moves what it removes, can be "
                             "written by others, so another account could rename what make-room moves there or put "
                             "something in its place: chmod go-w " +
                             site.work.string() + " (or chmod +t), or move the roots into a directory only " + user +
                             " can write in";
    for (int run = 0; run < 12; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        expectRefused(site, "make-room store STORE", line);
        ASSERT_TRUE(racing->running()) << racing->killAndWait().err;
    }
    racing->signal(SIGKILL);
    (void)racing->wait();
    EXPECT_EQ(entries(site.work), (std::set<std::string>{"STORE", "hers", "hers-with-a-file", "racing"}));
    EXPECT_EQ(entries(site.work / "hers"), std::set<std::string>{});
    EXPECT_EQ(entries(site.work / "hers-with-a-file"), std::set<std::string>{"file"});
    EXPECT_EQ(entries(site.work / "STORE" / "releases").size(), 32u);
}

// Python lines for a wrapper (see ProcedureSite::fakeHome) that, just before the run's first
// rename or removal (or, `opening`, just before it opens what begins with `name`), renames the
// directory at the name in `place` that begins with `name` to "moved-away" and puts a directory
// of `her` at that name, holding a file when `full`: what another account could do where
// make-room's trash is, were it open to her.
std::string swappedTrash(const fs::path& place, const std::string& name, uid_t her, bool full, bool opening = false) {
    const std::string at = "_swap_os.path.join(" + testing::pythonQuoted(place) + ", ";
    const std::string toHer = ", " + std::to_string(her) + ", " + std::to_string(her) + ")\n";
    const std::string when = opening ? "event != 'open' or not _swap_os.path.basename(str(arguments[0])).startswith('" +
                                           name + "')"
                                     : "event not in ('os.rename', 'os.remove', 'os.rmdir')";
    return "import os as _swap_os, sys as _swap_sys\n"
           "_swapped = []\n"
           "def _swap(event, arguments):\n"
           "    if " + when + " or _swapped:\n"
           "        return\n"
           "    _swapped.append(True)\n"
           "    name = next(entry for entry in sorted(_swap_os.listdir(" + testing::pythonQuoted(place) +
           ")) if entry.startswith('" + name + "'))\n"
           "    _swap_os.rename(" + at + "name), " + at + "'moved-away'))\n"
           "    _swap_os.mkdir(" + at + "name), 0o755)\n" +
           (full ? "    open(" + at + "name, 'file'), 'w').close()\n"
                   "    _swap_os.chown(" + at + "name, 'file')" + toHer
                 : "") +
           "    _swap_os.chown(" + at + "name)" + toHer +
           "_swap_sys.addaudithook(_swap)\n";
}

// Should a trash's name lead elsewhere when make-room removes it (its own of this run, or one a
// killed run left), it removes only what is its own: the directory at the name is left as it is,
// with what it holds, and the run ends with a line that names what is there; the next run
// finishes. In a place make-room accepts only root (here standing in for her) can do that.
TEST(MakingRoomTrash, aTrashWhoseNameLeadsElsewhereIsLeftAsItIs) {
    if (::geteuid() != 0) GTEST_SKIP() << "another account's directory needs chown";
    const ProcedureSite site;
    const fixtures::ReleaseFixture assets;
    const std::vector<std::string> releases = fullStore(assets, site.work / "STORE");
    const fs::path home = site.scratch / "home";
    privateDirectory(home);
    const uid_t her = otherAccount();
    const std::string work = site.work.string();
    struct Swap {
        std::string what;
        // The trash a killed run left, swapped; else the run's own.
        bool left;
        bool full;
    };
    for (const Swap& swap : {Swap{"the run's own trash, for an empty directory", false, false},
                             Swap{"a killed run's trash, for a directory holding a file", true, true}}) {
        SCOPED_TRACE(swap.what);
        fill(site.work / "STORE" / "releases", site.work / "STORE" / "releases" / releases.back(), 32);
        if (swap.left) likeATrash(site.work / lookAlike(), 0700);
        const std::string name = swap.left ? lookAlike() : oldTrashName() + "-";
        site.fakeHome(home, swappedTrash(site.work, name, her, swap.full));
        const testing::ProcessOutput run = site.start(hangGuarded + "make-room store STORE\n")->wait();
        std::optional<fs::path> hers;
        for (const std::string& entry : entries(site.work)) {
            if (isTrashName(entry) && posix::lstatPath(site.work / entry)->owner == her) hers = site.work / entry;
        }
        ASSERT_TRUE(hers.has_value()) << run.err;
        EXPECT_EQ(run.exitStatus, 1);
        EXPECT_EQ(run.out, swap.left ? hers->string() + ": removed 1 left by an interrupted make-room\n"
                                     : "STORE/releases: kept 2, removed 30\nSTORE/staging: kept 0, removed 0\n");
        EXPECT_EQ(run.err, "make-room: not finished: " + hers->string() +
                               ", the directory make-room moved what it removed into, was renamed as make-room ran, "
                               "and a directory owned by " +
                               ownerName(her) + " is in its place: left as it is; look at who could rename it in " +
                               work + " (ls -la " + work + ") before you remove anything there\n");
        EXPECT_EQ(entries(*hers), swap.full ? std::set<std::string>{"file"} : std::set<std::string>{});
        EXPECT_EQ(entries(site.work / "moved-away"), std::set<std::string>{});

        site.fakeHome(home);
        const testing::ProcessOutput next = site.start(hangGuarded + "make-room store STORE\n")->wait();
        EXPECT_EQ(next.exitStatus, 0) << next.err;
        EXPECT_EQ(next.out, std::string("STORE/releases: kept 2, removed ") + (swap.left ? "30" : "0") +
                                "\nSTORE/staging: kept 0, removed 0\n");
        EXPECT_EQ(entries(*hers), swap.full ? std::set<std::string>{"file"} : std::set<std::string>{});
        EXPECT_EQ(trashesBeside(site.work), std::vector<fs::path>{});
        fs::remove_all(*hers);
        fs::remove(site.work / "moved-away");
    }

    // Replaced as it is made, before make-room opens it: refused, and what is there left as it is.
    const std::string user = ownerName(::getuid());
    fill(site.work / "STORE" / "releases", site.work / "STORE" / "releases" / releases.back(), 32);
    site.fakeHome(home, swappedTrash(site.work, oldTrashName() + "-", her, true, true));
    const testing::ProcessOutput run = site.start(hangGuarded + "make-room store STORE\n")->wait();
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "make-room: nothing removed: " + work + " (a directory owned by " + user +
                           ", mode 0700), where make-room moves what it removes, changed under make-room as it made a "
                           "directory there: look at what of " +
                           (user == "root" ? "root's" : "root's or " + user + "'s") +
                           " changes what is in it, then run make-room again\n");
    std::vector<fs::path> hers;
    for (const std::string& entry : entries(site.work)) {
        if (isTrashName(entry)) hers.push_back(site.work / entry);
    }
    ASSERT_EQ(hers.size(), 1u);
    EXPECT_EQ(posix::lstatPath(hers[0])->owner, her);
    EXPECT_EQ(entries(hers[0]), std::set<std::string>{"file"});
    EXPECT_EQ(entries(site.work / "STORE" / "releases").size(), 32u);
}

// The place where make-room moves what it removes, each directory it prunes, and the way from "/"
// to each must be the user's or root's, with no directory that group or others may write in but a
// sticky one; each directory and link that is not so is named with its owner and mode, what
// another account could do and what to do, and nothing is removed.
TEST(MakingRoomTrash, theWaysToWhereItMovesAndToWhatItPrunesAreOnesNoOtherAccountCanChange) {
    const ProcedureSite site;
    const fixtures::ReleaseFixture assets;
    const fs::path store = site.work / "STORE";
    (void)fullStore(assets, store);
    std::vector<std::pair<std::string, fs::perms>> modes;
    for (const std::string name : {"", "releases", "staging"}) {
        modes.emplace_back(name, fs::status(store / name).permissions());
    }
    const bool root = ::geteuid() == 0;
    const std::string user = ownerName(::getuid());
    const std::string other = ownerName(otherAccount());
    const fs::path ways = site.work / "ways";
    // What the lines say to do.
    const std::string moveRoots = "move the roots into a directory only " + user + " can write in";
    const std::string runAsHer = "run make-room as " + other + " if the roots are " + other + "'s";
    // Where make-room moves what it removes, and a directory it prunes: what each is, and what
    // another account could do there.
    const auto placed = [](const fs::path& path, const std::string& owner, const std::string& mode) {
        return path.string() + " (a directory owned by " + owner + ", mode " + mode +
               "), where make-room moves what it removes, ";
    };
    const std::string renamed = "rename what make-room moves there or put something in its place: ";
    const auto openPlace = [&](const fs::path& path, const std::string& mode) {
        return placed(path, user, mode) + "can be written by others, so another account could " + renamed +
               "chmod go-w " + path.string() + " (or chmod +t), or " + moveRoots;
    };
    const auto prunedDirectory = [](const std::string& path, const std::string& owner, const std::string& mode) {
        return path + " (a directory owned by " + owner + ", mode " + mode + "), a directory make-room prunes, ";
    };
    const std::string named = "put something of its own at the name of what make-room removes: ";
    // A directory or link on the way to the place, or to the directory pruned (as make-room is given it).
    const auto way = [&](const fs::path& path, const std::string& kind, const std::string& to,
                         const std::string& fault) {
        return path.string() + ", " + kind + " on the way to " + to + ", " +
               (to.ends_with("/releases") ? "a directory make-room prunes" : "where make-room moves what it removes") +
               ", " + fault;
    };
    const auto writable = [&](const fs::path& path, const std::string& mode) {
        return "can be written by others (mode " + mode + ", owned by " + user +
               "), so another account could put another directory in its place: chmod go-w " + path.string() +
               " (or chmod +t), or " + moveRoots;
    };
    const std::string hers =
        "belongs to " + other + ", who could put another directory in its place: " + runAsHer + ", or " + moveRoots;

    // Moves the store into `parent` (made with `mode` and `owner`), changed by `change`; returns
    // the path make-room is given.
    const auto storeIn = [&](const fs::path& parent, unsigned mode = 0755, std::optional<uid_t> owner = std::nullopt,
                             const std::function<void(const fs::path&)>& change = {}) {
        return [&, parent, mode, owner, change] {
            madeDirectory(parent, mode, owner);
            fs::rename(store, parent / "STORE");
            if (change) change(parent / "STORE");
            return fs::relative(parent / "STORE", site.work).string();
        };
    };
    // Makes `open` a directory with `mode` above the place.
    const auto above = [&](const fs::path& open, unsigned mode, std::optional<uid_t> owner = std::nullopt) {
        return [&, open, mode, owner] {
            const std::string path = storeIn(open / "place")();
            madeDirectory(open, mode, owner);
            return path;
        };
    };
    const auto chmod = [](const std::string& name, unsigned mode) {
        return [name, mode](const fs::path& at) { fs::permissions(at / name, static_cast<fs::perms>(mode)); };
    };
    struct Way {
        std::string name;
        // Makes the way, puts the store there and returns the path make-room is given.
        std::function<std::string()> make;
        // The refusal; none when the run goes on.
        std::string line;
    };
    std::vector<Way> cases{
        {"a place all may write in", storeIn(ways / "open", 0777), openPlace(ways / "open", "0777")},
        {"a place its group may write in", storeIn(ways / "group", 0770), openPlace(ways / "group", "0770")},
        {"a sticky place", storeIn(ways / "sticky", 01777), ""},
        {"a directory all may write in on the way to the place", above(ways / "open", 0777),
         way(ways / "open", "a directory", (ways / "open" / "place").string(), writable(ways / "open", "0777"))},
        {"a sticky directory on the way to the place", above(ways / "sticky", 01777), ""},
        {"a store all may write in", storeIn(ways / "place", 0755, std::nullopt, chmod("", 0777)),
         way(ways / "place" / "STORE", "a directory", "ways/place/STORE/releases",
             writable(ways / "place" / "STORE", "0777"))},
        {"a directory pruned that its group may write in",
         storeIn(ways / "place", 0755, std::nullopt, chmod("releases", 0770)),
         prunedDirectory("ways/place/STORE/releases", user, "0770") +
             "can be written by others, so another account could " + named +
             "chmod go-w ways/place/STORE/releases (or chmod +t)"}};
    if (root) {
        cases.push_back({"a place of another account", storeIn(ways / "hers", 0755, otherAccount()),
                         placed(ways / "hers", other, "0755") + "belongs to " + other + ", who could " + renamed +
                             runAsHer + ", or " + moveRoots});
        cases.push_back({"a directory of another account on the way to the place",
                         above(ways / "hers", 0755, otherAccount()),
                         way(ways / "hers", "a directory", (ways / "hers" / "place").string(), hers)});
        cases.push_back({"a link of another account on the way to the store",
                         [&] {
                             (void)storeIn(ways / "real")();
                             fs::create_symlink(ways / "real", ways / "hers");
                             handOver(ways / "hers", otherAccount());
                             return std::string("ways/hers/STORE");
                         },
                         way(ways / "hers", "a symbolic link", "ways/hers/STORE/releases", hers)});
        cases.push_back({"a directory pruned of another account",
                         storeIn(ways / "place", 0755, std::nullopt,
                                 [](const fs::path& at) {
                                     fs::permissions(at / "staging", fs::perms::owner_all);
                                     handOver(at / "staging", otherAccount());
                                 }),
                         prunedDirectory("ways/place/STORE/staging", other, "0700") + "belongs to " + other +
                             ", who could " + named + runAsHer + ", else look at why it is " + other +
                             "'s before you change anything in it"});
    }
    for (const Way& way : cases) {
        SCOPED_TRACE(way.name);
        madeDirectory(ways, 0755);
        const std::string path = way.make();
        if (way.line.empty()) {
            const testing::ProcessOutput run = site.start(hangGuarded + "make-room store " + path + "\n")->wait();
            EXPECT_EQ(run.exitStatus, 0) << run.err;
            EXPECT_EQ(run.err, "");
        } else {
            expectRefused(site, "make-room store " + path, way.line);
        }
        const fs::path moved = fs::canonical(site.work / path);
        for (const auto& [name, mode] : modes) {
            fs::permissions(moved / name, mode);
            if (root) handOver(moved / name, ::getuid());
        }
        fs::rename(moved, store);
        fs::remove_all(ways);
    }
}

// An error that ends a run names the path and what to do: before the first removal nothing is
// removed; after it, the run is not finished, and the next one finishes what it left.
TEST(MakingRoomTrash, anErrorThatEndsARunSaysWhetherItRemovedAnythingAndTheNextRunFinishes) {
    const ProcedureSite site;
    const fixtures::ReleaseFixture assets;
    std::vector<std::string> releases = fullStore(assets, site.work / "STORE");
    const fs::path home = site.scratch / "home";
    privateDirectory(home);
    const std::string pruned = (site.work / "STORE" / "releases").string();
    site.fakeHome(home, failingCall("open", "releases", "EIO"));
    expectRefused(site, "make-room store STORE",
                  pruned + ": Input/output error: as root, look at the file system of " + pruned +
                      " (dmesg, mount) and mend it, then run make-room again");

    // The entries go in the order of their names: the second one fails, once the first is moved.
    std::sort(releases.begin(), releases.end() - 2);
    const std::string second = "STORE/releases/" + releases[1];
    site.fakeHome(home, failingCall("rename", releases[1], "EDQUOT"));
    const testing::ProcessOutput failed = site.start(hangGuarded + "make-room store STORE\n")->wait();
    EXPECT_EQ(failed.exitStatus, 1);
    EXPECT_EQ(failed.out, "");
    EXPECT_EQ(failed.err, "make-room: not finished: " + second +
                              ": Disk quota exceeded: free space on the file system of " + second + " (df " + second +
                              "), or lift the quota, then run make-room again; it finishes what this run left\n");
    const std::vector<fs::path> left = trashesBeside(site.work);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(trashed(left[0]), std::set<std::string>{"1"});

    site.fakeHome(home);
    const testing::ProcessOutput next = site.start(hangGuarded + "make-room store STORE\n")->wait();
    EXPECT_EQ(next.exitStatus, 0) << next.err;
    EXPECT_EQ(next.out, left[0].string() + ": removed 1 left by an interrupted make-room\n"
                                           "STORE/releases: kept 2, removed 29\nSTORE/staging: kept 0, removed 0\n");
    EXPECT_EQ(entries(site.work / "STORE" / "releases"), (std::set{releases[30], releases[31]}));
    EXPECT_EQ(trashesBeside(site.work), std::vector<fs::path>{});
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
