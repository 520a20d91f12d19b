#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Fixtures/ScratchDirectory.h"
#include "SorvantiJournal/JournalEvent.h"
#include "SorvantiSupport/Sha256.h"
#include "SorvantiSupport/Sqlite.h"
#include "SorvantiSupport/Zlib.h"

// Small builders shared by the journal tests.
namespace sorvanti::journaltest {

inline std::vector<std::uint8_t> bytes(const std::string& text) { return {text.begin(), text.end()}; }
inline std::string text(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

inline UUID uuid(const char* text) { return *UUID::parse(text); }

inline JournalIdentity identity() { return {"hotel-1", "device-1"}; }

// Every optional field present.
inline JournalEvent fullEvent() {
    return JournalEvent(uuid("0a1b2c3d-4e5f-4071-8293-a4b5c6d7e8f9"), identity(),
                        uuid("11111111-2222-4333-8444-555555555555"), JournalEventKind::trackInterrupted,
                        JournalEvidence::observedOutput, 1700000000123, 48000,
                        uuid("00000000-0000-4000-8000-00000000000e"), JournalLane::b, "asset/one é",
                        "tab\there \"q\" \\ \x01 /", 96000, JournalTrackReason::readFailure);
}

// Every optional field absent.
inline JournalEvent minimalEvent() {
    return JournalEvent(uuid("0a1b2c3d-4e5f-4071-8293-a4b5c6d7e8f9"), identity(),
                        uuid("11111111-2222-4333-8444-555555555555"), JournalEventKind::runStarted,
                        JournalEvidence::systemState, 0, std::nullopt, std::nullopt, std::nullopt,
                        std::nullopt, "", std::nullopt, std::nullopt);
}

// A valid diagnostic event whose id is derived from `index`.
inline JournalEvent numberedEvent(std::uint64_t index, const JournalIdentity& owner = identity()) {
    UUID::Bytes raw{};
    for (int i = 0; i < 8; ++i) raw[15 - i] = static_cast<std::uint8_t>(index >> (8 * i));
    raw[6] = 0x40;
    raw[8] = 0x80;
    raw[0] = 0xAB;
    return JournalEvent(UUID(raw), owner, uuid("11111111-2222-4333-8444-555555555555"),
                        JournalEventKind::diagnostic, JournalEvidence::systemState,
                        1700000000000 + static_cast<std::int64_t>(index), std::nullopt, std::nullopt,
                        std::nullopt, std::nullopt, "event " + std::to_string(index), std::nullopt,
                        std::nullopt);
}

// A valid event whose body is exactly `size` bytes: letters pad the detail, and control
// characters (six bytes each once escaped) where the detail's 2048 bytes would not reach.
inline JournalEvent eventWithBodySize(std::uint64_t index, std::size_t size) {
    auto event = numberedEvent(index);
    event.detail.clear();
    const auto missing = size - event.encoded().size();
    const std::size_t escaped = missing <= journalMaximumDetailBytes ? 0 : (missing - journalMaximumDetailBytes + 4) / 5;
    event.detail = std::string(escaped, '\x01') + std::string(missing - 6 * escaped, 'z');
    return event;
}

inline JournalLimits roomyLimits() { return JournalLimits(1000000, 1073741824, 2147483648, 0); }

// A fresh private temporary directory, removed with everything in it.
using TemporaryDirectory = testing::ScratchDirectory;

inline SqliteConnection rawDatabase(const std::filesystem::path& journal) {
    return SqliteConnection::open((journal / "events.sqlite").string(), SqliteConnection::Mode::readWriteCreate);
}

// Turns a closed version-1 journal into layout version 2, as the start-up maintenance does.
inline void migrateToVersion2(const std::filesystem::path& journal) {
    auto db = rawDatabase(journal);
    db.exec("BEGIN IMMEDIATE;"
            "ALTER TABLE events ADD COLUMN body_codec INTEGER NOT NULL DEFAULT 0 CHECK(body_codec IN (0,1));"
            "ALTER TABLE events ADD COLUMN body_length INTEGER NOT NULL DEFAULT 0;"
            "ALTER TABLE events ADD COLUMN body_sha256 BLOB;"
            "CREATE TABLE archive_receipts(receipt_id INTEGER PRIMARY KEY, manifest TEXT NOT NULL UNIQUE CHECK(length(manifest)=64));"
            "ALTER TABLE events ADD COLUMN archive_receipt INTEGER REFERENCES archive_receipts(receipt_id);"
            "INSERT INTO archive_receipts VALUES(1,'" + std::string(64, 'c') + "');"
            "PRAGMA user_version=2; COMMIT;");
}

// Replaces the stored body of a row with the given archived form (codec 1, receipt 1); the
// plain body is what the digest and length are taken of.
inline void archiveRow(const std::filesystem::path& journal, std::int64_t sequence,
                       const std::vector<std::uint8_t>& stored, const std::vector<std::uint8_t>& plain) {
    auto db = rawDatabase(journal);
    auto update = db.prepare(
        "UPDATE events SET body=?,body_codec=1,body_length=?,body_sha256=?,archive_receipt=1 WHERE sequence=?");
    update.bindBlob(1, stored);
    update.bindInt64(2, static_cast<std::int64_t>(plain.size()));
    const auto digest = Sha256::digest(plain);
    update.bindBlob(3, digest);
    update.bindInt64(4, sequence);
    update.run();
}

inline std::vector<std::uint8_t> rowBody(const std::filesystem::path& journal, std::int64_t sequence) {
    auto db = rawDatabase(journal);
    auto select = db.prepare("SELECT body FROM events WHERE sequence=?");
    select.bindInt64(1, sequence);
    if (!select.step()) throw std::runtime_error("no row");
    return select.columnBlob(0);
}

}  // namespace sorvanti::journaltest
