/*
 * Ties a track's loudness record to an imported asset, and converts records and whole playlists to
 * JSON and back. The JSON functions only copy fields and leave measurements and policy to their
 * own types, so a record just read is unchecked until validate is called on it.
 */
#include "SorvantiAudio/Assets/PlaylistNormalization.h"

#include <cmath>

#include "SorvantiAudio/ReleaseStore/HotelReleaseFiles.h"

namespace sorvanti {

// The last test compares decibels: a sample peak of 0.5 is about -6.02 dB, so a stereo true peak
// of -6.03 passes and -6.05 fails. A sample peak of zero skips it, since its logarithm is not
// finite.
void TrackLoudness::validate(const AssetManifest& asset, const NormalizationPolicy& policy) const {
    using Case = PlaylistNormalizationError::Case;
    if (sourceSHA256 != asset.sourceSHA256 || pcmSHA256 != asset.pcmSHA256) {
        throw PlaylistNormalizationError(Case::contentMismatch);
    }
    if (!HotelReleaseFiles::validHash(analyzerSHA256)) throw PlaylistNormalizationError(Case::invalidMetadata);
    if (!HotelReleaseFiles::validID(analysisVersion)) throw PlaylistNormalizationError(Case::invalidMetadata);
    // The plans themselves are dropped; both calls are made for the errors they throw on a
    // measurement the policy cannot use.
    NormalizationPlanner::makePlan(asset.pcmSHA256, AudioRepresentation::stereo, stereo, policy);
    NormalizationPlanner::makePlan(asset.pcmSHA256, AudioRepresentation::mono, mono, policy);
    // A true peak cannot lie more than 0.02 dB below the sample peak of the same content.
    if (asset.samplePeak > 0 && stereo.truePeakDBTP + 0.02 < 20.0 * std::log10(asset.samplePeak)) {
        throw PlaylistNormalizationError(Case::invalidMetadata);
    }
}

JsonValue TrackLoudness::toJson() const {
    JsonValue object = JsonValue::object();
    object["sourceSHA256"] = sourceSHA256;
    object["pcmSHA256"] = pcmSHA256;
    object["analysisVersion"] = analysisVersion;
    object["analyzerSHA256"] = analyzerSHA256;
    object["stereo"] = stereo.toJson();
    object["mono"] = mono.toJson();
    return object;
}

TrackLoudness TrackLoudness::fromJson(const JsonObjectReader& object) {
    TrackLoudness track;
    track.sourceSHA256 = object.string("sourceSHA256");
    track.pcmSHA256 = object.string("pcmSHA256");
    track.analysisVersion = object.string("analysisVersion");
    track.analyzerSHA256 = object.string("analyzerSHA256");
    track.stereo = LoudnessMeasurement::fromJson(object.object("stereo"));
    track.mono = LoudnessMeasurement::fromJson(object.object("mono"));
    return track;
}

JsonValue PlaylistNormalization::toJson() const {
    JsonValue object = JsonValue::object();
    object["policy"] = policy.toJson();
    JsonValue list = JsonValue::array();
    for (const TrackLoudness& track : tracks) list.push_back(track.toJson());
    object["tracks"] = std::move(list);
    return object;
}

PlaylistNormalization PlaylistNormalization::fromJson(const JsonObjectReader& object) {
    PlaylistNormalization normalization;
    normalization.policy = NormalizationPolicy::fromJson(object.object("policy"));
    // Records keep the array's order, and an empty array gives a playlist without tracks.
    for (const JsonValueReader& element : object.array("tracks")) {
        normalization.tracks.push_back(TrackLoudness::fromJson(element.object()));
    }
    return normalization;
}

}  // namespace sorvanti
