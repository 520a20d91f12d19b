/*
 * Builds a LocalHotelProgram from MP3s that have already been prepared, and bounds the sample peak
 * its mix can reach. prepareCompact validates the definition, checks its three input maps against
 * it, then derives the assets, the gains of each playlist and the content IDs, each stage reading
 * the one before. compactSamplePeakUpperBound later walks the schedules, gains and assets that the
 * program keeps. A scheduled track whose asset is not a prepared MP3 makes it throw
 * invalidLibrary.
 */
#include <algorithm>
#include <bit>
#include <set>

#include "SorvantiAudio/Assets/NormalizedPlaybackMP3Asset.h"
#include "SorvantiAudio/Output/PCMAmplitudeBound.h"
#include "SorvantiAudio/Program/LocalHotelProgram.h"
#include "SorvantiAudio/ReleaseStore/HotelReleaseFiles.h"

namespace sorvanti {

namespace {

using Case = LocalHotelProgramError::Case;

// The revision is built from the decoded audio, not from the source hash, so a change in either
// decoded form, the frame count or the algorithm gives a different text.
std::string mp3ContentRevision(const PlaybackMP3Inspection& inspection) {
    return "mp3-pcm48-v1:" + inspection.decodedStereoSHA256 + ":" + inspection.decodedMonoSHA256 + ":" +
           std::to_string(inspection.frames) + ":" + inspection.algorithm;
}

template <typename Map>
std::set<std::string> keysOf(const Map& map) {
    std::set<std::string> keys;
    for (const auto& entry : map) keys.insert(entry.first);
    return keys;
}

}  // namespace

LocalHotelProgram LocalHotelProgram::prepareCompact(const LocalHotelProgramDefinition& definition,
                                                    const std::map<std::string, PreparedPlaybackMP3Asset>& prepared,
                                                    const std::map<std::string, CompactReceipt>& receipts,
                                                    const std::map<std::string, NormalizationPolicy>& policies) {
    // Gains here come from the policies map, so a playlist that carries its own normalization is
    // refused rather than having it ignored.
    if (definition.schemaVersion != 1 ||
        std::any_of(definition.playlists.begin(), definition.playlists.end(),
                    [](const LocalPlaylistDefinition& p) { return p.normalization.has_value(); })) {
        throw LocalHotelProgramError(Case::invalidDefinition);
    }
    ValidatedDefinition validated = validateDefinition(definition, true);
    std::set<std::string> playlistIDs;
    for (const auto& playlist : definition.playlists) playlistIDs.insert(playlist.id);
    // The key sets must match exactly: an extra entry fails just as a missing one does. The at()
    // lookups by hash and playlist ID below rely on this.
    if (keysOf(prepared) != validated.hashesToVerify || keysOf(receipts) != validated.hashesToVerify ||
        keysOf(policies) != playlistIDs) {
        throw LocalHotelProgramError(Case::invalidLibrary);
    }

    std::map<std::string, Asset> assets;
    for (const std::string& hash : validated.hashesToVerify) {
        const PreparedPlaybackMP3Asset& mp3 = prepared.at(hash);
        // The map key is the caller's claim; the hash recorded by the inspection has to agree with
        // it.
        if (mp3.inspection().sourceSHA256 != hash) throw LocalHotelProgramError(Case::assetChanged);
        assets.emplace(hash, Asset{mp3.inspection().frames, mp3ContentRevision(mp3.inspection()), mp3});
    }

    const AudioRepresentation representation =
        definition.route == PlaybackRoute::independentMono ? AudioRepresentation::mono : AudioRepresentation::stereo;
    std::map<std::string, GainMap> normalizedTracks;
    for (const auto& playlist : definition.playlists) {
        const NormalizationPolicy& policy = policies.at(playlist.id);
        // Digesting the policy's JSON ties each track revision to the policy settings, so changing
        // one alters the revision even if the gain comes out the same.
        const std::string policyDigest =
            HotelReleaseFiles::hash(writeJson(policy.toJson(), JsonStyle::compact, JsonSlashes::raw));
        GainMap gains;
        for (const std::string& hash : playlist.sourceHashes) {
            const Asset& asset = assets.at(hash);
            const CompactReceipt& receipt = receipts.at(hash);
            const NormalizedPlaybackMP3Asset normalized = NormalizedPlaybackMP3Asset::prepare(
                std::get<PreparedPlaybackMP3Asset>(asset.storage), receipt.data, receipt.hash, policy);
            const double gain =
                representation == AudioRepresentation::mono ? normalized.monoGain() : normalized.stereoGain();
            // The gain enters as its 64-bit pattern, so no decimal rounding can hide a small
            // change: a gain of 1.0 is written as 4607182418800017408.
            const std::string revision = asset.contentRevision + ":native-normalization-v1:" + receipt.hash + ":" +
                                         policyDigest + ":" + std::string(rawValue(representation)) + ":" +
                                         std::to_string(std::bit_cast<std::uint64_t>(gain));
            gains.insert_or_assign(hash, TrackGain{gain, representation, revision});
        }
        normalizedTracks.insert_or_assign(playlist.id, std::move(gains));
    }

    std::map<std::string, PCMPlaylistContentID> contentIDs;
    // This must run before the moves in the return statement, as it reads the assets, gains and
    // playlists that are handed over there.
    for (const auto& [id, playlist] : validated.playlists) {
        contentIDs.emplace(id, makePlaylist(playlist, assets, &normalizedTracks.at(id)).contentID());
    }
    return LocalHotelProgram(definition, std::move(validated.planner), std::move(normalizedTracks), std::move(assets),
                             std::move(validated.playlists), std::move(contentIDs));
}

// Takes the loudest scaled track of each lane, applies the lane gain, combines the lanes by route
// and applies the master gain last.
double LocalHotelProgram::compactSamplePeakUpperBound() const {
    const auto laneBound = [this](const DailySchedule& schedule, double laneGain) {
        // The set visits a playlist once however often it is scheduled; playlists that the lane
        // never schedules do not raise the bound.
        std::set<std::string> ids;
        for (const auto& entry : schedule.entries()) ids.insert(entry.playlistID);
        double largest = 0;
        for (const std::string& id : ids) {
            const auto playlist = playlists_.find(id);
            const auto gains = normalizedTracks_.find(id);
            if (playlist == playlists_.end() || gains == normalizedTracks_.end()) {
                throw LocalHotelProgramError(Case::invalidLibrary);
            }
            for (const std::string& hash : playlist->second.sourceHashes) {
                const auto asset = assets_.find(hash);
                const auto gain = gains->second.find(hash);
                const auto* mp3 =
                    asset == assets_.end() ? nullptr : std::get_if<PreparedPlaybackMP3Asset>(&asset->second.storage);
                if (!mp3 || gain == gains->second.end()) throw LocalHotelProgramError(Case::invalidLibrary);
                const double peak = gain->second.representation == AudioRepresentation::mono
                                        ? mp3->inspection().monoSamplePeak
                                        : mp3->inspection().samplePeak;
                largest = std::max(largest, PCMAmplitudeBound::scale(peak, gain->second.gain));
            }
        }
        return PCMAmplitudeBound::scale(largest, laneGain);
    };

    const double a = laneBound(definition_.a, definition_.gainA);
    double combined = a;
    if (definition_.route != PlaybackRoute::stereoA) {
        if (!definition_.b) throw LocalHotelProgramError(Case::invalidDefinition);
        const double b = laneBound(*definition_.b, definition_.gainB);
        // Both lanes are taken at the louder bound and averaged. In plain arithmetic, a = 0.4 and
        // b = 0.6 give m = 0.6, a sum of 1.2 and a result of 0.6.
        if (definition_.route == PlaybackRoute::independentMono) {
            const double m = std::max(a, b);
            combined = PCMAmplitudeBound::scale(PCMAmplitudeBound::sum(m, m), 0.5);
        } else {
            // Peaks of both lanes may coincide, so their bounds add up: 0.4 and 0.6 give 1.0.
            combined = PCMAmplitudeBound::sum(a, b);
        }
    }
    return PCMAmplitudeBound::scale(combined, definition_.masterGain);
}

}  // namespace sorvanti
