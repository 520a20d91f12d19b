/*
 * Maps the JSON of a compact MP3 asset manifest to nested structs, and a single measurement back
 * to JSON. Decoding runs top down: the manifest hands its "analysis" object to a file-local
 * helper, which passes "asset" on to AssetManifest and each entry of "measurements" to
 * CompactMP3Measurement. Values are stored as read; `format`, for one, is not compared with
 * `formatIdentifier` here.
 */
#include "SorvantiAudio/Assets/CompactMP3Manifest.h"

namespace sorvanti {

CompactMP3Measurement CompactMP3Measurement::fromJson(const JsonObjectReader& object) {
    CompactMP3Measurement measurement;
    measurement.state = object.string("state");
    measurement.integratedLUFS = object.optionalNumber("integratedLUFS");
    measurement.truePeakDBTP = object.optionalNumber("truePeakDBTP");
    measurement.loudnessRangeLU = object.optionalNumber("loudnessRangeLU");
    measurement.relativeThresholdLUFS = object.optionalNumber("relativeThresholdLUFS");
    return measurement;
}

JsonValue CompactMP3Measurement::toJson() const {
    JsonValue object = JsonValue::object();
    object["state"] = state;
    // A number that was null in the input is therefore missing in the output; `fromJson` reads
    // both forms as an empty optional, so the struct survives the round trip.
    setIfPresent(object, "integratedLUFS", integratedLUFS);
    setIfPresent(object, "truePeakDBTP", truePeakDBTP);
    setIfPresent(object, "loudnessRangeLU", loudnessRangeLU);
    setIfPresent(object, "relativeThresholdLUFS", relativeThresholdLUFS);
    return object;
}

namespace {

// Fills a local object, so a JsonError from any level leaves no half-read analysis behind.
CompactMP3Analysis analysisFromJson(const JsonObjectReader& object) {
    CompactMP3Analysis analysis;
    analysis.schemaVersion = object.int64("schemaVersion");
    analysis.analysisVersion = object.string("analysisVersion");
    analysis.asset = AssetManifest::decode(object.object("asset"));
    const JsonObjectReader tool = object.object("tool");
    analysis.tool.version = tool.string("version");
    analysis.tool.sha256 = tool.string("sha256");
    analysis.tool.importerSHA256 = tool.string("importerSHA256");
    analysis.measuredContentSHA256 = object.string("measuredContentSHA256");
    analysis.monoTransform = object.string("monoTransform");
    const JsonObjectReader measurements = object.object("measurements");
    // The representation names are not fixed here: whatever keys the object has become the map's
    // keys, and an empty object gives an empty map.
    for (const std::string& key : measurements.keys()) {
        analysis.measurements.emplace(key, CompactMP3Measurement::fromJson(measurements.object(key)));
    }
    analysis.gainApplied = object.boolean("gainApplied");
    analysis.productionTargetLUFS = object.optionalNumber("productionTargetLUFS");
    return analysis;
}

}  // namespace

CompactMP3Manifest CompactMP3Manifest::fromJson(const JsonObjectReader& object) {
    CompactMP3Manifest manifest;
    manifest.format = object.string("format");
    manifest.sourceSHA256 = object.string("sourceSHA256");
    manifest.sourceBytes = object.int64("sourceBytes");
    manifest.sourceSampleRate = object.int64("sourceSampleRate");
    manifest.sourceChannels = object.int64("sourceChannels");
    manifest.analysis = analysisFromJson(object.object("analysis"));
    manifest.playbackQualification = object.string("playbackQualification");
    return manifest;
}

}  // namespace sorvanti
