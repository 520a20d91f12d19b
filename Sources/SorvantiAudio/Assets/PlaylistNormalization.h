#pragma once

#include <string>
#include <vector>

#include "SorvantiAudio/Assets/AssetManifest.h"
#include "SorvantiCore/NormalizationPlanner.h"
#include "SorvantiSupport/Error.h"
#include "SorvantiSupport/Json.h"

namespace sorvanti {

// Failures of loudness records and receipts: `invalidMetadata` (malformed or implausible),
// `missingMeasurement` (a needed record or measurement is absent or unusable),
// `unexpectedMeasurement` (records that do not match their tracks), `contentMismatch` (a record
// made for other content).
class PlaylistNormalizationError : public Error {
    SORVANTI_ERROR_CASES(PlaylistNormalizationError, invalidMetadata, missingMeasurement,
                         unexpectedMeasurement, contentMismatch)
};

// The loudness record of one track: the content it was measured on, the analysis that made it,
// and the stereo and mono-sum measurements. Built memberwise without checks.
struct TrackLoudness {
    std::string sourceSHA256;
    std::string pcmSHA256;
    std::string analysisVersion;
    std::string analyzerSHA256;
    LoudnessMeasurement stereo;
    LoudnessMeasurement mono;

    // Binds the record to an imported asset. Checks, first failure wins: contentMismatch (source
    // or PCM digest differs from the asset's, compared exactly), invalidMetadata (analyser digest
    // not 64 lower-case hex digits; analysis identifier not a valid identifier), the planner's
    // NormalizationError for the stereo then the mono measurement, invalidMetadata (a stereo true
    // peak more than 0.02 dB below the asset's sample peak). Pure; any thread.
    void validate(const AssetManifest& asset, const NormalizationPolicy& policy) const;

    // JSON object with exactly these keys, measurements nested. Reading requires every key,
    // ignores others, checks nothing and throws JsonError.
    JsonValue toJson() const;
    static TrackLoudness fromJson(const JsonObjectReader& object);

    friend bool operator==(const TrackLoudness&, const TrackLoudness&) = default;
};

// A playlist's loudness policy and one record per track (which tracks, in which order, is the
// reader's business). Built memberwise without checks; JSON as TrackLoudness.
struct PlaylistNormalization {
    NormalizationPolicy policy;
    std::vector<TrackLoudness> tracks;

    JsonValue toJson() const;
    static PlaylistNormalization fromJson(const JsonObjectReader& object);

    friend bool operator==(const PlaylistNormalization&, const PlaylistNormalization&) = default;
};

}  // namespace sorvanti
