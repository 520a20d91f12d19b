/*
 * Opens a journal file under a chain of checks and reads it through size- and type-checked column
 * accessors that turn SQLite errors into Failure codes. The constructor checks the file, opens it,
 * checks that it is still the same file, restricts the connection and only then looks at the
 * schema. Reads go through statement(), which prepares the query and finalises it when its scope
 * ends, also on a throw. record() builds on these readers to return the original body of plain and
 * compressed rows alike, and sourceKey() builds on record().
 */
#include "SorvantiStartup/Database.h"

#include <stdexcept>

#include "SorvantiStartup/BodyCodecs.h"
#include "SorvantiStartup/PrivateFiles.h"
#include "SorvantiSupport/FileSystem.h"
#include "SorvantiSupport/Sha256.h"
#include "SorvantiSupport/Text.h"

namespace sorvanti {

namespace {

constexpr std::uint64_t freeSpaceMargin = 269484032;  // 257 MiB
constexpr std::size_t textColumnBudget = 129;
constexpr std::size_t blobColumnBudget = 8192;
constexpr std::int64_t maximumBodyBytes = 8192;

// True for a row, false when done, none when the step failed: each caller names the failure.
std::optional<bool> tryStep(SqliteStatement& query) {
    try {
        return query.step();
    } catch (const SqliteError&) {
        return std::nullopt;
    }
}

std::int64_t firstInteger(SqliteStatement& query) {
    // An empty optional also differs from true, so a failed step, a missing row and a non-integer
    // column all give the same code.
    if (tryStep(query) != true || query.columnType(0) != SqliteType::integer) throw Failure("database_integer");
    return query.columnInt64(0);
}

}  // namespace

J Record::boundary() const {
    return J::array({J::number(sequence), J::string(id), J::string(sha(body))});
}

std::optional<std::uint64_t> systemFreeSpace(const std::string& path) {
    try {
        return posix::freeSpace(path);
    } catch (const posix::PosixError&) {
        // The constructor treats an unknown amount of free space like too little, so a failed
        // query refuses a writable open.
        return std::nullopt;
    }
}

Database::Database(const std::string& path, bool writable, bool allowSchema1, const FreeSpaceProvider& freeSpace)
    : path_(path) {
    struct stat checked = privateStat(path_, false);
    if (checked.st_size > journalFileBudget) throw Failure("database_budget");
    if (writable) {
        const auto available = freeSpace(path_);
        // A 10 MiB file needs 20 + 257 = 277 MiB. The size check above caps the file at 128 MiB,
        // so the doubling cannot overflow.
        const auto needed = 2 * static_cast<std::uint64_t>(checked.st_size) + freeSpaceMargin;
        if (!available || *available < needed) throw Failure("maintenance_free_space");
    }
    try {
        db_ = SqliteConnection::open(path_, writable ? SqliteConnection::Mode::readWrite
                                                     : SqliteConnection::Mode::readOnly);
    } catch (const SqliteError&) {
        throw Failure("database_open");
    }
    try {
        // The path is looked up a second time after the open; a different device or inode means
        // the file was replaced since the first check.
        struct stat reopened = privateStat(path_, false);
        if (reopened.st_dev != checked.st_dev || reopened.st_ino != checked.st_ino) throw Failure("database_changed");
        auto& connection = *db_;
        auto script = [&](const std::string& sql) {
            try {
                connection.exec(sql);
            } catch (const SqliteError&) {
                throw Failure("database_statement");
            }
        };
        try {
            connection.setBusyTimeout(200);
        } catch (const SqliteError&) {
            throw Failure("database_statement");
        }
        // SQLite itself now refuses any string, blob or row above 16384 bytes, twice the blob
        // column budget, before the column readers see it.
        connection.setLengthLimit(16384);
        connection.setSqlLengthLimit(32768);
        script("PRAGMA trusted_schema=OFF; PRAGMA cache_size=-256; PRAGMA mmap_size=0; PRAGMA temp_store=MEMORY");
        if (!writable) script("PRAGMA query_only=ON");
        if (number("PRAGMA application_id") != journalMagic) throw Failure("source_schema");
        const std::int64_t version = number("PRAGMA user_version");
        if (version != 2 && !(allowSchema1 && version == 1)) throw Failure("maintenance_schema2_required");
        if (writable) {
            if (text("PRAGMA journal_mode") != "delete" || number("PRAGMA page_size") != 4096) {
                throw Failure("database_mode");
            }
            script("PRAGMA synchronous=EXTRA; PRAGMA fullfsync=ON");
            // 32768 pages of 4096 bytes make 134217728, the same as journalFileBudget, so writes
            // cannot grow the file past what a later open accepts. SQLite answers with the limit
            // in force, which is why the reply is compared.
            if (number("PRAGMA max_page_count=32768") != 32768) throw Failure("database_page_budget");
        }
    } catch (...) {
        // The destructor does not run for an object whose constructor throws, so the connection is
        // closed here before the failure goes on.
        close();
        throw;
    }
}

Database::~Database() { close(); }

int Database::close() noexcept {
    if (!db_) return 0;
    const int code = db_->close();
    // Emptying db_ makes a second call return 0 and makes connection() throw instead of using a
    // closed handle.
    db_.reset();
    return code;
}

SqliteConnection& Database::connection() {
    if (!db_) throw std::logic_error("journal database used after close");
    return *db_;
}

SqliteStatement Database::prepare(std::string_view sql) {
    try {
        // A use after close leaves as std::logic_error, not as "database_prepare": the handler
        // below catches SqliteError alone.
        return connection().prepare(sql);
    } catch (const SqliteError&) {
        throw Failure("database_prepare");
    }
}

std::int64_t Database::number(std::string_view sql) { return statement(sql, firstInteger); }

std::int64_t Database::number(std::string_view sql, std::string_view parameter) {
    return statement(sql, [&](SqliteStatement& query) {
        try {
            query.bindText(1, parameter);
        } catch (const SqliteError&) {
            throw Failure("database_bind");
        }
        return firstInteger(query);
    });
}

std::string Database::text(std::string_view sql) {
    return statement(sql, [](SqliteStatement& query) {
        if (tryStep(query) != true) throw Failure("database_text");
        return string(query, 0);
    });
}

std::string Database::string(const SqliteStatement& statement, int column) {
    // Type and size are checked before the value is copied out, so an oversized column costs no
    // allocation here.
    if (statement.columnType(column) != SqliteType::text ||
        static_cast<std::size_t>(statement.columnBytes(column)) > textColumnBudget) {
        throw Failure("database_text");
    }
    std::string value = statement.columnText(column);
    if (!text::isValidUTF8(value)) throw Failure("database_utf8");
    return value;
}

std::string Database::blob(const SqliteStatement& statement, int column) {
    if (statement.columnType(column) != SqliteType::blob ||
        static_cast<std::size_t>(statement.columnBytes(column)) > blobColumnBudget) {
        throw Failure("database_blob");
    }
    const auto bytes = statement.columnBlob(column);
    return std::string(bytes.begin(), bytes.end());
}

J Database::identity() {
    // LIMIT 2 leaves room for a second match, which the later step must not find; LIMIT 1 would
    // hide a duplicate.
    return statement("SELECT substr(hotel,1,129),substr(device,1,129) FROM identity WHERE singleton=1 LIMIT 2",
                     [](SqliteStatement& query) {
                         if (tryStep(query) != true) throw Failure("database_identity");
                         J result = J::object({{"hotelID", J::string(string(query, 0))},
                                               {"deviceID", J::string(string(query, 1))}});
                         // Only a clean end of the rows equals false; another row and a failed
                         // step both throw.
                         if (tryStep(query) != false) throw Failure("database_identity");
                         return result;
                     });
}

StoredRecord Database::record(std::int64_t sequence) {
    const bool schema2 = number("PRAGMA user_version") == 2;
    // The body is cut one byte above the 8192 budget: a blob of 9000 bytes arrives as 8193 and
    // blob() rejects it, where a cut at 8192 would pass as a shortened body. The digest is
    // likewise cut at 33 bytes, so an overlong one fails the size test of 32.
    std::string sql = "SELECT sequence,substr(id,1,129),CAST(substr(body,1,8193) AS BLOB),";
    // For schema 1 the constants fill columns 3 to 7 with what a plain row holds, so one set of
    // checks below serves both schemas.
    sql += schema2 ? "body_codec,body_length,CAST(substr(body_sha256,1,33) AS BLOB),(SELECT substr(manifest,1,65) FROM "
                     "archive_receipts WHERE receipt_id=events.archive_receipt),archive_receipt"
                   : "0,0,NULL,NULL,NULL";
    sql += " FROM events WHERE sequence=?";
    return statement(sql, [&](SqliteStatement& query) {
        try {
            query.bindInt64(1, sequence);
        } catch (const SqliteError&) {
            throw Failure("database_prepare");
        }
        if (tryStep(query) != true) throw Failure("source_row_missing");
        StoredRecord stored;
        stored.record.sequence = sequence;
        stored.record.id = string(query, 1);
        // substr() of a zero-length blob is NULL; the NOT NULL column then held an empty body.
        std::string body = query.isNull(2) ? std::string() : blob(query, 2);
        if (body.empty() || query.columnType(3) != SqliteType::integer || query.columnType(4) != SqliteType::integer) {
            throw Failure("body_metadata");
        }
        stored.codec = query.columnInt64(3);
        const std::int64_t length = query.columnInt64(4);
        if (stored.codec != plainBodyCodec) {
            if (stored.codec != compressedBodyCodec || length < 1 || length > maximumBodyBytes) {
                throw Failure("compressed_metadata");
            }
            const std::string digest = blob(query, 5);
            const std::string manifest = string(query, 6);
            if (digest.size() != 32 || !hashName(manifest)) throw Failure("compressed_metadata");
            // Output is bounded by the fixed maximum, not by the stored length, which is compared
            // afterwards: a row that claims 300 bytes but restores to 299 fails as
            // "body_integrity", as does one whose digest differs.
            std::string restored = inflateBounded(body, static_cast<std::size_t>(maximumBodyBytes), false);
            const auto restoredDigest = Sha256::digest(restored);
            if (restored.size() != static_cast<std::size_t>(length) ||
                std::string_view(reinterpret_cast<const char*>(restoredDigest.data()), restoredDigest.size()) != digest) {
                throw Failure("body_integrity");
            }
            body = std::move(restored);
        } else if (length != 0 || !query.isNull(5) || !query.isNull(6) || !query.isNull(7)) {
            throw Failure("plain_metadata");
        }
        stored.record.body = std::move(body);
        // Column 0 is read before the last step, since stepping moves the statement off the row.
        // That step must report the end, so a second row for the sequence throws.
        if (query.columnType(0) != SqliteType::integer || query.columnInt64(0) != sequence || tryStep(query) != false) {
            throw Failure("source_sequence");
        }
        return stored;
    });
}

std::string Database::sourceKey(const J& identity) {
    // An empty journal throws "source_row_missing" here. The path is hashed as given, so another
    // spelling of the same file's path gives another key.
    const Record first = record(1).record;
    return sha(J::object({{"path", J::string(path_)}, {"identity", identity}, {"first", first.boundary()}}).text());
}

}  // namespace sorvanti
