#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "SorvantiJournal/JournalEvent.h"
#include "SorvantiJournal/JournalWriter.h"
#include "SorvantiSupport/FileLock.h"
#include "SorvantiSupport/Sqlite.h"

namespace sorvanti {

// One open journal directory: `journal.lock` held with flock and one SQLite connection to
// `events.sqlite`. At most one open journal per directory, across processes and within one.
// As a journal writer it takes pre-encoded bodies; each append is one transaction.
//
// Threads: no lock of its own; the owner calls it from one thread or serial queue at a time.
// Errors: JournalError; failures of the file system (creating the directory, reading the
// database header, asking for free space) pass through as posix::PosixError.
class EventJournal : public EncodedJournalWriter {
public:
    // Free bytes of the volume holding a directory; none when the file system gives no value.
    // Throws posix::PosixError when the request fails.
    using FreeSpaceProbe = std::function<std::optional<std::int64_t>(const std::filesystem::path&)>;
    static std::optional<std::int64_t> systemFreeSpace(const std::filesystem::path& directory);

    // Opens the journal, creating the directory (0700), `journal.lock` and `events.sqlite`
    // (0600) and the layout when missing. Throws invalidEvent (identity), unsafePath,
    // alreadyOpen, invalidDatabase, wrongIdentity, capacityReached or storage(code); a failed
    // open keeps no lock and no connection. An empty database, also one that SQLite's playback
    // of a first commit cut short leaves empty, is created afresh. `freeSpace` replaces the
    // file-system query (tests).
    EventJournal(const std::filesystem::path& directory, JournalIdentity identity, JournalLimits limits,
                 FreeSpaceProbe freeSpace = systemFreeSpace);
    ~EventJournal() override;
    EventJournal(const EventJournal&) = delete;
    EventJournal& operator=(const EventJournal&) = delete;

    const JournalIdentity& identity() const noexcept { return identity_; }
    const JournalLimits& limits() const noexcept { return limits_; }
    // True when the database has layout version 2 (archived bodies possible).
    bool compressedSchema() const noexcept { return compressedSchema_; }

    // Counts rows now. Throws closed or the database-call errors.
    JournalStatistics statistics();

    // Validates, encodes and stores 1..64 events in one transaction, idempotently by id:
    // all or nothing. One receipt per event, in order. Throws invalidEvent, wrongIdentity,
    // idConflict, capacityReached, invalidDatabase, storage(code), closed.
    std::vector<JournalReceipt> append(std::span<const JournalEvent> events) override;
    // Stores 1..64 events with bodies encoded beforehand (the i-th body is `encoded()` of the
    // i-th event); no validation. Same failures as `append`.
    std::vector<JournalReceipt> appendEncoded(std::span<const JournalEvent> events,
                                              std::span<const std::vector<std::uint8_t>> bodies) override;
    // The stored event with this id, or none. Throws invalidDatabase for a damaged row.
    std::optional<JournalEvent> event(const UUID& id);
    // At most `limit` (1..128) events after `afterSequence` (>= 0), ascending; only pending
    // ones when `pendingOnly`. All rows or an error.
    std::vector<StoredJournalEvent> read(std::int64_t afterSequence, std::int64_t limit, bool pendingOnly);
    // Marks 1..64 stored ids acknowledged, all or none; an id not stored is unknownEvent.
    void acknowledge(std::span<const UUID> ids);

    // Releases the connection and the lock; further calls fail with closed. Idempotent.
    void close() noexcept override;

private:
    struct Totals {
        std::int64_t count = 0;
        std::int64_t bytes = 0;
    };

    SqliteConnection& connection();
    void configureStorage();
    void createLayout();
    void checkExistingLayout();
    std::string codecColumns() const;
    std::vector<JournalReceipt> storeBatch(std::span<const JournalEvent> events,
                                           std::span<const std::vector<std::uint8_t>> bodies);
    void checkFreeSpace();

    JournalIdentity identity_;
    JournalLimits limits_;
    std::filesystem::path directory_;
    FreeSpaceProbe freeSpace_;
    std::optional<SqliteConnection> database_;
    bool compressedSchema_ = false;
    std::optional<FileLock> lock_;
    std::optional<Totals> retainedTotals_;
};

}  // namespace sorvanti
