#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "SorvantiCore/AudioRepresentation.h"
#include "SorvantiSupport/Error.h"
#include "SorvantiSupport/Json.h"

namespace sorvanti {

// An external loudness measurement of one content in one representation. Built memberwise
// without checks; makePlan checks the ranges. JSON: an object with exactly these keys; reading
// requires all of them, ignores others and throws JsonError.
struct LoudnessMeasurement {
    std::string contentSHA256;
    AudioRepresentation representation = AudioRepresentation::stereo;
    double integratedLUFS = 0;
    double truePeakDBTP = 0;

    JsonValue toJson() const;
    static LoudnessMeasurement fromJson(const JsonObjectReader& reader);
    friend bool operator==(const LoudnessMeasurement&, const LoudnessMeasurement&) = default;
};

// The release's normalisation policy. Built memberwise without checks; JSON as above.
struct NormalizationPolicy {
    double targetLUFS = 0;
    double maximumTruePeakDBTP = 0;
    double maximumBoostDB = 0;

    JsonValue toJson() const;
    static NormalizationPolicy fromJson(const JsonObjectReader& reader);
    friend bool operator==(const NormalizationPolicy&, const NormalizationPolicy&) = default;
};

// A limit that held the gain below the loudness target.
enum class GainLimitReason { peakHeadroom, maximumBoost };
// "peakHeadroom" / "maximumBoost", also the JSON form.
std::string_view rawValue(GainLimitReason reason);
JsonValue toJson(GainLimitReason reason);
// Throws JsonError: wrongType for a non-string, outOfRange for an unknown text.
GainLimitReason gainLimitReasonFromJson(const JsonValueReader& reader);

// The gain to play a content at and what it predicts. Nothing is rounded.
struct NormalizationPlan {
    double gainDB = 0;
    double predictedLUFS = 0;
    double predictedTruePeakDBTP = 0;
    // Empty when the loudness target is reached; else peakHeadroom and/or maximumBoost, in
    // that order.
    std::vector<GainLimitReason> limitedBy;

    // 10^(gainDB / 20).
    double linearGain() const;
    friend bool operator==(const NormalizationPlan&, const NormalizationPlan&) = default;
};

class NormalizationError : public Error {
    SORVANTI_ERROR_CASES(NormalizationError, invalidMeasurement, invalidPolicy, invalidContentHash,
                         contentMismatch, representationMismatch)
};

namespace NormalizationPlanner {

// The gain that brings the measured content to the policy's target, held back by the true-peak
// headroom and capped by the largest boost; a pure function. Checks, first failure wins:
// invalidContentHash (either digest not 64 hexadecimal digits, either letter case),
// contentMismatch (digests differ ignoring case), representationMismatch, invalidMeasurement
// (loudness not in [-99, 5] or true peak not in [-99, 12], or not finite), invalidPolicy
// (target not in [-70, -5], maximum true peak not in [-20, 0], boost not in [0, 12], or not
// finite). Throws NormalizationError.
NormalizationPlan makePlan(std::string_view contentSHA256, AudioRepresentation representation,
                           const LoudnessMeasurement& measurement, const NormalizationPolicy& policy);

}  // namespace NormalizationPlanner

}  // namespace sorvanti
