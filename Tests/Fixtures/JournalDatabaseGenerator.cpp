/*
 * Builds an SQLite journal file and keeps plain copies of the recorded events in memory, so
 * expected values such as digests and keys come from those copies and not from reading the file
 * back. The constructor creates the file, layout and identity row; later calls each open their own
 * connection, append or alter rows and let it go. Generated ids and bodies depend on the sequence
 * number, which is predicted from the events counted so far. Compaction needs the second schema to
 * be in place first.
 */
#include "Fixtures/JournalDatabaseGenerator.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <stdexcept>

#include "SorvantiJournal/JournalDatabaseFormat.h"
#include "SorvantiStartup/SchemaMigration.h"
#include "SorvantiSupport/Sha256.h"
#include "SorvantiSupport/Uuid.h"
#include "SorvantiSupport/Zlib.h"

namespace sorvanti::testing {

namespace {

// The span only views the string's bytes, so the string must outlive each use of it.
std::span<const std::uint8_t> bytesOf(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Time and run identifier are fixed by the arguments or constant, so equal input gives equal bytes
// on each run. Sequence 3, for example, is recorded at 1700000003000.
J bodyObject(const std::string& id, const J& identity, std::int64_t sequence, const std::string& evidence,
             std::string detail) {
    return J::object({{"detail", J::string(std::move(detail))},
                      {"evidence", J::string(evidence)},
                      {"id", J::string(id)},
                      {"identity", identity},
                      {"kind", J::string("diagnostic")},
                      {"recordedAtUnixMilliseconds", J::number(1700000000000 + sequence * 1000)},
                      {"runID", J::string("11111111-2222-4333-8444-555555555555")}});
}

}  // namespace

std::string generatedEventBody(const std::string& id, const J& identity, std::int64_t sequence, std::size_t bytes,
                               const std::string& evidence) {
    if (bytes == 0) return bodyObject(id, identity, sequence, evidence, "event " + std::to_string(sequence)).text();
    const std::string bare = bodyObject(id, identity, sequence, evidence, "").text();
    if (bytes < bare.size()) throw std::invalid_argument("a generated body cannot be that short");
    const std::string unit = "event " + std::to_string(sequence) + " ";
    std::string detail;
    // The loop below may overshoot by up to one unit before the cut, hence the extra room. If the
    // bare body has 230 bytes and 300 are wanted, 70 are missing: for sequence 7 the 8-byte unit
    // is added nine times, giving 72, and resize cuts it to 70.
    detail.reserve(bytes - bare.size() + unit.size());
    while (detail.size() < bytes - bare.size()) detail += unit;
    detail.resize(bytes - bare.size());
    // The padding is plain ASCII, which JSON writes as it is: it goes between the quotes of the
    // empty detail, so that large journals are made without writing every body through J.
    static const std::string emptyDetail = "\"detail\":\"\"";
    // Points at the closing quote of the empty detail, so the padding lands inside the string. The
    // search relies on J writing no space after the colon.
    const std::size_t at = bare.find(emptyDetail) + emptyDetail.size() - 1;
    return bare.substr(0, at) + detail + bare.substr(at);
}

GeneratedJournal::GeneratedJournal(std::filesystem::path directory, GeneratedJournalOptions options)
    : directory_(std::move(directory)), options_(std::move(options)) {
    if (options_.journalMode != "delete" && options_.journalMode != "wal") {
        throw std::invalid_argument("journal mode must be delete or wal");
    }
    if (!std::filesystem::exists(directory_)) {
        std::filesystem::create_directories(directory_);
        ::chmod(directory_.c_str(), 0700);
    }
    // O_EXCL makes an existing file an error instead of adding to an old journal. SQLite accepts
    // the resulting empty file as a new database and keeps the permissions set here.
    const int fd = ::open(databasePath().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("cannot create " + databasePath());
    ::close(fd);
    auto db = connect();
    // Page size and journal mode are fixed text chosen above, never outside input.
    db.exec("PRAGMA page_size=" + std::to_string(options_.pageSize) + "; PRAGMA journal_mode=" + options_.journalMode);
    db.immediateTransaction([&] {
        db.exec(journalLayoutScript);
        auto insert = db.prepare("INSERT INTO identity VALUES(1,?,?)");
        insert.bindText(1, options_.hotelID);
        insert.bindText(2, options_.deviceID);
        insert.run();
    });
}

std::string GeneratedJournal::databasePath() const { return (directory_ / "events.sqlite").string(); }

J GeneratedJournal::identity() const {
    return J::object({{"hotelID", J::string(options_.hotelID)}, {"deviceID", J::string(options_.deviceID)}});
}

std::vector<GeneratedEvent> GeneratedJournal::append(std::size_t count, std::size_t bodyBytes) {
    std::vector<GeneratedEvent> added;
    appendGenerated(count, bodyBytes, [&](GeneratedEvent event) { added.push_back(std::move(event)); });
    // Recorded only after the transaction has returned, so a throwing append leaves the events and
    // the next predicted sequence as they were.
    events_.insert(events_.end(), added.begin(), added.end());
    return added;
}

void GeneratedJournal::appendUnrecorded(std::size_t count, std::size_t bodyBytes) {
    appendGenerated(count, bodyBytes, [](GeneratedEvent) {});
    unrecorded_ += static_cast<std::int64_t>(count);
}

void GeneratedJournal::appendGenerated(std::size_t count, std::size_t bodyBytes,
                                       const std::function<void(GeneratedEvent)>& keep) {
    const J owner = identity();
    // Unrecorded events count too: with 3 recorded and 5 unrecorded, the next sequence is 9. The
    // prediction goes into the id and body, while the stored event carries the row id SQLite gave,
    // so rows added through execute() or connect() would make the two differ.
    const auto first = static_cast<std::int64_t>(events_.size()) + unrecorded_ + 1;
    auto db = connect();
    db.immediateTransaction([&] {
        for (std::size_t i = 0; i < count; ++i) {
            const auto sequence = first + static_cast<std::int64_t>(i);
            const std::string id = UUID::derived("generated-journal|" + options_.hotelID + "|" + options_.deviceID +
                                                 "|" + std::to_string(sequence))
                                       .uppercaseString();
            keep(insert(db, id, generatedEventBody(id, owner, sequence, bodyBytes)));
        }
    });
}

GeneratedEvent GeneratedJournal::appendRaw(const std::string& id, const std::string& body) {
    auto db = connect();
    events_.push_back(insert(db, id, body));
    return events_.back();
}

GeneratedEvent GeneratedJournal::insert(SqliteConnection& db, const std::string& id, const std::string& body) {
    // The player's own statement: one row, the sequence from AUTOINCREMENT.
    auto statement = db.prepare("INSERT INTO events(id,body) VALUES(?,?)");
    statement.bindText(1, id);
    statement.bindBlob(2, bytesOf(body));
    statement.run();
    return GeneratedEvent{db.lastInsertRowId(), id, body};
}

void GeneratedJournal::acknowledge(std::int64_t first, std::int64_t last) {
    auto db = connect();
    auto update = db.prepare("UPDATE events SET acknowledged=1 WHERE sequence BETWEEN ? AND ?");
    update.bindInt64(1, first);
    update.bindInt64(2, last);
    update.run();
}

const GeneratedEvent& GeneratedJournal::event(std::int64_t sequence) const {
    // Searched by number, not by index, because unrecorded events leave gaps. The reference points
    // into events_ and may dangle after a later append.
    for (const auto& event : events_) {
        if (event.sequence == sequence) return event;
    }
    throw std::out_of_range("no generated event " + std::to_string(sequence));
}

std::vector<GeneratedEvent> GeneratedJournal::range(std::int64_t first, std::int64_t last) const {
    std::vector<GeneratedEvent> result;
    // An empty result comes from first above last; a sequence that was not recorded throws.
    for (std::int64_t sequence = first; sequence <= last; ++sequence) result.push_back(event(sequence));
    return result;
}

std::string GeneratedJournal::anchor() const { return Sha256::hex(event(1).body); }

std::string GeneratedJournal::sourceKey() const {
    const GeneratedEvent& first = event(1);
    const J key = J::object({{"path", J::string(databasePath())},
                             {"identity", identity()},
                             {"first", J::array({J::number(1), J::string(first.id), J::string(Sha256::hex(first.body))})}});
    return Sha256::hex(key.text());
}

void GeneratedJournal::migrateToSchema2() {
    auto db = connect();
    db.immediateTransaction([&] { db.exec(schema2Script); });
}

void GeneratedJournal::compact(std::int64_t first, std::int64_t last, const std::string& manifest) {
    auto db = connect();
    db.immediateTransaction([&] {
        auto insert = db.prepare("INSERT OR IGNORE INTO archive_receipts(manifest) VALUES(?)");
        insert.bindText(1, manifest);
        insert.run();
        // When the manifest is already there the insert is ignored and the last row id would not
        // name its row, so the receipt is looked up in both cases.
        auto lookup = db.prepare("SELECT receipt_id FROM archive_receipts WHERE manifest=?");
        lookup.bindText(1, manifest);
        if (!lookup.step()) throw std::runtime_error("receipt not stored");
        const std::int64_t receipt = lookup.columnInt64(0);
        for (std::int64_t sequence = first; sequence <= last; ++sequence) {
            // Taken from memory, not from the row, so compacting a row again still compresses the
            // plain body. Length and digest likewise describe the plain bytes.
            const std::string& body = event(sequence).body;
            const auto stored = zlib::compress(bytesOf(body), 1);
            const auto digest = Sha256::digest(body);
            auto update = db.prepare(
                "UPDATE events SET body=?,body_codec=1,body_length=?,body_sha256=?,archive_receipt=? WHERE sequence=?");
            update.bindBlob(1, stored);
            update.bindInt64(2, static_cast<std::int64_t>(body.size()));
            update.bindBlob(3, digest);
            update.bindInt64(4, receipt);
            update.bindInt64(5, sequence);
            update.run();
        }
    });
}

void GeneratedJournal::execute(const std::string& sql) const {
    auto db = connect();
    db.exec(sql);
}

SqliteConnection GeneratedJournal::connect() const {
    // SQLite does not store the synchronous setting in the file, so it is applied to each new
    // connection.
    auto db = SqliteConnection::open(databasePath(), SqliteConnection::Mode::readWrite);
    // Test files need no durability; skipping the syncs keeps fixtures cheap.
    db.exec("PRAGMA synchronous=OFF");
    return db;
}

void GeneratedJournal::leaveInterruptedTransaction(const std::string& sql, bool spill) const {
    const auto contents = [&] {
        std::ifstream in(databasePath(), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    const std::string before = spill ? contents() : std::string();
    const pid_t child = ::fork();
    if (child < 0) throw std::runtime_error("fork failed");
    if (child == 0) {
        try {
            // Opened in the child because an SQLite connection must not be carried across a fork,
            // and without connect(), whose setting would skip the syncs. _exit then runs no
            // destructor, which would otherwise close the connection and roll back; the process's
            // file locks vanish with it.
            auto db = SqliteConnection::open(databasePath(), SqliteConnection::Mode::readWrite);
            // A one-page cache makes SQLite write changed pages into the file before COMMIT.
            if (spill) db.exec("PRAGMA cache_size=1; PRAGMA cache_spill=1");
            db.exec("BEGIN IMMEDIATE");
            db.exec(sql);
            ::_exit(0);
        } catch (...) {
            ::_exit(1);
        }
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("interrupted transaction failed");
    // In WAL mode SQLite writes no such file, so this call suits journals in delete mode.
    if (!std::filesystem::exists(databasePath() + "-journal")) throw std::runtime_error("no rollback journal left");
    // Differing contents prove that uncommitted pages reached the database file.
    if (spill && contents() == before) throw std::runtime_error("the transaction changed too little to reach the file");
}

}  // namespace sorvanti::testing
