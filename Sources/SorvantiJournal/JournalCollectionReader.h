#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "SorvantiJournal/JournalEvent.h"
#include "SorvantiSupport/Json.h"

namespace sorvanti {

// One uploaded event: its sequence, its id exactly as stored, and its plain body in standard
// Base64 (padded, no line breaks).
struct JournalCopyRow {
    std::int64_t sequence = 0;
    std::string id;
    std::string bodyBase64;

    // SHA-256 of the bytes as 64 lower-case hexadecimal characters.
    static std::string hash(std::span<const std::uint8_t> bytes);
    // hash() of the bytes that `bodyBase64` encodes; of the empty body when it is not Base64.
    std::string bodySHA256() const;

    // The JSON form: exactly "sequence" (number), "id" and "bodyBase64" (strings).
    JsonValue json() const;
    // Requires the three keys with those types (JsonError otherwise) and checks nothing else.
    static JournalCopyRow fromJson(const JsonObjectReader& object);

    friend bool operator==(const JournalCopyRow&, const JournalCopyRow&) = default;
};

// One page of a journal for upload.
struct JournalCopyPage {
    std::string anchor;                          // hash of event 1's body; empty when no events
    std::optional<std::string> boundarySHA256;   // hash of the cursor event's body; none for 0
    std::vector<JournalCopyRow> rows;            // after the cursor, no gaps, <= 64 rows, <= 65536 body bytes
    std::int64_t latestSequence = 0;
    std::int64_t databaseBytes = 0;

    friend bool operator==(const JournalCopyPage&, const JournalCopyPage&) = default;
};

// Reads a journal read-only for upload, beside a writer that holds `journal.lock`: one
// consistent snapshot per call, the connection closed before anything is decoded. Stateless;
// any thread may call.
namespace JournalCollectionReader {

// The events after `after` (0..9007199254739999). Throws JournalError: invalidEvent (cursor),
// unsafePath, invalidDatabase, wrongIdentity, storage(code) (a busy database fails at once);
// a body that is not an event throws the JsonError of decoding it, and an event that fails
// validation throws JournalError(invalidEvent).
JournalCopyPage page(const std::filesystem::path& directory, const JournalIdentity& identity, std::int64_t after);

}  // namespace JournalCollectionReader

}  // namespace sorvanti
