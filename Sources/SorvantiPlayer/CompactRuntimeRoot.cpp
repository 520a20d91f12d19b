#include "SorvantiPlayer/CompactRuntimeRoot.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "SorvantiPlayer/PlayerFailure.h"
#include "SorvantiPlayer/PlayerPrivateFiles.h"

namespace sorvanti {
namespace {

namespace fs = std::filesystem;
using namespace compactRuntimeRoot;

constexpr std::array<std::string_view, 4> documents{identityFile, inspectionFile, healthFile, lastRunFile};

// "<document>.tmp-<pid>-<counter>", the temporary name of the atomic replacement.
bool isInterruptedWrite(const fs::directory_entry& entry) {
    const std::string name = entry.path().filename().string();
    for (const std::string_view document : documents) {
        if (isInterruptedPrivateSave(name, document)) return entry.is_regular_file() && !entry.is_symlink();
    }
    return false;
}

bool allowed(const fs::directory_entry& entry) {
    const std::string name = entry.path().filename().string();
    if (name == journalDirectory || name == chimeJournalDirectory) return true;
    if (std::find(documents.begin(), documents.end(), name) != documents.end()) return true;
    return isInterruptedWrite(entry);
}

}  // namespace

JsonValue CompactRuntimeIdentity::toJson() const {
    JsonValue document = JsonValue::object();
    document["schemaVersion"] = schemaVersion;
    document["configuration"] = configuration.toJson();
    document["releaseID"] = releaseID;
    return document;
}

CompactRuntimeIdentity CompactRuntimeIdentity::fromJson(const JsonObjectReader& object) {
    return {.schemaVersion = object.int64("schemaVersion"),
            .configuration = PlayerConfiguration::fromJson(object.object("configuration")),
            .releaseID = object.string("releaseID")};
}

void checkCompactRuntimeRoot(const fs::path& root) {
    privateDirectory(root);
    for (const fs::directory_entry& entry : fs::directory_iterator(root)) {
        if (!allowed(entry)) throw PlayerFailure("compact_requires_separate_runtime");
    }
}

void bindCompactRuntimeRoot(const fs::path& root, const PlayerConfiguration& configuration,
                            const std::string& releaseID) {
    const fs::path path = root / identityFile;
    std::error_code error;
    const bool exists = fs::symlink_status(path, error).type() != fs::file_type::not_found;
    if (!exists) {
        savePrivate(CompactRuntimeIdentity{.configuration = configuration, .releaseID = releaseID}, path);
        return;
    }
    const auto stored = readPrivate<CompactRuntimeIdentity>(path);
    if (stored.schemaVersion != 1 || stored.configuration != configuration || stored.releaseID != releaseID) {
        throw PlayerFailure("compact_runtime_release_identity_mismatch");
    }
}

}  // namespace sorvanti
