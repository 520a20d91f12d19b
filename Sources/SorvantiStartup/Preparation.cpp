/*
 * Builds the retention request, applies the server's response to the journals, and puts earlier
 * journals back. In all three modes the work on a lane runs in a callback under Lane::owned.
 * prepareRetention() checks the bundle's envelope and lane counts before it touches a lane, but an
 * entry's name and binding only when its turn comes, so earlier lanes may already be migrated when
 * a later entry fails. Restoring is decided by file hashes: the lane's preparation record gives
 * the hash before and after migration, and the journal's current hash selects what happens.
 */
#include "SorvantiStartup/Preparation.h"

#include <cstdio>
#include <unistd.h>

#include "SorvantiStartup/Database.h"
#include "SorvantiStartup/PacketProof.h"
#include "SorvantiStartup/PrivateFiles.h"
#include "SorvantiStartup/SchemaMigration.h"
#include "SorvantiStartup/VaultFiles.h"
#include "SorvantiSupport/FileSystem.h"

namespace sorvanti {

namespace {

constexpr std::size_t recordBudget = 16384;
constexpr std::int64_t vaultMargin = 2097152;  // 2 MiB
constexpr std::size_t bundleBudget = 600000;

// One lane of a response bundle: the reply imported into the vault and the journal migrated;
// without a reply, the request must still be the one the device would make now.
J importLane(const Lane& lane, const J& reply, const J& request, Database& database) {
    // The import runs before the migration, so a reply that fails its checks leaves the schema
    // untouched.
    if (reply != J::null()) {
        lane.importReply(reply, request, database);
        return prepareSchema(lane, database);
    }
    const J current = lane.request(database);
    if (current != request) throw Failure("request_source_changed");
    // A non-null `previous` means the vault already holds an archive, so the migration can go
    // ahead without a new reply.
    if (*current.find("previous") != J::null()) return prepareSchema(lane, database);
    return J::object({{"state", J::string("noReceivedPrefix")}});
}

// A journal that hashes to `before` needs nothing, one that hashes to `after` is replaced, and any
// other is refused.
J restoreLane(const Lane& lane, Database& database) {
    const J record = J::parse(readFile(lane.vault + "/schema-preparation.json", recordBudget));
    const std::string before = stringOf(record.find("beforeSHA256"));
    const std::string after = stringOf(record.find("afterSHA256"));
    // The path is built from the lane and the hash. The record's own `backup` is just compared
    // with it, so the record cannot direct the restore to another file.
    const std::string backup = lane.vault + "/schema1-" + before + ".sqlite";
    const J* sourceKey = record.find("sourceKey");
    if (!hashName(before) || !hashName(after) || !isSchemaOne(record.find("schemaVersion")) ||
        memberOrNull(record, "binding") != lane.binding || !sourceKey || !sourceKey->isString() ||
        *sourceKey->asString() != database.sourceKey(lane.identity) ||
        memberOrNull(record, "backup") != J::string(backup)) {
        throw Failure("backup_binding");
    }

    const std::string path = lane.databasePath();
    const std::string current = streamFile(path);
    // A rerun after a finished restore ends here, before the backup is read.
    if (current == before) return J::object({{"state", J::string("alreadyRestored")}});
    if (current != after) throw Failure("restore_source_changed");
    // Proven before the database is closed or a file is written.
    if (streamFile(backup) != before) throw Failure("backup_integrity");
    // Asks for room for one more copy of the journal plus the margin: a journal of 10485760 bytes
    // asks for 12582912.
    vaultBudget(lane.vault, privateStat(path, false).st_size + vaultMargin);
    const std::string kept = backupFile(path, lane.vault, after, "schema2-before-restore-");
    // Closed before the file is replaced, since an open handle would go on using the old file
    // after the rename.
    if (database.close() != 0) throw Failure("database_close");

    // Created in the journal's own folder, so that the rename stays on one file system and swaps
    // the file in one step.
    posix::TemporaryFile restored;
    try {
        restored = posix::createTemporaryFile(lane.journal + "/" + std::string(restoreTemporaryPrefix));
    } catch (const posix::PosixError&) {
        throw Failure("restore_create");
    }
    bool renamed = false;
    // Removes the temporary file on each throw before the rename. It holds `renamed` by reference,
    // so setting the flag later turns the removal off.
    struct Cleanup {
        const posix::TemporaryFile& file;
        const bool& renamed;
        ~Cleanup() {
            if (!renamed) ::unlink(file.path.c_str());
        }
    } cleanup{restored, renamed};
    // Descriptors 0 to 2 are the standard streams; if one had been closed, text printed to it
    // would end up in the database file.
    if (restored.descriptor.get() < 3) throw Failure("restore_create");
    // The hash comes from the copying call itself, so a backup that changed since the earlier
    // check is noticed.
    if (streamFile(backup, restored.descriptor.get()) != before) throw Failure("restore_copy");
    try {
        // The contents must reach the disk before the rename, or a crash could leave the journal's
        // name on an incomplete file.
        posix::syncDescriptor(restored.descriptor.get());
    } catch (const posix::PosixError&) {
        throw Failure("restore_copy");
    }
    restored.descriptor.reset();
    // Looked at once more right before the rename: only the migrated file is ever replaced.
    if (streamFile(path) != after) throw Failure("restore_source_changed");
    if (::rename(restored.path.c_str(), path.c_str()) != 0) throw Failure("restore_source_changed");
    renamed = true;
    // Syncs the directory entry too; without this a crash could undo the rename.
    flushFolder(lane.journal);
    return J::object({{"state", J::string("restored")},
                      {"sourceSHA256", J::string(streamFile(path))},
                      {"preservedSchema2", J::string(kept)}});
}

}  // namespace

J preparationRequest(const std::vector<Lane>& lanes) {
    J::Array requests;
    for (const Lane& lane : lanes) {
        requests.push_back(lane.owned(false, [&](Database& database) { return lane.request(database); }));
    }
    return J::object({{"schemaVersion", J::number("1")},
                      {"kind", J::string("retentionPreparationRequest")},
                      {"lanes", J::array(std::move(requests))}});
}

J prepareRetention(const std::vector<Lane>& lanes, const std::string& receiptBundle) {
    const J bundle = J::parse(readFile(receiptBundle, bundleBudget));
    if (!bundle.isObject()) throw Failure("json_object");
    if (!bundle.hasExactKeys({"schemaVersion", "kind", "request", "requestSHA256", "lanes"})) {
        throw Failure("json_keys");
    }
    const J& request = *bundle.find("request");
    if (!request.isObject()) throw Failure("json_object");
    if (!request.hasExactKeys({"schemaVersion", "kind", "lanes"})) throw Failure("json_keys");
    // The hash covers the request as parsed, so its spacing and key order in the file play no part.
    if (!isSchemaOne(bundle.find("schemaVersion")) ||
        *bundle.find("kind") != J::string("retentionPreparationResponse") ||
        !isSchemaOne(request.find("schemaVersion")) || *request.find("kind") != J::string("retentionPreparationRequest") ||
        *bundle.find("requestSHA256") != J::string(sha(request.text()))) {
        throw Failure("bundle_request");
    }
    const J::Array* requested = request.find("lanes")->asArray();
    if (!requested) throw Failure("json_array");
    const J::Array* entries = bundle.find("lanes")->asArray();
    if (!entries) throw Failure("json_array");
    // The loop below indexes all three lists with the same `i`, so their sizes must match first.
    if (requested->size() != lanes.size() || entries->size() != lanes.size()) throw Failure("bundle_lanes");

    J::Array results;
    for (std::size_t i = 0; i < lanes.size(); ++i) {
        const Lane& lane = lanes[i];
        const J& entry = (*entries)[i];
        if (!entry.isObject()) throw Failure("json_object");
        if (!entry.hasExactKeys({"lane", "reply"})) throw Failure("json_keys");
        // Matching is by position: a bundle with the right lanes in another order is refused.
        if (*entry.find("lane") != J::string(lane.name) || memberOrNull((*requested)[i], "binding") != lane.binding) {
            throw Failure("bundle_binding");
        }
        J result = lane.owned(true, [&](Database& database) {
            return importLane(lane, *entry.find("reply"), (*requested)[i], database);
        });
        results.push_back(J::object({{"lane", J::string(lane.name)}, {"result", std::move(result)}}));
    }
    // `audioOpened`, `networkUsed` and `compactedEvents` are constants of this mode, not
    // measurements.
    return J::object({{"state", J::string("prepared")},
                      {"lanes", J::array(std::move(results))},
                      {"audioOpened", J::boolean(false)},
                      {"networkUsed", J::boolean(false)},
                      {"compactedEvents", J::number(std::int64_t{0})}});
}

// The outer state is "restored" even when each lane reports "alreadyRestored"; the lane results
// tell the two apart.
J restorePreparation(const std::vector<Lane>& lanes) {
    J::Array results;
    for (const Lane& lane : lanes) {
        J result = lane.owned(true, [&](Database& database) { return restoreLane(lane, database); });
        results.push_back(J::object({{"lane", J::string(lane.name)}, {"result", std::move(result)}}));
    }
    return J::object({{"state", J::string("restored")},
                      {"lanes", J::array(std::move(results))},
                      {"audioOpened", J::boolean(false)}});
}

}  // namespace sorvanti
