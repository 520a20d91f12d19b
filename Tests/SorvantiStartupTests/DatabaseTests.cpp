/*
 * Builds small journal databases, damages or migrates them through SQL and file calls, and checks
 * which failure code comes back when they are opened or read. The fixture keeps every generated
 * journal alive until its test ends, and openCode covers the checks made while opening. Tests of
 * single rows open the database first and then collect the code from identity() or record(), which
 * separates refusals of the file from refusals of its content. The last test reads a journal
 * written by EventJournal instead of the generator, so both writers are held to the same format.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "FailureCode.h"
#include "Fixtures/JournalDatabaseGenerator.h"
#include "Fixtures/ScratchDirectory.h"
#include "SorvantiJournal/EventJournal.h"
#include "SorvantiStartup/Database.h"
#include "SorvantiSupport/Sha256.h"

namespace sorvanti {
namespace {

using testing::codeOf;
using testing::GeneratedJournal;
using testing::GeneratedJournalOptions;
using testing::ScratchDirectory;

// Answers 1 TiB for whatever path is asked, so writable opens do not depend on the real disk of
// the machine running the tests.
const FreeSpaceProvider plentyOfSpace = [](const std::string&) { return std::optional<std::uint64_t>(1ull << 40); };

// The Database is a temporary that is gone before the code is returned, so no connection is left
// open between two calls on the same file. The result is "ok" when the constructor throws nothing.
std::string openCode(const std::string& path, bool writable, bool allowSchema1,
                     const FreeSpaceProvider& space = plentyOfSpace) {
    return codeOf([&] { Database(path, writable, allowSchema1, space); });
}

class DatabaseTest : public ::testing::Test {
protected:
    GeneratedJournal& journal(GeneratedJournalOptions options = {}) {
        // The directory number is the count before insertion, so the first journal gets journal-0
        // and the next journal-1, and no two share files. Holding them by unique_ptr keeps earlier
        // references valid when the vector grows; a test may therefore keep one while asking for
        // another.
        journals_.emplace_back(std::make_unique<GeneratedJournal>(
            scratch_ / ("journal-" + std::to_string(journals_.size())), std::move(options)));
        return *journals_.back();
    }

    ScratchDirectory scratch_{"sorvanti-database"};
    // Declared after scratch_ so that it is destroyed first: the journals go before the directory
    // that holds their files.
    std::vector<std::unique_ptr<GeneratedJournal>> journals_;
};

TEST_F(DatabaseTest, SchemaOneOpensOnlyWhereAllowed) {
    auto& one = journal();
    one.append(2);
    EXPECT_EQ(openCode(one.databasePath(), false, true), "ok");
    EXPECT_EQ(openCode(one.databasePath(), true, true), "ok");
    EXPECT_EQ(openCode(one.databasePath(), false, false), "maintenance_schema2_required");
    EXPECT_EQ(openCode(one.databasePath(), true, false), "maintenance_schema2_required");
    // The same file that was just refused now opens, so the refusals above came from the schema
    // version alone.
    one.migrateToSchema2();
    EXPECT_EQ(openCode(one.databasePath(), false, false), "ok");
    EXPECT_EQ(openCode(one.databasePath(), true, false), "ok");
}

TEST_F(DatabaseTest, RefusesFilesItCannotVouchFor) {
    struct Case {
        const char* name;
        GeneratedJournalOptions options;
        std::function<std::string(GeneratedJournal&)> damage;  // returns the path to open
        bool writable;
        std::string expected;
    };
    const auto path = [](GeneratedJournal& j) { return j.databasePath(); };
    const std::vector<Case> cases = {
        {"a foreign application id is judged before the version",
         {},
         [](GeneratedJournal& j) {
             // Both values are wrong at once, which makes the order visible: a bad version alone,
             // as in the next case, gives maintenance_schema2_required, so source_schema means the
             // application id was looked at first.
             j.execute("PRAGMA application_id=1234; PRAGMA user_version=7");
             return j.databasePath();
         },
         false, "source_schema"},
        {"an unknown schema version",
         {},
         [](GeneratedJournal& j) {
             j.execute("PRAGMA user_version=3");
             return j.databasePath();
         },
         false, "maintenance_schema2_required"},
        {"write-ahead logging, writable", {.journalMode = "wal"}, path, true, "database_mode"},
        {"pages of 8192 bytes, writable", {.pageSize = 8192}, path, true, "database_mode"},
        {"pages of 8192 bytes, read-only", {.pageSize = 8192}, path, false, "ok"},
        {"readable by others",
         {},
         [](GeneratedJournal& j) {
             ::chmod(j.databasePath().c_str(), 0640);
             // The group read bit in 0640 is enough for the refusal; the last digit still grants
             // others nothing.
             return j.databasePath();
         },
         false, "unsafe_path"},
        {"a second link",
         {},
         [](GeneratedJournal& j) {
             ::link(j.databasePath().c_str(), (j.directory() / "copy.sqlite").c_str());
             // The original name is opened, not the new one, so the refusal has to come from the
             // link count of 2.
             return j.databasePath();
         },
         false, "unsafe_path"},
        {"a symbolic link",
         {},
         [](GeneratedJournal& j) {
             const auto link = (j.directory() / "link.sqlite").string();
             ::symlink(j.databasePath().c_str(), link.c_str());
             // The target is an intact journal, so only the link at the end of the path can cause
             // the refusal.
             return link;
         },
         false, "unsafe_path"},
        {"a missing file", {}, [](GeneratedJournal& j) { return (j.directory() / "absent.sqlite").string(); }, true,
         "unsafe_path"},
        {"not a database",
         {},
         [](GeneratedJournal& j) {
             const auto other = (j.directory() / "other.sqlite").string();
             // SQLite reads the header lazily, so a file of 4096 x characters is noticed only by
             // the first statement; hence database_statement and not a path or schema code.
             testing::writeTestFile(other, std::string(4096, 'x'));
             return other;
         },
         false, "database_statement"},
    };
    for (const auto& c : cases) {
        // Each case gets a fresh journal, so damage does not carry over to the next one. Opening
        // with schema 1 allowed keeps the generator's unmigrated files from being refused for
        // their version.
        auto& generated = journal(c.options);
        generated.append(1);
        const std::string target = c.damage(generated);
        EXPECT_EQ(openCode(target, c.writable, true), c.expected) << c.name;
    }
}

TEST_F(DatabaseTest, FileSizeBudgetIs128MiB) {
    auto& generated = journal();
    generated.append(1);
    // Zero bytes after the last page are never read; the file stays sparse.
    ASSERT_EQ(::truncate(generated.databasePath().c_str(), journalFileBudget), 0);
    // The limit is inclusive: exactly journalFileBudget bytes still open, and the one byte added
    // below turns the result into database_budget.
    EXPECT_EQ(openCode(generated.databasePath(), false, true), "ok");
    ASSERT_EQ(::truncate(generated.databasePath().c_str(), journalFileBudget + 1), 0);
    EXPECT_EQ(openCode(generated.databasePath(), false, true), "database_budget");
}

TEST_F(DatabaseTest, WritableOpenNeedsTwiceTheFileAnd257MiBFree) {
    auto& generated = journal();
    generated.append(3);
    const auto size = std::filesystem::file_size(generated.databasePath());
    // 269484032 is 257 * 1048576. A file of 40960 bytes, for example, needs 81920 + 269484032 =
    // 269565952 free bytes; that exact amount is accepted and one byte less is refused.
    const std::uint64_t needed = 2 * size + 269484032;
    std::vector<std::string> asked;
    const auto offering = [&](std::optional<std::uint64_t> bytes) -> FreeSpaceProvider {
        // bytes is captured by value because the parameter of offering is gone when the provider
        // runs; asked is captured by reference so that all providers add to one list.
        return [&asked, bytes](const std::string& path) {
            asked.push_back(path);
            return bytes;
        };
    };
    EXPECT_EQ(openCode(generated.databasePath(), true, true, offering(needed)), "ok");
    EXPECT_EQ(openCode(generated.databasePath(), true, true, offering(needed - 1)), "maintenance_free_space");
    // An unknown amount of free space counts as too little.
    EXPECT_EQ(openCode(generated.databasePath(), true, true, offering(std::nullopt)), "maintenance_free_space");
    // Each writable open asks exactly once, for the database path itself, whether it is then
    // accepted or refused.
    EXPECT_EQ(asked, std::vector<std::string>(3, generated.databasePath()));
    EXPECT_EQ(openCode(generated.databasePath(), false, true, offering(0)), "ok");
    EXPECT_EQ(asked.size(), 3u) << "a read-only open does not ask for space";
}

TEST_F(DatabaseTest, ReadOnlyConnectionCannotWrite) {
    auto& generated = journal();
    generated.append(1);
    Database database(generated.databasePath(), false, true);
    EXPECT_THROW(database.connection().exec("UPDATE events SET acknowledged=1"), SqliteError);
    EXPECT_EQ(database.close(), 0);
    EXPECT_FALSE(database.isOpen());
}

TEST_F(DatabaseTest, IdentityIsTheSingleIdentityRow) {
    struct Case {
        const char* name;
        const char* sql;
        std::string expected;
    };
    // The replaced identity table has no constraints, so two rows with singleton 1 fit.
    // hex(zeroblob(65)) is 130 zeros, so the stored hotel has 130 characters in 260 bytes, of
    // which the cut leaves 129. In X'68FF' the byte FF can never occur in UTF-8, while the cast
    // still gives the value the text type; it therefore passes as text and fails as UTF-8.
    const std::vector<Case> cases = {
        {"as written", "", "ok"},
        {"two rows",
         "DROP TABLE identity; CREATE TABLE identity(singleton INTEGER, hotel TEXT, device TEXT);"
         "INSERT INTO identity VALUES(1,'hotel-1','device-1'),(1,'hotel-2','device-2')",
         "database_identity"},
        {"no row", "DELETE FROM identity", "database_identity"},
        // The statement cuts to 129 characters, which never equals a valid identity of 128.
        {"a hotel of 129 two-byte characters", "UPDATE identity SET hotel=replace(hex(zeroblob(65)),'0','é')",
         "database_text"},
        {"a device stored as a blob", "UPDATE identity SET device=CAST(device AS BLOB)", "database_text"},
        {"a hotel that is not UTF-8", "UPDATE identity SET hotel=CAST(X'68FF' AS TEXT)", "database_utf8"},
    };
    for (const auto& c : cases) {
        auto& generated = journal();
        generated.append(1);
        if (*c.sql) generated.execute(c.sql);
        // Opened outside codeOf: a damaged identity must not stop the constructor, and the failure
        // has to surface in identity().
        Database database(generated.databasePath(), false, true);
        J identity;
        EXPECT_EQ(codeOf([&] { identity = database.identity(); }), c.expected) << c.name;
        if (c.expected == "ok") {
            EXPECT_EQ(identity, generated.identity());
        }
    }
}

TEST_F(DatabaseTest, RecordAndSourceKeyAreUnchangedByCompaction) {
    auto& generated = journal();
    generated.append(4, 600);
    const std::string expectedKey = generated.sourceKey();
    {
        Database schema1(generated.databasePath(), false, true);
        EXPECT_EQ(schema1.sourceKey(generated.identity()), expectedKey);
        const auto stored = schema1.record(3);
        EXPECT_EQ(stored.record, (Record{3, generated.event(3).id, generated.event(3).body}));
        EXPECT_EQ(stored.codec, 0);
    }
    // The block above has closed its read-only connection before the schema and the rows are
    // rewritten here.
    generated.migrateToSchema2();
    // Sequences 1 to 3 are compressed, both ends included, and 4 stays plain, so the loop below
    // reads both codecs from one file.
    generated.compact(1, 3, std::string(64, 'a'));
    Database schema2(generated.databasePath(), false, false);
    // The key covers the digest of the first record's body, and that record is now compressed; the
    // key stays equal only if the digest is taken from the restored body, not from the stored
    // bytes.
    EXPECT_EQ(schema2.sourceKey(generated.identity()), expectedKey);
    for (const auto& event : generated.events()) {
        const auto stored = schema2.record(event.sequence);
        EXPECT_EQ(stored.record, (Record{event.sequence, event.id, event.body}));
        EXPECT_EQ(stored.codec, event.sequence <= 3 ? 1 : 0);
    }
    // One past the last of the four events.
    EXPECT_EQ(codeOf([&] { schema2.record(5); }), "source_row_missing");
    EXPECT_NE(schema2.sourceKey(J::object({{"hotelID", J::string("other")}, {"deviceID", J::string("device-1")}})),
              expectedKey);
}

TEST_F(DatabaseTest, DamagedRowsAreRefusedWithTheirOwnCode) {
    auto& generated = journal();
    generated.append(12, 400);
    generated.appendRaw("7D1A1C55-0C43-4A51-9E1C-7B06A1D50000", "");
    generated.migrateToSchema2();
    // Rows 1 to 9 become compressed and 10 to 13 stay plain, which decides the checks each one
    // meets. A compressed row needs a plausible length and a full digest: 0 and 8193 fail as
    // metadata, while a length merely off by one fails as body_integrity. A plain row must carry
    // neither, so row 9, switched to codec 0 with its length and digest left in place, fails like
    // rows 10 and 11. Row 13 needs no damage, as its empty body is refused already.
    generated.compact(1, 9, std::string(64, 'b'));
    struct Case {
        std::int64_t sequence;
        const char* sql;
        std::string expected;
    };
    // Each case damages its own row.
    const std::vector<Case> cases = {
        {1, "UPDATE events SET archive_receipt=99 WHERE sequence=1", "database_text"},
        {2, "UPDATE events SET body_sha256=substr(body_sha256,1,31) WHERE sequence=2", "compressed_metadata"},
        {3, "UPDATE events SET body_length=body_length-1 WHERE sequence=3", "body_integrity"},
        {4, "UPDATE events SET body_sha256=zeroblob(32) WHERE sequence=4", "body_integrity"},
        {5, "UPDATE events SET body=X'789C00' WHERE sequence=5", "compressed_integrity"},
        {6, "UPDATE events SET body_length=0 WHERE sequence=6", "compressed_metadata"},
        {7, "UPDATE events SET body_length=8193 WHERE sequence=7", "compressed_metadata"},
        {8, "UPDATE events SET body_sha256=NULL WHERE sequence=8", "database_blob"},
        {9, "UPDATE events SET body_codec=0 WHERE sequence=9", "plain_metadata"},
        {10, "UPDATE events SET body_length=5 WHERE sequence=10", "plain_metadata"},
        {11, "UPDATE events SET body_sha256=zeroblob(32) WHERE sequence=11", "plain_metadata"},
        {12, "UPDATE events SET id=CAST(id AS BLOB) WHERE sequence=12", "database_text"},
        {13, "", "body_metadata"},
    };
    for (const auto& c : cases) {
        if (*c.sql) generated.execute(c.sql);
    }
    // Opened once after all the damage is done: opening does not reject bad rows, and a failed
    // record() leaves the connection usable for the next sequence.
    Database database(generated.databasePath(), false, false);
    for (const auto& c : cases) {
        EXPECT_EQ(codeOf([&] { database.record(c.sequence); }), c.expected) << c.sequence;
    }
}

TEST_F(DatabaseTest, JournalWrittenByThePlayerReadsIdentically) {
    const auto directory = scratch_ / "player-journal";
    const JournalIdentity owner{"hotel-7", "device-7"};
    std::vector<StoredJournalEvent> written;
    {
        // The inner scope ends the player's journal before the same file is opened writable below.
        EventJournal journal(directory, owner, JournalLimits(1000, 1 << 20, 1 << 24, 0));
        std::vector<JournalEvent> events;
        for (int i = 1; i <= 5; ++i) {
            events.emplace_back(UUID::derived("player-event-" + std::to_string(i)), owner,
                                UUID::derived("player-run"), JournalEventKind::diagnostic,
                                JournalEvidence::systemState, 1700000000000 + i, std::nullopt, std::nullopt,
                                std::nullopt, std::nullopt, "detail " + std::to_string(i), std::nullopt, std::nullopt);
        }
        journal.append(events);
        written = journal.read(0, 128, false);
    }
    const std::string path = (directory / "events.sqlite").string();
    Database database(path, true, true, plentyOfSpace);
    EXPECT_EQ(database.identity(), J::object({{"hotelID", J::string("hotel-7")}, {"deviceID", J::string("device-7")}}));
    // Stops the test here if events are missing, since the loop would pass without checking
    // anything on an empty list.
    ASSERT_EQ(written.size(), 5u);
    for (const auto& stored : written) {
        const auto body = stored.event.encoded();
        const auto read = database.record(stored.sequence);
        // The body must match the event's own encoding byte for byte, and the id is compared in
        // its uppercase form.
        EXPECT_EQ(read.record, (Record{stored.sequence, stored.event.id.uppercaseString(), std::string(body.begin(), body.end())}));
        EXPECT_EQ(read.codec, 0);
    }
    const auto first = database.record(1).record;
    // Spells out the source key independently: the SHA-256 of a JSON text with the path, the
    // identity and the first record as sequence, id and body digest. The path is part of it, so
    // the same journal at another place has another key.
    EXPECT_EQ(database.sourceKey(database.identity()),
              Sha256::hex(J::object({{"path", J::string(path)},
                                     {"identity", database.identity()},
                                     {"first", J::array({J::number(1), J::string(first.id), J::string(Sha256::hex(first.body))})}})
                              .text()));
}

}  // namespace
}  // namespace sorvanti
