#pragma once

#include "SorvantiStartup/Database.h"
#include "SorvantiStartup/J.h"
#include "SorvantiStartup/MaintenancePlan.h"

// The journal's one-time move from schema 1 to schema 2, which body compaction needs, made
// careful rather than quick: a verified byte copy of the schema-1 file is published in the
// lane's vault and named by a backup record before the journal is touched; the content digest
// is compared before, inside and after the migrating transaction; a preparation record names
// the migrated file afterwards. The records are what restore needs and what lets a later run
// finish a migration that was cut short. Run under the lane's locks (Lane::owned), on the main
// thread. Every failure is a Failure; a failure before COMMIT leaves the journal at schema 1,
// and what was already written to the vault stays.
namespace sorvanti {

// The six statements (one text, each ended by ";", separated by line feeds) that add the
// compaction columns and the `archive_receipts` table and set user version 2.
extern const char* const schema2Script;

// Migrates the lane's journal, whose read-only connection `database` is, and returns the
// preparation record; for a journal already at version 2, returns {"state":"alreadySchema2",
// "sourceDeleted":false}, first writing the preparation record a killed run left unwritten.
// Closes `database` when it migrates. `freeSpace` measures the vault's and the journal's
// volumes. Codes: "database_mode_or_integrity", "preparation_free_space", "backup_binding",
// "migration_resume_changed", "source_changed", "migration_content_changed",
// "database_statement", "database_close", "immutable_conflict" (checked before a new backup is
// copied), and those of the digest, the vault file operations and the database.
J prepareSchema(const Lane& lane, Database& database, const FreeSpaceProvider& freeSpace = systemFreeSpace);

// Rolls back the transaction whose rollback journal ("-journal") lies beside the lane's
// database, by opening it writable, and proves that what is left is the journal the lane's
// backup record describes. "unsafe_path" (no backup record, or an unsafe rollback journal),
// "database_budget" (rollback journal above 128 MiB), "backup_binding",
// "recovery_source_changed", "database_close", and the database's codes.
void recoverInterruptedMigration(const Lane& lane, const FreeSpaceProvider& freeSpace = systemFreeSpace);

}  // namespace sorvanti
