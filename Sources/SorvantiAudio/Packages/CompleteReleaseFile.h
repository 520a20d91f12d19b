#pragma once

#include <cstdint>
#include <string>

#include "SorvantiSupport/Json.h"

namespace sorvanti {

// One file a package manifest lists: its path below the package directory ("/" separators),
// its size and the lower-case hexadecimal SHA-256 of its content. Which paths, sizes and
// digests are allowed is each manifest's own `validate`. A plain value compared field by field.
struct CompleteReleaseFile {
    std::string path;
    std::int64_t bytes = 0;
    std::string sha256;

    // {"bytes": ..., "path": ..., "sha256": ...}.
    JsonValue toJson() const;
    // Requires the three keys with their JSON types ("bytes" a 64-bit integer) and ignores
    // others. Throws JsonError.
    static CompleteReleaseFile fromJson(const JsonObjectReader& object);

    friend bool operator==(const CompleteReleaseFile&, const CompleteReleaseFile&) = default;
};

}  // namespace sorvanti
