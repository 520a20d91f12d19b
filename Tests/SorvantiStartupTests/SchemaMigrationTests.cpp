/*
 * Checks migrateLane on generated schema 1 journals: what it publishes in the vault, what it
 * leaves in the database, and which code ends a run that is refused or cut short. The backup and
 * its record come first, then the schema transaction, then the preparation record, and several
 * tests stop a run between these steps and expect the next one to carry on with the same backup.
 * The content digest links the states, since it must be equal before and after the migration. The
 * fixture starts each test with 400 events that are not yet migrated.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "FailureCode.h"
#include "Fixtures/ScratchDirectory.h"
#include "Fixtures/VaultFixture.h"
#include "PreparationSupport.h"
#include "SorvantiJournal/EventJournal.h"
#include "SorvantiStartup/SchemaMigration.h"
#include "SorvantiSupport/Sha256.h"
#include "SorvantiSupport/Uuid.h"

namespace sorvanti {
namespace {

using testing::codeOf;
using testing::namesIn;
using testing::statOf;
using testing::contentDigest;
using testing::GeneratedJournal;
using testing::migrateLane;
using testing::readTestFile;
using testing::RetentionLaneFixture;
using testing::ScratchDirectory;
using testing::userVersion;

// The content digest written out by hand, so that the records' format cannot drift unnoticed:
// [sequence,"id",acknowledged,length] then the body, for every row.
J handMadeDigest(const GeneratedJournal& journal) {
    // For sequence 1 with a five-byte body the hash takes in [1,"ID",0,5], with the event's id in
    // place of ID, and then the five bytes. The length ahead of each body keeps the boundary
    // between rows unambiguous. The literal 0 fits because the generated events are
    // unacknowledged.
    Sha256 hash;
    std::int64_t bodyBytes = 0;
    for (const auto& event : journal.events()) {
        hash.update("[" + std::to_string(event.sequence) + ",\"" + event.id + "\",0," +
                    std::to_string(event.body.size()) + "]");
        hash.update(event.body);
        bodyBytes += static_cast<std::int64_t>(event.body.size());
    }
    // Also used for nextSequence below, which is therefore the last sequence in use and not one
    // past it: 400 events give 400, and the next event appended gets 401.
    const auto events = static_cast<std::int64_t>(journal.events().size());
    return J::object({{"events", J::number(events)},
                      {"bodyBytes", J::number(bodyBytes)},
                      {"sha256", J::string(hash.finishHex())},
                      {"identity", journal.identity()},
                      {"nextSequence", J::number(events)}});
}

// A clock that reads as late once `path` exists: with the rollback journal's path, the deadline
// passes exactly when the migrating transaction first writes.
class LateOnceFileExists final : public Clock {
public:
    explicit LateOnceFileExists(std::string path) : path_(std::move(path)) {}
    // The deadline set in the test is 1000, between the two values, so the outcome depends on the
    // file alone and not on how fast the machine runs.
    double uptime() const override { return std::filesystem::exists(path_) ? 2000.0 : 0.0; }
    std::uint64_t hostTicks() const override { return 0; }
    WallInstant wallNow() const override { return 0; }

private:
    std::string path_;
};

class SchemaMigrationTest : public ::testing::Test {
protected:
    void SetUp() override { journal().append(400); }

    GeneratedJournal& journal() { return lane_.journal; }
    const Lane& lane() const { return lane_.lane; }
    std::string path() const { return lane_.lane.databasePath(); }
    std::string vaultFile(const std::string& name) const { return lane_.vault.file(name).string(); }

    ScratchDirectory scratch_{"sorvanti-migration"};
    RetentionLaneFixture lane_{scratch_.path()};
};

TEST_F(SchemaMigrationTest, MigratesAfterPublishingTheBackupAndItsRecord) {
    const std::string original = readTestFile(path());
    const std::string before = Sha256::hex(original);
    const J digest = handMadeDigest(journal());
    // An assertion that ends the test, because the records checked below are all expected to
    // contain this digest.
    ASSERT_EQ(contentDigest(path()), digest);

    const J result = migrateLane(lane());
    const std::string backup = vaultFile("schema1-" + before + ".sqlite");
    // The backup's name carries the hash of the database before the migration, and the exact
    // listing shows that no temporary file stayed behind.
    EXPECT_EQ(namesIn(lane().vault), (std::vector<std::string>{"archive.lock", "schema-preparation.json",
                                                               "schema1-" + before + ".sqlite", "schema1-backup.json"}));
    EXPECT_EQ(readTestFile(backup), original);
    EXPECT_EQ(J::parse(readTestFile(vaultFile("schema1-backup.json"))),
              J::object({{"schemaVersion", J::number("1")},
                         {"sourceKey", J::string(journal().sourceKey())},
                         {"binding", lane().binding},
                         {"beforeSHA256", J::string(before)},
                         {"backup", J::string(backup)},
                         {"original", digest}}));
    // Built after the run, because afterSHA256 is the hash of the migrated file as it now lies on
    // disk. The stored record is then compared as text, so its key order and spacing count as well
    // as its values.
    const J expected = J::object({{"schemaVersion", J::number("1")},
                                  {"state", J::string("prepared")},
                                  {"sourceKey", J::string(journal().sourceKey())},
                                  {"binding", lane().binding},
                                  {"backup", J::string(backup)},
                                  {"beforeSHA256", J::string(before)},
                                  {"afterSHA256", J::string(Sha256::hex(readTestFile(path())))},
                                  {"original", digest},
                                  {"sourceDeleted", J::boolean(false)},
                                  {"eventDeliveryAcknowledged", J::boolean(false)}});
    EXPECT_EQ(result, expected);
    EXPECT_EQ(readTestFile(vaultFile("schema-preparation.json")), expected.text());
    EXPECT_EQ(userVersion(path()), 2);
    // Version 2 with an unchanged digest: the schema moved while sequences, ids, lengths and
    // bodies stayed the same.
    EXPECT_EQ(contentDigest(path()), digest);
    EXPECT_FALSE(std::filesystem::exists(path() + "-journal"));

    // A second run finds the work done and writes nothing.
    const auto stamp = std::filesystem::last_write_time(vaultFile("schema-preparation.json"));
    // The database is compared by content, the record by its write time, since a record rewritten
    // with the same content would otherwise go unnoticed.
    const std::string migrated = readTestFile(path());
    EXPECT_EQ(migrateLane(lane()).text(), "{\"sourceDeleted\":false,\"state\":\"alreadySchema2\"}");
    EXPECT_EQ(readTestFile(path()), migrated);
    EXPECT_EQ(std::filesystem::last_write_time(vaultFile("schema-preparation.json")), stamp);

    // The player keeps using the migrated journal.
    const JournalIdentity owner{"hotel-1", "device-1"};
    {
        // The inner block closes the player's journal before the database is opened again below.
        EventJournal player(lane().journal, owner, JournalLimits(1000, 1 << 20, 1 << 24, 0));
        const JournalEvent event(UUID::derived("after-migration"), owner, UUID::derived("run"),
                                 JournalEventKind::diagnostic, JournalEvidence::systemState, 1700000000000,
                                 std::nullopt, std::nullopt, std::nullopt, std::nullopt, "after", std::nullopt,
                                 std::nullopt);
        player.append(std::span(&event, 1));
    }
    Database reopened(path(), false, false);
    // Sequence 401 follows the 400 events of the fixture, so numbering continued across the
    // migration instead of starting over.
    EXPECT_EQ(reopened.record(401).record.id, UUID::derived("after-migration").uppercaseString());
}

// A run killed after COMMIT left schema 2 without its preparation record: the next run checks
// that only the schema changed and writes the record the killed run would have written.
TEST_F(SchemaMigrationTest, RecordsAMigrationThatWasCommittedButNotRecorded) {
    // This run completes, and its record is the reference: a resumed run has to produce the same
    // bytes from the backup, its record and the migrated file.
    const J first = migrateLane(lane());
    const std::string record = readTestFile(vaultFile("schema-preparation.json"));
    struct Case {
        const char* name;
        std::function<void()> damage;
        std::string expected;
    };
    const std::string backup = *first.find("backup")->asString();
    // "ok" is what codeOf yields when nothing is thrown. The other cases alter the backup, the
    // journal or the backup record, so the migrated file can no longer be matched to its backup.
    const Case cases[] = {
        {"nothing changed", [] {}, "ok"},
        {"backup bytes changed", [&] { testing::writeTestFile(backup, readTestFile(backup) + "x"); },
         "migration_resume_changed"},
        {"an event appended", [&] { journal().append(1); }, "migration_resume_changed"},
        {"a body compacted", [&] { journal().compact(1, 1, std::string(64, 'c')); }, "migration_resume_changed"},
        {"backup record of another binding",
         [&] {
             J other = J::parse(readTestFile(vaultFile("schema1-backup.json")));
             other.set("binding", J::object());
             testing::writeTestFile(vaultFile("schema1-backup.json"), other.text());
         },
         "backup_binding"},
    };
    for (const Case& c : cases) {
        // Not to be confused with the fixture's scratch_: the lane is copied from scratch_ to here
        // before the damage and back again after the check.
        ScratchDirectory scratch{"sorvanti-migration-resume"};
        std::filesystem::copy(scratch_.path(), scratch.path(), std::filesystem::copy_options::recursive |
                                                                   std::filesystem::copy_options::overwrite_existing);
        // Removing only this record gives the state of a run killed after COMMIT: schema 2 in
        // place, with the backup and its own record present.
        std::filesystem::remove(vaultFile("schema-preparation.json"));
        c.damage();
        // When migrateLane throws, the inner comparison is skipped and only the code counts. When
        // it returns, the reply must be the "alreadySchema2" one even though a record was written
        // during this run.
        const std::string code = codeOf([&] {
            EXPECT_EQ(migrateLane(lane()).text(), "{\"sourceDeleted\":false,\"state\":\"alreadySchema2\"}");
        });
        EXPECT_EQ(code, c.expected) << c.name;
        if (c.expected == "ok") {
            EXPECT_EQ(readTestFile(vaultFile("schema-preparation.json")), record);
        }
        // Put the lane back as the first migration left it for the next case.
        std::filesystem::copy(scratch.path(), scratch_.path(), std::filesystem::copy_options::recursive |
                                                                   std::filesystem::copy_options::overwrite_existing);
    }
}

TEST_F(SchemaMigrationTest, DigestRefusesJournalsThePlayerNeverWrites) {
    struct Case {
        const char* name;
        std::function<void(GeneratedJournal&)> arrange;
        std::string expected;
    };
    const Case cases[] = {
        {"first event missing", [](GeneratedJournal& j) { j.execute("DELETE FROM events WHERE sequence=1"); },
         "source_sequence_or_ack"},
        {"a gap", [](GeneratedJournal& j) { j.execute("DELETE FROM events WHERE sequence=2"); }, "source_sequence_or_ack"},
        {"acknowledged 2", [](GeneratedJournal& j) { j.execute("PRAGMA ignore_check_constraints=1; UPDATE events SET acknowledged=2 WHERE sequence=2"); },
         "source_sequence_or_ack"},
        {"acknowledged as text",
         [](GeneratedJournal& j) { j.execute("PRAGMA ignore_check_constraints=1; UPDATE events SET acknowledged='yes' WHERE sequence=2"); },
         "source_sequence_or_ack"},
        {"a trigger",
         [](GeneratedJournal& j) {
             // The trigger's body has no effect; its presence in the database is enough for the
             // refusal.
             j.execute("CREATE TRIGGER t AFTER INSERT ON events BEGIN SELECT 1; END");
         },
         "unexpected_database_objects"},
        {"a view", [](GeneratedJournal& j) { j.execute("CREATE VIEW v AS SELECT 1"); }, "unexpected_database_objects"},
        {"an id that is no UUID", [](GeneratedJournal& j) { j.appendRaw("not-a-uuid", "{}"); }, "invalid_uuid"},
        {"an empty body", [](GeneratedJournal& j) { j.appendRaw(UUID::derived("empty").uppercaseString(), ""); },
         "source_body_budget"},
        {"no event at all", [](GeneratedJournal& j) { j.execute("DELETE FROM events"); }, "empty_source"},
    };
    for (const Case& c : cases) {
        // Each case gets a journal in a directory of its own, so one case's damage cannot reach
        // the next.
        GeneratedJournal generated(scratch_ / (std::string("journal-") + c.name));
        generated.append(3);
        c.arrange(generated);
        EXPECT_EQ(codeOf([&] { contentDigest(generated.databasePath()); }), c.expected) << c.name;
    }
}

TEST_F(SchemaMigrationTest, RefusesBeforeWritingABackup) {
    const std::string original = readTestFile(path());
    const auto size = static_cast<std::uint64_t>(original.size());
    // The first case offers one byte less than three times the file size plus this margin. For a
    // file of 100000 bytes that is 300000 + 269484032 - 1 = 269784031.
    const std::uint64_t margin = 269484032;
    struct Case {
        const char* name;
        std::function<void()> arrange;
        FreeSpaceProvider space;
        std::string expected;
    };
    // The cases other than the first have plenty of space, so the free space check cannot hide the
    // refusal they are meant to cause.
    const Case cases[] = {
        {"just too little space", [] {}, testing::fixedSpace(3 * size + margin - 1), "preparation_free_space"},
        {"a subdirectory in the vault",
         [&] { std::filesystem::create_directory(lane().vault + "/stray"); }, testing::plentyOfSpace, "unsafe_path"},
        {"a conflicting backup record",
         [&] { lane_.vault.write("schema1-backup.json", "{\"schemaVersion\":1}"); }, testing::plentyOfSpace,
         "immutable_conflict"},
        {"a stop request", [] { stopRequested.store(1); }, testing::plentyOfSpace, "startup_stop_requested"},
    };
    for (const Case& c : cases) {
        // The vault is wiped and built again for each case, or the stray directory and the
        // conflicting record would carry over to the cases after them.
        std::filesystem::remove_all(lane().vault);
        lane_.vault = testing::VaultFixture(lane().vault, lane().binding, lane().identity);
        c.arrange();
        EXPECT_EQ(codeOf([&] { migrateLane(lane(), c.space); }), c.expected) << c.name;
        // The flag is global to the process, so leaving it set would stop the migrations that run
        // after this case.
        stopRequested.store(0);
        // Only the lock and what the cases themselves put there may be present; a schema1- copy of
        // the database would mean that the refusal came too late.
        for (const std::string& name : namesIn(lane().vault)) {
            EXPECT_TRUE(name == "archive.lock" || name == "stray" || name == "schema1-backup.json") << c.name << ": " << name;
        }
        EXPECT_EQ(readTestFile(path()), original) << c.name;
    }

    GeneratedJournal large(scratch_ / "large-pages", {.pageSize = 8192});
    large.append(2);
    // A copy of the lane with only the journal directory exchanged, so the 8192-byte page size is
    // what sets this journal apart. It is refused and stays at version 1.
    Lane other = lane();
    other.journal = large.directory().string();
    EXPECT_EQ(codeOf([&] { migrateLane(other); }), "database_mode_or_integrity");
    EXPECT_EQ(userVersion(large.databasePath()), 1);
}

// With the deadline already past, the first row loop ends the run; when it passes during the
// script, the progress handler interrupts the script and everything rolls back.
TEST_F(SchemaMigrationTest, TheDeadlineEndsTheRunAndTheTransactionRollsBack) {
    const std::string original = readTestFile(path());
    {
        // The clock stands exactly at the deadline, which already counts as past.
        ManualClock clock(100.0);
        testing::ScopedPreparationDeadline deadline(100.0, clock);
        EXPECT_EQ(codeOf([&] { migrateLane(lane()); }), "preparation_time_budget");
    }
    // The run ended before it published anything, so the lock is the only name in the vault.
    EXPECT_EQ(namesIn(lane().vault), std::vector<std::string>{"archive.lock"});
    {
        LateOnceFileExists clock(path() + "-journal");
        // Declared after the clock it uses and so destroyed before it. The block also ends the
        // deadline before the last migration of this test, which has to run to its end.
        testing::ScopedPreparationDeadline deadline(1000.0, clock);
        // The code differs from the one above because here the interrupted SQL script fails as a
        // statement, instead of a check between rows noticing the time.
        EXPECT_EQ(codeOf([&] { migrateLane(lane()); }), "database_statement");
    }
    EXPECT_FALSE(std::filesystem::exists(path() + "-journal"));
    EXPECT_EQ(userVersion(path()), 1);
    // The comparison covers the whole file, so the rollback must bring back every byte and not
    // just the version number.
    EXPECT_EQ(readTestFile(path()), original);
    // The backup and its record stay and are taken up by the next run.
    const std::string backup = vaultFile("schema1-" + Sha256::hex(original) + ".sqlite");
    const ino_t inode = statOf(backup).st_ino;
    EXPECT_EQ(*migrateLane(lane()).find("state"), J::string("prepared"));
    EXPECT_EQ(statOf(backup).st_ino, inode);
}

// A run killed inside the migrating transaction leaves a hot rollback journal: the next run rolls
// it back, proves the content is the backed-up one and migrates again with the same backup.
TEST_F(SchemaMigrationTest, RecoversATransactionKilledMidScript) {
    const std::string original = readTestFile(path());
    // Taken while the journal is intact, as the reference for the content after recovery and
    // migration.
    const J digest = contentDigest(path());
    // A run that stopped after the backup record: the journal's own volume has no room to write.
    const FreeSpaceProvider vaultOnly = [&](const std::string& where) {
        // Reports 2^40 bytes for the vault and 0 for any other place, so the backup can be written
        // and the run fails only at the later check on the journal's side.
        return std::optional<std::uint64_t>(where == lane().vault ? std::uint64_t{1} << 40 : 0);
    };
    EXPECT_EQ(codeOf([&] { migrateLane(lane(), vaultOnly); }), "maintenance_free_space");
    const std::string backup = vaultFile("schema1-" + Sha256::hex(original) + ".sqlite");
    // The recovering run must find this same file; another inode would mean that it made a new
    // backup.
    const ino_t inode = statOf(backup).st_ino;

    journal().leaveInterruptedTransaction(schema2Script, true);
    // Without changed pages in the database file, the next run would have nothing to roll back and
    // the test would pass without testing recovery.
    ASSERT_NE(readTestFile(path()), original) << "the interrupted transaction should have reached the file";
    const J result = migrateLane(lane());
    EXPECT_EQ(*result.find("state"), J::string("prepared"));
    EXPECT_EQ(statOf(backup).st_ino, inode);
    EXPECT_EQ(userVersion(path()), 2);
    // Had half-applied changes been migrated, or rows lost in the rollback, the digest would
    // differ from the one taken at the start.
    EXPECT_EQ(contentDigest(path()), digest);
}

TEST_F(SchemaMigrationTest, RecoveryRefusesRollbackJournalsItCannotAccountFor) {
    // No migration ever ran: no backup record names what the journal should be.
    journal().leaveInterruptedTransaction("UPDATE events SET acknowledged=1", true);
    // The refusal comes before any rollback: the vault gains nothing and the rollback journal is
    // still there afterwards.
    EXPECT_EQ(codeOf([&] { migrateLane(lane()); }), "unsafe_path");
    EXPECT_EQ(namesIn(lane().vault), std::vector<std::string>{"archive.lock"});
    EXPECT_TRUE(std::filesystem::exists(path() + "-journal"));
    journal().execute("SELECT count(*) FROM events");  // a writable reader rolls it back
    // The second half needs a clean schema 1 journal, so the test stops here if the rollback did
    // not happen.
    ASSERT_FALSE(std::filesystem::exists(path() + "-journal"));

    // A migrated journal that changed since its backup: rolled back, then refused.
    migrateLane(lane());
    // This event is committed after the migration, so even a correct rollback leads to content
    // that differs from the backup.
    journal().append(1);
    journal().leaveInterruptedTransaction("UPDATE events SET acknowledged=1", true);
    // Unlike in the first half, a backup record exists here, so the run rolls back first and
    // compares afterwards; that is why the rollback journal is gone although the run is refused.
    EXPECT_EQ(codeOf([&] { migrateLane(lane()); }), "recovery_source_changed");
    EXPECT_FALSE(std::filesystem::exists(path() + "-journal"));
    Database rolledBack(path(), false, false);
    // No acknowledged row shows that the interrupted UPDATE was undone. The 401 rows, 400 from the
    // fixture and one appended, show that the committed event survived the rollback.
    EXPECT_EQ(rolledBack.number("SELECT count(*) FROM events WHERE acknowledged=1"), 0);
    EXPECT_EQ(rolledBack.number("SELECT count(*) FROM events"), 401);
}

}  // namespace
}  // namespace sorvanti
