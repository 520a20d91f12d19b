#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "SorvantiAudio/Packages/PreparedCompactCompleteRelease.h"
#include "SorvantiSupport/Error.h"
#include "SorvantiSupport/Json.h"

namespace sorvanti {

// Which prepared compact-complete release a preparation store selects: the content of its
// "selected-preparation.json", also embedded in the compact deployment record. A plain value;
// equal when all six fields are (the previous release both absent or both equal).
struct CompactPreparationSelection {
    static constexpr std::int64_t currentSchemaVersion = 1;
    static constexpr const char* purposeWord = "compact-complete-preparation-only";

    std::int64_t schemaVersion = currentSchemaVersion;
    std::string purpose = purposeWord;
    // Lower-case hex SHA-256 of the store identity's encoded bytes.
    std::string identitySHA256;
    // 1 for the first selection, one more with every change.
    std::int64_t localRevision = 0;
    std::string releaseID;
    // The release selected before; left out of the document when absent.
    std::optional<std::string> previousReleaseID{};

    bool operator==(const CompactPreparationSelection&) const = default;

    // The six keys, "previousReleaseID" only when present.
    JsonValue toJson() const;
    // The five required keys with their JSON types, "previousReleaseID" absent or null for none,
    // other keys ignored; no value is checked. Throws JsonError.
    static CompactPreparationSelection fromJson(const JsonObjectReader& object);
    // The rules of a valid selection for the store whose identity digest is `identityHash`:
    // schema 1, the purpose word, the digest, revision at least 1, a release ID of 64 lower-case
    // hex digits, a previous ID of the same form that differs from it. Pure.
    bool isValid(const std::string& identityHash) const;
};

// The progress points of the store's preparing operations, in the order declared.
enum class CompactPreparationPhase { copying, verifying, willPublish, didPublish, willSelect, didSelect };

// "copying", "verifying", ...
const char* phaseName(CompactPreparationPhase phase);

// The preparation store's own refusals (all others are SyncError):
//   publicationUncertain  a version was renamed into "versions" but a later sync (or the
//                         progress at didPublish) failed; payload and releaseID(): its ID
//   selectionUncertain    the new selection was renamed into place but a later sync (or the
//                         progress at didSelect) failed; selection(): the new selection, the
//                         payload its encoded JSON
//   closed                the store was closed
//   busy                  another holder has "writer.lock"
//   foreignStore          foreign entries, or a binding of another identity
//   staleSelection        the expected revision does not match, or the selection or the inbox
//                         changed during the operation
//   invalidSelection      the selection document breaks a rule, or nothing is selected
class CompactPreparationFailure : public Error {
    SORVANTI_ERROR_CASES(CompactPreparationFailure, publicationUncertain, selectionUncertain, closed, busy,
                         foreignStore, staleSelection, invalidSelection)

public:
    static CompactPreparationFailure makePublicationUncertain(std::string releaseID);
    static CompactPreparationFailure makeSelectionUncertain(CompactPreparationSelection selection);

    // The release ID of publicationUncertain; empty for other cases.
    const std::string& releaseID() const noexcept { return releaseID_; }
    // The new selection of selectionUncertain; none for other cases.
    const std::optional<CompactPreparationSelection>& selection() const noexcept { return selection_; }

private:
    std::string releaseID_;
    std::optional<CompactPreparationSelection> selection_;
};

// What prepareSelected() hands out: the selection, the version directory (usable as a
// compact-complete preparation root) and the release loaded and verified from it.
struct SelectedCompactPreparation {
    CompactPreparationSelection selection;
    std::filesystem::path inbox;
    PreparedCompactCompleteRelease release;
};

}  // namespace sorvanti
