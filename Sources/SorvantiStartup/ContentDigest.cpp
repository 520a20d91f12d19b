/*
 * Walks the events table once in sequence order, checking each row before feeding it to one
 * running SHA-256, so bodies are not collected in memory. A row that breaks a rule throws, and no
 * partial digest is returned. Rows arrive through Database::statement and the size-bounded string
 * and blob readers; the result then adds the identity row and the stored sequence counter from two
 * further queries.
 */
#include "SorvantiStartup/Database.h"
#include "SorvantiStartup/MaintenancePlan.h"
#include "SorvantiStartup/VaultFiles.h"
#include "SorvantiSupport/Sha256.h"

namespace sorvanti {

namespace {

constexpr std::int64_t maximumEvents = 100000;
constexpr std::int64_t maximumBodyBytes = 67108864;

}  // namespace

J Database::originalDigest() {
    if (number("SELECT count(*) FROM sqlite_schema WHERE type IN ('trigger','view')") != 0) {
        throw Failure("unexpected_database_objects");
    }
    std::int64_t rows = 0;
    std::int64_t bodyBytes = 0;
    Sha256 digest;
    // The limit is one above maximumEvents, so a journal of 100001 events yields a row that fails
    // the check below instead of a digest of its first 100000.
    statement("SELECT sequence,id,body,acknowledged FROM events ORDER BY sequence LIMIT 100001",
              [&](SqliteStatement& query) {
                  for (;;) {
                      throwIfStopRequested();
                      throwIfPastDeadline();
                      bool row = false;
                      try {
                          row = query.step();
                      } catch (const SqliteError&) {
                          throw Failure("database_read");
                      }
                      if (!row) return;
                      ++rows;
                      const std::string id = string(query, 1);
                      const std::string body = blob(query, 2);
                      // The row count doubles as the expected sequence: with sequences 1, 2, 4 the
                      // third row has rows 3 against column 0 of 4 and throws.
                      if (rows > maximumEvents || query.columnType(0) != SqliteType::integer ||
                          query.columnInt64(0) != rows || query.columnType(3) != SqliteType::integer ||
                          (query.columnInt64(3) != 0 && query.columnInt64(3) != 1)) {
                          throw Failure("source_sequence_or_ack");
                      }
                      identifier(J::string(id));
                      // With bodies of 8192 bytes each, row 8192 reaches the budget exactly and
                      // passes; row 8193 throws.
                      bodyBytes += static_cast<std::int64_t>(body.size());
                      if (body.empty() || bodyBytes > maximumBodyBytes) throw Failure("source_body_budget");
                      // Hashing the body length ahead of the body fixes where each body ends, so
                      // bytes cannot move between neighbouring rows unnoticed.
                      const std::string prefix = J::array({J::number(rows), J::string(id), J::number(query.columnInt64(3)),
                                                           J::number(static_cast<std::int64_t>(body.size()))})
                                                     .text();
                      digest.update(prefix.data(), prefix.size());
                      digest.update(body.data(), body.size());
                      throwIfStopRequested();
                  }
              });
    if (rows == 0) throw Failure("empty_source");
    return J::object({{"events", J::number(rows)},
                      {"bodyBytes", J::number(bodyBytes)},
                      {"sha256", J::string(digest.finishHex())},
                      {"identity", identity()},
                      {"nextSequence", J::number(number("SELECT seq FROM sqlite_sequence WHERE name='events'"))}});
}

}  // namespace sorvanti
