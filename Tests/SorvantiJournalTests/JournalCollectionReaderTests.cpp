/*
 * Checks JournalCollectionReader::page, which reads a journal's database from its directory
 * without going through the EventJournal that writes it. A page holds the rows after a cursor, the
 * latest sequence, the hash of the first body as anchor and the hash of the body at the cursor as
 * boundary. The fixture writes events through a real journal; tests then read beside it, or close
 * it and alter the file through a raw connection to see which error the reader gives. The JSON
 * form and hash of JournalCopyRow, the row type of a page, are tested on their own.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "SorvantiJournal/EventJournal.h"
#include "SorvantiJournal/JournalBodyJson.h"
#include "SorvantiJournal/JournalCollectionReader.h"
#include "SorvantiSupport/Base64.h"
#include "SorvantiSupport/Json.h"
#include "SorvantiJournalTests/JournalTestSupport.h"

namespace sorvanti {
namespace {

using namespace journaltest;

// Only JournalError is turned into a case. A JsonError from an unreadable body passes through, so
// the tests for such bodies call the reader directly.
JournalError::Case pageFailure(const std::filesystem::path& directory, std::int64_t after,
                               const JournalIdentity& owner = identity()) {
    try {
        JournalCollectionReader::page(directory, owner, after);
    } catch (const JournalError& error) {
        return error.errorCase();
    }
    ADD_FAILURE() << "read a page";
    return JournalError::Case::closed;
}

class JournalCollectionReaderTest : public ::testing::Test {
protected:
    std::filesystem::path directory() const { return temporary_.path() / "journal"; }
    // Appends events 1..count (numbered 1..count) while the journal stays open.
    EventJournal& journalWith(std::uint64_t count) {
        journal_ = std::make_unique<EventJournal>(directory(), identity(), roomyLimits());
        std::vector<JournalEvent> batch;
        for (std::uint64_t i = 1; i <= count; ++i) {
            batch.push_back(numberedEvent(i));
            // Append takes at most 64 events, so 100 go in as 64 and 36. With a count of 0 the
            // loop never runs, which avoids an empty batch that append would refuse.
            if (batch.size() == 64 || i == count) {
                journal_->append(batch);
                batch.clear();
            }
        }
        return *journal_;
    }
    TemporaryDirectory temporary_;
    // Declared after the directory and so destroyed before it: the journal is closed while its
    // files still exist.
    std::unique_ptr<EventJournal> journal_;
};

TEST_F(JournalCollectionReaderTest, PagesAfterTheCursorWhileTheWriterHoldsTheLock) {
    journalWith(100);
    const auto first = JournalCollectionReader::page(directory(), identity(), 0);
    // A page stops at 64 rows, while latestSequence reports the end of the whole journal, so a
    // caller can tell that more is waiting.
    ASSERT_EQ(first.rows.size(), 64u);
    EXPECT_EQ(first.rows.front().sequence, 1);
    EXPECT_EQ(first.rows.back().sequence, 64);
    EXPECT_EQ(first.latestSequence, 100);
    EXPECT_EQ(first.anchor, JournalCopyRow::hash(numberedEvent(1).encoded()));
    // Cursor 0 lies before the first row, so there is no body to hash for the boundary.
    EXPECT_EQ(first.boundarySHA256, std::nullopt);
    EXPECT_EQ(first.rows[0].id, numberedEvent(1).id.uppercaseString());
    EXPECT_EQ(first.rows[0].bodySHA256(), first.anchor);
    EXPECT_EQ(first.databaseBytes, static_cast<std::int64_t>(std::filesystem::file_size(directory() / "events.sqlite")));

    const auto second = JournalCollectionReader::page(directory(), identity(), 64);
    ASSERT_EQ(second.rows.size(), 36u);
    EXPECT_EQ(second.rows.front().sequence, 65);
    EXPECT_EQ(second.rows.back().sequence, 100);
    // The boundary is the hash of the last row of the previous page. A caller can compare it with
    // what it already holds to see that both pages belong to the same journal.
    EXPECT_EQ(second.boundarySHA256, JournalCopyRow::hash(numberedEvent(64).encoded()));
    EXPECT_EQ(second.anchor, first.anchor);

    const auto end = JournalCollectionReader::page(directory(), identity(), 100);
    EXPECT_TRUE(end.rows.empty());
    EXPECT_EQ(end.latestSequence, 100);

    // The writer keeps appending beside the reader.
    journal_->append(std::vector{numberedEvent(101)});
    EXPECT_EQ(JournalCollectionReader::page(directory(), identity(), 100).rows.size(), 1u);
}

TEST_F(JournalCollectionReaderTest, PageBodyBudgetIs65536Bytes) {
    auto& journal = journalWith(0);
    std::vector<JournalEvent> large;
    for (std::uint64_t i = 1; i <= 40; ++i) {
        auto event = numberedEvent(i);
        event.detail = std::string(2048, 'w');
        large.push_back(event);
    }
    journal.append(large);
    const auto bodySize = large[0].encoded().size();
    // Each body is longer than its 2048 letters, so at most 31 fit in 65536 bytes. That is below
    // both the 40 stored events and the 64-row limit, so the byte budget is what ends the page.
    const auto fit = 65536 / bodySize;
    const auto page = JournalCollectionReader::page(directory(), identity(), 0);
    EXPECT_EQ(page.rows.size(), fit);
    std::size_t total = 0;
    for (const auto& row : page.rows) total += large[static_cast<std::size_t>(row.sequence - 1)].encoded().size();
    EXPECT_LE(total, 65536u);
    // The next page starts right after the last row that fitted, so the budget neither skips nor
    // repeats an event.
    const auto next = JournalCollectionReader::page(directory(), identity(), static_cast<std::int64_t>(fit));
    EXPECT_EQ(next.rows.front().sequence, static_cast<std::int64_t>(fit) + 1);
}

TEST_F(JournalCollectionReaderTest, EmptyJournalAndCursorBounds) {
    journalWith(0);
    const auto empty = JournalCollectionReader::page(directory(), identity(), 0);
    EXPECT_EQ(empty.anchor, "");
    EXPECT_EQ(empty.boundarySHA256, std::nullopt);
    EXPECT_TRUE(empty.rows.empty());
    EXPECT_EQ(empty.latestSequence, 0);
    // A cursor past the end is an error, not an empty page: the caller claims to have rows that
    // this journal doesn't contain.
    EXPECT_EQ(pageFailure(directory(), 5), JournalError::Case::invalidDatabase);
    EXPECT_EQ(pageFailure(directory(), -1), JournalError::Case::invalidEvent);
    EXPECT_EQ(pageFailure(directory(), 9007199254740000), JournalError::Case::invalidEvent);
    // This is the largest cursor that passes the argument check; it then fails like the 5 above,
    // because the journal is empty. One higher is refused as an argument.
    EXPECT_EQ(pageFailure(directory(), 9007199254739999), JournalError::Case::invalidDatabase);
}

TEST_F(JournalCollectionReaderTest, OwnerAndPathAreChecked) {
    journalWith(3);
    EXPECT_EQ(pageFailure(directory(), 0, JournalIdentity{"hotel-2", "device-1"}), JournalError::Case::wrongIdentity);
    const auto link = temporary_.path() / "link";
    std::filesystem::create_directory_symlink(directory(), link);
    // The link leads to a valid journal, so it is refused for being a link and not for what it
    // contains.
    EXPECT_EQ(pageFailure(link, 0), JournalError::Case::unsafePath);
    ::chmod((directory() / "events.sqlite").c_str(), 0640);
    // Read permission for the group is enough to refuse the file, even though the owner could read
    // it without trouble.
    EXPECT_EQ(pageFailure(directory(), 0), JournalError::Case::unsafePath);
    ::chmod((directory() / "events.sqlite").c_str(), 0600);
    EXPECT_EQ(pageFailure(temporary_.path() / "absent", 0), JournalError::Case::unsafePath);
}

TEST_F(JournalCollectionReaderTest, RowIdentifiersCompareWithoutLetterCase) {
    journalWith(2);
    journal_->close();
    auto db = rawDatabase(directory());
    auto lower = db.prepare("UPDATE events SET id=? WHERE sequence=1");
    lower.bindText(1, numberedEvent(1).id.lowercaseString());
    lower.run();
    const auto page = JournalCollectionReader::page(directory(), identity(), 0);
    // The row is accepted and its identifier is returned as stored; only the comparison with the
    // body ignores letter case.
    EXPECT_EQ(page.rows[0].id, numberedEvent(1).id.lowercaseString());

    auto other = db.prepare("UPDATE events SET id=? WHERE sequence=2");
    // Here the identifier belongs to another event than the body does, and that difference is
    // reported as wrongIdentity.
    other.bindText(1, numberedEvent(7).id.uppercaseString());
    other.run();
    EXPECT_EQ(pageFailure(directory(), 0), JournalError::Case::wrongIdentity);
}

TEST_F(JournalCollectionReaderTest, DatabaseFormatIsChecked) {
    journalWith(3);
    journal_->close();
    // Rows 1 and 3 remain. Sequences must run without a gap, or a caller would miss an event
    // unawares.
    rawDatabase(directory()).exec("DELETE FROM events WHERE sequence=2");
    EXPECT_EQ(pageFailure(directory(), 0), JournalError::Case::invalidDatabase);  // gap
    rawDatabase(directory()).exec("PRAGMA application_id=7");
    EXPECT_EQ(pageFailure(directory(), 0), JournalError::Case::invalidDatabase);
    rawDatabase(directory()).exec("PRAGMA application_id=1397904970; PRAGMA user_version=9");
    EXPECT_EQ(pageFailure(directory(), 0), JournalError::Case::invalidDatabase);
}

TEST_F(JournalCollectionReaderTest, BodiesThatAreNoValidEventFailThePage) {
    journalWith(3);
    journal_->close();
    rawDatabase(directory()).exec("UPDATE events SET body=CAST('not json' AS BLOB) WHERE sequence=3");
    EXPECT_THROW(JournalCollectionReader::page(directory(), identity(), 0), JsonError);
    auto invalid = numberedEvent(3);
    invalid.recordedAtUnixMilliseconds = -5;
    auto update = rawDatabase(directory());
    auto statement = update.prepare("UPDATE events SET body=? WHERE sequence=3");
    // This body is proper JSON with a negative time, so it gets past the parser and fails only
    // when the event's values are checked.
    const auto body = journalBodyJson(invalid);
    statement.bindBlob(1, body);
    statement.run();
    try {
        JournalCollectionReader::page(directory(), identity(), 0);
        ADD_FAILURE() << "read an invalid event";
    } catch (const JournalError& error) {
        EXPECT_EQ(error, JournalError::Case::invalidEvent);
    }
}

TEST(JournalCopyRowTest, JsonFormHasThreeKeys) {
    // The text {} is e30= in base64, the value expected in the JSON below.
    const JournalCopyRow row{7, "ID-7", base64::encode(std::string_view("{}"))};
    EXPECT_EQ(writeJson(row.json()), R"({"bodyBase64":"e30=","id":"ID-7","sequence":7})");
    // Key order doesn't matter and an unknown key is ignored, while a missing key or a sequence
    // given as a string is an error.
    EXPECT_EQ(JournalCopyRow::fromJson(JsonObjectReader::parse(R"({"id":"ID-7","extra":1,"sequence":7,"bodyBase64":"e30="})")), row);
    EXPECT_THROW(JournalCopyRow::fromJson(JsonObjectReader::parse(R"({"id":"ID-7","sequence":7})")), JsonError);
    EXPECT_THROW(JournalCopyRow::fromJson(JsonObjectReader::parse(R"({"id":"ID-7","sequence":"7","bodyBase64":""})")),
                 JsonError);
    // The hash covers the decoded body bytes, not their base64 text, so it can be compared with a
    // hash of the event's encoded form.
    EXPECT_EQ(row.bodySHA256(), JournalCopyRow::hash(bytes("{}")));
    EXPECT_EQ(JournalCopyRow::hash(bytes("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST_F(JournalCollectionReaderTest, LockedDatabaseFailsAtOnceWithBusy) {
    journalWith(3);
    journal_->close();
    auto db = rawDatabase(directory());
    // An exclusive transaction shuts out readers from the start, without any write being needed
    // first.
    db.exec("BEGIN EXCLUSIVE");
    try {
        JournalCollectionReader::page(directory(), identity(), 0);
        ADD_FAILURE() << "read a locked database";
    } catch (const JournalError& error) {
        // Code 5 is SQLite's busy result. It reaches the caller as a storage error, so a caller
        // can tell a locked database from a damaged one.
        EXPECT_EQ(error, JournalError::makeStorage(5));
    }
    db.exec("ROLLBACK");
}

}  // namespace
}  // namespace sorvanti
