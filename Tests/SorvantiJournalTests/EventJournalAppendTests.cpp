/*
 * Tests run EventJournal through its public calls and check three things: what a batch returns,
 * which error refuses it, and that a refused batch leaves no trace. Each test gets a fresh
 * directory from the fixture, and failureOf reduces a thrown JournalError to its case for
 * comparison. States that the public calls can't produce come from the side: a replaced free-space
 * probe, a system call hook, a raw SQLite connection to the same file, or a forked writer that is
 * killed. Many tests finish by reading the statistics or appending again, because only that shows
 * that the journal stayed whole and usable after the refusal.
 */
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>

#include "SorvantiJournal/EventJournal.h"
#include "SorvantiSupport/FileSystem.h"
#include "SorvantiJournalTests/JournalTestSupport.h"

namespace sorvanti {
namespace {

using namespace journaltest;

// Only JournalError is caught. Any other exception leaves the helper and fails the test by itself,
// so a PosixError can't be mistaken for a journal error.
template <typename Operation>
JournalError::Case failureOf(Operation&& operation) {
    try {
        operation();
    } catch (const JournalError& error) {
        return error.errorCase();
    }
    ADD_FAILURE() << "no error";
    // The failure is already recorded at this point, so the value only completes the function.
    // Even a caller that expects storage still fails.
    return JournalError::Case::storage;
}

class EventJournalAppendTest : public ::testing::Test {
protected:
    // Every call builds a new journal on the same directory, which is how tests reopen one. They
    // close or destroy the earlier journal first.
    std::unique_ptr<EventJournal> open(JournalLimits limits = roomyLimits(),
                                       EventJournal::FreeSpaceProbe probe = EventJournal::systemFreeSpace) {
        return std::make_unique<EventJournal>(directory(), identity(), limits, std::move(probe));
    }
    std::filesystem::path directory() const { return temporary_.path() / "journal"; }
    // As a fixture member it outlives the journals that are local to a test body, so the directory
    // is still there when they are destroyed.
    TemporaryDirectory temporary_;
};

TEST_F(EventJournalAppendTest, RepeatsAreReportedNotInserted) {
    auto journal = open();
    const auto first = journal->append(std::vector{numberedEvent(1), numberedEvent(2)});
    // A receipt pairs the stored sequence with whether this call inserted the event. Sequences
    // start at 1.
    EXPECT_EQ(first, (std::vector<JournalReceipt>{{1, true}, {2, true}}));
    const auto before = journal->statistics();
    EXPECT_EQ(journal->append(std::vector{numberedEvent(2)}), (std::vector<JournalReceipt>{{2, false}}));
    // A pure repeat gets the old sequence back with false and moves none of the totals.
    EXPECT_EQ(journal->statistics(), before);

    // Repeats are also found inside one batch: the second copy is answered with the sequence 3
    // that the first copy has just received.
    const auto twice = journal->append(std::vector{numberedEvent(3), numberedEvent(3)});
    EXPECT_EQ(twice, (std::vector<JournalReceipt>{{3, true}, {3, false}}));
    EXPECT_EQ(journal->event(numberedEvent(3).id), numberedEvent(3));
    EXPECT_EQ(journal->event(numberedEvent(9).id), std::nullopt);
}

TEST_F(EventJournalAppendTest, ConflictingIdentifierRollsBackTheWholeBatch) {
    auto journal = open();
    journal->append(std::vector{numberedEvent(1)});
    // The identifier stays that of stored event 1 while the body differs, and that combination is
    // the conflict.
    auto changed = numberedEvent(1);
    changed.detail = "another body";
    // The conflicting event stands last, so 2 and 3 have been handed over ahead of it and must be
    // undone. Their receipts further down are 2 and 3 again, so the failed attempt used up no
    // sequence numbers.
    EXPECT_EQ(failureOf([&] { journal->append(std::vector{numberedEvent(2), numberedEvent(3), changed}); }),
              JournalError::Case::idConflict);
    EXPECT_EQ(journal->statistics().count, 1);
    EXPECT_EQ(journal->event(numberedEvent(2).id), std::nullopt);
    // The same batch behaves afterwards as if the failed attempt never happened.
    EXPECT_EQ(journal->append(std::vector{numberedEvent(2), numberedEvent(3)}),
              (std::vector<JournalReceipt>{{2, true}, {3, true}}));
    // A repeat inside one batch with another body conflicts too.
    EXPECT_EQ(failureOf([&] { journal->append(std::vector{numberedEvent(4), [] {
                                                  auto e = numberedEvent(4);
                                                  e.detail = "x";
                                                  return e;
                                              }()}); }),
              JournalError::Case::idConflict);
    // Events 1, 2 and 3 remain. The first copy of event 4 was acceptable on its own but went with
    // its batch.
    EXPECT_EQ(journal->statistics().count, 3);
}

TEST_F(EventJournalAppendTest, BatchArgumentsAreChecked) {
    auto journal = open();
    EXPECT_EQ(failureOf([&] { journal->append(std::vector<JournalEvent>{}); }), JournalError::Case::invalidEvent);
    std::vector<JournalEvent> batch;
    // 64 events is the largest batch accepted. One more makes 65, which is refused for its size
    // although the first 64 are already stored and would count as repeats.
    for (std::uint64_t i = 0; i < 64; ++i) batch.push_back(numberedEvent(i));
    EXPECT_EQ(journal->append(batch).size(), 64u);
    batch.push_back(numberedEvent(64));
    EXPECT_EQ(failureOf([&] { journal->append(batch); }), JournalError::Case::invalidEvent);

    auto stranger = numberedEvent(100, JournalIdentity{"hotel-2", "device-1"});
    // The valid event 99 comes first, so the final count also shows that it wasn't kept when the
    // stranger was refused.
    EXPECT_EQ(failureOf([&] { journal->append(std::vector{numberedEvent(99), stranger}); }),
              JournalError::Case::wrongIdentity);
    auto invalid = numberedEvent(101);
    invalid.recordedAtUnixMilliseconds = -1;
    EXPECT_EQ(failureOf([&] { journal->append(std::vector{invalid}); }), JournalError::Case::invalidEvent);

    const std::vector<JournalEvent> one{numberedEvent(102)};
    const std::vector<std::vector<std::uint8_t>> none;
    // One event with no body: the two lists must have the same length.
    EXPECT_EQ(failureOf([&] { journal->appendEncoded(one, none); }), JournalError::Case::invalidEvent);
    // This length gets past the argument checks and is stopped by the table itself, so the error
    // is a storage error with SQLite's constraint code instead of invalidEvent.
    const std::vector<std::vector<std::uint8_t>> tooLong{std::vector<std::uint8_t>(8193, 'x')};
    // failureOf would drop the storage code, so the whole error is kept here. If nothing is
    // thrown, the closed error returned at the end makes the next expectation fail.
    const auto error = [&] {
        try {
            journal->appendEncoded(one, tooLong);
        } catch (const JournalError& e) {
            return e;
        }
        return JournalError(JournalError::Case::closed);
    }();
    EXPECT_EQ(error.errorCase(), JournalError::Case::storage);
    EXPECT_EQ(error.storageCode(), 19);  // the CHECK constraint
    // Only the full batch of 64 was stored; none of the refused calls added a row.
    EXPECT_EQ(journal->statistics().count, 64);
}

TEST_F(EventJournalAppendTest, EventCountLimitIsExact) {
    // The limits are, in order, the event count, the encoded bytes, the database bytes and the
    // free space to keep in reserve. The other limits are set wide so that only the count can
    // refuse.
    auto journal = open(JournalLimits(3, 1073741824, 2147483648, 0));
    journal->append(std::vector{numberedEvent(1), numberedEvent(2), numberedEvent(3)});
    EXPECT_EQ(failureOf([&] { journal->append(std::vector{numberedEvent(4)}); }), JournalError::Case::capacityReached);
    // A full journal still answers repeats, since they need no room. A sender that retries after a
    // lost answer therefore gets its receipt.
    EXPECT_EQ(journal->append(std::vector{numberedEvent(2)}), (std::vector<JournalReceipt>{{2, false}}));
}

TEST_F(EventJournalAppendTest, EncodedByteLimitIsExact) {
    const std::vector<JournalEvent> first{eventWithBodySize(1, 2000), eventWithBodySize(2, 2000),
                                          eventWithBodySize(3, 2000)};
    {
        // Three bodies of 2000 bytes use 6000 of 8192, which leaves 2192. A body of 2193 bytes
        // would make 8193 and is refused; one of 2192 fills the limit exactly and is accepted.
        auto journal = open(JournalLimits(100, 8192, 2147483648, 0));
        journal->append(first);
        EXPECT_EQ(failureOf([&] { journal->append(std::vector{eventWithBodySize(4, 2193)}); }),
                  JournalError::Case::capacityReached);
        // After a failed batch the totals are counted again, with the same result.
        EXPECT_EQ(journal->append(std::vector{eventWithBodySize(4, 2192)}), (std::vector<JournalReceipt>{{4, true}}));
        EXPECT_EQ(journal->statistics().encodedBytes, 8192);
        EXPECT_EQ(failureOf([&] { journal->append(std::vector{eventWithBodySize(5, 300)}); }),
                  JournalError::Case::capacityReached);
    }
    // Reopened, the totals come from the table.
    auto journal = open(JournalLimits(100, 8192, 2147483648, 0));
    // The same refusal as before closing: a journal that started again from zero bytes would
    // accept these 300.
    EXPECT_EQ(failureOf([&] { journal->append(std::vector{eventWithBodySize(5, 300)}); }),
              JournalError::Case::capacityReached);
}

TEST_F(EventJournalAppendTest, FreeSpaceMustCoverReserveAndMargin) {
    // The reserve of 5000 plus a margin of 1048576 bytes is exactly enough. One byte less, set
    // further down, is refused.
    std::optional<std::int64_t> free = 5000 + 1048576;
    int asked = 0;
    // The probe captures both variables by reference, so later assignments change its next answer.
    // They are declared before the journal and so outlive it.
    auto journal = open(JournalLimits(100, 1073741824, 2147483648, 5000), [&](const std::filesystem::path&) {
        ++asked;
        return free;
    });
    EXPECT_EQ(journal->append(std::vector{numberedEvent(1), numberedEvent(2)}).size(), 2u);
    // One question covers the batch of two events, and opening the journal asked none.
    EXPECT_EQ(asked, 1);
    free = 5000 + 1048575;
    EXPECT_EQ(failureOf([&] { journal->append(std::vector{numberedEvent(3)}); }), JournalError::Case::capacityReached);
    // A batch that only repeats stored events writes nothing and asks nothing.
    asked = 0;
    EXPECT_EQ(journal->append(std::vector{numberedEvent(1)}), (std::vector<JournalReceipt>{{1, false}}));
    EXPECT_EQ(asked, 0);
    // An unknown amount of free space counts as too little, so the append is refused instead of
    // being tried.
    free = std::nullopt;
    EXPECT_EQ(failureOf([&] { journal->append(std::vector{numberedEvent(3)}); }), JournalError::Case::capacityReached);
}

// File-system failures reach the caller unchanged, through the file layer's fault seam.
TEST_F(EventJournalAppendTest, FileSystemFailuresPassThrough) {
    // The hook returns an errno value to make a call fail, or 0 to let it go ahead. Only the
    // chosen call fails; the others run normally.
    const auto failing = [](posix::SystemCall failed) {
        return [failed](posix::SystemCall call, std::string_view) { return call == failed ? EIO : 0; };
    };
    {
        const auto previous = posix::setSystemCallHook(failing(posix::SystemCall::mkdir));
        try {
            open();
            ADD_FAILURE() << "opened without its directory";
        } catch (const posix::PosixError& error) {
            EXPECT_EQ(error.errorNumber(), EIO);
        }
        // The earlier hook has to be put back before the next block, or the fault would also hit
        // the calls that are expected to work.
        posix::setSystemCallHook(previous);
    }
    auto journal = open();
    {
        // The journal uses the real free-space probe here, so the fault strikes inside append. An
        // error from the probe passes through as PosixError, unlike an empty answer, which becomes
        // capacityReached.
        const auto previous = posix::setSystemCallHook(failing(posix::SystemCall::statvfs));
        try {
            journal->append(std::vector{numberedEvent(1)});
            ADD_FAILURE() << "appended without free space";
        } catch (const posix::PosixError& error) {
            EXPECT_EQ(error.call(), posix::SystemCall::statvfs);
            EXPECT_EQ(error.errorNumber(), EIO);
        }
        posix::setSystemCallHook(previous);
    }
    // The failed append stored nothing, and the same journal object accepts the same event once
    // the fault is gone.
    EXPECT_EQ(journal->statistics().count, 0);
    EXPECT_EQ(journal->append(std::vector{numberedEvent(1)}).size(), 1u);
    journal->close();
    {
        const auto previous = posix::setSystemCallHook(failing(posix::SystemCall::read));
        EXPECT_THROW(open(), posix::PosixError);
        posix::setSystemCallHook(previous);
    }
    // An open that failed halfway must not keep hold of anything that would block the next one.
    EXPECT_NO_THROW(open());
}

TEST_F(EventJournalAppendTest, DatabasePageLimitIsCapacityReached) {
    // The event and byte limits are far away, so the database size of 65536 is reached first. Four
    // batches already carry 64000 bytes of bodies, so the fifth can't fit and the endless loop
    // must end by then at the latest.
    auto journal = open(JournalLimits(1000000, 1073741824, 65536, 0));
    std::uint64_t index = 0;
    const auto result = failureOf([&] {
        for (;;) {
            std::vector<JournalEvent> batch;
            for (int i = 0; i < 8; ++i) batch.push_back(eventWithBodySize(index++, 2000));
            journal->append(batch);
        }
    });
    EXPECT_EQ(result, JournalError::Case::capacityReached);
    EXPECT_LE(journal->statistics().databaseBytes, 65536);
    // A count that isn't a multiple of 8 would mean that part of the refused batch was kept.
    EXPECT_EQ(journal->statistics().count % 8, 0);
}

TEST_F(EventJournalAppendTest, ReadsPagesAndPendingEvents) {
    auto journal = open();
    std::vector<JournalEvent> batch;
    for (std::uint64_t i = 1; i <= 10; ++i) batch.push_back(numberedEvent(i));
    journal->append(batch);
    // The arguments are the cursor, the row limit and whether to return pending events only. The
    // limit runs from 1 to 128 and the cursor can't be negative.
    EXPECT_EQ(failureOf([&] { journal->read(0, 0, false); }), JournalError::Case::invalidEvent);
    EXPECT_EQ(failureOf([&] { journal->read(0, 129, false); }), JournalError::Case::invalidEvent);
    EXPECT_EQ(failureOf([&] { journal->read(-1, 1, false); }), JournalError::Case::invalidEvent);
    // A cursor on the last sequence is valid and gives an empty page, not an error.
    EXPECT_TRUE(journal->read(10, 128, false).empty());

    // The cursor is exclusive: after 3 with a limit of 4 gives sequences 4 to 7.
    const auto page = journal->read(3, 4, false);
    ASSERT_EQ(page.size(), 4u);
    EXPECT_EQ(page[0].sequence, 4);
    EXPECT_EQ(page[0].event, numberedEvent(4));
    EXPECT_FALSE(page[0].acknowledged);

    // Event 2 is named twice, which is allowed and counts once: three of ten are acknowledged and
    // 7 stay pending.
    journal->acknowledge(std::vector{numberedEvent(1).id, numberedEvent(2).id, numberedEvent(2).id, numberedEvent(4).id});
    // The limit counts rows that pass the filter. With 1, 2 and 4 acknowledged, three pending rows
    // are 3, 5 and 6, not the first three rows of the table.
    const auto pending = journal->read(0, 3, true);
    ASSERT_EQ(pending.size(), 3u);
    EXPECT_EQ(pending[0].sequence, 3);
    EXPECT_EQ(pending[1].sequence, 5);
    EXPECT_EQ(pending[2].sequence, 6);
    EXPECT_TRUE(journal->read(0, 1, false)[0].acknowledged);
    EXPECT_EQ(journal->statistics().pending, 7);

    // Acknowledging is all or nothing: event 5 is known, but the unknown 50 in the same call
    // leaves it pending.
    EXPECT_EQ(failureOf([&] { journal->acknowledge(std::vector{numberedEvent(5).id, numberedEvent(50).id}); }),
              JournalError::Case::unknownEvent);
    EXPECT_FALSE(journal->read(4, 1, false)[0].acknowledged);
    EXPECT_EQ(failureOf([&] { journal->acknowledge(std::vector<UUID>{}); }), JournalError::Case::invalidEvent);
}

TEST_F(EventJournalAppendTest, RowsThatDoNotMatchTheirBodyAreInvalidDatabase) {
    auto journal = open();
    journal->append(std::vector{numberedEvent(1), numberedEvent(2)});
    {
        // The inner scope ends the second connection before the journal reads again.
        auto db = rawDatabase(directory());
        auto update = db.prepare("UPDATE events SET body=? WHERE sequence=2");
        // The new body is a well-formed event, but it carries the identifier of event 3 in the row
        // of event 2. Only a comparison of row and body can notice that.
        update.bindBlob(1, numberedEvent(3).encoded());
        update.run();
    }
    EXPECT_EQ(failureOf([&] { journal->event(numberedEvent(2).id); }), JournalError::Case::invalidDatabase);
    EXPECT_EQ(failureOf([&] { journal->read(0, 10, false); }), JournalError::Case::invalidDatabase);
    // The cast keeps the column a blob, so the contents are at fault here; the next update stores
    // text, where the column type is wrong as well.
    rawDatabase(directory()).exec("UPDATE events SET body=CAST('{}' AS BLOB) WHERE sequence=2");
    EXPECT_EQ(failureOf([&] { journal->read(0, 10, false); }), JournalError::Case::invalidDatabase);
    rawDatabase(directory()).exec("UPDATE events SET body='text body' WHERE sequence=2");
    EXPECT_EQ(failureOf([&] { journal->read(1, 10, false); }), JournalError::Case::invalidDatabase);
    // Damage is found only in rows that a page reaches. Row 1 can still be read while row 2 is
    // broken.
    EXPECT_EQ(journal->read(0, 1, false).size(), 1u);
}

// Another connection's read transaction keeps the commit from its lock past the busy timeout:
// the append fails with SQLite's busy code, leaves nothing behind and succeeds once the reader
// has gone, as if the refused attempt had never been made.
TEST_F(EventJournalAppendTest, AReaderHoldingTheDatabaseMakesAnAppendBusyUntilItEnds) {
    auto journal = open();
    journal->append(std::vector{numberedEvent(1)});
    auto reader = SqliteConnection::open((directory() / "events.sqlite").string(), SqliteConnection::Mode::readOnly);
    reader.exec("BEGIN");
    // In SQLite a plain BEGIN takes no lock. This first query takes the shared lock that holds up
    // the commit, so the test depends on it.
    EXPECT_EQ(reader.queryInt64("SELECT count(*) FROM events"), 1);

    const auto batch = std::vector{numberedEvent(2), numberedEvent(3)};
    try {
        journal->append(batch);
        ADD_FAILURE() << "appended while a reader held the database";
    } catch (const JournalError& error) {
        EXPECT_EQ(error, JournalError::makeStorage(sqliteBusy));
    }
    EXPECT_EQ(reader.queryInt64("SELECT count(*) FROM events"), 1);
    reader.exec("COMMIT");
    // The reader's transaction has ended, so this is a fresh look at the file and not its old
    // view: the refused batch isn't there.
    EXPECT_EQ(reader.queryInt64("SELECT count(*) FROM events"), 1);

    EXPECT_EQ(journal->append(batch), (std::vector<JournalReceipt>{{2, true}, {3, true}}));
    EXPECT_EQ(journal->statistics().count, 3);
    EXPECT_EQ(reader.queryInt64("SELECT count(*) FROM events"), 3);
}

TEST_F(EventJournalAppendTest, ClosedJournalRefusesEveryOperation) {
    auto journal = open();
    journal->close();
    const std::vector<JournalEvent> one{numberedEvent(1)};
    // The body matches its event, so the closed state is the only reason left to refuse the call.
    const std::vector<std::vector<std::uint8_t>> body{numberedEvent(1).encoded()};
    EXPECT_EQ(failureOf([&] { journal->append(one); }), JournalError::Case::closed);
    EXPECT_EQ(failureOf([&] { journal->appendEncoded(one, body); }), JournalError::Case::closed);
    EXPECT_EQ(failureOf([&] { journal->event(numberedEvent(1).id); }), JournalError::Case::closed);
    EXPECT_EQ(failureOf([&] { journal->read(0, 1, false); }), JournalError::Case::closed);
    EXPECT_EQ(failureOf([&] { journal->acknowledge(std::vector{numberedEvent(1).id}); }), JournalError::Case::closed);
    EXPECT_EQ(failureOf([&] { journal->statistics(); }), JournalError::Case::closed);
}

TEST_F(EventJournalAppendTest, KilledWriterLeavesWholeBatches) {
    constexpr int batchSize = 8;
    { auto journal = open(); }
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    // The fork happens while the parent has no journal open, so the child inherits no live
    // connection and can open the journal itself.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child must end with _exit. Returning would run the rest of the test in a second process,
    // including the fixture's cleanup of the shared directory.
    if (child == 0) {
        ::close(ready[0]);
        try {
            EventJournal journal(directory(), identity(), roomyLimits());
            for (std::uint64_t batch = 0;; ++batch) {
                std::vector<JournalEvent> events;
                // Numbers never repeat between batches (batch 2 holds 16 to 23), so each batch
                // adds exactly 8 rows.
                for (std::uint64_t i = 0; i < batchSize; ++i) events.push_back(numberedEvent(batch * batchSize + i));
                journal.append(events);
                const char tick = 'x';
                // The tick follows the return of append, so every byte in the pipe stands for a
                // committed batch.
                if (::write(ready[1], &tick, 1) != 1) break;
            }
        } catch (...) {
        }
        ::_exit(1);
    }
    ::close(ready[1]);
    // Wait for some commits, then kill in the middle of the loop.
    char ticks[20];
    std::size_t seen = 0;
    while (seen < sizeof ticks) {
        const auto got = ::read(ready[0], ticks, sizeof ticks - seen);
        // With the parent's write end closed, a child that dies early gives a read of 0 and fails
        // here instead of leaving the parent waiting.
        ASSERT_GT(got, 0);
        seen += static_cast<std::size_t>(got);
    }
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    // Waiting makes sure that the child is gone, and its file locks with it, before the parent
    // opens the journal.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status));
    ::close(ready[0]);

    EventJournal journal(directory(), identity(), roomyLimits());  // runs quick_check
    EXPECT_EQ(rawDatabase(directory()).queryText("PRAGMA quick_check"), "ok");
    const auto count = journal.statistics().count;
    // Twenty ticks mean at least 160 events. There may be more, because the child went on
    // committing until the signal arrived.
    EXPECT_GE(count, static_cast<std::int64_t>(seen) * batchSize);
    EXPECT_EQ(count % batchSize, 0);
}

}  // namespace
}  // namespace sorvanti
