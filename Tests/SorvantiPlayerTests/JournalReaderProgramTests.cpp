// Readers of a playing classic player's song journal: a read transaction held for seconds, and
// the copy of a large live journal, cost the player a wait, never evidence.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <set>
#include <string>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "ClassicPlayerSupport.h"
#include "Fixtures/JournalDatabaseGenerator.h"
#include "Fixtures/ManualBlocks.h"
#include "Fixtures/ProcessRun.h"
#include "Fixtures/UserLeaseTurn.h"
#include "JournalRunCheck.h"

namespace sorvanti {
namespace {

namespace fs = std::filesystem;
using testing::ClassicSite;
using testing::HeldRead;
using testing::ProcessOptions;
using testing::ProcessOutput;
using testing::ProcessRun;
using testing::UserLeaseTurn;

const std::string player = SORVANTI_PROGRAM;
// One-second tracks: two events a second, so that every hold meets writes.
constexpr std::int64_t secondTracks = 48000;
// Quarter-second tracks, for holds of about a second.
constexpr std::int64_t quarterTracks = 12000;

ProcessOptions options(const fs::path& base) {
    const fs::path topology = base / "audio.json";
    testing::writeTestFile(topology, R"({"rendering": "realTime", "devices": [
        {"id": 41, "uid": "BuiltInSpeakerDevice"},
        {"id": 42, "uid": "BuiltInHeadphoneOutputDevice", "jack": true}]})");
    ProcessOptions result;
    result.environment["SORVANTI_STARTUP_LOCK_FD"] = std::nullopt;
    result.environment["SORVANTI_SIMULATED_AUDIO"] = topology.string();
    return result;
}

JournalIdentity identityOf(const ClassicSite&) {
    return {.hotelID = fixtures::ReleaseFixture::hotelID, .deviceID = fixtures::DownloadInboxFixture::deviceID};
}

std::optional<PlayerHealth> currentHealth(const ClassicSite& site) {
    try {
        return site.health("health.json");
    } catch (...) {
        return std::nullopt;  // not written yet
    }
}

// The run's track events against its playlist, the three tracks in turn, each boundary once (no
// chain broken), all of this run.
void expectEveryHeardBoundaryOnce(const std::vector<JournalEvent>& events, const ClassicSite& site,
                                  const PlayerHealth& last, std::int64_t trackFrames) {
    EXPECT_EQ(testing::trackChainBreaks(events), std::vector<std::string>{});
    testing::expectTracksInTurn(events, site.playlist(), trackFrames, last.observedThroughFrame, last.runID);
}

// Waits for the run's end, which must be clean: exit status 0, everything drained and saved, the
// output never started again (its frames count on from the first). Returns the last-run record.
PlayerHealth cleanEnd(const ClassicSite& site, ProcessRun& run, const std::string& reason) {
    const ProcessOutput output = run.wait();
    EXPECT_EQ(output.exitStatus, 0) << output.err;
    const PlayerHealth last = site.health("last-run.json");
    EXPECT_EQ(last.reason, reason);
    EXPECT_EQ(last.workersDrained, true);
    EXPECT_EQ(last.journalState, "finished");
    EXPECT_EQ(last.recoveries, 0);
    return last;
}

// What was seen of the player while a reader held its journal.
struct HoldSeen {
    std::set<std::string> journalStates;
    // The player's rollback journal beside the database: a write under way, which the held
    // read keeps from committing.
    bool writeWaiting = false;
};

// Holds a read of the song journal for `seconds`, watching the player meanwhile.
HoldSeen holdRead(const ClassicSite& site, const ProcessRun& run, double seconds) {
    const fs::path database = site.root / "journal/events.sqlite";
    HoldSeen seen;
    HeldRead read(database);
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    int step = 0;
    while (std::chrono::steady_clock::now() < until && run.running()) {
        if (fs::exists(site.root / "journal/events.sqlite-journal")) seen.writeWaiting = true;
        if (++step % 20 == 0) {
            if (const auto health = currentHealth(site)) seen.journalStates.insert(health->journalState);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    read.end();
    return seen;
}

// A health record written at least `seconds` of the player's uptime after `since`.
std::optional<PlayerHealth> healthAfter(const ClassicSite& site, const ProcessRun& run, double since, double seconds) {
    std::optional<PlayerHealth> found;
    testing::waitWhileRunning(run, [&] {
        found = currentHealth(site);
        return found && found->uptimeSeconds >= since + seconds;
    });
    return found;
}

// A read transaction of 2 s, and one of 30 s, while a classic player plays: the player waits
// for the reader, health says so meanwhile (a 30 s read spans several health records), and once
// the reader has gone health is back to normal; the run stops cleanly with every heard boundary
// in the journal once, in order.
TEST(ClassicJournalReaders, AReadHeldForSecondsCostsAWaitAndNoEvidence) {
    UserLeaseTurn turn;
    ASSERT_TRUE(turn.leasesFree()) << "the player or service lock stays taken";
    for (const double holdSeconds : {2.0, 30.0}) {
        SCOPED_TRACE(holdSeconds);
        ClassicSite site(secondTracks);
        const std::string config = site.writeConfiguration(site.configuration());
        ProcessRun run(site.base, player, {"--config", config, "--muted"}, options(site.base));
        const fs::path database = site.root / "journal/events.sqlite";
        ASSERT_TRUE(testing::waitWhileRunning(run, [&] {
            const auto health = currentHealth(site);
            return health && health->phase == "running" && testing::storedRows(database) >= 3;
        })) << run.killAndWait().err;

        const HoldSeen seen = holdRead(site, run, holdSeconds);
        ASSERT_TRUE(run.running()) << run.killAndWait().err;
        EXPECT_TRUE(seen.writeWaiting) << "no write met the read";
        EXPECT_EQ(seen.journalStates.count("failed"), 0u);
        if (holdSeconds > 10) {
            EXPECT_EQ(seen.journalStates.count("waitingForReader"), 1u);
        }

        // Two health records later the journal writes as before.
        const auto released = currentHealth(site);
        ASSERT_TRUE(released);
        const auto after = healthAfter(site, run, released->uptimeSeconds, 6);
        ASSERT_TRUE(after) << run.killAndWait().err;
        EXPECT_NE(after->journalState, "waitingForReader");
        EXPECT_NE(after->journalState, "failed");
        // Nothing was lost on the way to the journal (a clock sample that a loaded machine
        // delivers out of turn is refused, and counted, without losing an event).
        for (const char* loss : {"sourceLoss", "invalidFeed", "evidenceCapacity"}) {
            EXPECT_EQ(std::count(after->journalIssues.begin(), after->journalIssues.end(), loss), 0) << loss;
        }

        run.signal(SIGTERM);
        const PlayerHealth last = cleanEnd(site, run, "signal");
        expectEveryHeardBoundaryOnce(testing::storedTrackEvents(site.root / "journal", identityOf(site)), site, last,
                                     secondTracks);
    }
}

// The first line of the manual's copy of a live journal, on this root's journal and into `copy`
// instead of ROOT's and "/tmp/heard.sqlite".
std::string manualCopyCommand(const fs::path& root, const fs::path& copy) {
    testing::ManualBlock block = testing::manualBlock("operating.md", "journal", "copy");
    testing::replaceInBlock(block, "ROOT/", root.string() + "/");
    testing::replaceInBlock(block, "/tmp/heard.sqlite", copy.string());
    return block.body.substr(0, block.body.find('\n'));
}

// The way of copying a live journal that the site technician's manual gives, on a journal of
// 256 MiB while a classic trial plays and writes: one read-only connection that waits for a
// commit under way (".timeout") and writes a consistent copy in one read transaction ("VACUUM
// INTO"). The copy succeeds, private to its owner, with every row the journal held when it
// began; the player waits for it and loses nothing. A trial root keeps the larger journal budget
// (512 MiB).
TEST(ClassicJournalReaders, TheManualsCopyOfALargeLiveJournalWorksAndThePlayerLosesNothing) {
    UserLeaseTurn turn;
    ASSERT_TRUE(turn.leasesFree()) << "the player or service lock stays taken";
    ClassicSite site(quarterTracks);
    fs::create_directory(site.root);
    fs::permissions(site.root, fs::perms::owner_all, fs::perm_options::replace);
    testing::GeneratedJournal generated(
        site.root / "journal",
        {.hotelID = fixtures::ReleaseFixture::hotelID, .deviceID = fixtures::DownloadInboxFixture::deviceID});
    constexpr std::int64_t generatedEvents = 65000;
    generated.appendUnrecorded(generatedEvents, 4000);
    const fs::path database = site.root / "journal/events.sqlite";
    ASSERT_GE(fs::file_size(database), std::uintmax_t{256} << 20);

    const std::string config = site.writeConfiguration(site.configuration(PlayerOutputPolicy::headphoneJackTrial));
    ProcessRun run(site.base, player, {"--config", config, "--audible-headphones", "--run-seconds", "30"},
                   options(site.base));
    ASSERT_TRUE(testing::waitWhileRunning(run, [&] { return testing::storedRows(database) >= generatedEvents + 3; }))
        << run.killAndWait().err;

    const fs::path copy = site.base / "heard.sqlite";
    const std::string command = manualCopyCommand(site.root, copy);
    bool writeWaited = false;
    ProcessOutput copied;
    {
        ProcessRun copying(site.base, "/bin/sh", {"-c", command});
        while (copying.running()) {
            if (fs::exists(site.root / "journal/events.sqlite-journal")) writeWaited = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        copied = copying.wait();
    }
    EXPECT_TRUE(writeWaited) << "no write met the copy";
    EXPECT_EQ(copied.exitStatus, 0) << copied.err;
    EXPECT_EQ(copied.err, "");
    ASSERT_TRUE(fs::exists(copy));
    struct stat status {};
    ASSERT_EQ(::stat(copy.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    auto reader = SqliteConnection::open(copy.string(), SqliteConnection::Mode::readOnly);
    EXPECT_EQ(reader.queryText("PRAGMA quick_check(1)"), "ok");
    EXPECT_EQ(reader.queryInt64("PRAGMA application_id"), 1397904970);
    EXPECT_EQ(reader.queryInt64("PRAGMA user_version"), 1);
    const std::int64_t copiedRows = reader.queryInt64("SELECT count(*) FROM events");
    EXPECT_GT(copiedRows, generatedEvents + 2);
    EXPECT_EQ(reader.queryInt64("SELECT max(sequence) FROM events"), copiedRows);
    ASSERT_TRUE(run.running()) << "the run ended before the copy did";

    const PlayerHealth last = cleanEnd(site, run, "duration");
    // The copy's rows are the journal's first rows, unchanged.
    auto journal = SqliteConnection::open(database.string(), SqliteConnection::Mode::readOnly);
    EXPECT_GT(journal.queryInt64("SELECT count(*) FROM events"), copiedRows);
    auto attach = journal.prepare("ATTACH ? AS copy");
    attach.bindText(1, copy.string());
    attach.run();
    EXPECT_EQ(journal.queryInt64("SELECT count(*) FROM copy.events AS c JOIN main.events AS m "
                                 "ON c.sequence = m.sequence AND c.id = m.id AND c.body = m.body"),
              copiedRows);
    expectEveryHeardBoundaryOnce(
        testing::storedTrackEvents(site.root / "journal", identityOf(site), generatedEvents), site, last,
        quarterTracks);
}

}  // namespace
}  // namespace sorvanti
