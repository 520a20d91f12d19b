#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "SorvantiAudio/Assets/AssetManifest.h"
#include "SorvantiAudio/Assets/PlaylistNormalization.h"
#include "SorvantiCore/NormalizationPlanner.h"
#include "SorvantiCore/PlaybackRoute.h"
#include "SorvantiSupport/Json.h"

namespace sorvanti {

// One chime of a candidate: when in the local day it starts, its clip and the background fades
// around it. Values are checked by PreparedChimeCandidate::load, not while decoding.
struct ChimeCandidateRule {
    std::string id;
    std::string label;
    std::int64_t startsAtSecond = 0;
    std::int64_t fadeOutFrames = 0;
    std::int64_t resumeFadeInFrames = 0;
    std::int64_t frames = 0;
    TrackLoudness loudness;

    friend bool operator==(const ChimeCandidateRule&, const ChimeCandidateRule&) = default;
};

// The candidate's playback policies, as their texts.
struct ChimeCandidatePolicies {
    std::string scheduleOverlap;
    std::string missedEvent;
    std::string interruptedEvent;

    friend bool operator==(const ChimeCandidatePolicies&, const ChimeCandidatePolicies&) = default;
};

// The "manifest.json" of a chime candidate directory. Decoding requires every key with a value
// of its JSON type and ignores keys it does not name; it checks nothing else. Throws JsonError
// (an unknown route is outOfRange).
struct ChimeCandidateManifest {
    std::int64_t schemaVersion = 0;
    std::string artifactKind;
    std::string deploymentStatus;
    std::string hotelID;
    std::int64_t hotelRevision = 0;
    std::int64_t planVersion = 0;
    std::string reviewID;
    PlaybackRoute route = PlaybackRoute::stereoA;
    std::string timeZone;
    std::vector<std::int64_t> scheduleFrames;
    std::int64_t maximumDurationFrames = 0;
    NormalizationPolicy normalization;
    ChimeCandidatePolicies policies;
    std::vector<ChimeCandidateRule> entries;
    std::vector<AssetManifest> assets;

    friend bool operator==(const ChimeCandidateManifest&, const ChimeCandidateManifest&) = default;

    static ChimeCandidateManifest decode(std::string_view bytes);
};

}  // namespace sorvanti
