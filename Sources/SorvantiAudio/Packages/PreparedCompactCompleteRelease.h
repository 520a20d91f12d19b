#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "SorvantiAudio/Assets/NormalizedPlaybackMP3Asset.h"
#include "SorvantiAudio/Output/CompactAuditionLevel.h"
#include "SorvantiAudio/Packages/CompactCompleteReleaseManifest.h"
#include "SorvantiAudio/Packages/PreparedCompactHotelRelease.h"
#include "SorvantiAudio/Program/ChimeCandidateManifest.h"
#include "SorvantiCore/AudioRepresentation.h"
#include "SorvantiCore/PCMFrameSource.h"

namespace sorvanti {

// One chime of a loaded compact-complete release, one per plan entry, in plan order.
struct CompactChimeRule {
    std::string id;            // the entry's lower-case UUID
    std::string label;
    std::string sourceSHA256;  // of the chime's MP3
    std::string pcmSHA256;     // of its decoded 48 kHz stereo float stream
    std::int64_t startsAtSecond = 0;      // 0 ... 86399, local time of day
    std::int64_t fadeOutFrames = 0;       // background fade before the chime, 0 ... 2880000
    std::int64_t resumeFadeInFrames = 0;  // background fade after it, 0 ... 2880000
    std::int64_t frames = 0;              // length at 48 kHz

    friend bool operator==(const CompactChimeRule&, const CompactChimeRule&) = default;
};

// A compact-complete release package verified down to every byte: the embedded compact BGM
// release, the chime rules of its plan with their loudness-normalised MP3s, and the plan's
// policies. Layout below the package directory (everything private; nothing else may exist):
//   manifest.json                          CompactCompleteReleaseManifest, <= 1 MiB
//   bgm/...                                a compact BGM release (PreparedCompactHotelRelease)
//   chimes/plan.json                       CompactChimePlan, <= 256 KiB
//   chimes/assets/<s>/{source.mp3,manifest.json}, chimes/measurements/<s>.json
// Every loudness receipt of one package (background music and chimes) must name one decoder
// OS and one asset-tool build, and a source used twice must come with the same receipt.
// An immutable value made only by `load`; it may be handed to and read on any thread. The
// clips it makes read the package's MP3s, so the directory must stay as it was loaded.
class PreparedCompactCompleteRelease {
public:
    static constexpr std::int64_t maximumReceiptBytes = 65536;

    // Verifies the package at `directory` for the hotel `hotelID` and returns it loaded; the ID
    // must be the SHA-256 of its "manifest.json". Hashes every file once before trusting any
    // content, decodes each distinct MP3 source (with a memo, as PlaybackMP3Pass::inspect),
    // several at a time on the shared WorkerPool with the results and first failure of the
    // sequential order; reads only; the caller's thread. A cancellation ends it with
    // CancellationError once the decodes already running end.
    // Throws HotelReleaseError: corruptRelease (a malformed `expectedID`; top-level entries
    // other than "manifest.json", "bgm" and "chimes", checked before the manifest is read;
    // manifest digest other than `expectedID`; an entry below the package that the manifest does
    // not imply, a missing one, a size or digest that differs; listed files other than those
    // the BGM release and the plan's inputs imply; a chime asset of another source;
    // "manifest.json" changed during the load), invalidManifest (key sets and rules of the
    // manifest, plan checks), unsafePath (a required directory or listed file not private,
    // hard-linked or gone). ChimeCandidateError (invalidManifest, unsupportedPolicy, collision)
    // for the plan's texts, settings, entries and their spans; PlaylistNormalizationError::
    // contentMismatch for receipts that disagree. JSON errors, and the errors of reading, the
    // BGM loader, the compact asset inspection and preparation and the normalisation, pass
    // through unchanged.
    static PreparedCompactCompleteRelease load(const std::filesystem::path& directory, const std::string& expectedID,
                                               const std::string& hotelID, MP3DecodeMemo* memo = nullptr,
                                               const CancelToken& cancel = {});

    // A new, independent frame source of the rule's chime: the MP3 decoded at 48 kHz in the
    // representation with its gain, whose `id` is the rule's pcmSHA256. Throws
    // ChimeCandidateError::missingRule for an ID that is no rule; errors of opening the MP3
    // pass through. The caller's thread.
    PCMFrameSourceHandle makeChimeClip(const std::string& ruleID, AudioRepresentation representation) const;

    // The quiet headphone audition level of the release: the larger of the programme's peak
    // bound and the loudest chime's (mono gains and peaks for "independentMono", stereo
    // otherwise) under the master gain. Errors of the programme's bound and of the level pass
    // through.
    CompactAuditionLevel quietAuditionLevel() const;

    // The expected ID the package was loaded with: the SHA-256 of its "manifest.json".
    const std::string& releaseID() const { return releaseID_; }
    const CompactCompleteReleaseManifest& manifest() const { return manifest_; }
    const PreparedCompactHotelRelease& bgm() const { return bgm_; }
    // One per plan entry, in plan order.
    const std::vector<CompactChimeRule>& rules() const { return rules_; }
    const ChimeCandidatePolicies& policies() const { return policies_; }

private:
    PreparedCompactCompleteRelease(std::string releaseID, CompactCompleteReleaseManifest manifest,
                                   PreparedCompactHotelRelease bgm, std::vector<CompactChimeRule> rules,
                                   ChimeCandidatePolicies policies,
                                   std::map<std::string, NormalizedPlaybackMP3Asset> sources)
        : releaseID_(std::move(releaseID)), manifest_(std::move(manifest)), bgm_(std::move(bgm)),
          rules_(std::move(rules)), policies_(std::move(policies)), sources_(std::move(sources)) {}

    // Walks every entry below the package: required directories private, listed files private
    // with their size and digest, nothing else.
    static void verifyTree(const std::filesystem::path& directory, const CompactCompleteReleaseManifest& manifest,
                           const CancelToken& cancel);

    std::string releaseID_;
    CompactCompleteReleaseManifest manifest_;
    PreparedCompactHotelRelease bgm_;
    std::vector<CompactChimeRule> rules_;
    ChimeCandidatePolicies policies_;
    // The normalised chime of each rule, by rule ID.
    std::map<std::string, NormalizedPlaybackMP3Asset> sources_;
};

}  // namespace sorvanti
