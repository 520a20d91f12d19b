#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "SorvantiSupport/Error.h"

struct sqlite3;
struct sqlite3_stmt;

// The one wrapper of SQLite. Callers map `SqliteError` to their own error cases; the layer
// never decides what a failure means to them. SQL text is fixed by the caller; values are bound.
// SQLite's file writes and deletions pass the process-wide fault hook of SystemCallFaults.h
// (sqliteWrite, sqliteUnlink), so tests can fail them or stop the process at one of them.
namespace sorvanti {

// A failed SQLite call. `resultCode()` is SQLite's (primary or extended) result code:
// failure: the call returned it; emptyStatement: preparing gave no statement (code 0);
// noRow: a query that must return a row stepped to this code (101 when it was done).
class SqliteError : public Error {
public:
    SORVANTI_ERROR_CASES(SqliteError, failure, emptyStatement, noRow)
    static SqliteError make(Case errorCase, int resultCode);
    int resultCode() const noexcept { return resultCode_; }

private:
    int resultCode_ = 0;
};

enum class SqliteType { integer = 1, real = 2, text = 3, blob = 4, null = 5 };

inline constexpr int sqliteDone = 101;
inline constexpr int sqliteRow = 100;
inline constexpr int sqliteFull = 13;
inline constexpr int sqliteBusy = 5;

// One prepared statement, finalised by its destructor on every path. Move-only. Used by one
// thread at a time, and only while its connection is open.
class SqliteStatement {
public:
    SqliteStatement() = default;
    SqliteStatement(SqliteStatement&& other) noexcept;
    SqliteStatement& operator=(SqliteStatement&& other) noexcept;
    SqliteStatement(const SqliteStatement&) = delete;
    SqliteStatement& operator=(const SqliteStatement&) = delete;
    ~SqliteStatement();

    // Parameters are 1-based; texts and blobs are copied. Throw `failure` with the code.
    void bindText(int index, std::string_view text);
    void bindBlob(int index, std::span<const std::uint8_t> bytes);
    void bindInt64(int index, std::int64_t value);

    // True for a row, false when done; any other result throws `failure` with that code.
    bool step();
    // Steps once and requires done; a row throws `failure` with 100, others their code.
    void run();
    // Clears bindings and rewinds for another run.
    void reset();

    // Columns are 0-based and read the current row.
    bool isNull(int column) const;
    SqliteType columnType(int column) const;
    std::int64_t columnInt64(int column) const;
    // NULL reads as the empty text.
    std::string columnText(int column) const;
    std::vector<std::uint8_t> columnBlob(int column) const;
    // Byte length of the column's value as stored (text or blob).
    int columnBytes(int column) const;

private:
    friend class SqliteConnection;
    SqliteStatement(sqlite3_stmt* statement) noexcept : statement_(statement) {}
    sqlite3_stmt* statement_ = nullptr;
};

// One SQLite connection, closed by its destructor (deferred close). Move-only. The connection
// is opened in serialized threading mode; still, callers use it from one thread at a time.
class SqliteConnection {
public:
    // readWrite never creates the file; readWriteCreate does when it is missing.
    enum class Mode { readWriteCreate, readWrite, readOnly };

    // Opens `path` refusing a symbolic link as the last component. Throws `failure` with the
    // result code; the half-opened handle is closed first.
    static SqliteConnection open(const std::string& path, Mode mode);

    SqliteConnection() = default;
    SqliteConnection(SqliteConnection&& other) noexcept;
    SqliteConnection& operator=(SqliteConnection&& other) noexcept;
    SqliteConnection(const SqliteConnection&) = delete;
    SqliteConnection& operator=(const SqliteConnection&) = delete;
    ~SqliteConnection();

    bool isOpen() const noexcept { return database_ != nullptr; }

    void setBusyTimeout(int milliseconds);
    // Per-connection limits: largest text or blob, and largest SQL statement, in bytes.
    void setLengthLimit(int bytes);
    void setSqlLengthLimit(int bytes);

    // Runs a script of one or more statements; throws `failure` with the code.
    void exec(const std::string& sql);
    // Throws `failure` with the code, or `emptyStatement` when the text holds no statement.
    SqliteStatement prepare(std::string_view sql);
    // Steps `sql` once and returns the first column; no row throws `noRow`.
    std::int64_t queryInt64(std::string_view sql);
    std::string queryText(std::string_view sql);

    std::int64_t lastInsertRowId() const;
    // Rows inserted, updated or deleted by the most recent such statement of this connection.
    std::int64_t changes() const;

    // Calls `interrupt` about every `instructions` virtual-machine steps of any statement of this
    // connection, on the thread running it; when it returns true the statement stops with
    // SQLITE_INTERRUPT. An empty function (or instructions <= 0) removes the handler. The
    // function must not throw (a throw counts as true) nor use this connection.
    void setProgressHandler(int instructions, std::function<bool()> interrupt);

    // Runs `body` between "BEGIN IMMEDIATE" and "COMMIT". When `body` or COMMIT throws, runs
    // "ROLLBACK" (its own failure ignored) and rethrows, so the work lands whole or not at all.
    // A failing BEGIN throws `failure` before `body` runs.
    template <typename Body>
    void immediateTransaction(Body&& body) {
        exec("BEGIN IMMEDIATE");
        try {
            body();
            exec("COMMIT");
        } catch (...) {
            try {
                exec("ROLLBACK");
            } catch (const SqliteError&) {
            }
            throw;
        }
    }

    // Closes (deferred) and returns SQLite's result code; 0 when already closed.
    int close() noexcept;

private:
    explicit SqliteConnection(sqlite3* database) noexcept : database_(database) {}
    sqlite3* database_ = nullptr;
    // Heap-held so that its address, registered with SQLite, survives moves of the connection.
    std::unique_ptr<std::function<bool()>> progress_;
};

}  // namespace sorvanti
