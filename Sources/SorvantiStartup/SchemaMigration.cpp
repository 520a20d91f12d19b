/*
 * Moves an SQLite journal from user version 1 to 2 and keeps on disk what a later run needs after
 * a kill. prepareSchema chooses by user version: migrate copies the file, publishes a record
 * naming the copy, alters the tables in one transaction and writes a second record;
 * recordCommittedMigration supplies that second record when it alone is absent.
 * recoverInterruptedMigration handles a rollback journal left behind. The paths share the two
 * records and originalDigest, the content digest that the migration must leave unchanged.
 */
#include "SorvantiStartup/SchemaMigration.h"

#include "SorvantiStartup/PrivateFiles.h"
#include "SorvantiStartup/VaultFiles.h"

namespace sorvanti {

// Runs inside migrate's transaction. Existing rows get 0, 0, NULL and NULL in the new columns,
// which recordCommittedMigration later checks. The user version is part of the database file, so a
// rollback returns it to 1 together with the tables.
const char* const schema2Script =
    "ALTER TABLE events ADD COLUMN body_codec INTEGER NOT NULL DEFAULT 0 CHECK(body_codec IN (0,1));\n"
    "ALTER TABLE events ADD COLUMN body_length INTEGER NOT NULL DEFAULT 0;\n"
    "ALTER TABLE events ADD COLUMN body_sha256 BLOB;\n"
    "CREATE TABLE archive_receipts(receipt_id INTEGER PRIMARY KEY,manifest TEXT NOT NULL UNIQUE "
    "CHECK(length(manifest)=64));\n"
    "ALTER TABLE events ADD COLUMN archive_receipt INTEGER REFERENCES archive_receipts(receipt_id);\n"
    "PRAGMA user_version=2;";

namespace {

constexpr std::uint64_t freeSpaceMargin = 269484032;  // 257 MiB
constexpr std::int64_t vaultMargin = 2097152;         // 2 MiB
constexpr std::int64_t rollbackJournalBudget = 134217728;
constexpr std::size_t recordBudget = 16384;
constexpr int progressInstructions = 1000;

std::string backupRecordPath(const Lane& lane) { return lane.vault + "/schema1-backup.json"; }
std::string preparationRecordPath(const Lane& lane) { return lane.vault + "/schema-preparation.json"; }

J schemaOne() { return J::number("1"); }

J backupRecord(const Lane& lane, const std::string& sourceKey, const std::string& before, const std::string& backup,
               const J& original) {
    return J::object({{"schemaVersion", schemaOne()},
                      {"sourceKey", J::string(sourceKey)},
                      {"binding", lane.binding},
                      {"beforeSHA256", J::string(before)},
                      {"backup", J::string(backup)},
                      {"original", original}});
}

J preparationRecord(const Lane& lane, const std::string& sourceKey, const std::string& before,
                    const std::string& backup, const std::string& after, const J& original) {
    return J::object({{"schemaVersion", schemaOne()},
                      {"state", J::string("prepared")},
                      {"sourceKey", J::string(sourceKey)},
                      {"binding", lane.binding},
                      {"backup", J::string(backup)},
                      {"beforeSHA256", J::string(before)},
                      {"afterSHA256", J::string(after)},
                      {"original", original},
                      {"sourceDeleted", J::boolean(false)},
                      {"eventDeliveryAcknowledged", J::boolean(false)}});
}

J alreadySchema2() {
    return J::object({{"state", J::string("alreadySchema2")}, {"sourceDeleted", J::boolean(false)}});
}

// The stored backup record with the backup path it must name; `belongs` when its digest name,
// binding and backup path are this lane's.
struct StoredBackupRecord {
    J record;
    std::string before;
    std::string backup;
    bool belongs = false;
};

StoredBackupRecord storedBackupRecord(const Lane& lane) {
    StoredBackupRecord stored;
    stored.record = J::parse(readFile(backupRecordPath(lane), recordBudget));
    stored.before = stringOf(stored.record.find("beforeSHA256"));
    // Rebuilt from the digest, not taken from the record. Callers must test `belongs` before
    // reading this path, because an ill-formed digest still yields one here.
    stored.backup = lane.vault + "/schema1-" + stored.before + ".sqlite";
    stored.belongs = hashName(stored.before) && memberOrNull(stored.record, "binding") == lane.binding &&
                     memberOrNull(stored.record, "backup") == J::string(stored.backup);
    return stored;
}

void execute(Database& database, const std::string& sql) {
    try {
        database.connection().exec(sql);
    } catch (const SqliteError&) {
        throw Failure("database_statement");
    }
}

void closeChecked(Database& database) {
    if (database.close() != 0) throw Failure("database_close");
}

// The backup is a byte copy of the main file alone, so the journal mode must be delete: in WAL
// mode committed rows could still sit in a separate file. quick_check(1) stops at the first
// problem.
bool integrityAllowsMigration(Database& database) {
    try {
        return database.text("PRAGMA journal_mode") == "delete" && database.number("PRAGMA page_size") == 4096 &&
               database.text("PRAGMA quick_check(1)") == "ok";
    } catch (const Failure&) {
        // A long quick_check complaint does not fit the text column budget: still a damaged file.
        return false;
    }
}

// Finishes a migration that a killed run committed without writing its preparation record.
J recordCommittedMigration(const Lane& lane, Database& database, const std::string& sourceKey) {
    // Without a backup record there is no migration to finish, and with a preparation record it is
    // finished already. Only a backup record standing alone means the run ended after COMMIT but
    // before its last write.
    if (!exists(backupRecordPath(lane)) || exists(preparationRecordPath(lane))) return alreadySchema2();
    const StoredBackupRecord stored = storedBackupRecord(lane);
    if (!stored.belongs || memberOrNull(stored.record, "sourceKey") != J::string(sourceKey)) {
        throw Failure("backup_binding");
    }
    const J original = memberOrNull(stored.record, "original");
    // The new columns must still hold their defaults: one row with body_codec 1 makes the count 1
    // and refuses, since the digest taken below would then describe a later state than the
    // migration left.
    if (streamFile(stored.backup) != stored.before || database.originalDigest() != original ||
        database.number("SELECT count(*) FROM events WHERE body_codec!=0 OR body_length!=0 OR body_sha256 IS NOT "
                        "NULL OR archive_receipt IS NOT NULL") != 0) {
        throw Failure("migration_resume_changed");
    }
    const std::string after = streamFile(lane.databasePath());
    immutableData(preparationRecord(lane, sourceKey, stored.before, stored.backup, after, original).text(),
                  preparationRecordPath(lane));
    return alreadySchema2();
}

J migrate(const Lane& lane, Database& database, const std::string& sourceKey, const FreeSpaceProvider& freeSpace) {
    const std::string path = lane.databasePath();
    if (!integrityAllowsMigration(database)) throw Failure("database_mode_or_integrity");
    const J before = database.originalDigest();
    const std::string beforeSHA256 = streamFile(path);
    const std::int64_t size = privateStat(path, false).st_size;

    const auto available = freeSpace(lane.vault);
    // A journal of 100 MiB needs 3 * 104857600 + 269484032 = 584056832 bytes, or 557 MiB,
    // available. A volume that cannot be measured is refused too.
    if (!available || *available < 3 * static_cast<std::uint64_t>(size) + freeSpaceMargin) {
        throw Failure("preparation_free_space");
    }
    vaultBudget(lane.vault, size + vaultMargin, freeSpace);
    const std::string backup = lane.vault + "/schema1-" + beforeSHA256 + ".sqlite";
    const std::string record = backupRecord(lane, sourceKey, beforeSHA256, backup, before).text();
    // A record of an earlier, different journal file can never be replaced: refuse before a copy
    // is made that nothing would name.
    publishedAlready(record, backupRecordPath(lane));
    // Copy first, record second, so that the record names a backup already in place. A kill
    // between the two leaves the journal at version 1, and the next run enters migrate again.
    backupFile(path, lane.vault, beforeSHA256, "schema1-");
    immutableData(record, backupRecordPath(lane));
    closeChecked(database);

    Database writable(path, true, true, freeSpace);
    // SQLite calls this about every 1000 virtual machine instructions, and true interrupts the
    // running statement. A stop request or passed deadline thus ends even a long statement, and
    // the catch below rolls back.
    writable.connection().setProgressHandler(progressInstructions, [] {
        return stopRequested.load() != 0 || preparationClock->uptime() >= preparationDeadline;
    });
    // Takes the write lock at once, so no other connection can change the version and content
    // checked next before COMMIT. It stands outside the try because a failed BEGIN leaves nothing
    // to roll back.
    execute(writable, "BEGIN IMMEDIATE");
    try {
        if (writable.number("PRAGMA user_version") != 1 || writable.originalDigest() != before) {
            throw Failure("source_changed");
        }
        execute(writable, schema2Script);
        if (writable.originalDigest() != before) throw Failure("migration_content_changed");
        execute(writable, "COMMIT");
    } catch (...) {
        // The handler goes first, or a stop still pending could interrupt the ROLLBACK as well.
        // The rethrow keeps the first failure, whatever the ROLLBACK did.
        writable.connection().setProgressHandler(0, {});
        try {
            writable.connection().exec("ROLLBACK");
        } catch (const SqliteError&) {
            // An interrupted statement may already have ended the transaction.
        }
        throw;
    }
    closeChecked(writable);

    J prepared = preparationRecord(lane, sourceKey, beforeSHA256, backup, streamFile(path), before);
    immutableData(prepared.text(), preparationRecordPath(lane));
    return prepared;
}

}  // namespace

// The source key is read before migrate closes `database`. Every version other than 2 goes to
// migrate, which accepts only 1 once it holds the write lock.
J prepareSchema(const Lane& lane, Database& database, const FreeSpaceProvider& freeSpace) {
    const std::string sourceKey = database.sourceKey(lane.identity);
    if (database.number("PRAGMA user_version") == 2) return recordCommittedMigration(lane, database, sourceKey);
    return migrate(lane, database, sourceKey, freeSpace);
}

void recoverInterruptedMigration(const Lane& lane, const FreeSpaceProvider& freeSpace) {
    const std::string path = lane.databasePath();
    if (privateStat(path + "-journal", false).st_size > rollbackJournalBudget) throw Failure("database_budget");
    const StoredBackupRecord stored = storedBackupRecord(lane);
    // The backup is proved before the journal is opened for writing, since playback changes the
    // file and the copy is what remains if the result does not match.
    if (!stored.belongs || streamFile(stored.backup) != stored.before) throw Failure("backup_binding");
    // Reading through a writable connection makes SQLite play the rollback journal back.
    Database writable(path, true, true, freeSpace);
    const std::string& recordedKey = stringOf(stored.record.find("sourceKey"));
    if (writable.originalDigest() != memberOrNull(stored.record, "original") ||
        writable.sourceKey(lane.identity) != recordedKey) {
        throw Failure("recovery_source_changed");
    }
    closeChecked(writable);
}

}  // namespace sorvanti
