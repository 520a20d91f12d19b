/*
 * Computes one fixed gain that moves measured audio towards a loudness target without passing a
 * true-peak ceiling or a boost cap, and converts the values involved to and from JSON. makePlan
 * first proves that the measurement belongs to the given content and representation, then checks
 * the ranges, and only then does arithmetic in decibels. Playback code can turn the resulting
 * gainDB into a sample multiplier with linearGain. No state is kept between calls, so equal inputs
 * give equal plans.
 */
#include "SorvantiCore/NormalizationPlanner.h"

#include <cmath>

namespace sorvanti {

namespace {

bool isDigestText(std::string_view text) {
    if (text.size() != 64) return false;
    for (char c : text) {
        bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex) return false;
    }
    return true;
}

// Both texts must have the same length, since the loop runs over x and indexes y with the same
// position. makePlan ensures this by passing both through isDigestText first. Only A to F are
// folded, which is enough for hexadecimal digits.
bool sameDigest(std::string_view x, std::string_view y) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'F') ? static_cast<char>(c - 'A' + 'a') : c; };
    for (std::size_t i = 0; i < x.size(); ++i) {
        if (lower(x[i]) != lower(y[i])) return false;
    }
    return true;
}

// Comparisons written so that NaN fails them.
bool within(double value, double low, double high) { return std::isfinite(value) && value >= low && value <= high; }

// Tolerance in decibels for deciding which limit applied; it never alters the gain itself.
constexpr double limitEpsilon = 0.000001;

}  // namespace

JsonValue LoudnessMeasurement::toJson() const {
    JsonValue object = JsonValue::object();
    object["contentSHA256"] = contentSHA256;
    object["representation"] = sorvanti::toJson(representation);
    object["integratedLUFS"] = integratedLUFS;
    object["truePeakDBTP"] = truePeakDBTP;
    return object;
}

LoudnessMeasurement LoudnessMeasurement::fromJson(const JsonObjectReader& reader) {
    LoudnessMeasurement value;
    value.contentSHA256 = reader.string("contentSHA256");
    value.representation = audioRepresentationFromJson(reader.value("representation"));
    value.integratedLUFS = reader.number("integratedLUFS");
    value.truePeakDBTP = reader.number("truePeakDBTP");
    return value;
}

JsonValue NormalizationPolicy::toJson() const {
    JsonValue object = JsonValue::object();
    object["targetLUFS"] = targetLUFS;
    object["maximumTruePeakDBTP"] = maximumTruePeakDBTP;
    object["maximumBoostDB"] = maximumBoostDB;
    return object;
}

NormalizationPolicy NormalizationPolicy::fromJson(const JsonObjectReader& reader) {
    NormalizationPolicy value;
    value.targetLUFS = reader.number("targetLUFS");
    value.maximumTruePeakDBTP = reader.number("maximumTruePeakDBTP");
    value.maximumBoostDB = reader.number("maximumBoostDB");
    return value;
}

std::string_view rawValue(GainLimitReason reason) {
    return reason == GainLimitReason::peakHeadroom ? "peakHeadroom" : "maximumBoost";
}

JsonValue toJson(GainLimitReason reason) { return std::string(rawValue(reason)); }

GainLimitReason gainLimitReasonFromJson(const JsonValueReader& reader) {
    std::string text = reader.string();
    if (text == "peakHeadroom") return GainLimitReason::peakHeadroom;
    if (text == "maximumBoost") return GainLimitReason::maximumBoost;
    throw JsonError(JsonError::Case::outOfRange, reader.path());
}

// The divisor is 20 because the factor scales sample amplitude, not power: a gainDB of -20 gives
// 0.1 and 0 gives 1.
double NormalizationPlan::linearGain() const { return std::pow(10.0, gainDB / 20.0); }

NormalizationPlan NormalizationPlanner::makePlan(std::string_view contentSHA256, AudioRepresentation representation,
                                                 const LoudnessMeasurement& measurement,
                                                 const NormalizationPolicy& policy) {
    using C = NormalizationError::Case;
    if (!isDigestText(contentSHA256) || !isDigestText(measurement.contentSHA256)) {
        throw NormalizationError(C::invalidContentHash);
    }
    if (!sameDigest(contentSHA256, measurement.contentSHA256)) throw NormalizationError(C::contentMismatch);
    if (measurement.representation != representation) throw NormalizationError(C::representationMismatch);
    if (!within(measurement.integratedLUFS, -99, 5) || !within(measurement.truePeakDBTP, -99, 12)) {
        throw NormalizationError(C::invalidMeasurement);
    }
    if (!within(policy.targetLUFS, -70, -5) || !within(policy.maximumTruePeakDBTP, -20, 0) ||
        !within(policy.maximumBoostDB, 0, 12)) {
        throw NormalizationError(C::invalidPolicy);
    }
    // Either difference may be negative, which means attenuation. With target -16, measured -24,
    // ceiling -1 and peak -6, loudnessGain is 8 and headroom is 5, so a boost cap of 12 leaves a
    // gain of 5 and predictions of -19 LUFS and -1 dBTP.
    double loudnessGain = policy.targetLUFS - measurement.integratedLUFS;
    double headroom = policy.maximumTruePeakDBTP - measurement.truePeakDBTP;
    double g = headroom < loudnessGain ? headroom : loudnessGain;
    // The cap is at least 0 after the policy check, so it can hold back a boost but never changes
    // an attenuation.
    double gain = g > policy.maximumBoostDB ? policy.maximumBoostDB : g;
    NormalizationPlan plan;
    if (gain < loudnessGain - limitEpsilon) {
        // Two separate tests, because both limits can coincide: with headroom and boost cap both 5
        // against a wanted 8, both reasons are listed.
        if (std::fabs(gain - headroom) < limitEpsilon) plan.limitedBy.push_back(GainLimitReason::peakHeadroom);
        if (std::fabs(gain - policy.maximumBoostDB) < limitEpsilon) {
            plan.limitedBy.push_back(GainLimitReason::maximumBoost);
        }
    }
    plan.gainDB = gain;
    plan.predictedLUFS = measurement.integratedLUFS + gain;
    plan.predictedTruePeakDBTP = measurement.truePeakDBTP + gain;
    return plan;
}

}  // namespace sorvanti
