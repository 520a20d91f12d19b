#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "SorvantiStartup/J.h"
#include "SorvantiSupport/Sqlite.h"

// Journal databases for the launcher's retention tests, written with raw SQL instead of the
// player's journal, so that a test can build any state the launcher may meet: schema 1 as the
// player creates it, schema 2 as the migration leaves it, rows compacted as maintenance leaves
// them, and damaged files. Not thread-safe; one test thread per journal.
namespace sorvanti::testing {

// One event as the generator stored it. `body` is always the plain body, also after the row was
// compacted.
struct GeneratedEvent {
    std::int64_t sequence = 0;
    std::string id;  // upper-case UUID text, as the player stores it
    std::string body;
};

// A body in the player's form: compact JSON with sorted keys `detail`, `evidence`, `id`,
// `identity` {deviceID, hotelID}, `kind` "diagnostic", `recordedAtUnixMilliseconds` and `runID`.
// With `bytes` above 0, `detail` is padded with repetitive (well compressible) text so that the
// body has exactly that many bytes; std::invalid_argument when it cannot be that short.
std::string generatedEventBody(const std::string& id, const J& identity, std::int64_t sequence,
                               std::size_t bytes = 0, const std::string& evidence = "systemState");

struct GeneratedJournalOptions {
    std::string hotelID = "hotel-1";
    std::string deviceID = "device-1";
    std::int64_t pageSize = 4096;
    std::string journalMode = "delete";  // "wal" gives a journal the launcher refuses to write
};

// One generated `events.sqlite`. The generator opens a connection per call and closes it
// before returning, so nothing of it stays open while the code under test runs.
class GeneratedJournal {
public:
    // Creates `directory` (0700) when missing and a new `events.sqlite` (0600) in it with the
    // player's schema-1 layout, identity row, application identifier and user version 1.
    // std::runtime_error (or SqliteError) when the file exists or cannot be written.
    explicit GeneratedJournal(std::filesystem::path directory, GeneratedJournalOptions options = {});

    const std::filesystem::path& directory() const noexcept { return directory_; }
    // `directory()/events.sqlite` as text: the path a source key names.
    std::string databasePath() const;
    // {hotelID, deviceID} of the identity row, as a lane's identity.
    J identity() const;

    // Appends `count` events the way the player does (one INSERT each, AUTOINCREMENT
    // sequence), ids derived from identity and sequence, bodies from generatedEventBody() of
    // `bodyBytes` bytes (0: their natural length of about 230 bytes). Returns the new events.
    std::vector<GeneratedEvent> append(std::size_t count, std::size_t bodyBytes = 0);
    // The same without keeping the events in events(), for journals too large to hold in memory
    // (then events(), event() and range() know only what append() and appendRaw() recorded).
    void appendUnrecorded(std::size_t count, std::size_t bodyBytes = 0);
    // Appends one event with exactly these bytes; nothing is checked, so a test can store what
    // the player never would.
    GeneratedEvent appendRaw(const std::string& id, const std::string& body);
    // Sets `acknowledged` to 1 for sequences first..last.
    void acknowledge(std::int64_t first, std::int64_t last);

    // Every appended event in sequence order, with plain bodies. Changes made through
    // execute() or connect() are not reflected.
    const std::vector<GeneratedEvent>& events() const noexcept { return events_; }
    const GeneratedEvent& event(std::int64_t sequence) const;  // std::out_of_range when absent
    // Events first..last (inclusive), in order.
    std::vector<GeneratedEvent> range(std::int64_t first, std::int64_t last) const;
    // Lower-case hexadecimal SHA-256 of event 1's body: the anchor of the journal's packets.
    std::string anchor() const;
    // The source key of this journal file, computed here independently of the launcher:
    // SHA-256 of the canonical text of {path, identity, first: [1, id, SHA-256 of body]}.
    std::string sourceKey() const;

    // Runs the launcher's schema-2 script: the schema-2 columns and table, user version 2.
    void migrateToSchema2();
    // Stores rows first..last as compaction does: the zlib (level 1) stream of the plain body,
    // codec 1, the plain length, its 32-byte SHA-256 and the receipt of `manifest` (added to
    // `archive_receipts` when missing). Schema 2 only; the plain bodies stay in events().
    void compact(std::int64_t first, std::int64_t last, const std::string& manifest);

    // Runs fixed SQL on the database (to damage it: a second identity row, a foreign
    // application identifier, a stray trigger). Never build the text from input.
    void execute(const std::string& sql) const;
    // A read-write connection (without syncs) for statements with bound values.
    SqliteConnection connect() const;

    // Runs fixed `sql` inside BEGIN IMMEDIATE in a child process that then ends without COMMIT
    // and without closing, as a writer killed mid-transaction does, so the rollback journal stays
    // beside the database. Without `spill` it is left as before its first sync (SQLite does not
    // count it as hot); with `spill` it was synced and changed pages were written into the
    // database file: a hot journal that only a rollback undoes. std::runtime_error when no
    // rollback journal was left, or with `spill` when the change was too small to reach the file.
    void leaveInterruptedTransaction(const std::string& sql, bool spill = false) const;

private:
    static GeneratedEvent insert(SqliteConnection& db, const std::string& id, const std::string& body);
    // Appends `count` generated events in one transaction, handing each to `keep`.
    void appendGenerated(std::size_t count, std::size_t bodyBytes, const std::function<void(GeneratedEvent)>& keep);

    std::filesystem::path directory_;
    GeneratedJournalOptions options_;
    std::vector<GeneratedEvent> events_;
    std::int64_t unrecorded_ = 0;
};

}  // namespace sorvanti::testing
