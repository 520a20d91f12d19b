#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "SorvantiSupport/Json.h"

namespace sorvanti {

// The selection of a compact-complete preparation store ("selected-preparation.json"), also
// embedded in a compact deployment record and printed by the device sync program. A plain value;
// equal when all six fields are equal (an absent previous release only equal to an absent one).
struct CompactPreparationSelection {
    std::int64_t schemaVersion = 0;
    std::string purpose;
    std::string identitySHA256;
    std::int64_t localRevision = 0;
    std::string releaseID;
    std::optional<std::string> previousReleaseID{};

    bool operator==(const CompactPreparationSelection&) const = default;

    // The six keys, previousReleaseID left out while absent.
    JsonValue json() const;
    // The five non-optional keys required with their JSON types, previousReleaseID absent, null
    // or a string; other keys ignored. Checks no value. Throws JsonError.
    static CompactPreparationSelection fromJson(const JsonObjectReader& object);
};

}  // namespace sorvanti
