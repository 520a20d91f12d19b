// The manual's procedures for making room, run as written under the shell their blocks name,
// with scripts/make-room on the PATH, on roots the fixtures filled to their limits: they keep
// what the device plays and may go back to, remove the rest (through a directory of their own
// outside every root, gone when they end), and remove nothing at all when a path is mistyped,
// a document cannot be read, a program still holds the directory or another make-room runs.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Fixtures/PreparationInboxFixtures.h"
#include "MakingRoomSite.h"
#include "SorvantiDelivery/Deployment/PreparedCompactDeployment.h"
#include "SorvantiDelivery/Download/DeviceDownload.h"
#include "SorvantiDelivery/Download/PreparedCompactCompleteDownload.h"
#include "SorvantiDelivery/Transport/SyncError.h"
#include "SorvantiDeliveryTests/Deployment/PreparationStoreSite.h"
#include "SorvantiDeliveryTests/Download/PreparationSite.h"
#include "SorvantiPlayer/ActivationJob.h"
#include "SorvantiPlayer/CompactDeploymentRuntime.h"
#include "SorvantiPlayer/DeploymentHealth.h"
#include "SorvantiPlayer/PlayerSignals.h"
#include "SorvantiSupport/FileLock.h"
#include "SorvantiSupport/Uuid.h"

namespace sorvanti {
namespace {

namespace fs = std::filesystem;
using namespace makingRoom;

// One thing wrong with what a procedure meets: it must then remove nothing, fail, and name
// `why` in its refusal.
struct Mishap {
    std::string why;
    // Makes it happen and returns what undoes it.
    std::function<std::function<void()>()> happen = [] { return [] {}; };
    std::pair<std::string, std::string> typo{};
};

Mishap mistyped(const std::string& path, const std::string& typo) { return {.why = typo, .typo = {path, typo}}; }

Mishap missing(const fs::path& work, const std::string& document) {
    return {.why = document + " is missing", .happen = [path = work / document] {
                fs::rename(path, path.string() + ".away");
                return [path] { fs::rename(path.string() + ".away", path); };
            }};
}

Mishap unreadable(const fs::path& work, const std::string& document) {
    return {.why = document + " is unreadable", .happen = [path = work / document] {
                const std::string content = testing::readTestFile(path);
                fs::remove(path);
                testing::writeTestFile(path, content.substr(0, content.size() / 2));
                return [path, content] {
                    fs::remove(path);
                    testing::writeTestFile(path, content);
                };
            }};
}

Mishap held(const fs::path& work, const std::string& lock) {
    return {.why = lock + " is held", .happen = [path = work / lock] {
                auto taken = std::make_shared<std::optional<FileLock>>(FileLock::tryAcquire(path, false));
                EXPECT_TRUE(taken->has_value());
                return [taken] { taken->reset(); };
            }};
}

void expectRefusals(const ProcedureSite& site, const std::string& procedure, const std::vector<Mishap>& mishaps) {
    for (const Mishap& mishap : mishaps) {
        SCOPED_TRACE(mishap.why);
        const std::function<void()> undo = mishap.happen();
        const std::vector<std::string> before = site.tree();
        const testing::ProcessOutput run = site.run(procedure, mishap.typo);
        EXPECT_EQ(run.exitStatus, 1);
        EXPECT_EQ(run.out, "");
        EXPECT_TRUE(run.err.starts_with("make-room: nothing removed: ")) << run.err;
        EXPECT_NE(run.err.find(mishap.why), std::string::npos) << run.err;
        EXPECT_EQ(site.tree(), before);
        undo();
    }
}

// Every path below the working directory named as a directory for removed entries.
std::vector<std::string> trashes(const ProcedureSite& site) {
    std::vector<std::string> found;
    for (const std::string& path : site.tree()) {
        if (fs::path(path).filename().string().starts_with(".make-room-trash")) found.push_back(path);
    }
    return found;
}

// Runs the procedure as written: it must succeed and say what it kept and removed. Stopped just
// before its first removal, it has made the one directory for removed entries, beside
// `outside` (where no root is), private, under a name of its own with its marker in it; a
// second make-room started then is refused as such and touches nothing. At the end no such
// directory is left.
void expectRoomMade(const ProcedureSite& site, const ManualBlock& block, const std::string& expected,
                    const fs::path& outside) {
    site.watch(1, SIGSTOP);
    const std::unique_ptr<testing::ProcessRun> run = site.start(block.body, block.language);
    site.unwatch();
    const bool held = testing::waitWhileRunning(*run, [&] {
        return fs::exists(site.watched / "pid") && testing::processState(site.watchedProcess()) == 'T';
    });
    ASSERT_TRUE(held) << run->killAndWait().err;
    const std::vector<fs::path> made = trashesBeside(outside);
    ASSERT_EQ(made.size(), 1u);
    EXPECT_TRUE(isTrashName(made[0].filename().string())) << made[0];
    EXPECT_EQ(trashes(site), std::vector{fs::relative(made[0], site.work).string()});
    const posix::FileStatus trash = *posix::lstatPath(made[0]);
    EXPECT_EQ(trash.mode & 07777, 0700u);
    EXPECT_EQ(entries(made[0]), std::set{trashMarker});
    const posix::FileStatus marker = *posix::lstatPath(made[0] / trashMarker);
    EXPECT_EQ(marker.type, posix::FileType::regular);
    EXPECT_EQ(marker.owner, ::getuid());

    const std::vector<std::string> before = site.tree();
    const testing::ProcessOutput second = site.start(block.body, block.language)->wait();
    EXPECT_EQ(second.exitStatus, 1);
    EXPECT_EQ(second.out, "");
    EXPECT_EQ(second.err, "make-room: nothing removed: another make-room is running\n");
    EXPECT_EQ(site.tree(), before);

    ::kill(site.watchedProcess(), SIGCONT);
    const testing::ProcessOutput first = run->wait();
    EXPECT_EQ(first.exitStatus, 0) << first.err;
    EXPECT_EQ(first.err, "");
    EXPECT_EQ(first.out, expected);
    EXPECT_EQ(trashes(site), std::vector<std::string>{});
}

void expectRoomMade(const ProcedureSite& site, const std::string& procedure, const std::string& expected,
                    const fs::path& outside) {
    expectRoomMade(site, manualBlock(procedure), expected, outside);
}

// A command line that names no procedure, or a procedure with too few or too many paths, gets
// the usage, which names the program as it was run (here also under another name), and exit
// status 2.
TEST(MakingRoomManual, aWrongCommandLineGetsTheUsageUnderTheNameItRunsBy) {
    const ProcedureSite site;
    fs::create_symlink(makeRoomProgram(), site.bin / "room-maker");
    const std::vector<std::vector<std::string>> commandLines{
        {}, {"clean"}, {"Store", "STORE"}, {"classic", "INBOX"}, {"store"}, {"store", "STORE", "ROOT"},
        {"deployment", "SITE/inbox", "SITE/runtime", "SITE/runtime"}};
    for (const std::string name : {"make-room", "room-maker"}) {
        for (const std::vector<std::string>& arguments : commandLines) {
            std::string shown = name;
            for (const std::string& argument : arguments) shown += " " + argument;
            SCOPED_TRACE(shown);
            const testing::ProcessOutput run = testing::runProcess(site.scratch.path(), site.bin / name, arguments);
            EXPECT_EQ(run.exitStatus, 2);
            EXPECT_EQ(run.out, "");
            EXPECT_TRUE(run.err.starts_with("Removes the releases,")) << run.err;
            for (const std::string form : {"classic INBOX ROOT ", "store STORE ", "preparation-root ROOT ",
                                           "preparation-store STORE ", "deployment INBOX ROOT "}) {
                EXPECT_NE(run.err.find("\n  " + name + " " + form), std::string::npos) << run.err;
            }
        }
    }
}

TEST(MakingRoomManual, aClassicDeviceKeepsWhatItPlaysAndThenTakesRelease33) {
    ProcedureSite site;
    ClassicDeviceAtItsLimit device(site.work);
    const fixtures::ReleaseFixture& assets = device.assets;
    const fs::path& player = device.player;
    EXPECT_EQ(testing::errorCaseOf<HotelReleaseError>([&] {
                  HotelReleaseStore(player, fixtures::ReleaseFixture::hotelID, deviceLimits())
                      .registerRelease(programme(assets, 33), assets.assetStore());
              }),
              HotelReleaseError::Case::limitExceeded);

    expectRefusals(site, "classic",
                   {mistyped("INBOX", "INBXO"), mistyped("ROOT", "ROOTT"),
                    missing(site.work, "INBOX/installed-record.json"), missing(site.work, "ROOT/player/current.json"),
                    unreadable(site.work, "INBOX/installed/current.json"),
                    unreadable(site.work, "ROOT/player/downloaded-publication.json"),
                    held(site.work, "INBOX/installed/writer.lock"), held(site.work, "ROOT/player/writer.lock")});
    // An inbox that is not the one this runtime root's player takes.
    privateDirectory(site.work / "OTHER");
    expectRefusals(site, "classic", {{.why = "uses the inbox", .typo = {"INBOX", "OTHER"}}});

    expectRoomMade(site, "classic",
                   "INBOX/installed/releases: kept 2, removed 30\n"
                   "INBOX/installed/staging: kept 0, removed 1\n"
                   "INBOX/downloads: kept 2, removed 30\n"
                   "ROOT/player/releases: kept 2, removed 30\n"
                   "ROOT/player/staging: kept 0, removed 1\n",
                   site.work);
    EXPECT_EQ(entries(site.work / "INBOX" / "downloads"), device.kept());
    EXPECT_EQ(entries(site.work / "INBOX" / "installed" / "releases"), device.kept());
    EXPECT_EQ(entries(player / "releases"), device.kept());

    // The device plays on and takes release 33, an append, from the inbox.
    const fixtures::InboxRelease next = device.inbox.install(programme(assets, 31, {0, 1, 2}), 33);
    HotelReleaseStore store(player, fixtures::ReleaseFixture::hotelID, deviceLimits());
    const HotelReleaseSelection playing = *store.selection();
    EXPECT_EQ(playing.currentReleaseID, device.received[31].assignment.releaseID);
    (void)store.load(playing.currentReleaseID);
    (void)store.load(*playing.previousReleaseID);
    EXPECT_EQ(store.installDownloaded(device.inbox.request(), playing).selection.currentReleaseID,
              next.assignment.releaseID);
}

// A hand-started device whose release was made on it never received one: its player names an
// inbox that was never made. The classic procedure makes room in the player's store alone; an
// inbox the player does not name is refused all the same.
TEST(MakingRoomManual, aClassicDeviceWithoutAnInboxMakesRoomInItsStore) {
    ProcedureSite site;
    const fixtures::ReleaseFixture assets;
    const fs::path root = site.work / "ROOT";
    privateDirectory(root);
    const std::vector<std::string> releases = fullStore(assets, root / "player");
    savePrivate(classicConfiguration(site.work), root / "player-identity.json");

    expectRefusals(site, "classic without an inbox",
                   {mistyped("INBOX", "INBXO"), mistyped("ROOT", "ROOTT"), missing(site.work, "ROOT/player/current.json"),
                    held(site.work, "ROOT/player/writer.lock")});
    expectRoomMade(site, "classic without an inbox",
                   "ROOT/player/releases: kept 2, removed 30\nROOT/player/staging: kept 0, removed 0\n", site.work);
    EXPECT_EQ(entries(root / "player" / "releases"), (std::set{releases[30], releases[31]}));
    EXPECT_FALSE(fs::exists(site.work / "INBOX"));
}

TEST(MakingRoomManual, aReleaseStoreOnItsOwnKeepsItsCurrentAndPreviousRelease) {
    ProcedureSite site;
    const fixtures::ReleaseFixture assets;
    const fs::path path = site.work / "STORE";
    const std::vector<std::string> releases = fullStore(assets, path);
    // The player's lease held says so; make-room's own lock held says so too (see expectRoomMade).
    const Mishap player{.why = " is held: stop the player first", .happen = [] {
                            auto taken = std::make_shared<std::optional<FileLock>>(
                                FileLock::tryAcquire(testing::UserLeaseTurn::playerLeasePath()));
                            EXPECT_TRUE(taken->has_value());
                            return [taken] { taken->reset(); };
                        }};
    expectRefusals(site, "store",
                   {mistyped("STORE", "STROE"), missing(site.work, "STORE/current.json"),
                    unreadable(site.work, "STORE/current.json"), held(site.work, "STORE/writer.lock"), player});

    expectRoomMade(site, "store", "STORE/releases: kept 2, removed 30\nSTORE/staging: kept 0, removed 0\n", site.work);
    EXPECT_EQ(entries(path / "releases"), (std::set{releases[30], releases[31]}));
    HotelReleaseStore store(path, fixtures::ReleaseFixture::hotelID, deviceLimits());
    (void)store.load(releases[30]);
    EXPECT_EQ(store.rollback(*store.selection()).currentReleaseID, releases[30]);
    (void)store.registerRelease(programme(assets, 33), assets.assetStore());
}

// The store of a classic runtime root that no player has used yet, which holds nothing else:
// what is removed goes beside the root, as it does once the player has bound the root. A trash
// that an older make-room put inside such a root, killed there, is finished by the next run,
// which says so, also after the player has started beside it.
TEST(MakingRoomManual, aRuntimeRootNoPlayerUsedYetGetsNoTrashAndAnEarlierTrashInsideItIsFinished) {
    ProcedureSite site;
    const fixtures::ReleaseFixture assets;
    const fs::path root = site.work / "ROOT";
    privateDirectory(root);
    const std::vector<std::string> releases = fullStore(assets, root / "player");
    const ManualBlock storeOfRoot{.language = "sh", .body = "make-room store ROOT/player\n"};
    expectRoomMade(site, storeOfRoot, "ROOT/player/releases: kept 2, removed 30\nROOT/player/staging: kept 0, removed 0\n",
                   site.work);
    EXPECT_EQ(entries(root), std::set<std::string>{"player"});

    const fs::path earlier = root / oldTrashName();
    privateDirectory(earlier);
    for (int index = 1; index <= 18; ++index) {
        fs::copy(root / "player" / "releases" / releases[31], earlier / std::to_string(index), fs::copy_options::recursive);
    }
    testing::writeTestFile(root / "player-identity.json", "{}");
    const testing::ProcessOutput run = site.start(storeOfRoot.body)->wait();
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out, earlier.string() + ": removed 18 left by an interrupted make-room\n"
                       "ROOT/player/releases: kept 2, removed 0\nROOT/player/staging: kept 0, removed 0\n");
    EXPECT_EQ(entries(root), (std::set<std::string>{"player", "player-identity.json"}));
    EXPECT_EQ(trashes(site), std::vector<std::string>{});
}

// However a path is typed (a trailing "/", doubled ones), the lines name the directories
// cleanly; the first run makes the room, the later ones find nothing more to remove.
TEST(MakingRoomManual, theDirectoriesArePrintedCleanlyHoweverThePathIsTyped) {
    ProcedureSite site;
    const fixtures::ReleaseFixture assets;
    (void)fullStore(assets, site.work / "STORE");
    const std::string work = site.work.string();
    const std::vector<std::pair<std::string, std::string>> spellings{
        {"STORE/", "STORE"}, {"STORE//", "STORE"}, {".//STORE///", "./STORE"}, {work + "//STORE/", work + "/STORE"}};
    for (const auto& [typed, shown] : spellings) {
        SCOPED_TRACE(typed);
        const testing::ProcessOutput run = site.start("make-room store " + typed + "\n")->wait();
        EXPECT_EQ(run.exitStatus, 0) << run.err;
        EXPECT_EQ(run.out, shown + "/releases: kept 2, removed " + (typed == spellings[0].first ? "30" : "0") + "\n" +
                               shown + "/staging: kept 0, removed 0\n");
    }
}

TEST(MakingRoomManual, aPreparationRootKeepsThePreparedRelease) {
    ProcedureSite site;
    const fs::path root = site.work / "PREPARATION";
    const Identity identity{.deviceID = "device-1",
                            .hotelID = fixtures::CompactBGMPackage::hotelID,
                            .serverURL = "https://sync.example.com:8443"};
    const std::string releaseID = fixtures::writeCompactCompleteInbox(root, identity, fixtures::CompactCompletePackage());
    fill(root / "prepared", root / "prepared" / releaseID, 32);
    fill(root / "downloads", root / "prepared" / releaseID, 3);

    expectRefusals(site, "preparation root",
                   {mistyped("PREPARATION", "PREPARATOIN"), missing(site.work, "PREPARATION/prepared-record.json"),
                    unreadable(site.work, "PREPARATION/prepared-record.json"), held(site.work, "PREPARATION/sync.lock")});

    expectRoomMade(site, "preparation root",
                   "PREPARATION/prepared: kept 1, removed 31\nPREPARATION/downloads: kept 0, removed 3\n", site.work);
    EXPECT_EQ(entries(root / "prepared"), std::set{releaseID});
    EXPECT_EQ(PreparedCompactCompleteDownload::load(root, identity.hotelID, identity.deviceID, identity.serverURL)
                  .releaseID(),
              releaseID);
}

TEST(MakingRoomManual, aPreparationStoreKeepsItsSelectionAndThenTakesPin33) {
    ProcedureSite site;
    testing::PreparationStoreSite pins;
    pins.directory = site.work / "STORE";
    std::string previous;
    {
        const auto store = pins.open();
        previous = store->pin(pins.inbox(1).root, pins.inbox(1).releaseID, 0).releaseID;
        store->pin(pins.inbox(2).root, pins.inbox(2).releaseID, 1);
    }
    fill(pins.directory / "versions", pins.directory / "versions" / previous, 32);
    fs::create_directory(pins.directory / "staging" / "1B2C3D4E-5F60-4172-8394-A5B6C7D8E9F0");
    EXPECT_EQ(testing::errorCaseOf<SyncError>([&] { pins.open()->pin(pins.inbox(3).root, pins.inbox(3).releaseID, 2); }),
              SyncError::Case::capacity);

    expectRefusals(site, "preparation store",
                   {mistyped("STORE", "SOTRE"), missing(site.work, "STORE/selected-preparation.json"),
                    unreadable(site.work, "STORE/selected-preparation.json"),
                    missing(site.work, "STORE/preparation-store.json"), held(site.work, "STORE/writer.lock")});

    expectRoomMade(site, "preparation store", "STORE/versions: kept 2, removed 30\nSTORE/staging: kept 0, removed 1\n",
                   site.work);
    EXPECT_EQ(entries(pins.directory / "versions"), (std::set{previous, pins.inbox(2).releaseID}));
    const auto store = pins.open();
    EXPECT_EQ(store->prepareSelected(2).selection.releaseID, pins.inbox(2).releaseID);
    EXPECT_EQ(store->selectRetained(previous, 2).releaseID, previous);
    EXPECT_EQ(store->pin(pins.inbox(3).root, pins.inbox(3).releaseID, 3).releaseID, pins.inbox(3).releaseID);
}

// A compact deployment at its limit of 128 authorisations: the player was last heard playing
// generation 120 (its activation), plays 125 and moves to 128; 127 and 128 are the newest.
class DeploymentAtItsLimit {
public:
    explicit DeploymentAtItsLimit(const ProcedureSite& procedures) : work(procedures.work) {
        site.root = work / "SITE" / "inbox";
        privateDirectory(work / "SITE");
        site.endpoints.acknowledgeInstallations();
        records[120] = sync(120, serve(7));
        records[125] = sync(125, serve(8));
        const Package newest = serve(9);
        records[127] = sync(127, newest);
        records[128] = sync(128, newest);

        // The runtime root as the player leaves it: bound to its configuration, the activation
        // record, and the health record written the way the player writes it (pretty-printed).
        PlayerSignals signals{PlayerSignals::Watching::none};
        (void)CompactDeploymentRuntime(configuration(), signals, false);
        durableActivation({.schemaVersion = 1,
                           .record = records[120],
                           .runID = UUID::random(),
                           .outputEpoch = UUID::random(),
                           .observedThroughFrame = 96001,
                           .observedAtUTC = "2026-12-17T09:30:00Z",
                           .outputMode = "muted"},
                          runtime() / "activation.json");
        DeploymentHealth health;
        health.phase = "stopped:signal";
        health.outputMode = "muted";
        health.durableGeneration = 120;
        health.playingGeneration = 125;
        health.pendingGeneration = 128;
        savePrivate(health, runtime() / "health.json");

        const fs::path authorizations = site.root / "authorizations";
        for (int generation = 1; generation <= 128; ++generation) {
            if (!fs::exists(authorizations / (std::to_string(generation) + ".json"))) {
                fs::copy(authorizations / "120.json", authorizations / (std::to_string(generation) + ".json"));
            }
        }
        const fs::path versions = site.root / "retained" / "versions";
        fill(versions, versions / records[120].assignment.releaseID, 32);
        fill(site.root / "incoming" / "prepared", versions / records[120].assignment.releaseID, 32);
        fill(site.root / "incoming" / "downloads", versions / records[120].assignment.releaseID, 2);
        fs::create_directory(site.root / "retained" / "staging" / "6C5D4E3F-2A1B-4C0D-9E8F-7A6B5C4D3E2F");
    }

    PlayerConfiguration configuration() const {
        return {.schemaVersion = 1,
                .hotelID = site.credential.hotelID,
                .deviceID = site.credential.deviceID,
                .serverURL = site.credential.serverURL,
                .root = runtime().string(),
                .inbox = site.root.string(),
                .credentialPath = site.credentialFile.string(),
                .outputPolicy = PlayerOutputPolicy::headphoneJackMuted};
    }
    fs::path runtime() const { return work / "SITE" / "runtime"; }

    struct Package {
        std::string releaseID;
        std::int64_t manifestBytes = 0;
        fs::path directory;
    };

    // A package of the hotel (with the chime policy compact playback accepts) at `revision`.
    Package serve(std::int64_t revision) const {
        fixtures::CompactCompletePackage builder;
        builder.settings["interruptedEvent"] = "skip";
        builder.hotelRevision = revision;
        const fs::path directory = site.scratch / ("package-" + std::to_string(revision));
        std::string releaseID = builder.write(directory);
        return {.releaseID = std::move(releaseID),
                .manifestBytes = static_cast<std::int64_t>(fs::file_size(directory / "manifest.json")),
                .directory = directory};
    }

    // The sync of `generation`, assigning `package`.
    CompactDeploymentRecord sync(std::int64_t generation, const Package& package) {
        site.endpoints.serveTree(package.directory, testing::FakePreparationEndpoints::deploymentPrefix(generation));
        const JsonObjectReader manifest = JsonObjectReader::parse(testing::readTestFile(package.directory / "manifest.json"));
        site.endpoints.assign({site.endpoints.envelope(site.endpoints.assignment(
            package.releaseID, package.manifestBytes, generation, manifest.string("bgmReleaseID"),
            manifest.string("chimePlanSHA256")))});
        return *DeviceDownload::syncCompactDeployment(site.credentialFile, site.root).record;
    }

    fs::path work;
    testing::PreparationSite site;
    std::map<std::int64_t, CompactDeploymentRecord> records;
};

TEST(MakingRoomManual, aCompactDeploymentKeepsTheActivatedPlayingAndNewestGenerations) {
    ProcedureSite procedures;
    DeploymentAtItsLimit device(procedures);
    const DeploymentAtItsLimit::Package next = device.serve(10);
    EXPECT_EQ(testing::errorCaseOf<SyncError>([&] { device.sync(129, next); }), SyncError::Case::capacity);

    expectRefusals(procedures, "deployment",
                   {mistyped("SITE/inbox", "SITE/inbx"), mistyped("SITE/runtime", "SITE/runtim"),
                    missing(procedures.work, "SITE/inbox/installed.json"),
                    missing(procedures.work, "SITE/runtime/deployment-runtime.json"),
                    unreadable(procedures.work, "SITE/runtime/health.json"),
                    unreadable(procedures.work, "SITE/runtime/activation.json"),
                    unreadable(procedures.work, "SITE/inbox/retained/selected-preparation.json"),
                    held(procedures.work, "SITE/inbox/receiver.lock")});

    // A prepared site's root holds its binding and refuses what it does not know: what is
    // removed goes beside it.
    testing::writeTestFile(procedures.work / "SITE" / "preparation.json", "{}");
    expectRoomMade(procedures, "deployment",
                   "SITE/inbox/authorizations: kept 4, removed 124\n"
                   "SITE/inbox/incoming/prepared: kept 3, removed 29\n"
                   "SITE/inbox/incoming/downloads: kept 0, removed 2\n"
                   "SITE/inbox/retained/versions: kept 3, removed 29\n"
                   "SITE/inbox/retained/staging: kept 0, removed 1\n",
                   procedures.work);
    const fs::path inbox = device.site.root;
    EXPECT_EQ(entries(inbox / "authorizations"), (std::set<std::string>{"120.json", "125.json", "127.json", "128.json"}));
    std::set<std::string> releases;
    for (const auto& [generation, record] : device.records) {
        const VerifiedCompactDeployment loaded = PreparedCompactDeployment::loadRecord(
            record, inbox, device.site.credential.hotelID, device.site.credential.deviceID, device.site.credential.serverURL);
        releases.insert(loaded.release.releaseID());
    }
    EXPECT_EQ(entries(inbox / "retained" / "versions"), releases);

    // The player starts again on its activated generation, and the next generation comes in.
    PlayerSignals signals{PlayerSignals::Watching::none};
    CompactDeploymentRuntime(device.configuration(), signals, false).run(std::nullopt, true);
    EXPECT_EQ(readPrivate<CompactDeploymentRecord>(device.runtime() / "inspection.json"), device.records[120]);
    fs::remove(device.runtime() / "inspection.json");
    EXPECT_EQ(device.sync(129, next).assignment.releaseID, next.releaseID);
}

}  // namespace
}  // namespace sorvanti
