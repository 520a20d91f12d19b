#pragma once

#include <string>
#include <vector>

#include "SorvantiStartup/J.h"
#include "SorvantiStartup/MaintenancePlan.h"

namespace sorvanti {

// The retention preparation modes. Each works on the plan's lanes in plan order, each lane
// under Lane::owned, returns the object printed as the mode's result line and throws Failure;
// the first failure ends the mode, and what earlier lanes wrote stays. Main thread only.

// {schemaVersion 1, kind "retentionPreparationRequest", lanes: Lane::request of each lane}.
// Reads the journals and vaults and writes nothing (lock files aside); never recovers an
// interrupted migration.
J preparationRequest(const std::vector<Lane>& lanes);

// Reads the server's response bundle (at most 600000 bytes: the request as the server received
// it, its SHA-256 and one entry per lane), then per lane imports the reply into the vault
// (Lane::importReply) and migrates the journal to schema 2 (prepareSchema). Returns {state
// "prepared", lanes: [{lane, result}], audioOpened false, networkUsed false, compactedEvents 0},
// a lane result being the migration's, or {state "noReceivedPrefix"} for a lane without a
// reply and without an archive. Codes of the bundle: "json_object", "json_keys", "json_array",
// "bundle_request", "bundle_lanes", "bundle_binding"; of a lane without a reply:
// "request_source_changed"; and those of lane access, import and migration.
J prepareRetention(const std::vector<Lane>& lanes, const std::string& receiptBundle);

// Puts each lane's schema-1 backup back in place of the migrated journal, which is kept in the
// vault as "schema2-before-restore-<sha>.sqlite" first: {state "restored", lanes: [{lane,
// result}], audioOpened false}, a lane result being {state "alreadyRestored"} or {state
// "restored", sourceSHA256, preservedSchema2}. Works only on a journal that is byte for byte
// the migrated file ("restore_source_changed" otherwise). Further codes: "unsafe_path" (no
// preparation record), "json_string", "backup_binding", "backup_integrity", "restore_create",
// "restore_copy", "database_close", "directory_open", "directory_flush", and those of lane
// access, hashing, copying and the vault budget.
J restorePreparation(const std::vector<Lane>& lanes);

}  // namespace sorvanti
