/*
 * Wraps SQLite handles in move-only owners and turns unexpected result codes into SqliteError.
 * SqliteConnection::open() first routes SQLite's write and unlink calls through the fault hook,
 * then opens the handle. prepare() compiles SQL into a SqliteStatement, which is bound, stepped
 * and read by column, and reset() readies it for another run; queryInt64() and queryText() go from
 * SQL to one value in a single call. A move sets the source's raw pointer to null, so each handle
 * has one owner to release it.
 */
#include "SorvantiSupport/Sqlite.h"

#include <sqlite3.h>

#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <utility>

#include "SorvantiSupport/SystemCallFaults.h"

namespace sorvanti {

SqliteError SqliteError::make(Case errorCase, int resultCode) {
    SqliteError error(errorCase, std::to_string(resultCode));
    error.resultCode_ = resultCode;
    return error;
}

namespace {

[[noreturn]] void fail(int code) { throw SqliteError::make(SqliteError::Case::failure, code); }

void check(int code) {
    if (code != SQLITE_OK) fail(code);
}

// SQLite's unix file layer makes its writes and deletions through a table of replaceable
// system calls. Routing them through the process-wide fault hook lets tests fail a database
// write or stop the process at any write of a commit; without a hook they cost one atomic load.
using WriteCall = ssize_t (*)(int, const void*, size_t);
using PwriteCall = ssize_t (*)(int, const void*, size_t, off_t);
using Pwrite64Call = ssize_t (*)(int, const void*, size_t, off64_t);
using UnlinkCall = int (*)(const char*);

// The real calls, filled in by route() before its hook is installed; a hook calls through them
// when no fault is injected.
WriteCall systemWrite = nullptr;
PwriteCall systemPwrite = nullptr;
Pwrite64Call systemPwrite64 = nullptr;
UnlinkCall systemUnlink = nullptr;

// SQLite reads errno after a result of -1, so the injected number decides its error: ENOSPC, for
// example, comes out as SQLITE_FULL.
bool writeRefused() {
    if (const int error = posix::injectedFault(posix::SystemCall::sqliteWrite)) {
        errno = error;
        return true;
    }
    return false;
}

ssize_t hookedWrite(int fd, const void* data, size_t size) {
    return writeRefused() ? -1 : systemWrite(fd, data, size);
}
ssize_t hookedPwrite(int fd, const void* data, size_t size, off_t offset) {
    return writeRefused() ? -1 : systemPwrite(fd, data, size, offset);
}
ssize_t hookedPwrite64(int fd, const void* data, size_t size, off64_t offset) {
    return writeRefused() ? -1 : systemPwrite64(fd, data, size, offset);
}
int hookedUnlink(const char* path) {
    if (const int error = posix::injectedFault(posix::SystemCall::sqliteUnlink, path)) {
        errno = error;
        return -1;
    }
    return systemUnlink(path);
}

template <typename Call>
void route(sqlite3_vfs* vfs, const char* name, Call& original, Call hooked) {
    // Saved before the hook is installed, since the hook calls it. A null result means SQLite has
    // no such call to offer; the entry is then left alone, so no hook runs with a null original.
    original = reinterpret_cast<Call>(vfs->xGetSystemCall(vfs, name));
    if (original != nullptr) vfs->xSetSystemCall(vfs, name, reinterpret_cast<sqlite3_syscall_ptr>(hooked));
}

// Replacing system calls is not thread-safe in SQLite: done once, before the first connection.
void routeSystemCallsThroughFaultHook() {
    static std::once_flag once;
    std::call_once(once, [] {
        sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr);
        // The system call members exist from version 3 of the VFS structure; with an older one the
        // database works without the hook.
        if (vfs == nullptr || vfs->iVersion < 3 || vfs->xSetSystemCall == nullptr) return;
        route(vfs, "write", systemWrite, &hookedWrite);
        route(vfs, "pwrite", systemPwrite, &hookedPwrite);
        route(vfs, "pwrite64", systemPwrite64, &hookedPwrite64);
        route(vfs, "unlink", systemUnlink, &hookedUnlink);
    });
}

}  // namespace

// MARK: statement

SqliteStatement::SqliteStatement(SqliteStatement&& other) noexcept
    : statement_(std::exchange(other.statement_, nullptr)) {}

SqliteStatement& SqliteStatement::operator=(SqliteStatement&& other) noexcept {
    if (this != &other) {
        sqlite3_finalize(statement_);
        statement_ = std::exchange(other.statement_, nullptr);
    }
    return *this;
}

SqliteStatement::~SqliteStatement() { sqlite3_finalize(statement_); }

void SqliteStatement::bindText(int index, std::string_view text) {
    check(sqlite3_bind_text64(statement_, index, text.data(), text.size(), SQLITE_TRANSIENT,
                              SQLITE_UTF8));
}

void SqliteStatement::bindBlob(int index, std::span<const std::uint8_t> bytes) {
    // A zero-length blob still binds a blob, not NULL.
    static const std::uint8_t empty = 0;
    // An empty span may have a null pointer, which sqlite3_bind_blob64() would store as NULL; the
    // static byte gives it a valid address with length 0.
    const void* data = bytes.empty() ? &empty : bytes.data();
    check(sqlite3_bind_blob64(statement_, index, data, bytes.size(), SQLITE_TRANSIENT));
}

void SqliteStatement::bindInt64(int index, std::int64_t value) {
    check(sqlite3_bind_int64(statement_, index, value));
}

bool SqliteStatement::step() {
    const int code = sqlite3_step(statement_);
    if (code == SQLITE_ROW) return true;
    if (code == SQLITE_DONE) return false;
    fail(code);
}

void SqliteStatement::run() {
    const int code = sqlite3_step(statement_);
    if (code != SQLITE_DONE) fail(code);
}

void SqliteStatement::reset() {
    // The result is ignored because it only repeats the error of the last step, which step() or
    // run() has already thrown. Bindings need their own call: sqlite3_reset() keeps them.
    sqlite3_reset(statement_);
    sqlite3_clear_bindings(statement_);
}

bool SqliteStatement::isNull(int column) const {
    return sqlite3_column_type(statement_, column) == SQLITE_NULL;
}

SqliteType SqliteStatement::columnType(int column) const {
    return static_cast<SqliteType>(sqlite3_column_type(statement_, column));
}

std::int64_t SqliteStatement::columnInt64(int column) const {
    return sqlite3_column_int64(statement_, column);
}

std::string SqliteStatement::columnText(int column) const {
    const auto* text = sqlite3_column_text(statement_, column);
    // Asked after sqlite3_column_text(), which may convert the value: integer 42 becomes the text
    // "42", and the size is then 2.
    const int size = sqlite3_column_bytes(statement_, column);
    if (text == nullptr) return {};
    return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(size));
}

std::vector<std::uint8_t> SqliteStatement::columnBlob(int column) const {
    const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(statement_, column));
    const int size = sqlite3_column_bytes(statement_, column);
    // SQLite gives a null pointer for a zero-length blob as for NULL, so both read as an empty
    // vector; isNull() tells them apart.
    if (data == nullptr || size <= 0) return {};
    return std::vector<std::uint8_t>(data, data + size);
}

int SqliteStatement::columnBytes(int column) const { return sqlite3_column_bytes(statement_, column); }

// MARK: connection

SqliteConnection SqliteConnection::open(const std::string& path, Mode mode) {
    int flags = SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_NOFOLLOW;
    switch (mode) {
    case Mode::readWriteCreate: flags |= SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE; break;
    case Mode::readWrite: flags |= SQLITE_OPEN_READWRITE; break;
    case Mode::readOnly: flags |= SQLITE_OPEN_READONLY; break;
    }
    routeSystemCallsThroughFaultHook();
    sqlite3* database = nullptr;
    const int code = sqlite3_open_v2(path.c_str(), &database, flags, nullptr);
    if (code != SQLITE_OK) {
        // A failed open usually still yields a handle that must be closed; a null one is accepted.
        sqlite3_close_v2(database);
        fail(code);
    }
    return SqliteConnection(database);
}

SqliteConnection::SqliteConnection(SqliteConnection&& other) noexcept
    : database_(std::exchange(other.database_, nullptr)), progress_(std::move(other.progress_)) {}

SqliteConnection& SqliteConnection::operator=(SqliteConnection&& other) noexcept {
    if (this != &other) {
        close();
        database_ = std::exchange(other.database_, nullptr);
        progress_ = std::move(other.progress_);
    }
    return *this;
}

SqliteConnection::~SqliteConnection() { close(); }

void SqliteConnection::setBusyTimeout(int milliseconds) {
    check(sqlite3_busy_timeout(database_, milliseconds));
}

void SqliteConnection::setLengthLimit(int bytes) {
    // sqlite3_limit() returns the former limit and not a result code, so there is nothing to
    // check; a negative value changes nothing.
    sqlite3_limit(database_, SQLITE_LIMIT_LENGTH, bytes);
}

void SqliteConnection::setSqlLengthLimit(int bytes) {
    sqlite3_limit(database_, SQLITE_LIMIT_SQL_LENGTH, bytes);
}

void SqliteConnection::exec(const std::string& sql) {
    check(sqlite3_exec(database_, sql.c_str(), nullptr, nullptr, nullptr));
}

SqliteStatement SqliteConnection::prepare(std::string_view sql) {
    sqlite3_stmt* statement = nullptr;
    // The length is passed because a string_view need not end in a null byte. With a null tail
    // argument, the position after the first statement is not reported; one statement is compiled
    // per call.
    const int code = sqlite3_prepare_v2(database_, sql.data(), static_cast<int>(sql.size()),
                                        &statement, nullptr);
    if (code != SQLITE_OK) {
        sqlite3_finalize(statement);
        fail(code);
    }
    // Text of only spaces or comments compiles with SQLITE_OK but gives no statement.
    if (statement == nullptr) throw SqliteError::make(SqliteError::Case::emptyStatement, 0);
    return SqliteStatement(statement);
}

std::int64_t SqliteConnection::queryInt64(std::string_view sql) {
    auto statement = prepare(sql);
    // Calls sqlite3_step() directly, not step(), so that SQLITE_DONE can become noRow while other
    // codes, such as SQLITE_BUSY, stay `failure`.
    const int code = sqlite3_step(statement.statement_);
    if (code == SQLITE_ROW) return statement.columnInt64(0);
    if (code == SQLITE_DONE) throw SqliteError::make(SqliteError::Case::noRow, code);
    fail(code);
}

std::string SqliteConnection::queryText(std::string_view sql) {
    auto statement = prepare(sql);
    const int code = sqlite3_step(statement.statement_);
    if (code == SQLITE_ROW) return statement.columnText(0);
    if (code == SQLITE_DONE) throw SqliteError::make(SqliteError::Case::noRow, code);
    fail(code);
}

std::int64_t SqliteConnection::lastInsertRowId() const {
    return sqlite3_last_insert_rowid(database_);
}

std::int64_t SqliteConnection::changes() const { return sqlite3_changes64(database_); }

void SqliteConnection::setProgressHandler(int instructions, std::function<bool()> interrupt) {
    if (instructions <= 0 || !interrupt) {
        sqlite3_progress_handler(database_, 0, nullptr, nullptr);
        progress_.reset();
        return;
    }
    auto handler = std::make_unique<std::function<bool()>>(std::move(interrupt));
    sqlite3_progress_handler(database_, instructions, [](void* context) -> int {
        try {
            return (*static_cast<std::function<bool()>*>(context))() ? 1 : 0;
        } catch (...) {
            // An exception must not unwind through SQLite's C frames, so it becomes a request to
            // interrupt.
            return 1;
        }
    }, handler.get());
    // Replaced only now: SQLite already points to the new function when the old one is destroyed.
    progress_ = std::move(handler);
}

int SqliteConnection::close() noexcept {
    if (database_ == nullptr) return SQLITE_OK;
    // With statements still open, sqlite3_close_v2() returns SQLITE_OK and frees the connection
    // once the last one is finalised. The exchange leaves null, so a second close() or the
    // destructor does nothing.
    const int code = sqlite3_close_v2(std::exchange(database_, nullptr));
    progress_.reset();
    return code;
}

}  // namespace sorvanti

// The header spells out these numbers and does not include sqlite3.h; a mismatch stops the build
// here. columnType() relies on this, as it casts SQLite's code straight to SqliteType.
static_assert(static_cast<int>(sorvanti::SqliteType::integer) == SQLITE_INTEGER);
static_assert(static_cast<int>(sorvanti::SqliteType::real) == SQLITE_FLOAT);
static_assert(static_cast<int>(sorvanti::SqliteType::text) == SQLITE_TEXT);
static_assert(static_cast<int>(sorvanti::SqliteType::blob) == SQLITE_BLOB);
static_assert(static_cast<int>(sorvanti::SqliteType::null) == SQLITE_NULL);
static_assert(sorvanti::sqliteDone == SQLITE_DONE && sorvanti::sqliteRow == SQLITE_ROW);
static_assert(sorvanti::sqliteFull == SQLITE_FULL && sorvanti::sqliteBusy == SQLITE_BUSY);
