// Appends, lookups, reads and acknowledgements of an open EventJournal.
#include <algorithm>
#include <set>

#include "SorvantiJournal/EventJournal.h"
#include "SorvantiJournal/JournalBodyCompression.h"
#include "SorvantiJournal/JournalDatabaseFormat.h"
#include "SorvantiSupport/Json.h"

namespace sorvanti {

namespace {

// Shared by appends and acknowledgements; for the latter, repeated ids count towards it.
constexpr std::size_t maximumBatch = 64;
// 1 MiB demanded on top of the configured reserve.
constexpr std::int64_t freeSpaceMargin = 1048576;

[[noreturn]] void fail(JournalError::Case errorCase) { throw JournalError(errorCase); }

// The plain body of a row: its stored body at `bodyColumn`, and the four codec columns
// (codec, plain length, digest, manifest) from `column` on.
std::vector<std::uint8_t> storedBody(const SqliteStatement& row, int bodyColumn, int column) {
    // The size is checked before the blob is fetched, so an oversized value is refused without
    // being copied.
    const int bodyBytes = row.columnBytes(bodyColumn);
    if (row.columnType(bodyColumn) != SqliteType::blob || bodyBytes < 1 || bodyBytes > 8192) {
        fail(JournalError::Case::invalidDatabase);
    }
    auto body = row.columnBlob(bodyColumn);
    const auto codec = row.columnInt64(column);
    const auto length = row.columnInt64(column + 1);
    // A plain body must leave the other codec columns unused; leftovers there mean a damaged row.
    if (codec == 0) {
        if (length != 0 || !row.isNull(column + 2) || !row.isNull(column + 3)) {
            fail(JournalError::Case::invalidDatabase);
        }
        return body;
    }
    if (codec == 1) {
        if (row.columnType(column + 2) != SqliteType::blob || row.columnBytes(column + 2) != 32 ||
            row.columnType(column + 3) != SqliteType::text || row.columnBytes(column + 3) != 64) {
            fail(JournalError::Case::invalidDatabase);
        }
        return JournalBodyCompression::decode(body, length, row.columnBlob(column + 2), row.columnText(column + 3));
    }
    fail(JournalError::Case::invalidDatabase);
}

// Decodes and checks a stored body against what its row and journal say it must be.
JournalEvent storedEvent(const std::vector<std::uint8_t>& body, const std::string& rowID,
                         const JournalIdentity& identity) {
    try {
        auto event = JournalEvent::decode(body);
        event.validate();
        // Catches a body filed under another event's id or belonging to another journal. This
        // throw passes through the handler below and comes out as the same case.
        if (event.id.uppercaseString() != rowID || event.identity != identity) fail(JournalError::Case::invalidDatabase);
        return event;
    } catch (const JournalError&) {
        // A decoding or validation error here means damaged storage, not a bad argument from the
        // caller, so it must not leave under its own case.
        fail(JournalError::Case::invalidDatabase);
    } catch (const JsonError&) {
        fail(JournalError::Case::invalidDatabase);
    }
}

void rollback(SqliteConnection& db) noexcept {
    try {
        // SQLite may have rolled back by itself, and then this statement fails. Ignoring that
        // keeps the original error on its way to the caller.
        db.exec("ROLLBACK");
    } catch (const SqliteError&) {
    }
}

}  // namespace

std::string EventJournal::codecColumns() const {
    // Both texts must name codec, plain length, digest and manifest in that order, because
    // storedBody reads them by position.
    return compressedSchema_ ? journalCodecColumnsVersion2 : journalCodecColumnsVersion1;
}

std::vector<JournalReceipt> EventJournal::append(std::span<const JournalEvent> events) {
    if (events.empty() || events.size() > maximumBatch) fail(JournalError::Case::invalidEvent);
    std::vector<std::vector<std::uint8_t>> bodies;
    bodies.reserve(events.size());
    for (const auto& event : events) {
        // All events are checked and encoded before the transaction starts, so a bad one late in
        // the batch costs no rollback.
        if (event.identity != identity_) fail(JournalError::Case::wrongIdentity);
        bodies.push_back(event.encoded());
    }
    return storeBatch(events, bodies);
}

std::vector<JournalReceipt> EventJournal::appendEncoded(std::span<const JournalEvent> events,
                                                        std::span<const std::vector<std::uint8_t>> bodies) {
    if (events.empty() || events.size() > maximumBatch || bodies.size() != events.size()) {
        fail(JournalError::Case::invalidEvent);
    }
    // Each body must carry the id and identity of its event. They are not compared here, and a
    // mismatch would surface later as invalidDatabase from event() or read().
    return storeBatch(events, bodies);
}

void EventJournal::checkFreeSpace() {
    const auto free = freeSpace_(directory_);
    std::int64_t required = 0;
    // With a reserve of 10485760 bytes, 11534336 must be free. A sum that overflows can never be
    // met and counts as full.
    if (__builtin_add_overflow(limits_.reserveFreeBytes(), freeSpaceMargin, &required)) {
        fail(JournalError::Case::capacityReached);
    }
    // An unknown amount of free space is treated as too little.
    if (!free || *free < required) fail(JournalError::Case::capacityReached);
}

std::vector<JournalReceipt> EventJournal::storeBatch(std::span<const JournalEvent> events,
                                                     std::span<const std::vector<std::uint8_t>> bodies) {
    auto& db = connection();
    try {
        // Takes the write lock at once, so the lookups and totals below stay true until the
        // commit. If it fails there is no transaction to roll back.
        db.exec("BEGIN IMMEDIATE");
    } catch (const SqliteError& error) {
        retainedTotals_.reset();
        throw journalErrorOf(error);
    }
    try {
        // The inner try translates SQLite errors and the outer one rolls back. They are nested
        // because a handler's own throw is not caught by its sibling handlers.
        try {
            Totals totals;
            // Totals kept from the last commit avoid a scan; after a failure they are absent and
            // are counted again inside this transaction.
            if (retainedTotals_) {
                totals = *retainedTotals_;
            } else {
                const auto counters = statistics();
                totals = Totals{counters.count, counters.encodedBytes};
            }
            auto lookup = db.prepare("SELECT sequence,body," + codecColumns() + " FROM events WHERE id=?");
            auto insert = db.prepare("INSERT INTO events(id,body) VALUES(?,?)");
            std::vector<JournalReceipt> receipts;
            receipts.reserve(events.size());
            bool spaceChecked = false;
            for (std::size_t index = 0; index < events.size(); ++index) {
                const auto id = events[index].id.uppercaseString();
                const auto& body = bodies[index];
                // SQLite refuses new bindings on a statement that has been stepped and not reset.
                lookup.reset();
                lookup.bindText(1, id);
                if (lookup.step()) {
                    // Compares plain bodies, so an event archived since still matches its repeat.
                    // The same bytes return the old sequence with false; different bytes undo the
                    // whole batch. An id repeated within the batch is found here as well. Repeats
                    // skip the limits below, so a full journal still answers them.
                    if (storedBody(lookup, 1, 2) != body) fail(JournalError::Case::idConflict);
                    receipts.push_back({lookup.columnInt64(0), false});
                    continue;
                }
                const auto bodySize = static_cast<std::int64_t>(body.size());
                if (totals.count >= limits_.maximumEvents()) fail(JournalError::Case::capacityReached);
                // Subtracting avoids overflow in the sum. With a limit of 1000 and a body of 300,
                // a total of 700 still fits and 701 does not.
                if (totals.bytes > limits_.maximumEncodedBytes() - bodySize) fail(JournalError::Case::capacityReached);
                // Asked once per batch and only when something new is to be stored, so a batch of
                // repeats succeeds on a full volume.
                if (!spaceChecked) {
                    checkFreeSpace();
                    spaceChecked = true;
                }
                insert.reset();
                insert.bindText(1, id);
                insert.bindBlob(2, body);
                insert.run();
                receipts.push_back({db.lastInsertRowId(), true});
                totals.count += 1;
                totals.bytes += bodySize;
            }
            db.exec("COMMIT");
            // Kept only after the commit, so the totals never include rows that were rolled back.
            retainedTotals_ = totals;
            return receipts;
        } catch (const SqliteError& error) {
            throw journalErrorOf(error);
        }
    } catch (...) {
        rollback(db);
        retainedTotals_.reset();
        throw;
    }
}

std::optional<JournalEvent> EventJournal::event(const UUID& id) {
    auto& db = connection();
    try {
        auto lookup = db.prepare("SELECT sequence,body," + codecColumns() + " FROM events WHERE id=?");
        const auto text = id.uppercaseString();
        lookup.bindText(1, text);
        if (!lookup.step()) return std::nullopt;
        // The row is unpacked first, then checked against the requested id and this journal's
        // identity.
        return storedEvent(storedBody(lookup, 1, 2), text, identity_);
    } catch (const SqliteError& error) {
        throw journalErrorOf(error);
    }
}

std::vector<StoredJournalEvent> EventJournal::read(std::int64_t afterSequence, std::int64_t limit, bool pendingOnly) {
    auto& db = connection();
    // afterSequence is exclusive: passing the last sequence received continues from there, and 0
    // skips no positive sequence.
    if (afterSequence < 0 || limit < 1 || limit > 128) fail(JournalError::Case::invalidEvent);
    try {
        auto rows = db.prepare("SELECT sequence,id,body,acknowledged," + codecColumns() +
                               " FROM events WHERE sequence>? " + (pendingOnly ? "AND acknowledged=0 " : "") +
                               "ORDER BY sequence LIMIT ?");
        rows.bindInt64(1, afterSequence);
        rows.bindInt64(2, limit);
        std::vector<StoredJournalEvent> result;
        while (rows.step()) {
            // The body is column 2 here and the codec columns start at 4, after the acknowledged
            // flag; both numbers must follow the SELECT list.
            const auto body = storedBody(rows, 2, 4);
            result.push_back({rows.columnInt64(0), storedEvent(body, rows.columnText(1), identity_),
                              rows.columnInt64(3) == 1});
        }
        return result;
    } catch (const SqliteError& error) {
        throw journalErrorOf(error);
    }
}

void EventJournal::acknowledge(std::span<const UUID> ids) {
    auto& db = connection();
    if (ids.empty() || ids.size() > maximumBatch) fail(JournalError::Case::invalidEvent);
    try {
        db.exec("BEGIN IMMEDIATE");
    } catch (const SqliteError& error) {
        throw journalErrorOf(error);
    }
    try {
        try {
            // Repeated ids collapse, so each row is looked up and updated once.
            const std::set<UUID> distinct(ids.begin(), ids.end());
            auto lookup = db.prepare("SELECT sequence,body," + codecColumns() + " FROM events WHERE id=?");
            auto update = db.prepare("UPDATE events SET acknowledged=1 WHERE id=?");
            for (const auto& id : distinct) {
                const auto text = id.uppercaseString();
                lookup.reset();
                lookup.bindText(1, text);
                // One unknown id rolls back the marks already made in this call.
                if (!lookup.step()) fail(JournalError::Case::unknownEvent);
                // Called for its checks alone: a row whose body cannot be unpacked must not be
                // marked acknowledged.
                storedBody(lookup, 1, 2);
                update.reset();
                update.bindText(1, text);
                update.run();
            }
            db.exec("COMMIT");
        } catch (const SqliteError& error) {
            throw journalErrorOf(error);
        }
    } catch (...) {
        // retainedTotals_ stays as it is, because acknowledging changes neither the row count nor
        // the stored bytes.
        rollback(db);
        throw;
    }
}

}  // namespace sorvanti
