#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "SorvantiAudio/Assets/AssetManifest.h"
#include "SorvantiSupport/Json.h"

namespace sorvanti {

// One representation's loudness as an outside measurement tool reports it. The four numbers
// are absent (JSON null) when the content could not be measured.
struct CompactMP3Measurement {
    std::string state;
    std::optional<double> integratedLUFS;
    std::optional<double> truePeakDBTP;
    std::optional<double> loudnessRangeLU;
    std::optional<double> relativeThresholdLUFS;

    // Requires "state" (string); each number may be absent or null. Ignores other keys; checks
    // nothing else. Throws JsonError.
    static CompactMP3Measurement fromJson(const JsonObjectReader& object);
    // Leaves absent numbers out.
    JsonValue toJson() const;
    friend bool operator==(const CompactMP3Measurement&, const CompactMP3Measurement&) = default;
};

// The loudness analysis of a compact MP3 asset: the measured 48 kHz rendering's own asset
// manifest, the measuring tool and one measurement per representation.
struct CompactMP3Analysis {
    struct Tool {
        std::string version;
        std::string sha256;
        std::string importerSHA256;
        friend bool operator==(const Tool&, const Tool&) = default;
    };

    std::int64_t schemaVersion = 0;
    std::string analysisVersion;
    AssetManifest asset;
    Tool tool;
    std::string measuredContentSHA256;
    std::string monoTransform;
    std::map<std::string, CompactMP3Measurement> measurements;
    bool gainApplied = false;
    std::optional<double> productionTargetLUFS;

    friend bool operator==(const CompactMP3Analysis&, const CompactMP3Analysis&) = default;
};

// The "manifest.json" of a compact MP3 asset directory.
struct CompactMP3Manifest {
    static constexpr const char* formatIdentifier = "sorvanti.compact-mp3-asset.v1";

    std::string format;
    std::string sourceSHA256;
    std::int64_t sourceBytes = 0;
    std::int64_t sourceSampleRate = 0;
    std::int64_t sourceChannels = 0;
    CompactMP3Analysis analysis;
    std::string playbackQualification;

    // Keyed decoding of every level: required fields present with values of their JSON types,
    // optional ones absent or null, other keys ignored, no value checks. Throws JsonError.
    static CompactMP3Manifest fromJson(const JsonObjectReader& object);
    friend bool operator==(const CompactMP3Manifest&, const CompactMP3Manifest&) = default;
};

}  // namespace sorvanti
