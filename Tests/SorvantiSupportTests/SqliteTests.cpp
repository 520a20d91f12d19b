/*
 * Runs the SQLite wrapper against real database files: statements, transactions, error mapping,
 * open modes, limits, the fault hook and the progress handler. Each test opens its own connection
 * inside a temporary directory that the fixture creates and removes. Failures surface as
 * SqliteError, whose case or result code tells them apart. After a failure, several tests go on
 * using the same connection to show that it still works.
 */
#include "SorvantiSupport/Sqlite.h"

#include "Fixtures/SystemCallFaultInjector.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace sorvanti {
namespace {

class SqliteTest : public ::testing::Test {
protected:
    void SetUp() override {
        // An array rather than a pointer to a literal, because mkdtemp writes the final name into
        // it.
        char pattern[] = "/tmp/sorvanti-sqlite-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        directory_ = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(directory_); }
    std::string path() const { return directory_ + "/test.sqlite"; }
    std::string directory_;
};

TEST_F(SqliteTest, BindsStepsAndReadsColumns) {
    auto db = SqliteConnection::open(path(), SqliteConnection::Mode::readWriteCreate);
    db.exec("CREATE TABLE t(a INTEGER, b TEXT, c BLOB)");
    auto insert = db.prepare("INSERT INTO t VALUES(?,?,?)");
    // Parameters are numbered from 1, while the columns read below are numbered from 0.
    insert.bindInt64(1, -7);
    // The explicit length keeps the NUL inside the text; both binding and reading must go by
    // length, not stop at the NUL.
    insert.bindText(2, std::string_view("x\0y", 3));
    const std::uint8_t bytes[] = {0, 1, 2};
    insert.bindBlob(3, bytes);
    insert.run();
    EXPECT_EQ(db.lastInsertRowId(), 1);
    auto select = db.prepare("SELECT a,b,c,NULL FROM t");
    ASSERT_TRUE(select.step());
    EXPECT_EQ(select.columnInt64(0), -7);
    EXPECT_EQ(select.columnText(1), std::string("x\0y", 3));
    EXPECT_EQ(select.columnBlob(2), (std::vector<std::uint8_t>{0, 1, 2}));
    EXPECT_TRUE(select.isNull(3));
    // A NULL column reads as empty text, so only isNull tells it from a stored empty string.
    EXPECT_EQ(select.columnText(3), "");
    EXPECT_FALSE(select.step());
    EXPECT_EQ(db.queryInt64("SELECT count(*) FROM t"), 1);
}

TEST_F(SqliteTest, ImmediateTransactionLandsWholeOrNotAtAll) {
    auto db = SqliteConnection::open(path(), SqliteConnection::Mode::readWriteCreate);
    db.exec("CREATE TABLE t(a INTEGER UNIQUE)");
    db.immediateTransaction([&] { db.exec("INSERT INTO t VALUES(1); INSERT INTO t VALUES(2)"); });
    // The 3 is inserted before the duplicate 1 breaks the UNIQUE rule, so the count stays at 2
    // only if the rollback removes the 3 as well. Inserting 3 again further down would fail if it
    // had stayed.
    EXPECT_THROW(db.immediateTransaction([&] { db.exec("INSERT INTO t VALUES(3); INSERT INTO t VALUES(1)"); }),
                 SqliteError);
    EXPECT_EQ(db.queryInt64("SELECT count(*) FROM t"), 2);
    // The connection is usable again: nothing was left open.
    db.immediateTransaction([&] { db.exec("INSERT INTO t VALUES(3)"); });
    EXPECT_EQ(db.queryInt64("SELECT count(*) FROM t"), 3);
}

TEST_F(SqliteTest, MapsFailuresToResultCodes) {
    auto db = SqliteConnection::open(path(), SqliteConnection::Mode::readWriteCreate);
    try {
        db.prepare("SELECT nope FROM nothing");
        FAIL();
    } catch (const SqliteError& error) {
        EXPECT_EQ(error.errorCase(), SqliteError::Case::failure);
        // 1 is SQLITE_ERROR, the general code for SQL that does not compile.
        EXPECT_EQ(error.resultCode(), 1);
        EXPECT_EQ(error.describe(), "failure(1)");
    }
    try {
        // SQL holding only a comment compiles without an error but yields no statement, so it has
        // a case of its own.
        db.prepare("  -- nothing");
        FAIL();
    } catch (const SqliteError& error) {
        EXPECT_EQ(error.errorCase(), SqliteError::Case::emptyStatement);
    }
    db.exec("CREATE TABLE t(a)");
    try {
        // The table is empty, so the first step reports the end instead of a row, and that code is
        // kept in the error.
        db.queryInt64("SELECT a FROM t");
        FAIL();
    } catch (const SqliteError& error) {
        EXPECT_EQ(error.errorCase(), SqliteError::Case::noRow);
        EXPECT_EQ(error.resultCode(), sqliteDone);
    }
    auto statement = db.prepare("SELECT 1");
    try {
        // run() is for statements that return no rows; getting one is an error that carries the
        // row code.
        statement.run();
        FAIL();
    } catch (const SqliteError& error) {
        EXPECT_EQ(error.resultCode(), sqliteRow);
    }
}

TEST_F(SqliteTest, OpenRefusesSymbolicLinkAndMissingFileUnlessCreating) {
    // The link's target does not exist. Following it in create mode would make a database at the
    // target's place.
    std::filesystem::create_symlink(directory_ + "/target.sqlite", path());
    EXPECT_THROW(SqliteConnection::open(path(), SqliteConnection::Mode::readWriteCreate), SqliteError);
    const std::string absent = directory_ + "/absent.sqlite";
    EXPECT_THROW(SqliteConnection::open(absent, SqliteConnection::Mode::readOnly), SqliteError);
    EXPECT_THROW(SqliteConnection::open(absent, SqliteConnection::Mode::readWrite), SqliteError);
    // A refused open must not leave an empty file behind.
    EXPECT_FALSE(std::filesystem::exists(absent));
}

TEST_F(SqliteTest, LengthLimitRefusesLargerBlobs) {
    auto db = SqliteConnection::open(path(), SqliteConnection::Mode::readWriteCreate);
    db.exec("CREATE TABLE t(a BLOB)");
    db.setLengthLimit(64);
    auto insert = db.prepare("INSERT INTO t VALUES(?)");
    // One byte over the limit of 64. The refusal comes at bind time, before the statement runs.
    std::vector<std::uint8_t> big(65);
    EXPECT_THROW(insert.bindBlob(1, big), SqliteError);
}

// SQLite's writes and its removal of the rollback journal pass the fault hook: a refused write
// fails the commit with an I/O error and leaves the committed rows as they were.
TEST_F(SqliteTest, DatabaseWritesAndDeletionsPassTheFaultHook) {
    auto db = SqliteConnection::open(path(), SqliteConnection::Mode::readWriteCreate);
    // In DELETE mode SQLite removes its journal file at each commit, which is the deletion counted
    // at the end.
    db.exec("PRAGMA journal_mode=DELETE; CREATE TABLE t(a INTEGER); INSERT INTO t VALUES(1)");
    {
        // The inner block ends this injector's life before the later insert, which has to succeed.
        testing::SystemCallFaultInjector refuse(posix::SystemCall::sqliteWrite, EIO, 0, -1);
        try {
            db.exec("INSERT INTO t VALUES(2)");
            ADD_FAILURE() << "write not refused";
        } catch (const SqliteError& error) {
            // The low byte of an extended result code is the primary code: 778 (a failed write) &
            // 0xFF is 10.
            EXPECT_EQ(error.resultCode() & 0xFF, 10) << error.describe();  // SQLITE_IOERR
        }
        EXPECT_GE(refuse.failures(), 1);
    }
    EXPECT_EQ(db.queryInt64("SELECT count(*) FROM t"), 1);
    // This injector only counts: the insert succeeds, and its one commit deletes the journal once.
    testing::SystemCallFaultInjector deletions(posix::SystemCall::sqliteUnlink, 0, 0, 0, "-journal");
    db.exec("INSERT INTO t VALUES(3)");
    EXPECT_EQ(deletions.matches(), 1);
    EXPECT_EQ(db.queryInt64("SELECT count(*) FROM t"), 2);
}

TEST_F(SqliteTest, ProgressHandlerInterruptsLongStatementsUntilRemoved) {
    auto moved = SqliteConnection::open(path(), SqliteConnection::Mode::readWriteCreate);
    int calls = 0;
    // SQLite calls the handler about every 1000 virtual machine instructions, and true stops the
    // statement, here on the third call.
    moved.setProgressHandler(1000, [&] { return ++calls >= 3; });
    // The handler belongs to the connection, wherever the connection object moves.
    SqliteConnection db = std::move(moved);
    // Counting 200000 generated rows takes far more than 3000 instructions, so the third call is
    // surely reached.
    const std::string count = "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<200000) SELECT count(*) FROM n";
    try {
        db.queryInt64(count);
        ADD_FAILURE() << "not interrupted";
    } catch (const SqliteError& error) {
        EXPECT_EQ(error.resultCode(), 9);  // SQLITE_INTERRUPT
    }
    EXPECT_EQ(calls, 3);
    // A period of 0 with an empty function removes the handler. The same query then runs to its
    // end and the call count stays at 3.
    db.setProgressHandler(0, {});
    EXPECT_EQ(db.queryInt64(count), 200000);
    EXPECT_EQ(calls, 3);
}

}  // namespace
}  // namespace sorvanti
