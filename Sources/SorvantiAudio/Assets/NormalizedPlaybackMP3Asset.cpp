/*
 * Turns a loudness receipt into two playback gains for an already decoded MP3, one for stereo and
 * one for mono. The receipt bytes must pass the size and digest checks before they are parsed,
 * then the shape and contents are compared with the asset's own inspection. After that each
 * representation is planned from its measurement, and its gain is capped by the decoded sample
 * peak. The finished object holds the gains together with the asset, so sources and peak bounds
 * made later use the same pair of values.
 */
#include "SorvantiAudio/Assets/NormalizedPlaybackMP3Asset.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <string_view>

#include "SorvantiAudio/Assets/PlaybackMP3AnalysisJson.h"
#include "SorvantiAudio/Assets/PlaylistNormalization.h"
#include "SorvantiAudio/Output/PCMAmplitudeBound.h"
#include "SorvantiAudio/ReleaseStore/HotelReleaseFiles.h"

namespace sorvanti {

PlaybackMP3MeasurementReceipt PlaybackMP3MeasurementReceipt::fromJson(const JsonObjectReader& object) {
    PlaybackMP3MeasurementReceipt receipt;
    receipt.schemaVersion = object.int64("schemaVersion");
    receipt.analysisVersion = object.string("analysisVersion");
    receipt.inspection = playbackMP3InspectionFromJson(object.object("inspection"));
    const JsonObjectReader producer = object.object("producer");
    receipt.producer.assetToolSHA256 = producer.string("assetToolSHA256");
    receipt.producer.ffmpegSHA256 = producer.string("ffmpegSHA256");
    receipt.producer.ffmpegVersion = producer.string("ffmpegVersion");
    const JsonObjectReader measurements = object.object("measurements");
    // Keeps whatever names the receipt holds, expected or not; prepare later insists on exactly
    // stereo and mono.
    for (const std::string& key : measurements.keys()) {
        receipt.measurements.emplace(key, CompactMP3Measurement::fromJson(measurements.object(key)));
    }
    receipt.gainApplied = object.boolean("gainApplied");
    receipt.productionTargetLUFS = object.optionalNumber("productionTargetLUFS");
    receipt.monoTransform = object.string("monoTransform");
    return receipt;
}

JsonValue PlaybackMP3MeasurementReceipt::toJson() const {
    JsonValue object = JsonValue::object();
    object["schemaVersion"] = schemaVersion;
    object["analysisVersion"] = analysisVersion;
    // The namespace must be spelled out because this member function hides the free toJson
    // overloads.
    object["inspection"] = sorvanti::toJson(inspection);
    JsonValue producerObject = JsonValue::object();
    producerObject["assetToolSHA256"] = producer.assetToolSHA256;
    producerObject["ffmpegSHA256"] = producer.ffmpegSHA256;
    producerObject["ffmpegVersion"] = producer.ffmpegVersion;
    object["producer"] = std::move(producerObject);
    JsonValue measurementObject = JsonValue::object();
    for (const auto& [key, measurement] : measurements) measurementObject[key] = measurement.toJson();
    object["measurements"] = std::move(measurementObject);
    object["gainApplied"] = gainApplied;
    setIfPresent(object, "productionTargetLUFS", productionTargetLUFS);
    object["monoTransform"] = monoTransform;
    return object;
}

namespace {

using Case = PlaylistNormalizationError::Case;

void require(bool condition, Case failure) {
    if (!condition) throw PlaylistNormalizationError(failure);
}

// Checks one measurement and hands it to the planner. The loudness record and the plan request
// carry the same content digest and representation, which ties the plan to these decoded samples.
// The peak check works in decibels: a sample peak of 0.5 is about -6.02 dB, so a true peak below
// about -6.04 is refused. A peak of 0 skips that check, since its logarithm is minus infinity.
NormalizationPlan planRepresentation(const PlaybackMP3MeasurementReceipt& receipt, const std::string& key,
                                     const std::string& contentSHA256, double peak,
                                     AudioRepresentation representation, const NormalizationPolicy& policy) {
    const auto found = receipt.measurements.find(key);
    require(found != receipt.measurements.end(), Case::missingMeasurement);
    const CompactMP3Measurement& measurement = found->second;
    // All four optionals must be filled before they are dereferenced below. Range and threshold
    // serve only as plausibility checks here; the planner receives just the integrated loudness
    // and the true peak.
    require(measurement.state == "measured" && measurement.integratedLUFS && measurement.truePeakDBTP &&
                measurement.loudnessRangeLU && measurement.relativeThresholdLUFS,
            Case::missingMeasurement);
    const double range = *measurement.loudnessRangeLU;
    // Testing for a finite value first refuses NaN and infinities; both limits, 0 and 99, are
    // themselves accepted.
    require(std::isfinite(range) && range >= 0 && range <= 99, Case::missingMeasurement);
    const double threshold = *measurement.relativeThresholdLUFS;
    require(std::isfinite(threshold) && threshold >= -99 && threshold <= 5, Case::missingMeasurement);
    // The measured true peak may not lie more than 0.02 dB below the decoded sample peak.
    if (peak != 0) require(20.0 * std::log10(peak) <= *measurement.truePeakDBTP + 0.02, Case::missingMeasurement);
    const LoudnessMeasurement loudness{contentSHA256, representation, *measurement.integratedLUFS,
                                       *measurement.truePeakDBTP};
    return NormalizationPlanner::makePlan(contentSHA256, representation, loudness, policy);
}

}  // namespace

// With a plan gain of 2.5, a peak of 0.5 limits the gain to 2 and a peak of 0.8 to 1.25, so the
// loudest sample lands on full scale at most. Silence has no peak to divide by and is capped at 1.
// Rounding comes last and goes downwards, so it cannot undo the cap.
double NormalizedPlaybackMP3Asset::cappedGain(double linearGain, double peak) {
    const double limited = std::min(linearGain, peak > 0 ? 1.0 / peak : 1.0);
    return singlePrecisionNotAbove(limited);
}

NormalizedPlaybackMP3Asset NormalizedPlaybackMP3Asset::prepare(const PreparedPlaybackMP3Asset& asset,
                                                               std::span<const std::uint8_t> receiptData,
                                                               const std::string& expectedReceiptSHA256,
                                                               const NormalizationPolicy& policy) {
    // The size limit comes first, so an oversized receipt is neither hashed nor parsed.
    require(receiptData.size() <= maximumReceiptBytes, Case::invalidMetadata);
    require(HotelReleaseFiles::validHash(expectedReceiptSHA256), Case::invalidMetadata);
    // Comparing the digest before parsing means that the parser only sees the exact bytes the
    // caller expected.
    require(HotelReleaseFiles::hash(receiptData) == expectedReceiptSHA256, Case::invalidMetadata);

    const std::string_view text(reinterpret_cast<const char*>(receiptData.data()), receiptData.size());
    const JsonValueReader document = JsonValueReader::parse(text);
    require(document.json().is_object(), Case::invalidMetadata);
    const JsonObjectReader top = document.object();
    const std::vector<std::string> keys = top.keys();
    const std::set<std::string> expectedKeys = {"schemaVersion", "analysisVersion", "inspection",  "producer",
                                                "measurements",  "gainApplied",     "productionTargetLUFS",
                                                "monoTransform"};
    // The key set must match in full, so an unknown key is refused, and so is a receipt that
    // leaves out productionTargetLUFS, although fromJson treats that key as optional.
    require(std::set<std::string>(keys.begin(), keys.end()) == expectedKeys, Case::invalidMetadata);
    require(top.value("productionTargetLUFS").isNull(), Case::invalidMetadata);

    const PlaybackMP3MeasurementReceipt receipt = PlaybackMP3MeasurementReceipt::fromJson(top);
    const PlaybackMP3Inspection& inspection = asset.inspection();
    require(receipt.schemaVersion == PlaybackMP3MeasurementReceipt::currentSchemaVersion, Case::contentMismatch);
    require(receipt.analysisVersion == PlaybackMP3MeasurementReceipt::analysisVersionText, Case::contentMismatch);
    // A receipt made for other decoded audio stops here. The digests and peaks used further down
    // are taken from the asset's inspection rather than from the receipt.
    require(receipt.inspection == inspection, Case::contentMismatch);
    require(!receipt.gainApplied, Case::contentMismatch);
    require(!receipt.productionTargetLUFS.has_value(), Case::contentMismatch);
    require(receipt.monoTransform == PlaybackMP3MeasurementReceipt::monoTransformText, Case::contentMismatch);
    // A count of two together with both names rules out extra entries, which fromJson would have
    // let through.
    require(receipt.measurements.size() == 2 && receipt.measurements.contains("stereo") &&
                receipt.measurements.contains("mono"),
            Case::contentMismatch);
    require(HotelReleaseFiles::validHash(receipt.producer.assetToolSHA256), Case::contentMismatch);
    require(HotelReleaseFiles::validHash(receipt.producer.ffmpegSHA256), Case::contentMismatch);
    require(!receipt.producer.ffmpegVersion.empty() && receipt.producer.ffmpegVersion.size() <= 512,
            Case::contentMismatch);

    NormalizationPlan stereoPlan = planRepresentation(receipt, "stereo", inspection.decodedStereoSHA256,
                                                      inspection.samplePeak, AudioRepresentation::stereo, policy);
    NormalizationPlan monoPlan = planRepresentation(receipt, "mono", inspection.decodedMonoSHA256,
                                                    inspection.monoSamplePeak, AudioRepresentation::mono, policy);
    // Each representation is capped by its own peak because the two can differ widely: a frame
    // with L = 1 and R = -1 peaks at 1 in stereo but sums to 0 in mono.
    const double stereoGain = cappedGain(stereoPlan.linearGain(), inspection.samplePeak);
    const double monoGain = cappedGain(monoPlan.linearGain(), inspection.monoSamplePeak);
    return NormalizedPlaybackMP3Asset(std::move(stereoPlan), std::move(monoPlan), stereoGain, monoGain,
                                      expectedReceiptSHA256, asset);
}

// Uses the capped gains that makeSource also uses, not the gains in the plans, so the bound
// describes what is really played.
double NormalizedPlaybackMP3Asset::samplePeakUpperBound(AudioRepresentation representation) const {
    if (representation == AudioRepresentation::mono) {
        return PCMAmplitudeBound::scale(asset_.inspection().monoSamplePeak, monoGain_);
    }
    return PCMAmplitudeBound::scale(asset_.inspection().samplePeak, stereoGain_);
}

std::shared_ptr<NormalizedPCMSource> NormalizedPlaybackMP3Asset::makeSource(AudioRepresentation representation) const {
    const double gain = representation == AudioRepresentation::mono ? monoGain_ : stereoGain_;
    // Narrowing to float loses nothing, as cappedGain already returned a value that a float holds
    // exactly.
    return std::make_shared<NormalizedPCMSource>(asset_.makeSource(), static_cast<float>(gain), representation);
}

}  // namespace sorvanti
