#pragma once

#include <optional>
#include <string_view>

#include "SorvantiSupport/Json.h"

namespace sorvanti {

// How content is measured and played: as stereo, or as its mono sum.
enum class AudioRepresentation { stereo, mono };

// "stereo" / "mono".
std::string_view rawValue(AudioRepresentation representation);
// The representation whose raw value equals the text exactly, else nullopt.
std::optional<AudioRepresentation> audioRepresentationFromRawValue(std::string_view text);

// The JSON form is the raw value. Reading throws JsonError: wrongType for a non-string,
// outOfRange (with the value's path) for any other string.
JsonValue toJson(AudioRepresentation representation);
AudioRepresentation audioRepresentationFromJson(const JsonValueReader& reader);

}  // namespace sorvanti
