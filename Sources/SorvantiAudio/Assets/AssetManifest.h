#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "SorvantiSupport/Json.h"

namespace sorvanti {

// The "manifest.json" of an asset directory: ties the source copy and the playback PCM together
// by size and digest. Compared field by field, floating-point fields by numeric equality.
struct AssetManifest {
    std::int64_t schemaVersion = 1;
    std::string converterVersion;
    std::string sourceSHA256;
    std::int64_t sourceBytes = 0;
    double sourceSampleRate = 0;
    std::uint32_t sourceChannels = 0;
    std::string pcmSHA256;
    std::int64_t pcmBytes = 0;
    std::int64_t frames = 0;
    std::int64_t sampleRate = 48000;
    std::int64_t channels = 2;
    double samplePeak = 0;
    std::string converterOS;

    friend bool operator==(const AssetManifest&, const AssetManifest&) = default;

    // The JSON object whose keys are exactly the field names. Throws JsonError nonFinite for a
    // non-finite rate or peak.
    JsonValue json() const;
    // Pretty-printed with sorted keys: the file's bytes. Throws as json().
    std::string encoded() const;
    // Requires all thirteen keys with values of their JSON types and ignores any other key.
    // Throws JsonError. Values are not range-checked here: `AssetImporter::verified` does that.
    static AssetManifest decode(const JsonObjectReader& object);
    static AssetManifest decode(std::string_view bytes);
};

}  // namespace sorvanti
