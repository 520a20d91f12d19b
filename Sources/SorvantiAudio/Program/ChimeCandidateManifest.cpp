/*
 * Turns the JSON text of a chime candidate into a manifest value, field by field, with small
 * helpers for the nested rules, policies and route. It compares no value with the hotel or the
 * programme; the complete release loader later checks the revision, route, time zone and schedule
 * frames against the background music.
 */
#include "SorvantiAudio/Program/ChimeCandidateManifest.h"

namespace sorvanti {
namespace {

ChimeCandidateRule decodeRule(const JsonObjectReader& object) {
    ChimeCandidateRule rule;
    rule.id = object.string("id");
    rule.label = object.string("label");
    rule.startsAtSecond = object.int64("startsAtSecond");
    rule.fadeOutFrames = object.int64("fadeOutFrames");
    rule.resumeFadeInFrames = object.int64("resumeFadeInFrames");
    rule.frames = object.int64("frames");
    rule.loudness = TrackLoudness::fromJson(object.object("loudness"));
    return rule;
}

ChimeCandidatePolicies decodePolicies(const JsonObjectReader& object) {
    // The three strings are filled by position, so a swapped pair would still compile; keep this
    // order in step with the fields of ChimeCandidatePolicies.
    return {object.string("scheduleOverlap"), object.string("missedEvent"), object.string("interruptedEvent")};
}

// Takes the value reader instead of a plain string so that an unknown route can be reported as a
// JsonError with its path in the document.
PlaybackRoute decodeRoute(const JsonValueReader& value) {
    const auto route = playbackRouteFromRawValue(value.string());
    if (!route) throw JsonError(JsonError::Case::outOfRange, value.path());
    return *route;
}

}  // namespace

ChimeCandidateManifest ChimeCandidateManifest::decode(std::string_view bytes) {
    const JsonObjectReader object = JsonObjectReader::parse(bytes);
    ChimeCandidateManifest manifest;
    manifest.schemaVersion = object.int64("schemaVersion");
    manifest.artifactKind = object.string("artifactKind");
    manifest.deploymentStatus = object.string("deploymentStatus");
    manifest.hotelID = object.string("hotelID");
    manifest.hotelRevision = object.int64("hotelRevision");
    manifest.planVersion = object.int64("planVersion");
    manifest.reviewID = object.string("reviewID");
    manifest.route = decodeRoute(object.value("route"));
    manifest.timeZone = object.string("timeZone");
    // The order of the document is kept, which matters because the frames are later compared as a
    // sequence.
    for (const auto& frame : object.array("scheduleFrames")) manifest.scheduleFrames.push_back(frame.int64());
    manifest.maximumDurationFrames = object.int64("maximumDurationFrames");
    manifest.normalization = NormalizationPolicy::fromJson(object.object("normalization"));
    manifest.policies = decodePolicies(object.object("policies"));
    for (const auto& entry : object.array("entries")) manifest.entries.push_back(decodeRule(entry.object()));
    for (const auto& asset : object.array("assets")) manifest.assets.push_back(AssetManifest::decode(asset.object()));
    return manifest;
}

}  // namespace sorvanti
