/*
 * Reads one page of a journal's events for upload, together with the hashes that tie the page to
 * the rows before it. page() checks the cursor and the paths, then readSnapshot() copies the
 * needed rows within one transaction and closes the connection. Only then does page() compare the
 * copied rows with each other and pass them through plainBody(), which restores, decodes and
 * validates a body. Sizes are bounded in stages: in the SQL by substr and LIMIT, in fetch() by row
 * and column checks, and in page() by the total of plain bytes.
 */
#include "SorvantiJournal/JournalCollectionReader.h"

#include <unistd.h>

#include <cctype>

#include "SorvantiJournal/JournalBodyCompression.h"
#include "SorvantiJournal/JournalDatabaseFormat.h"
#include "SorvantiSupport/Base64.h"
#include "SorvantiSupport/FileSystem.h"
#include "SorvantiSupport/Sha256.h"
#include "SorvantiSupport/Sqlite.h"

namespace sorvanti {

namespace {

constexpr std::int64_t maximumCursor = 9007199254739999;
constexpr std::int64_t maximumDatabaseBytes = 536870912;
constexpr std::size_t maximumPageBodyBytes = 65536;

[[noreturn]] void fail(JournalError::Case errorCase) { throw JournalError(errorCase); }

// The path itself must be of the kind, owned by the real user, without group or other bits.
posix::FileStatus privatePath(const std::filesystem::path& path, bool directory) {
    std::optional<posix::FileStatus> status;
    try {
        status = posix::lstatPath(path);
    } catch (const posix::PosixError&) {
        fail(JournalError::Case::unsafePath);
    }
    const auto kind = directory ? posix::FileType::directory : posix::FileType::regular;
    // lstat does not follow a symbolic link, so a link fails the type test even when its target
    // would pass. Mode 0700 gives 0 under the mask; 0750 leaves 050 and is refused.
    if (!status || status->type != kind || status->owner != ::getuid() || (status->permissions() & 077) != 0) {
        fail(JournalError::Case::unsafePath);
    }
    return *status;
}

// A row as fetched, in the column order of the select. The body may still be compressed; sha and
// receipt are empty where the column is NULL.
struct Raw {
    std::int64_t sequence = 0;
    std::string id;
    std::vector<std::uint8_t> body;
    std::int64_t codec = 0;
    std::int64_t length = 0;
    std::optional<std::vector<std::uint8_t>> sha;
    std::optional<std::string> receipt;
};

std::int64_t number(SqliteConnection& db, const char* sql) {
    auto statement = db.prepare(sql);
    if (!statement.step()) throw SqliteError::make(SqliteError::Case::noRow, sqliteDone);
    return statement.columnInt64(0);
}

// The SQL must yield the seven columns in the order of Raw. The row check runs before a row is
// added, so 64 rows pass and a 65th throws.
std::vector<Raw> fetch(SqliteConnection& db, const std::string& sql) {
    auto statement = db.prepare(sql);
    std::vector<Raw> rows;
    while (statement.step()) {
        if (rows.size() == 64) throw SqliteError::make(SqliteError::Case::failure, sqliteRow);
        Raw raw;
        if (statement.columnType(1) != SqliteType::text || statement.columnBytes(1) > 36) {
            fail(JournalError::Case::invalidDatabase);
        }
        // The select cuts bodies at 8193 bytes, so an oversized one arrives here as 8193 and is
        // refused.
        const int bodyBytes = statement.columnBytes(2);
        if (statement.isNull(2) || bodyBytes < 1 || bodyBytes > 8192) fail(JournalError::Case::invalidDatabase);
        raw.sequence = statement.columnInt64(0);
        raw.id = statement.columnText(1);
        raw.body = statement.columnBlob(2);
        raw.codec = statement.columnInt64(3);
        raw.length = statement.columnInt64(4);
        if (!statement.isNull(5)) raw.sha = statement.columnBlob(5);
        if (!statement.isNull(6)) raw.receipt = statement.columnText(6);
        rows.push_back(std::move(raw));
    }
    return rows;
}

std::string lowercased(std::string text) {
    for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The plain body of a fetched row, checked against its row and the expected owner.
std::vector<std::uint8_t> plainBody(const Raw& raw, const JournalIdentity& identity) {
    std::vector<std::uint8_t> body;
    if (raw.codec == 1) {
        if (!raw.sha || !raw.receipt) fail(JournalError::Case::invalidDatabase);
        body = JournalBodyCompression::decode(raw.body, raw.length, *raw.sha, *raw.receipt);
    } else if (raw.codec == 0) {
        // An uncompressed body carries no archive data; layout version 1 meets this because the
        // select supplies 0,0,NULL,NULL.
        if (raw.length != 0 || raw.sha || raw.receipt) fail(JournalError::Case::invalidDatabase);
        body = raw.body;
    } else {
        fail(JournalError::Case::invalidDatabase);
    }
    const auto event = JournalEvent::decode(body);
    event.validate();
    // The row's id may be in either case, so both sides are compared in lower case. A body whose
    // id differs from its row's counts as wrongIdentity, like one of another owner.
    if (event.id.lowercaseString() != lowercased(raw.id) || event.identity.hotelID != identity.hotelID ||
        event.identity.deviceID != identity.deviceID) {
        fail(JournalError::Case::wrongIdentity);
    }
    return body;
}

struct Snapshot {
    std::vector<Raw> first;
    std::vector<Raw> boundary;
    std::int64_t latest = 0;
    std::vector<Raw> rows;
};

Snapshot readSnapshot(const std::string& databasePath, const JournalIdentity& identity, std::int64_t after) {
    auto db = SqliteConnection::open(databasePath, SqliteConnection::Mode::readOnly);
    db.setBusyTimeout(0);
    db.setLengthLimit(16384);
    // SQLite's plain BEGIN takes no lock yet; the first read after it fixes the state that the
    // later queries see, so latest, boundary and rows agree even while a writer appends.
    db.exec("PRAGMA query_only=ON; PRAGMA trusted_schema=OFF; PRAGMA cache_size=-128; PRAGMA mmap_size=0; BEGIN");
    if (number(db, "PRAGMA application_id") != journalApplicationID) fail(JournalError::Case::invalidDatabase);
    const auto version = number(db, "PRAGMA user_version");
    if (version != 1 && version != 2) fail(JournalError::Case::invalidDatabase);
    {
        auto owner = db.prepare("SELECT hotel,device FROM identity WHERE singleton=1");
        // An error while stepping or reading the row is reported as wrongIdentity. A failed
        // prepare lies outside this try and becomes a storage error in page().
        try {
            if (!owner.step() || owner.isNull(0) || owner.isNull(1) || owner.columnText(0) != identity.hotelID ||
                owner.columnText(1) != identity.deviceID) {
                fail(JournalError::Case::wrongIdentity);
            }
        } catch (const SqliteError&) {
            fail(JournalError::Case::wrongIdentity);
        }
    }
    // Version 1 gets constants in place of the codec columns, so fetch() reads both layouts alike.
    // The cuts at 33 and 65 let an overlong digest or manifest arrive one too long, which
    // JournalBodyCompression::decode() refuses.
    const std::string columns =
        version == 1 ? "0,0,NULL,NULL"
                     : "body_codec,body_length,substr(body_sha256,1,33),(SELECT substr(manifest,1,65) FROM "
                       "archive_receipts WHERE receipt_id=events.archive_receipt)";
    // Only fixed text and the validated cursor's decimal form enter these statements.
    const std::string select = "SELECT sequence,id,substr(body,1,8193)," + columns + " FROM events ";
    Snapshot snapshot;
    snapshot.first = fetch(db, select + "ORDER BY sequence LIMIT 1");
    if (after != 0) snapshot.boundary = fetch(db, select + "WHERE sequence=" + std::to_string(after) + " LIMIT 1");
    snapshot.latest = number(db, "SELECT COALESCE(MAX(sequence),0) FROM events");
    snapshot.rows = fetch(db, select + "WHERE sequence>" + std::to_string(after) + " ORDER BY sequence LIMIT 64");
    db.exec("COMMIT");
    // When closing fails, the rows already copied are given up and page() reports a storage error.
    const int closed = db.close();
    if (closed != 0) throw SqliteError::make(SqliteError::Case::failure, closed);
    return snapshot;
}

}  // namespace

std::string JournalCopyRow::hash(std::span<const std::uint8_t> bytes) { return Sha256::hex(bytes); }

std::string JournalCopyRow::bodySHA256() const {
    const auto body = base64::decode(bodyBase64);
    return hash(body ? std::span<const std::uint8_t>(*body) : std::span<const std::uint8_t>());
}

JsonValue JournalCopyRow::json() const {
    return JsonValue{{"bodyBase64", bodyBase64}, {"id", id}, {"sequence", sequence}};
}

JournalCopyRow JournalCopyRow::fromJson(const JsonObjectReader& object) {
    return JournalCopyRow{object.int64("sequence"), object.string("id"), object.string("bodyBase64")};
}

namespace JournalCollectionReader {

JournalCopyPage page(const std::filesystem::path& directory, const JournalIdentity& identity, std::int64_t after) {
    if (after < 0 || after > maximumCursor) fail(JournalError::Case::invalidEvent);
    // Checked before canonical() resolves links, because the resolved path would no longer show
    // that the directory was itself a link.
    privatePath(directory, true);
    std::error_code resolveError;
    const auto resolved = std::filesystem::canonical(directory, resolveError);
    if (resolveError) fail(JournalError::Case::unsafePath);
    const std::string databasePath = resolved.string() + "/events.sqlite";
    const auto status = privatePath(databasePath, false);
    if (status.size < 1 || status.size > maximumDatabaseBytes) fail(JournalError::Case::invalidDatabase);

    Snapshot snapshot;
    try {
        snapshot = readSnapshot(databasePath, identity, after);
    } catch (const SqliteError& error) {
        throw JournalError::makeStorage(error.resultCode());
    }

    // With after 10 and latest 7 the cursor lies past the journal's end. Otherwise event 10 itself
    // must still exist, so that its hash can be given as the boundary.
    if (snapshot.latest < after) fail(JournalError::Case::invalidDatabase);
    if (after != 0 && snapshot.boundary.size() != 1) fail(JournalError::Case::invalidDatabase);
    if (!snapshot.first.empty() && snapshot.first.front().sequence != 1) fail(JournalError::Case::invalidDatabase);
    if (snapshot.first.empty() && snapshot.latest != 0) fail(JournalError::Case::invalidDatabase);

    JournalCopyPage result;
    result.latestSequence = snapshot.latest;
    result.databaseBytes = status.size;
    // The hashes are taken over the plain body, so the same body gives the same hash whether it is
    // stored compressed or not.
    if (!snapshot.first.empty()) result.anchor = JournalCopyRow::hash(plainBody(snapshot.first.front(), identity));
    if (!snapshot.boundary.empty()) {
        result.boundarySHA256 = JournalCopyRow::hash(plainBody(snapshot.boundary.front(), identity));
    }
    std::size_t total = 0;
    for (const auto& raw : snapshot.rows) {
        const auto body = plainBody(raw, identity);
        // The row that would pass the bound is left for a later page. A page still moves forward,
        // because one body has at most 8192 bytes: eight full ones make 65536 and a ninth stops
        // the loop.
        total += body.size();
        if (total > maximumPageBodyBytes) break;
        // After cursor 10 the rows must be 11, 12 and so on; a gap fails the whole call instead of
        // shortening the page.
        if (raw.sequence != after + static_cast<std::int64_t>(result.rows.size()) + 1) {
            fail(JournalError::Case::invalidDatabase);
        }
        result.rows.push_back({raw.sequence, raw.id, base64::encode(body)});
    }
    return result;
}

}  // namespace JournalCollectionReader

}  // namespace sorvanti
