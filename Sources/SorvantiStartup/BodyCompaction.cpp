#include <optional>
#include <span>
#include <vector>

#include "SorvantiStartup/BodyCodecs.h"
#include "SorvantiStartup/Database.h"
#include "SorvantiStartup/PacketProof.h"
#include "SorvantiSupport/Sha256.h"

namespace sorvanti {

namespace {

std::span<const std::uint8_t> bytesOf(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

CompactionCounts Database::compact(const PacketProof& proof, const J& laneIdentity, const std::string& laneSourceKey) {
    CompactionCounts counts;
    // The manifest name is bound, never spliced into the text: the statements stay fixed even
    // though the name comes from a vault file.
    const auto receiptOf = [&](const std::string& manifest) {
        try {
            SqliteStatement insert =
                connection().prepare("INSERT INTO archive_receipts(manifest) VALUES(?) ON CONFLICT(manifest) DO NOTHING");
            insert.bindText(1, manifest);
            insert.run();
        } catch (const SqliteError&) {
            throw Failure("database_statement");
        }
        return number("SELECT receipt_id FROM archive_receipts WHERE manifest=?", manifest);
    };
    const auto compactRows = [&] {
        if (identity() != laneIdentity || sourceKey(laneIdentity) != laneSourceKey) throw Failure("foreign_source");
        std::vector<StoredRecord> stored;
        stored.reserve(proof.rows.size());
        for (const Record& row : proof.rows) stored.push_back(record(row.sequence));
        for (std::size_t i = 0; i < stored.size(); ++i) {
            if (stored[i].record != proof.rows[i]) throw Failure("source_body_changed");
        }

        std::optional<std::int64_t> receipt;
        SqliteStatement update = prepare(
            "UPDATE events SET body=?,body_codec=1,body_length=?,body_sha256=?,archive_receipt=? WHERE sequence=?");
        for (const StoredRecord& row : stored) {
            if (row.codec != plainBodyCodec) continue;  // compacted by an earlier run
            const std::string& body = row.record.body;
            const std::string packed = compressBody(body);
            if (!admitsCompressedBody(body.size(), packed.size())) continue;
            if (!receipt) receipt = receiptOf(proof.manifest);
            const auto digest = Sha256::digest(body);
            try {
                update.reset();
                update.bindBlob(1, bytesOf(packed));
                update.bindInt64(2, static_cast<std::int64_t>(body.size()));
                update.bindBlob(3, digest);
                update.bindInt64(4, *receipt);
                update.bindInt64(5, row.record.sequence);
            } catch (const SqliteError&) {
                throw Failure("database_bind");
            }
            try {
                update.run();
            } catch (const SqliteError&) {
                throw Failure("database_update");
            }
            if (connection().changes() != 1) throw Failure("database_update");
            ++counts.compactedEvents;
            counts.storedBodyBytesSaved += static_cast<std::int64_t>(body.size() - packed.size());
        }
    };
    try {
        // Any failure inside rolls the whole batch back: it is compacted entirely or not at all.
        connection().immediateTransaction(compactRows);
    } catch (const SqliteError&) {
        // Only BEGIN and COMMIT reach here: the rows' own statements report their Failure.
        throw Failure("database_statement");
    }
    return counts;
}

}  // namespace sorvanti
