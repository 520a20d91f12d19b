/*
 * Runs the program as a child process over a journal of 128 events and compares what it prints,
 * character for character, with text built here. The steps build on each other: sequences 1 to 64
 * and then 65 to 128 are archived first, and only then does compaction run, one batch of 64 in the
 * start chain and one through --maintain. The expected savings are measured in the database
 * itself, so the database has to be read at the right moment between the runs.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Fixtures/VaultFixture.h"
#include "PreparationSupport.h"
#include "ProgramRun.h"
#include "ServiceSite.h"
#include "SorvantiStartup/Database.h"
#include "TemporaryDirectory.h"

namespace sorvanti {
namespace {

using testing::BundleLane;
using testing::contentOf;
using testing::ProgramOutput;
using testing::ProgramRun;
using testing::RetentionLaneFixture;
using testing::runProgram;
using testing::TemporaryDirectory;
using testing::userVersion;

// Sums, over all compacted rows, the recorded body length minus the bytes now stored: a row with
// body_length 600 and 100 stored bytes adds 500. The sum over no rows is NULL, which coalesce
// turns into 0. The result is a running total and not the saving of one batch.
std::int64_t storedBytesSaved(const std::string& path) {
    return Database(path, false, false)
        .number("SELECT coalesce(sum(body_length-length(body)),0) FROM events WHERE body_codec=1");
}

// The keys stand in alphabetical order, as the program prints them. The counts of 64 and the vault
// end of 128 are fixed, so this text fits only this test's journal and batch size.
std::string laneSummary(const char* state, std::int64_t through, std::int64_t saved) {
    return "{\"batches\":1,\"checkedEvents\":64,\"compactedEvents\":64,\"eventDeliveryAcknowledged\":false,"
           "\"physicalSpaceReclaimed\":false,\"sourceDeleted\":false,\"sourceUnreceivedEvents\":\"unknown\","
           "\"state\":\"" +
           std::string(state) + "\",\"storedBodyBytesSaved\":" + std::to_string(saved) +
           ",\"throughSequence\":" + std::to_string(through) + ",\"vaultThroughSequence\":128}";
}

// The whole retention cycle through the program, as a site runs it: the printed request, the
// server's bundle imported with --prepare-retention (twice: the second run writes nothing), a
// second round of request and reply, then the start chain with a maintenance plan (one batch,
// the player still started) and --maintain (the next batch). Every run takes the real lease.
TEST(RetentionProgram, PreparesThenCompactsThroughTheLauncher) {
    testing::UserLeaseTurn turn;
    ASSERT_TRUE(turn.leasesFree()) << "the player lease stays taken";
    TemporaryDirectory dir;
    RetentionLaneFixture lane{dir.path()};
    lane.journal.append(128, 600);
    const auto files = testing::writeRetentionPlan(dir.path(), {&lane.lane});
    const std::vector<std::string> plan = {"--config", files.configuration, "--maintenance-plan", files.plan};
    // Puts the mode first, then the plan's options, then the extras. A bad exit status is recorded
    // without stopping the test, so the caller still gets the output to compare.
    const auto run = [&](const std::string& mode, std::vector<std::string> extra = {}) {
        std::vector<std::string> words = {mode};
        words.insert(words.end(), plan.begin(), plan.end());
        words.insert(words.end(), extra.begin(), extra.end());
        const ProgramOutput output = runProgram(dir, words);
        EXPECT_EQ(output.exitStatus, 0) << mode << " " << output.err;
        return output.out;
    };
    const std::string bundlePath = dir / "bundle.json";
    // Asks for a fresh request each time and builds the bundle from it, so the reply belongs to
    // the request just printed. The bundle stays on disk, which lets the repeated import below
    // read the same file again.
    const auto prepare = [&](std::int64_t first, std::int64_t last) {
        std::string request = run("--preparation-request");
        request.pop_back();  // the line feed
        const J bundle = testing::retentionResponseBundle(J::parse(request), {BundleLane{"song", lane.reply(first, last)}});
        ::unlink(bundlePath.c_str());
        testing::writeTestFile(bundlePath, bundle.text());
        return run("--prepare-retention", {"--receipt-bundle", bundlePath});
    };

    const std::string prepared = prepare(1, 64);
    // The stored record is read back and embedded in the expected line, so the printed lane result
    // must be the same text as the file.
    const J record = J::parse(contentOf(lane.lane.vault + "/schema-preparation.json"));
    EXPECT_EQ(prepared, "{\"audioOpened\":false,\"compactedEvents\":0,\"lanes\":[{\"lane\":\"song\",\"result\":" +
                            record.text() + "}],\"networkUsed\":false,\"state\":\"prepared\"}\n");
    EXPECT_EQ(userVersion(lane.lane.databasePath()), 2);
    EXPECT_EQ(testing::archiveFiles(lane.lane.vault),
              testing::expectedArchiveFiles(dir / "expected", lane.lane, lane.journal.sourceKey(),
                                            {lane.reply(1, 64)}));
    EXPECT_EQ(testing::namesIn(lane.lane.vault).size(), 1u + 7u + 3u);  // lock, archive and pointer, migration
    // The inode is kept because a pointer replaced by an identical file would have the same
    // content but a different inode.
    const auto pointer = testing::statOf(lane.lane.vault + "/current.json");

    const std::string again = run("--prepare-retention", {"--receipt-bundle", bundlePath});
    EXPECT_EQ(again, "{\"audioOpened\":false,\"compactedEvents\":0,\"lanes\":[{\"lane\":\"song\",\"result\":{"
                     "\"sourceDeleted\":false,\"state\":\"alreadySchema2\"}}],\"networkUsed\":false,\"state\":"
                     "\"prepared\"}\n");
    EXPECT_EQ(testing::statOf(lane.lane.vault + "/current.json").st_ino, pointer.st_ino);
    EXPECT_EQ(testing::namesIn(lane.lane.vault).size(), 11u);

    // The second round prints the same line as the repeated import, because the schema is already
    // 2. Its effect shows only in the archive, which must now hold both replies.
    EXPECT_EQ(prepare(65, 128), again);
    EXPECT_EQ(testing::archiveFiles(lane.lane.vault),
              testing::expectedArchiveFiles(dir / "expected-2", lane.lane, lane.journal.sourceKey(),
                                            {lane.reply(1, 64), lane.reply(65, 128)}));

    // The start chain: maintenance compacts the first batch inside the worker, then the player
    // runs with the lease.
    const std::string player = dir / "player";
    // The player is copied into the test's directory, and the hash given on the command line is
    // taken from that copy. Its control files are named after its path: player.mode, player.record
    // and player.release.
    std::filesystem::copy_file(SORVANTI_HELPER_FAKEPLAYER, player);
    ::chmod(player.c_str(), 0700);
    dir.write("player.mode", "good\n");
    const std::string report = files.configuration + ".startup-maintenance.json";
    {
        std::vector<std::string> words = plan;
        words.insert(words.end(), {"--player", player, "--player-sha256", sha(contentOf(player)), "--",
                                   "--compact-deployment", "--run-seconds", "5"});
        ProgramRun chain(dir, words);
        // The player starts only after maintenance, so once its record exists the report can be
        // read. If it never appears, the program's error output becomes the failure message.
        ASSERT_TRUE(testing::waitForFile(player + ".record")) << chain.wait().err;
        EXPECT_EQ(contentOf(report),
                  "{\"lanes\":[{\"lane\":\"song\",\"result\":" +
                      laneSummary("batchBudgetReached", 64, storedBytesSaved(lane.lane.databasePath())) +
                      "}],\"state\":\"completed\",\"workerReaped\":true}");
        dir.write("player.release", "");
        const ProgramOutput output = chain.wait();
        EXPECT_EQ(output.exitStatus, 0);
        EXPECT_EQ(output.err, "");
    }

    // Must be read before --maintain. The query then covers both batches, so the second batch's
    // saving is the difference: 20000 before and 41000 after would give an expected 21000.
    const std::int64_t savedByFirst = storedBytesSaved(lane.lane.databasePath());
    const std::string maintained = run("--maintain");
    EXPECT_EQ(maintained, "{\"lanes\":[{\"lane\":\"song\",\"result\":" +
                              laneSummary("vaultCaughtUp", 128, storedBytesSaved(lane.lane.databasePath()) - savedByFirst) +
                              "}],\"state\":\"completed\",\"workerReaped\":true}\n");
    // The report file holds the same text as the printed output but without the final line feed.
    EXPECT_EQ(contentOf(report) + "\n", maintained);
    Database journal(lane.lane.databasePath(), false, false);
    EXPECT_EQ(journal.number("SELECT count(*) FROM events WHERE body_codec=1"), 128);
}

}  // namespace
}  // namespace sorvanti
