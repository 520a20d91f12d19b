/*
 * Checks that compressed event bodies are accepted only in their exact stored form, and that a
 * journal holding them behaves like a plain one. The first test feeds the decoder directly with
 * single deviations in stream, length, digest and manifest. The fixture then builds a real
 * journal, records what it returns while plain, migrates it and archives two rows, so later reads
 * can be compared with that baseline. The remaining tests damage rows and expect the journal and
 * the collection reader to refuse them.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "SorvantiJournal/EventJournal.h"
#include "SorvantiJournal/JournalBodyCompression.h"
#include "SorvantiJournal/JournalCollectionReader.h"
#include "SorvantiJournalTests/JournalTestSupport.h"

namespace sorvanti {
namespace {

using namespace journaltest;

// Sixty-four lowercase hex digits, the form the manifest argument must have; it is passed wherever
// another argument is under test.
const std::string receipt(64, 'a');

// Turns the decoder's outcome into a bool and also checks that a refusal is invalidDatabase. An
// exception of another type is not caught here and fails the calling test.
bool decodes(std::span<const std::uint8_t> stored, std::int64_t length, std::span<const std::uint8_t> sha,
             std::string_view manifest) {
    try {
        JournalBodyCompression::decode(stored, length, sha, manifest);
        return true;
    } catch (const JournalError& error) {
        EXPECT_EQ(error, JournalError::Case::invalidDatabase);
        return false;
    }
}

TEST(JournalBodyCompressionTest, DecodesOnlyTheExactStream) {
    // Both ends of the accepted length range; 0 and 8193 are refused further down.
    for (const std::size_t size : {std::size_t{1}, std::size_t{8192}}) {
        std::vector<std::uint8_t> plain(size);
        for (std::size_t i = 0; i < size; ++i) plain[i] = static_cast<std::uint8_t>('a' + i % 26);
        const auto stored = zlib::compress(plain);
        const auto digest = Sha256::digest(plain);
        const auto length = static_cast<std::int64_t>(size);
        EXPECT_EQ(JournalBodyCompression::decode(stored, length, digest, receipt), plain);
        EXPECT_FALSE(decodes(stored, length - 1, digest, receipt));
        // For 8192 the longer length would be 8193, which is refused for its range whatever the
        // stream holds, so it would prove nothing about the mismatch.
        if (size < 8192) {
            EXPECT_FALSE(decodes(stored, length + 1, digest, receipt));
        }
        auto trailing = stored;
        trailing.push_back(0);
        EXPECT_FALSE(decodes(trailing, length, digest, receipt));
        EXPECT_FALSE(decodes(zlib::deflate(plain, ZlibFormat::gzip), length, digest, receipt));
        EXPECT_FALSE(decodes(zlib::deflate(plain, ZlibFormat::raw), length, digest, receipt));
        // A well-formed stream of the right length whose first byte differs, so the digest is what
        // gives it away.
        auto other = plain;
        other[0] ^= 1;
        EXPECT_FALSE(decodes(zlib::compress(other), length, digest, receipt));
    }
    const auto plain = bytes("body");
    const auto stored = zlib::compress(plain);
    const auto digest = Sha256::digest(plain);
    EXPECT_FALSE(decodes(stored, 0, digest, receipt));
    EXPECT_FALSE(decodes(stored, 8193, digest, receipt));
    // Digests of 31 and 33 bytes: the first is a true prefix of the right digest, the second has
    // it as a prefix, so comparing only the shared bytes would accept both.
    EXPECT_FALSE(decodes(stored, 4, std::span(digest).first(31), receipt));
    std::vector<std::uint8_t> longDigest(digest.begin(), digest.end());
    longDigest.push_back(0);
    EXPECT_FALSE(decodes(stored, 4, longDigest, receipt));
    EXPECT_FALSE(decodes(stored, 4, digest, std::string(63, 'a')));
    EXPECT_FALSE(decodes(stored, 4, digest, std::string(65, 'a')));
    EXPECT_FALSE(decodes(stored, 4, digest, "A" + std::string(63, 'a')));
    // The counterpart to the refusals above: 16 + 48 = 64 characters covering each lowercase hex
    // digit.
    EXPECT_TRUE(decodes(stored, 4, digest, "0123456789abcdef" + std::string(48, 'f')));
}

// A journal of four events migrated to layout version 2, events 1 and 3 archived.
class VersionTwoJournalTest : public ::testing::Test {
protected:
    // The order matters: the baseline is taken while all rows are plain, the journal is closed by
    // its scope before the file is changed underneath it, and the migration comes before any row
    // is archived.
    void SetUp() override {
        {
            EventJournal journal(directory(), identity(), roomyLimits());
            journal.append(events_);
            journal.acknowledge(std::vector{events_[0].id, events_[2].id});
            plainPage_ = JournalCollectionReader::page(directory(), identity(), 0);
            plainRead_ = journal.read(0, 128, false);
        }
        migrateToVersion2(directory());
        for (const std::int64_t sequence : {1, 3}) {
            const auto plain = rowBody(directory(), sequence);
            archiveRow(directory(), sequence, zlib::compress(plain), plain);
        }
    }
    std::filesystem::path directory() const { return temporary_.path() / "journal"; }

    // Expects row 1 to be damaged already. Each operation has to touch that row's body, including
    // the append, which offers an event that is stored already, and the acknowledgement.
    void expectEveryReadPathFails() {
        EventJournal journal(directory(), identity(), roomyLimits());
        const auto failure = [](auto&& operation) {
            try {
                operation();
            } catch (const JournalError& error) {
                return error.errorCase();
            }
            // Reached when nothing was thrown. Any case other than invalidDatabase would do, since
            // it makes the comparison below fail.
            return JournalError::Case::storage;
        };
        EXPECT_EQ(failure([&] { journal.event(events_[0].id); }), JournalError::Case::invalidDatabase);
        EXPECT_EQ(failure([&] { journal.read(0, 10, false); }), JournalError::Case::invalidDatabase);
        EXPECT_EQ(failure([&] { journal.append(std::vector{events_[0]}); }), JournalError::Case::invalidDatabase);
        EXPECT_EQ(failure([&] { journal.acknowledge(std::vector{events_[0].id}); }), JournalError::Case::invalidDatabase);
        EXPECT_EQ(failure([&] { JournalCollectionReader::page(directory(), identity(), 0); }),
                  JournalError::Case::invalidDatabase);
    }

    TemporaryDirectory temporary_;
    std::vector<JournalEvent> events_{fullEvent(), numberedEvent(2), numberedEvent(3), numberedEvent(4)};
    JournalCopyPage plainPage_;
    std::vector<StoredJournalEvent> plainRead_;
};

TEST_F(VersionTwoJournalTest, ArchivedRowsReadIdenticallyThroughEveryPath) {
    // Guards the test itself: if row 1 still held its plain bytes, everything below would pass
    // without decoding anything.
    ASSERT_NE(rowBody(directory(), 1), events_[0].encoded());
    EventJournal journal(directory(), identity(), roomyLimits());
    EXPECT_TRUE(journal.compressedSchema());
    EXPECT_EQ(journal.read(0, 128, false), plainRead_);
    // Events 1 and 3 were acknowledged in SetUp, so events 2 and 4 remain when acknowledged ones
    // are left out.
    EXPECT_EQ(journal.read(0, 128, true).size(), 2u);
    EXPECT_EQ(journal.event(events_[0].id), events_[0]);
    // Appending stored events again returns their old sequences with false, meaning that no row
    // was added.
    EXPECT_EQ(journal.append(std::vector{events_[0], events_[2]}),
              (std::vector<JournalReceipt>{{1, false}, {3, false}}));
    // The same id with other content must be refused, which works only if the archived body is
    // compared in its decoded form.
    auto changed = events_[0];
    changed.detail = "changed";
    EXPECT_THROW(journal.append(std::vector{changed}), JournalError);
    journal.acknowledge(std::vector{events_[0].id, events_[1].id});

    // New rows take the plain shape and read back beside archived ones.
    EXPECT_EQ(journal.append(std::vector{numberedEvent(5)}), (std::vector<JournalReceipt>{{5, true}}));
    EXPECT_EQ(journal.read(4, 1, false).at(0).event, numberedEvent(5));
    // With the fifth row dropped, the page must equal the one taken before migration, so neither
    // archiving nor the acknowledgements above show in it.
    auto page = JournalCollectionReader::page(directory(), identity(), 0);
    ASSERT_EQ(page.rows.size(), 5u);
    page.rows.pop_back();
    EXPECT_EQ(page.rows, plainPage_.rows);
    EXPECT_EQ(page.anchor, plainPage_.anchor);
    // The boundary hash covers the plain encoding and not the compressed bytes, so it stays the
    // same when a row is archived.
    EXPECT_EQ(JournalCollectionReader::page(directory(), identity(), 1).boundarySHA256,
              JournalCopyRow::hash(events_[0].encoded()));
}

TEST_F(VersionTwoJournalTest, GzipStreamIsInvalidDatabase) {
    const auto plain = events_[0].encoded();
    archiveRow(directory(), 1, zlib::deflate(plain, ZlibFormat::gzip), plain);
    expectEveryReadPathFails();
}

TEST_F(VersionTwoJournalTest, RawDeflateStreamIsInvalidDatabase) {
    const auto plain = events_[0].encoded();
    archiveRow(directory(), 1, zlib::deflate(plain, ZlibFormat::raw), plain);
    expectEveryReadPathFails();
}

TEST_F(VersionTwoJournalTest, TrailingByteIsInvalidDatabase) {
    const auto plain = events_[0].encoded();
    auto stored = zlib::compress(plain);
    stored.push_back(0);
    archiveRow(directory(), 1, stored, plain);
    expectEveryReadPathFails();
}

TEST_F(VersionTwoJournalTest, MalformedCodecColumnsAreInvalidDatabase) {
    // The first three each set one archive column on row 2, which is plain; the last shortens the
    // digest of archived row 1 to 31 bytes.
    const std::vector<std::string> damages = {
        "UPDATE events SET body_length=5 WHERE sequence=2",
        "UPDATE events SET body_sha256=zeroblob(32) WHERE sequence=2",
        "UPDATE events SET archive_receipt=1 WHERE sequence=2",
        "UPDATE events SET body_sha256=zeroblob(31) WHERE sequence=1",
    };
    const auto database = directory() / "events.sqlite";
    const auto saved = temporary_.path() / "saved.sqlite";
    std::filesystem::copy_file(database, saved);
    for (const auto& damage : damages) {
        rawDatabase(directory()).exec(damage);
        {
            // The scope closes this journal before the reader opens the directory and before the
            // file is overwritten.
            EventJournal journal(directory(), identity(), roomyLimits());
            EXPECT_THROW(journal.read(0, 10, false), JournalError) << damage;
        }
        EXPECT_THROW(JournalCollectionReader::page(directory(), identity(), 0), JournalError) << damage;
        // Puts the undamaged database back so that each statement is tested alone and not on top
        // of the previous one.
        std::filesystem::copy_file(saved, database, std::filesystem::copy_options::overwrite_existing);
    }
}

}  // namespace
}  // namespace sorvanti
