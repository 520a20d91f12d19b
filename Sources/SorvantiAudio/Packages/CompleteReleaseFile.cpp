/*
 * Converts one listed file to and from JSON without judging its values, so an empty path or a
 * negative size passes through to the manifest's own validation.
 */
#include "SorvantiAudio/Packages/CompleteReleaseFile.h"

namespace sorvanti {

JsonValue CompleteReleaseFile::toJson() const {
    JsonValue object = JsonValue::object();
    object["path"] = path;
    object["bytes"] = bytes;
    object["sha256"] = sha256;
    return object;
}

CompleteReleaseFile CompleteReleaseFile::fromJson(const JsonObjectReader& object) {
    return CompleteReleaseFile{.path = object.string("path"), .bytes = object.int64("bytes"),
                               .sha256 = object.string("sha256")};
}

}  // namespace sorvanti
