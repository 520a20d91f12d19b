#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "SorvantiStartup/J.h"
#include "SorvantiSupport/Sqlite.h"

namespace sorvanti {

// One journal event as maintenance sees it. `body` holds the bytes the player wrote (restored
// and verified for an archived row). Equal when all three fields are equal byte for byte.
struct Record {
    std::int64_t sequence = 0;
    std::string id;
    std::string body;

    // [sequence, id, lower-case hexadecimal SHA-256 of body]: names one event in vault
    // manifests and in the source key.
    J boundary() const;
    bool operator==(const Record&) const = default;
};

struct PacketProof;

// What one compaction transaction changed: rows moved to codec 1 and the stored bytes saved.
struct CompactionCounts {
    std::int64_t compactedEvents = 0;
    std::int64_t storedBodyBytesSaved = 0;
    bool operator==(const CompactionCounts&) const = default;
};

// A record together with how its body is stored (0 plain, 1 compressed).
struct StoredRecord {
    Record record;
    std::int64_t codec = 0;
};

// The journal's application identifier "SRVJ".
inline constexpr std::int64_t journalMagic = 1397904970;
// Largest journal file the launcher opens: 2^27 bytes.
inline constexpr std::int64_t journalFileBudget = 134217728;

// Bytes available on the file system holding a path; none when the query fails.
using FreeSpaceProvider = std::function<std::optional<std::uint64_t>(const std::string& path)>;
// statvfs: available blocks times the fragment size.
std::optional<std::uint64_t> systemFreeSpace(const std::string& path);

// The verified connection to a lane's `events.sqlite`. The constructor refuses any file it
// cannot vouch for before a row is read (owner and mode, size, replacement between check and
// open, application identifier, schema version and, for writing, free space, journal mode and
// page size). It takes no lock: the caller holds the lane's `archive.lock` and `journal.lock`
// while it is open. Single-threaded. Every operation throws Failure; none retries.
class Database {
public:
    // Opens `path` read-only or read-write (never creating it, never through a symbolic link).
    // User version 2 is demanded, or 1 or 2 with `allowSchema1`. A writable open asks
    // `freeSpace` for at least twice the file's size plus 257 MiB. A failed open leaves no
    // connection behind.
    Database(const std::string& path, bool writable, bool allowSchema1,
             const FreeSpaceProvider& freeSpace = systemFreeSpace);
    // Closes the connection and ignores the result; callers that must know it call close().
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    // The path exactly as given to the constructor.
    const std::string& path() const noexcept { return path_; }
    bool isOpen() const noexcept { return db_.has_value(); }
    // Closes the connection; returns SQLite's result code (0 also when already closed).
    int close() noexcept;
    // The open connection, for scripts and transactions of later steps; std::logic_error after
    // close().
    SqliteConnection& connection();

    // Column 0 of the first row of one statement, which must be an integer ("database_prepare",
    // "database_integer").
    std::int64_t number(std::string_view sql);
    // Column 0 of the first row of one statement as text ("database_prepare", "database_text",
    // "database_utf8").
    std::string text(std::string_view sql);

    // The same for a statement whose one parameter is bound to the text `parameter`
    // ("database_bind" when binding fails).
    std::int64_t number(std::string_view sql, std::string_view parameter);

    // Prepares one statement ("database_prepare" for a failure or an empty text), hands it to
    // `body` and finalises it whatever `body` does; returns what `body` returns.
    template <typename Body>
    auto statement(std::string_view sql, Body&& body) -> decltype(body(std::declval<SqliteStatement&>())) {
        SqliteStatement prepared = prepare(sql);
        return body(prepared);
    }

    // A text column of at most 129 bytes ("database_text") that is UTF-8 ("database_utf8").
    static std::string string(const SqliteStatement& statement, int column);
    // A blob column of at most 8192 bytes ("database_blob"); a zero-length blob reads as "".
    static std::string blob(const SqliteStatement& statement, int column);

    // The single identity row as {hotelID, deviceID}; "database_identity" for none or several.
    J identity();
    // One event by sequence, with an archived body inflated and checked against its length and
    // digest. Works on schema 1 and 2.
    StoredRecord record(std::int64_t sequence);
    // Lower-case hexadecimal SHA-256 of the canonical text of {path, identity, first: boundary of
    // event 1}. Unchanged by compaction, since the restored body is hashed.
    std::string sourceKey(const J& identity);

    // The content digest of the journal: {events, bodyBytes, sha256, identity, nextSequence},
    // the hash taken over every row in sequence order as the canonical text of [sequence, id,
    // acknowledged, stored body length] followed by the stored body bytes. It is unchanged by a
    // schema migration and changed by any appended, acknowledged or rewritten event. Demands
    // sequences 1, 2, 3... up to 100000, acknowledgements 0 or 1, UUID ids, non-empty bodies of
    // at most 64 MiB together and no trigger or view: "unexpected_database_objects",
    // "source_sequence_or_ack", "invalid_uuid", "source_body_budget", "empty_source",
    // "database_read", and the stop and deadline codes of the preparation modes.
    J originalDigest();

    // Replaces the bodies of the proven batch by their zlib form (codec 1), in one IMMEDIATE
    // transaction on a writable schema-2 connection: the journal must still be the lane's
    // (`identity`, `sourceKey`: "foreign_source") and hold exactly the proven rows
    // ("source_body_changed"); rows already at codec 1 and bodies that would not save more than
    // 48 bytes are left as they are; each changed row names the manifest's archive receipt
    // (added to `archive_receipts` once). Any failure rolls the whole batch back. Codes also
    // "database_statement", "database_bind", "database_update", "compress_failed" and those of
    // record().
    CompactionCounts compact(const PacketProof& proof, const J& identity, const std::string& sourceKey);

private:
    SqliteStatement prepare(std::string_view sql);

    std::string path_;
    std::optional<SqliteConnection> db_;
};

}  // namespace sorvanti
