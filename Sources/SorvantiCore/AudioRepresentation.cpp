/*
 * Converts the two audio representations to and from text, with the JSON forms built on the same
 * pair of functions so that both use one spelling.
 */
#include "SorvantiCore/AudioRepresentation.h"

namespace sorvanti {

// Whatever is not stereo becomes "mono", so a new enumerator needs its own branch here and in the
// parser below.
std::string_view rawValue(AudioRepresentation representation) {
    return representation == AudioRepresentation::stereo ? "stereo" : "mono";
}

std::optional<AudioRepresentation> audioRepresentationFromRawValue(std::string_view text) {
    if (text == "stereo") return AudioRepresentation::stereo;
    if (text == "mono") return AudioRepresentation::mono;
    return std::nullopt;
}

JsonValue toJson(AudioRepresentation representation) { return std::string(rawValue(representation)); }

AudioRepresentation audioRepresentationFromJson(const JsonValueReader& reader) {
    if (auto value = audioRepresentationFromRawValue(reader.string())) return *value;
    throw JsonError(JsonError::Case::outOfRange, reader.path());
}

}  // namespace sorvanti
