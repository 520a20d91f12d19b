#pragma once

#include <filesystem>
#include <map>
#include <string>

#include "SorvantiAudio/Program/ChimeCandidateManifest.h"
#include "SorvantiCore/AudioRepresentation.h"
#include "SorvantiCore/PCMFrameSource.h"
#include "SorvantiSupport/CancelToken.h"

namespace sorvanti {

// A chime candidate directory that passed every check, with the clip gain of each rule. An
// immutable value made only by `load`; any thread may share it and call `makeClip`.
class PreparedChimeCandidate {
public:
    static constexpr std::int64_t maximumManifestBytes = 262144;

    // Reads and checks the candidate at `directory` whose manifest must hash to `expectedID`
    // and belong to `hotelID`; writes nothing and returns a candidate only when all of it holds.
    // Throws ChimeCandidateError: wrongIdentity (malformed expectedID or hotelID, top-level
    // entries other than "manifest.json" and "assets", manifest digest differs),
    // invalidManifest (a fixed value, bound, order or set of the manifest, its assets or rules;
    // asset directories that do not match), unsupportedPolicy, collision (spans of a day or
    // more, a schedule change inside a span, overlapping spans, midnight included).
    // HotelReleaseError from the hardened file reads, JsonError from decoding, and the errors of
    // asset verification, TrackLoudness::validate and NormalizationPlanner pass through. The
    // assets are verified several at a time on the shared WorkerPool, with the first failure of
    // their order; a cancellation ends the load with CancellationError.
    static PreparedChimeCandidate load(const std::filesystem::path& directory, const std::string& expectedID,
                                       const std::string& hotelID, const CancelToken& cancel = {});

    // A new source for the clip of rule `ruleID` (exact text) in the representation, with the
    // rule's gain applied; each call opens the file anew. Throws
    // ChimeCandidateError::missingRule (no such rule, URL or gain), invalidManifest (the file's
    // length or rate no longer matches the rule); StreamingPCMFile failures pass through.
    PCMFrameSourceHandle makeClip(const std::string& ruleID, AudioRepresentation representation) const;

    const std::string& candidateID() const { return candidateID_; }
    const ChimeCandidateManifest& manifest() const { return manifest_; }
    // "playback.caf" of each verified asset directory, by the asset's sourceSHA256.
    const std::map<std::string, std::filesystem::path>& urls() const { return urls_; }
    // The linear clip gain of each rule, by rule id and representation.
    const std::map<std::string, std::map<AudioRepresentation, double>>& gains() const { return gains_; }

private:
    PreparedChimeCandidate() = default;
    // Tests take parts of a loaded candidate away to reach the refusals of makeClip.
    friend struct PreparedChimeCandidateTesting;

    std::string candidateID_;
    ChimeCandidateManifest manifest_;
    std::map<std::string, std::filesystem::path> urls_;
    std::map<std::string, std::map<AudioRepresentation, double>> gains_;
};

}  // namespace sorvanti
