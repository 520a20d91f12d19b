#pragma once

#include <cstdint>

#include "SorvantiJournal/JournalError.h"
#include "SorvantiSupport/Sqlite.h"

// The fixed facts of `events.sqlite`, shared by the journal and its read-only reader.
namespace sorvanti {

// "SRVJ" read as a big-endian 32-bit integer.
inline constexpr std::int64_t journalApplicationID = 1397904970;
inline constexpr std::int64_t journalPageSize = 4096;

// Layout version 1, created in one transaction.
inline constexpr const char* journalLayoutScript =
    "CREATE TABLE identity(singleton INTEGER PRIMARY KEY CHECK(singleton=1), hotel TEXT NOT NULL, device TEXT NOT NULL);\n"
    "CREATE TABLE events(sequence INTEGER PRIMARY KEY AUTOINCREMENT, id TEXT NOT NULL UNIQUE,\n"
    "    body BLOB NOT NULL CHECK(length(body)<=8192), acknowledged INTEGER NOT NULL DEFAULT 0 CHECK(acknowledged IN (0,1)));\n"
    "CREATE INDEX events_pending ON events(acknowledged, sequence);\n"
    "PRAGMA application_id=1397904970; PRAGMA user_version=1;";

// The codec columns (codec, plain length, digest, archive manifest) of each layout.
inline constexpr const char* journalCodecColumnsVersion2 =
    "body_codec,body_length,body_sha256,(SELECT manifest FROM archive_receipts WHERE receipt_id=events.archive_receipt)";
inline constexpr const char* journalCodecColumnsVersion1 = "0,0,NULL,NULL";

// The journal's reading of a failed database call: full is capacityReached, a result of 0, an
// empty statement or a missing row is invalidDatabase, anything else storage(code).
JournalError journalErrorOf(const SqliteError& error);

}  // namespace sorvanti
