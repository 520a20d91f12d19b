#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "SorvantiPlayer/PlayerConfiguration.h"
#include "SorvantiSupport/Json.h"

namespace sorvanti {

// The entries a compact runtime root may hold; any may be missing.
namespace compactRuntimeRoot {
inline constexpr const char* identityFile = "compact-runtime-identity.json";
inline constexpr const char* inspectionFile = "inspection.json";
inline constexpr const char* healthFile = "health.json";
inline constexpr const char* lastRunFile = "last-run.json";
inline constexpr const char* journalDirectory = "journal";
inline constexpr const char* chimeJournalDirectory = "chime-journal";
}  // namespace compactRuntimeRoot

// "compact-runtime-identity.json": the configuration and release a compact runtime root was
// first run with. A plain value.
struct CompactRuntimeIdentity {
    std::int64_t schemaVersion = 1;
    PlayerConfiguration configuration;
    std::string releaseID;

    // Keys "configuration", "releaseID", "schemaVersion".
    JsonValue toJson() const;
    // Requires the three keys with their JSON types, ignores others. Throws JsonError.
    static CompactRuntimeIdentity fromJson(const JsonObjectReader& object);

    bool operator==(const CompactRuntimeIdentity&) const = default;
};

// Makes sure `root` is a private directory of the running user (privateDirectory) and that it
// holds only the six names of a compact runtime root, hidden names counted. A file left by an
// interrupted atomic write of one of the root's documents ("health.json.tmp-<pid>-<n>") is
// not a foreign entry: a kill during a health write must not shut the runtime out for good.
// Throws PlayerFailure "compact_requires_separate_runtime" for any other entry, and the errors
// of privateDirectory and of the listing unchanged.
void checkCompactRuntimeRoot(const std::filesystem::path& root);

// Binds the root to the configuration and release: reads root/"compact-runtime-identity.json"
// with readPrivate when it exists and requires schema version 1, an equal configuration and the
// same release ID (else PlayerFailure "compact_runtime_release_identity_mismatch"); otherwise
// writes {1, configuration, releaseID} there with savePrivate. Errors of reading, decoding and
// writing pass through unchanged. The owner's thread.
void bindCompactRuntimeRoot(const std::filesystem::path& root, const PlayerConfiguration& configuration,
                            const std::string& releaseID);

}  // namespace sorvanti
