#pragma once

// What the tests of make-room share: the manual's marked blocks, a working directory that holds
// the paths they name with scripts/make-room on the PATH (plain, watched so that it is stopped or
// killed before a given rename or removal, or given a home of the test's), and the classic device
// at its limit.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <sys/types.h>

#include "Fixtures/DownloadInboxFixtures.h"
#include "Fixtures/ErrorCase.h"
#include "Fixtures/ManualBlocks.h"
#include "Fixtures/ProcessRun.h"
#include "Fixtures/ReleaseFixtures.h"
#include "Fixtures/ScratchDirectory.h"
#include "Fixtures/UserLeaseTurn.h"
#include "SorvantiAudio/ReleaseStore/HotelReleaseError.h"
#include "SorvantiAudio/ReleaseStore/HotelReleaseFiles.h"
#include "SorvantiAudio/ReleaseStore/HotelReleaseStore.h"
#include "SorvantiPlayer/PlayerConfiguration.h"
#include "SorvantiPlayer/PlayerPrivateFiles.h"
#include "SorvantiSupport/FileSystem.h"

namespace sorvanti::makingRoom {

namespace fs = std::filesystem;

using testing::ManualBlock;

// The fenced block that follows "<!-- make-room: <name> -->" in the site technician's manual.
inline ManualBlock manualBlock(const std::string& name) {
    return testing::manualBlock("operating.md", "make-room", name);
}

// A name that looks like a release ID to every procedure.
inline std::string fillerID(int index) { return HotelReleaseFiles::hash("filler-" + std::to_string(index)); }

// Copies `model` into `directory` under filler names until the directory holds `count` entries.
inline void fill(const fs::path& directory, const fs::path& model, std::size_t count) {
    for (int index = 0; posix::listDirectory(directory).size() < count; ++index) {
        fs::copy(model, directory / fillerID(index), fs::copy_options::recursive);
    }
}

inline std::set<std::string> entries(const fs::path& directory) {
    const std::vector<std::string> names = posix::listDirectory(directory);
    return {names.begin(), names.end()};
}

// The repository's program, which the manual puts on a device as "make-room".
inline fs::path makeRoomProgram() { return testing::deviceProgram("make-room"); }

// The name an older make-room gave the directory it moved what it removed into, for this user;
// make-room gives its own that name, a "-" and six letters and digits, and puts its marker in it.
inline std::string oldTrashName() { return ".make-room-trash-" + std::to_string(::getuid()); }
inline const std::string trashMarker = "made-by-make-room";

inline bool isTrashName(const std::string& name) {
    static const std::regex trash("\\.make-room-trash-" + std::to_string(::getuid()) + "-[A-Za-z0-9]{6}");
    return std::regex_match(name, trash);
}

// This user's directories beside `place` that are named as make-room names its trash, by name.
inline std::vector<fs::path> trashesBeside(const fs::path& place) {
    std::vector<fs::path> found;
    for (const std::string& name : posix::listDirectory(place)) {
        const std::optional<posix::FileStatus> status = posix::lstatPath(place / name);
        if ((isTrashName(name) || name == oldTrashName()) && status && status->type == posix::FileType::directory &&
            status->owner == ::getuid()) {
            found.push_back(place / name);
        }
    }
    std::sort(found.begin(), found.end());
    return found;
}

// What a trash holds of what was removed: all but the marker.
inline std::set<std::string> trashed(const fs::path& trash) {
    std::set<std::string> names = entries(trash);
    names.erase(trashMarker);
    return names;
}

// A working directory holding the paths the procedures name (INBOX, ROOT, STORE, PREPARATION,
// SITE/inbox, SITE/runtime), and a directory of programs that holds the repository's program
// as "make-room".
class ProcedureSite {
public:
    ProcedureSite() {
        privateDirectory(work);
        fs::create_directory(bin);
        fs::create_symlink(makeRoomProgram(), bin / "make-room");
    }

    // Starts `script` in the working directory under /bin/<shell>, with "make-room" on the PATH:
    // the watched one while `watch` holds, unless `plain`, else the one of `fakeHome`, if any. The
    // program refuses while a player of this user holds the user's lease (or another make-room
    // its lock), so the site takes its turn with them first.
    std::unique_ptr<testing::ProcessRun> start(const std::string& script, const std::string& shell = "sh",
                                               bool plain = false) const {
        takeTurn();
        testing::ProcessOptions options;
        const char* path = std::getenv("PATH");
        const fs::path programs = watching_ && !plain ? watched : homed_ ? homed : bin;
        options.environment["PATH"] = programs.string() + ":" + (path != nullptr ? path : "/usr/bin:/bin");
        return testing::startShellScript(script, shell, work, scratch / ("script-" + std::to_string(++scripts_) + ".sh"),
                                         options);
    }

    // Runs the procedure's block as written, under the shell the block names, with the first
    // `typo.first` of its command line replaced by `typo.second`.
    testing::ProcessOutput run(const std::string& procedure, const std::pair<std::string, std::string>& typo = {}) const {
        ManualBlock block = manualBlock(procedure);
        EXPECT_EQ(block.language, "sh");
        if (!typo.first.empty()) {
            const std::size_t at = block.body.find(" " + typo.first);
            if (at == std::string::npos) throw std::runtime_error(procedure + " names no " + typo.first);
            block.body.replace(at + 1, typo.first.size(), typo.second);
        }
        return start(block.body, block.language)->wait();
    }

    // From now on "make-room" on the PATH is the program watched: it gets `signal` just before
    // its `at`-th rename or removal of a file or directory (never, for 0), and it leaves its
    // process ID (as it starts) and its count of those calls (when it ends on its own) beside
    // itself.
    void watch(std::uint64_t at, int signal) const {
        fs::create_directories(watched);
        fs::remove(watched / "make-room");
        fs::remove(watched / "pid");
        testing::writeTestFile(watched / "make-room",
                               "#!/usr/bin/env python3\n"
                               "import os, runpy, sys\n"
                               "with open(" + quoted(watched / "pid.new") + ", 'w') as file:\n"
                               "    file.write(str(os.getpid()))\n"
                               "os.replace(" + quoted(watched / "pid.new") + ", " + quoted(watched / "pid") + ")\n"
                               "calls = 0\n"
                               "def watch(event, arguments):\n"
                               "    global calls\n"
                               "    if event in ('os.rename', 'os.remove', 'os.rmdir'):\n"
                               "        calls += 1\n"
                               "        if calls == " + std::to_string(at) + ":\n"
                               "            os.kill(os.getpid(), " + std::to_string(signal) + ")\n"
                               "sys.addaudithook(watch)\n"
                               "try:\n"
                               "    runpy.run_path(" + quoted(makeRoomProgram()) + ", run_name='__main__')\n"
                               "finally:\n"
                               "    with open(" + quoted(watched / "calls") + ", 'w') as file:\n"
                               "        file.write(str(calls))\n",
                               0700);
        watching_ = true;
    }
    void unwatch() const { watching_ = false; }

    // From now on "make-room" on the PATH (when not watched) is the program as it runs for a
    // password database that gives this user the home `home`, or no entry at all for none; its
    // own lock then goes there instead of the user's real home. The Python lines `seam` run
    // first: a fault a test injects.
    void fakeHome(const std::optional<fs::path>& home, const std::string& seam = "") const {
        fs::create_directories(homed);
        fs::remove(homed / "make-room");
        testing::writeTestFile(homed / "make-room",
                               "#!/usr/bin/env python3\n"
                               "import runpy\n" +
                                   testing::pythonHomeOf(home) + seam + "runpy.run_path(" + quoted(makeRoomProgram()) +
                                   ", run_name='__main__')\n",
                               0700);
        homed_ = true;
    }

    // This user's turn with the player's and the service's leases (and make-room's own lock),
    // held from now on until the site ends; start() takes it too.
    void takeTurn() const {
        if (!turn_) turn_.emplace();
    }
    // The renames and removals of the last watched run that ended on its own.
    std::uint64_t watchedCalls() const { return std::stoull(testing::readTestFile(watched / "calls")); }
    // The last watched run, once it started.
    pid_t watchedProcess() const { return std::stoi(testing::readTestFile(watched / "pid")); }

    // Every path below the working directory.
    std::vector<std::string> tree() const {
        std::vector<std::string> paths;
        for (const fs::directory_entry& entry : fs::recursive_directory_iterator(work)) {
            paths.push_back(fs::relative(entry.path(), work).string());
        }
        std::sort(paths.begin(), paths.end());
        return paths;
    }

    testing::ScratchDirectory scratch{"making-room"};
    fs::path work = fs::canonical(scratch.path()) / "work";
    fs::path bin = fs::canonical(scratch.path()) / "bin";
    fs::path watched = fs::canonical(scratch.path()) / "watched";
    fs::path homed = fs::canonical(scratch.path()) / "homed";

private:
    static std::string quoted(const fs::path& path) { return testing::pythonQuoted(path); }

    mutable std::optional<testing::UserLeaseTurn> turn_;
    mutable int scripts_ = 0;
    mutable bool watching_ = false;
    mutable bool homed_ = false;
};

// The path of a second link a case makes beside a file.
inline fs::path secondLink(const fs::path& path) { return path.string() + ".second"; }

// What a case put at a path (and a second link beside it), gone again with the case; whatever an
// earlier run left there goes first.
class Planted {
public:
    Planted(fs::path path, const std::function<void(const fs::path&)>& put) : path_(std::move(path)) {
        clear();
        put(path_);
        before_ = posix::lstatPath(path_);
    }
    ~Planted() { clear(); }
    Planted(const Planted&) = delete;
    Planted& operator=(const Planted&) = delete;

    // Still the same thing, in the same place.
    bool untouched() const { return before_.has_value() && posix::lstatPath(path_) == before_; }

private:
    void clear() const {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
        fs::remove(secondLink(path_), ignored);
    }

    fs::path path_;
    std::optional<posix::FileStatus> before_;
};

// Runs of make-room that only a hang would keep beyond this.
inline const std::string hangGuarded = "timeout 120 ";

// Runs `command` in the site: it must end by itself, refused with `line`, having touched nothing.
inline void expectRefused(const ProcedureSite& site, const std::string& command, const std::string& line) {
    const std::vector<std::string> before = site.tree();
    const testing::ProcessOutput run = site.start(hangGuarded + command + "\n")->wait();
    EXPECT_EQ(run.exitStatus, 1) << "(124: it hung)";
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "make-room: nothing removed: " + line + "\n");
    EXPECT_EQ(site.tree(), before);
}

// Python lines for a wrapper (see ProcedureSite::fakeHome) after which every call of
// os.`function` on a path whose last name begins with `name` fails with the error `number`
// ("ENOSPC"), as on a full file system.
inline std::string failingCall(const std::string& function, const std::string& name, const std::string& number) {
    return "import errno as _errno, os as _faulty_os\n"
           "def _failing(call):\n"
           "    def failing(path, *arguments, **options):\n"
           "        if _faulty_os.path.basename(path).startswith('" + name + "'):\n"
           "            raise OSError(_errno." + number + ", _faulty_os.strerror(_errno." + number + "), path)\n"
           "        return call(path, *arguments, **options)\n"
           "    return failing\n"
           "_faulty_os." + function + " = _failing(_faulty_os." + function + ")\n";
}

// Programme `number` of the fixture's assets: programmes differ by revision.
inline LocalHotelProgramDefinition programme(const fixtures::ReleaseFixture& assets, int number,
                                             const std::vector<int>& indices = {0}) {
    return assets.normalizedDefinition(indices, "r" + std::to_string(number));
}

// The release count a device's stores allow, without the free space they keep.
inline HotelReleaseLimits deviceLimits() {
    return HotelReleaseLimits(
        {.maximumReleaseBytes = 1 << 30, .maximumReleases = 32, .maximumStagingEntries = 32, .reserveFreeBytes = 0});
}

// A release store at `path` that `SorvantiAssetTool` filled with 32 releases; returns their IDs
// in the order they were made current.
inline std::vector<std::string> fullStore(const fixtures::ReleaseFixture& assets, const fs::path& path) {
    std::vector<std::string> releases;
    HotelReleaseStore store(path, fixtures::ReleaseFixture::hotelID, deviceLimits());
    for (int number = 1; number <= 32; ++number) {
        releases.push_back(store.registerRelease(programme(assets, number), assets.assetStore()).releaseID);
        store.activate(releases.back(), store.selection());
    }
    return releases;
}

// The configuration of a classic device's player in the working directory `work`, whose runtime
// root is ROOT and download inbox INBOX: no credential, the built-in speaker.
inline PlayerConfiguration classicConfiguration(const fs::path& work) {
    return {.schemaVersion = 1,
            .hotelID = fixtures::ReleaseFixture::hotelID,
            .deviceID = fixtures::DownloadInboxFixture::deviceID,
            .serverURL = fixtures::DownloadInboxFixture::serverURL,
            .root = (work / "ROOT").string(),
            .inbox = (work / "INBOX").string(),
            .credentialPath = std::nullopt,
            .outputPolicy = std::nullopt};
}

// A classic device in the working directory: its download inbox INBOX received 32 releases (the
// last one appends a track) and kept each download in "downloads", and the player of its runtime
// root ROOT took them all into its store "ROOT/player" (the last one from the inbox). Both
// stores hold 32 releases, and a killed run left a staging directory in each.
class ClassicDeviceAtItsLimit {
public:
    explicit ClassicDeviceAtItsLimit(const fs::path& work)
        : work(work), player(work / "ROOT" / "player"), inbox(assets, work / "INBOX") {
        privateDirectory(work / "ROOT");
        savePrivate(configuration(), work / "ROOT" / "player-identity.json");
        testing::writeTestFile(work / "INBOX" / "sync.lock", "");
        privateDirectory(work / "INBOX" / "downloads");
        for (int number = 1; number <= 32; ++number) {
            const LocalHotelProgramDefinition definition =
                number < 32 ? programme(assets, number) : programme(assets, 31, {0, 1});
            received.push_back(inbox.install(definition, number));
            const std::string& releaseID = received.back().assignment.releaseID;
            fs::copy(inbox.releaseDirectory(releaseID), work / "INBOX" / "downloads" / releaseID,
                     fs::copy_options::recursive);
        }
        HotelReleaseStore store(player, fixtures::ReleaseFixture::hotelID, deviceLimits());
        for (int number = 1; number <= 31; ++number) {
            store.activate(store.registerRelease(programme(assets, number), assets.assetStore()).releaseID,
                           store.selection());
        }
        store.installDownloaded(inbox.request(), store.selection());
        fs::create_directory(work / "INBOX" / "installed" / "staging" / "5F0E3A1C-2B4D-4E6F-8A9B-0C1D2E3F4A5B");
        fs::create_directory(player / "staging" / "9A8B7C6D-5E4F-4A3B-8C2D-1E0F9A8B7C6D");
    }

    PlayerConfiguration configuration() const { return classicConfiguration(work); }

    // What the device keeps of its releases: the one it plays and the one before.
    std::set<std::string> kept() const { return {received[30].assignment.releaseID, received[31].assignment.releaseID}; }

    fs::path work;
    fs::path player;
    fixtures::ReleaseFixture assets;
    fixtures::DownloadInboxFixture inbox;
    std::vector<fixtures::InboxRelease> received;
};

}  // namespace sorvanti::makingRoom
