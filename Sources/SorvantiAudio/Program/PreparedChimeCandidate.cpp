/*
 * Loads a chime candidate directory into an immutable object and makes playable clips from it. The
 * load ties the manifest bytes to the expected digest before decoding them, checks the manifest's
 * own rules, and only then opens the asset directories on worker threads. The rules are checked
 * after that, because each needs its verified asset to confirm its length and to work out a gain
 * per representation. Clip making looks up the path and gain stored by the load and wraps the
 * opened file in a source that applies the gain.
 */
#include "SorvantiAudio/Program/PreparedChimeCandidate.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "SorvantiAudio/Assets/AssetImporter.h"
#include "SorvantiAudio/Assets/NormalizedPCMSource.h"
#include "SorvantiAudio/Assets/StreamingPCMFile.h"
#include "SorvantiAudio/Program/ChimeCandidateError.h"
#include "SorvantiAudio/Program/ChimeOccupancy.h"
#include "SorvantiAudio/ReleaseStore/HotelReleaseFiles.h"
#include "SorvantiSupport/Uuid.h"
#include "SorvantiSupport/WorkerPool.h"

namespace sorvanti {
namespace {

using Case = ChimeCandidateError::Case;

constexpr std::int64_t maximumScheduleFrames = 2880;
constexpr std::int64_t maximumRules = 32;
constexpr std::int64_t maximumFade = 2'880'000;
constexpr std::int64_t byteBudget = 2'147'483'648;
constexpr std::int64_t assetOverheadBytes = 65536;
constexpr std::string_view assetDirectorySuffix = "-pcm48-stereo-f32-v1";

// The condition is evaluated before the call, so a test that dereferences something must guard it
// with && in the same expression.
void require(bool condition, Case errorCase) {
    if (!condition) throw ChimeCandidateError(errorCase);
}

bool within(std::int64_t value, std::int64_t low, std::int64_t high) { return value >= low && value <= high; }

// Counts code points, not bytes: an é stored as C3 A9 counts once, because A9 & C0 is 80 and that
// byte is skipped.
std::size_t scalarCount(std::string_view text) {
    // Decoded JSON strings are valid UTF-8: every byte but a continuation byte starts a scalar.
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

void checkManifest(const ChimeCandidateManifest& m, const std::string& hotelID) {
    require(m.schemaVersion == 1, Case::invalidManifest);
    require(m.artifactKind == "sorvanti-chime-candidate", Case::invalidManifest);
    require(m.deploymentStatus == "preparationOnly", Case::invalidManifest);
    require(m.hotelID == hotelID, Case::invalidManifest);
    require(within(m.hotelRevision, 1, 2'147'483'648), Case::invalidManifest);
    require(within(m.planVersion, 1, 127), Case::invalidManifest);
    require(HotelReleaseFiles::validHash(m.reviewID), Case::invalidManifest);
    require(m.timeZone == "Asia/Tokyo", Case::invalidManifest);
    require(within(static_cast<std::int64_t>(m.scheduleFrames.size()), 1, maximumScheduleFrames), Case::invalidManifest);
    // Looks for a neighbouring pair that does not rise, so the list must be strictly increasing:
    // 0, 48000, 48000 is refused for its last pair. Finding none means duplicates are ruled out as
    // well.
    require(std::adjacent_find(m.scheduleFrames.begin(), m.scheduleFrames.end(),
                               [](std::int64_t a, std::int64_t b) { return a >= b; }) == m.scheduleFrames.end(),
            Case::invalidManifest);
    // Each frame lies inside the day and is a multiple of 48000, which at the 48000 Hz clip rate
    // means a whole second.
    for (const std::int64_t frame : m.scheduleFrames) {
        require(frame >= 0 && frame < chimeDayFrames && frame % 48000 == 0, Case::invalidManifest);
    }
    require(within(m.maximumDurationFrames, 1, chimeDayFrames), Case::invalidManifest);
    require(within(static_cast<std::int64_t>(m.entries.size()), 1, maximumRules), Case::invalidManifest);
    require(within(static_cast<std::int64_t>(m.assets.size()), 1, maximumRules), Case::invalidManifest);
}

void checkPolicies(const ChimeCandidatePolicies& p) {
    require(p.scheduleOverlap == "resumePaused" || p.scheduleOverlap == "useCurrentSlot", Case::unsupportedPolicy);
    require(p.missedEvent == "skip" || p.missedEvent == "playWhenRecovered", Case::unsupportedPolicy);
    require(p.interruptedEvent == "skip" || p.interruptedEvent == "restartFromBeginning", Case::unsupportedPolicy);
}

std::string assetDirectoryName(const AssetManifest& asset) {
    return asset.sourceSHA256 + std::string(assetDirectorySuffix);
}

void checkAssetList(const ChimeCandidateManifest& m) {
    // Strictly rising hashes give the assets one order and rule out duplicates, so the maps keyed
    // by hash in the load never merge two assets.
    for (std::size_t i = 1; i < m.assets.size(); ++i) {
        require(m.assets[i - 1].sourceSHA256 < m.assets[i].sourceSHA256, Case::invalidManifest);
    }
    std::set<std::string> assetHashes;
    for (const auto& asset : m.assets) {
        require(HotelReleaseFiles::validHash(asset.sourceSHA256), Case::invalidManifest);
        assetHashes.insert(asset.sourceSHA256);
    }
    std::set<std::string> ruleHashes;
    for (const auto& rule : m.entries) ruleHashes.insert(rule.loudness.sourceSHA256);
    // Equality works both ways: a rule cannot name an unlisted asset, and an asset that no rule
    // uses is refused. Several rules may share one asset.
    require(assetHashes == ruleHashes, Case::invalidManifest);
}

void checkByteBudget(const ChimeCandidateManifest& m, std::int64_t manifestBytes) {
    // The manifest's own size counts too. With a manifest of 1000 bytes and one asset of 3000000
    // source and 40000000 PCM bytes, the total is 43066536, including the 65536 of overhead.
    std::int64_t total = manifestBytes;
    for (const auto& asset : m.assets) {
        require(within(asset.sourceBytes, 1, 536'870'912) && within(asset.pcmBytes, 1, 2'147'483'648) &&
                    within(asset.frames, 1, 172'800'000),
                Case::invalidManifest);
        // Each term is bounded above, so the sum stays far inside 64 bits.
        total += asset.sourceBytes + asset.pcmBytes + assetOverheadBytes;
        // Checked after each addition, so the running sum never enters the next round above the
        // budget. An asset at its own PCM limit of 2147483648 already fails here, since that
        // equals the whole budget.
        require(total <= byteBudget, Case::invalidManifest);
    }
}

void requirePrivateFile(const std::filesystem::path& file) {
    const auto status = HotelReleaseFiles::info(file);
    if (!status || !HotelReleaseFiles::isPrivateFile(*status)) {
        throw HotelReleaseError(HotelReleaseError::Case::unsafePath);
    }
}

// A round trip through the parser: the text passes only if it equals the lowercase form of the
// UUID it parses to. Rule ids are compared as text, so a second spelling of one UUID must not pass
// as another rule.
bool isCanonicalLowercaseUUID(const std::string& text) {
    const auto uuid = UUID::parse(text);
    return uuid && uuid->lowercaseString() == text;
}

}  // namespace

PreparedChimeCandidate PreparedChimeCandidate::load(const std::filesystem::path& directory,
                                                    const std::string& expectedID, const std::string& hotelID,
                                                    const CancelToken& cancel) {
    // Both identities are checked before the directory is touched.
    require(HotelReleaseFiles::validHash(expectedID), Case::wrongIdentity);
    require(HotelReleaseFiles::validID(hotelID), Case::wrongIdentity);
    require(HotelReleaseFiles::names(directory) == std::set<std::string>{"manifest.json", "assets"},
            Case::wrongIdentity);
    const std::vector<std::uint8_t> bytes = HotelReleaseFiles::read(directory / "manifest.json", maximumManifestBytes);
    // The digest is taken over the same buffer that is decoded next, so the content that was
    // checked is the content that is used.
    require(HotelReleaseFiles::hash(bytes) == expectedID, Case::wrongIdentity);
    ChimeCandidateManifest manifest =
        ChimeCandidateManifest::decode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));

    checkManifest(manifest, hotelID);
    checkPolicies(manifest.policies);
    checkAssetList(manifest);
    const std::filesystem::path assetsDirectory = directory / "assets";
    // The directory must hold exactly one entry per asset; an extra entry is refused just like a
    // missing one.
    std::set<std::string> expectedNames;
    for (const auto& asset : manifest.assets) expectedNames.insert(assetDirectoryName(asset));
    require(HotelReleaseFiles::names(assetsDirectory) == expectedNames, Case::invalidManifest);
    checkByteBudget(manifest, static_cast<std::int64_t>(bytes.size()));

    PreparedChimeCandidate candidate;
    std::map<std::string, const AssetManifest*> assetsByHash;
    // Each asset is verified on a worker; the results are taken in manifest order.
    std::vector<std::filesystem::path> pcmURLs(manifest.assets.size());
    // The first function runs on workers and writes only its own slot of pcmURLs, which is sized
    // beforehand so that no slot moves. The shared maps are filled only by the second function.
    WorkerPool::shared()->run(
        manifest.assets.size(),
        [&](std::size_t index) {
            const AssetManifest& asset = manifest.assets[index];
            const std::filesystem::path assetDirectory = assetsDirectory / assetDirectoryName(asset);
            require(HotelReleaseFiles::names(assetDirectory) ==
                        std::set<std::string>{"manifest.json", "original", "playback.caf"},
                    Case::invalidManifest);
            for (const char* name : {"manifest.json", "original", "playback.caf"}) requirePrivateFile(assetDirectory / name);
            const ImportedAsset verified = AssetImporter::verified(assetDirectory, asset.sourceSHA256,
                                                                   manifest.maximumDurationFrames, true);
            // The asset directory's own manifest must agree with the entry in the candidate
            // manifest, since the rule checks below rely on that entry.
            require(verified.manifest == asset, Case::invalidManifest);
            pcmURLs[index] = verified.pcmURL();
        },
        [&](std::size_t index) {
            const AssetManifest& asset = manifest.assets[index];
            candidate.urls_[asset.sourceSHA256] = std::move(pcmURLs[index]);
            // Points into manifest.assets, so the manifest must stay unmoved and unchanged until
            // the rules have been checked.
            assetsByHash[asset.sourceSHA256] = &asset;
        },
        cancel);

    std::set<std::string> ruleIDs;
    // One occupancy serves all rules, so each reservation is tested against the spans reserved
    // before it as well as the schedule changes.
    ChimeOccupancy occupancy(manifest.scheduleFrames);
    for (const auto& rule : manifest.entries) {
        require(isCanonicalLowercaseUUID(rule.id), Case::invalidManifest);
        require(ruleIDs.insert(rule.id).second, Case::invalidManifest);
        require(scalarCount(rule.label) <= 128, Case::invalidManifest);
        require(within(rule.startsAtSecond, 0, 86399), Case::invalidManifest);
        require(within(rule.fadeOutFrames, 0, maximumFade) && within(rule.resumeFadeInFrames, 0, maximumFade),
                Case::invalidManifest);
        require(within(rule.frames, 1, manifest.maximumDurationFrames), Case::invalidManifest);
        const auto found = assetsByHash.find(rule.loudness.sourceSHA256);
        // The clip length stated by the rule must be the asset's real length, because the span
        // reserved below is built from rule.frames.
        require(found != assetsByHash.end() && found->second->frames == rule.frames, Case::invalidManifest);
        const AssetManifest& asset = *found->second;

        rule.loudness.validate(asset, manifest.normalization);
        occupancy.reserve(ChimeSpan::of(rule.startsAtSecond, rule.fadeOutFrames, rule.frames, rule.resumeFadeInFrames));

        for (const auto representation : {AudioRepresentation::stereo, AudioRepresentation::mono}) {
            const LoudnessMeasurement& measurement =
                representation == AudioRepresentation::stereo ? rule.loudness.stereo : rule.loudness.mono;
            // The planned gain is capped at the inverse of the sample peak. With a peak of 0.8 and
            // a planned gain of 1.5 the cap is 1 / 0.8 = 1.25, which brings the peak to exactly
            // 1.0. A peak of zero leaves the plan unchanged and avoids the division.
            double gain = NormalizationPlanner::makePlan(asset.pcmSHA256, representation, measurement,
                                                         manifest.normalization)
                              .linearGain();
            // The clip's own peak must not pass full scale, whatever loudness asks for.
            if (asset.samplePeak > 0 && 1.0 / asset.samplePeak < gain) gain = 1.0 / asset.samplePeak;
            candidate.gains_[rule.id][representation] = gain;
        }
    }

    candidate.candidateID_ = expectedID;
    // Moved only now, after the last use of the pointers and references into the local manifest.
    candidate.manifest_ = std::move(manifest);
    return candidate;
}

PCMFrameSourceHandle PreparedChimeCandidate::makeClip(const std::string& ruleID,
                                                      AudioRepresentation representation) const {
    const auto rule = std::find_if(manifest_.entries.begin(), manifest_.entries.end(),
                                   [&](const ChimeCandidateRule& r) { return r.id == ruleID; });
    // Every lookup is checked before its iterator is used, so a missing rule, path or gain ends in
    // missingRule.
    require(rule != manifest_.entries.end(), Case::missingRule);
    const auto url = urls_.find(rule->loudness.sourceSHA256);
    require(url != urls_.end(), Case::missingRule);
    const auto ruleGains = gains_.find(ruleID);
    require(ruleGains != gains_.end(), Case::missingRule);
    const auto gain = ruleGains->second.find(representation);
    require(gain != ruleGains->second.end(), Case::missingRule);

    auto file = std::make_shared<StreamingPCMFile>(url->second, rule->loudness.pcmSHA256);
    // The file is opened long after the load may have finished, so its length and rate are
    // compared with the rule again.
    require(file->frameCount() == rule->frames && file->sampleRate() == 48000, Case::invalidManifest);
    return std::make_shared<NormalizedPCMSource>(std::move(file), static_cast<float>(gain->second), representation);
}

}  // namespace sorvanti
