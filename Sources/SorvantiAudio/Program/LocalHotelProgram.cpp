/*
 * Builds a hotel's programme from its definition and the verified audio on disk. Both load and the
 * overload taking a store path end in the first prepare, which runs in a fixed order: validation
 * names the hashes to verify, the verified manifests supply peaks and revisions for the gains, and
 * the gains enter the playlists whose content identities are recorded. Playlists carry openers
 * instead of open files, so audio is opened when a track is asked for, and its length and rate are
 * checked at that point.
 */
#include "SorvantiAudio/Program/LocalHotelProgram.h"

#include <fcntl.h>

#include <bit>
#include <cmath>

#include "SorvantiAudio/Assets/AssetImporter.h"
#include "SorvantiAudio/Assets/NormalizedPCMSource.h"
#include "SorvantiAudio/Assets/StreamingPCMFile.h"
#include "SorvantiAudio/Program/IdentifiedMP3Source.h"
#include "SorvantiAudio/ReleaseStore/HotelReleaseFiles.h"
#include "SorvantiSupport/FileSystem.h"

namespace sorvanti {

namespace {

using Case = LocalHotelProgramError::Case;

// Joins the audio hash with the format and converter version, so a change in any of them gives the
// track a new revision.
std::string pcmContentRevision(const AssetManifest& manifest) {
    return "pcm-v1:" + manifest.pcmSHA256 + ":" + std::to_string(manifest.frames) + ":" +
           std::to_string(manifest.sampleRate) + ":" + std::to_string(manifest.channels) + ":" +
           manifest.converterVersion;
}

// The text hashed into a track's revision: its playlist's policy with this one record, compact,
// keys sorted, slashes raw. It must stay byte-identical from release to release.
std::string normalizationDigest(const NormalizationPolicy& policy, const TrackLoudness& track) {
    // Only this track's record is included, so adding or changing other tracks of the playlist
    // leaves its revision alone.
    const PlaylistNormalization single{policy, {track}};
    return HotelReleaseFiles::hash(writeJson(single.toJson(), JsonStyle::compact, JsonSlashes::raw));
}

PCMFrameSourceHandle openTrack(const LocalHotelProgram::Asset& asset, const std::string& hash,
                               const std::optional<LocalHotelProgram::TrackGain>& gain) {
    PCMFrameSourceHandle source;
    if (const auto* caf = std::get_if<LocalHotelProgram::CAFStorage>(&asset.storage)) {
        source = std::make_shared<StreamingPCMFile>(caf->playbackURL, hash);
    } else {
        const auto& mp3 = std::get<PreparedPlaybackMP3Asset>(asset.storage);
        source = std::make_shared<IdentifiedMP3Source>(hash, mp3.makeSource());
    }
    // Compared on every opening, because the file is read again long after preparation recorded
    // these numbers.
    if (source->frameCount() != asset.frames || source->sampleRate() != LocalHotelProgram::sampleRate) {
        throw LocalHotelProgramError(Case::assetChanged);
    }
    if (!gain) return source;
    // The cast loses nothing for gains from prepare, which have already been rounded to a
    // single-precision value.
    return std::make_shared<NormalizedPCMSource>(std::move(source), static_cast<float>(gain->gain),
                                                 gain->representation);
}

}  // namespace

PCMPlaylist LocalHotelProgram::makePlaylist(const LocalPlaylistDefinition& playlist,
                                            const std::map<std::string, Asset>& assets, const GainMap* gains) {
    std::vector<PlaylistTrack> tracks;
    tracks.reserve(playlist.sourceHashes.size());
    for (const std::string& hash : playlist.sourceHashes) {
        const auto found = assets.find(hash);
        if (found == assets.end()) throw LocalHotelProgramError(Case::invalidLibrary);
        std::optional<TrackGain> gain;
        // Without a gain map, or without an entry for this hash, the track plays unchanged under
        // the asset's own revision.
        if (gains) {
            if (auto entry = gains->find(hash); entry != gains->end()) gain = entry->second;
        }
        std::string revision = gain ? gain->revision : found->second.contentRevision;
        // The opener captures copies of asset, hash and gain, as it can be called after the maps
        // passed in here are gone.
        tracks.emplace_back(hash, std::move(revision),
                            [asset = found->second, hash, gain]() { return openTrack(asset, hash, gain); });
    }
    return PCMPlaylist(playlist.id, sampleRate, std::move(tracks), playlist.order, playlist.seed,
                       playlist.edgeFadeFrames);
}

LocalHotelProgram LocalHotelProgram::prepare(const LocalHotelProgramDefinition& definition,
                                             const Checkpoint& checkpoint, const AssetDirectory& assetDirectory,
                                             const AssetVerifier& verify) {
    ValidatedDefinition validated = validateDefinition(definition, false);

    std::map<std::string, Asset> assets;
    // A set iterates in ascending byte order of the lower-case hex text.
    for (const std::string& hash : validated.hashesToVerify) {
        if (checkpoint) checkpoint();
        const ImportedAsset imported = verify ? verify(assetDirectory(hash), hash)
                                              : AssetImporter::verified(assetDirectory(hash), hash, dayFrames, true);
        assets.emplace(hash, Asset{imported.manifest.frames, pcmContentRevision(imported.manifest),
                                   CAFStorage{imported.pcmURL(), imported.manifest}});
    }

    // One choice for the whole programme: it selects the measurement used for each gain and
    // becomes part of the track's revision.
    const AudioRepresentation representation =
        definition.route == PlaybackRoute::independentMono ? AudioRepresentation::mono : AudioRepresentation::stereo;
    std::map<std::string, GainMap> normalizedTracks;
    for (const LocalPlaylistDefinition& playlist : definition.playlists) {
        if (!playlist.normalization) continue;
        const NormalizationPolicy& policy = playlist.normalization->policy;
        GainMap gains;
        for (const TrackLoudness& track : playlist.normalization->tracks) {
            const auto found = assets.find(track.sourceSHA256);
            // The pointer is null both for a hash that was not verified and for an asset stored as
            // MP3, which has no PCM manifest to check against.
            const CAFStorage* caf = found == assets.end() ? nullptr : std::get_if<CAFStorage>(&found->second.storage);
            if (!caf) throw PlaylistNormalizationError(PlaylistNormalizationError::Case::missingMeasurement);
            // Runs before any gain is derived, so a record that does not pass against this
            // manifest and policy ends the preparation here.
            track.validate(caf->manifest, policy);
            const LoudnessMeasurement& measurement =
                representation == AudioRepresentation::mono ? track.mono : track.stereo;
            const NormalizationPlan plan =
                NormalizationPlanner::makePlan(track.pcmSHA256, representation, measurement, policy);
            const double peak = caf->manifest.samplePeak;
            // The gain is capped so that the loudest sample stays within 1.0, and rounding goes
            // downwards to keep that true. With a peak of 1.25 the cap is 0.8, so a planned gain
            // of 1.5 becomes the single-precision value at or just below 0.8. A silent track, with
            // peak 0, is capped at 1.0, which also avoids dividing by zero.
            const double gain = singlePrecisionNotAbove(std::min(peak > 0 ? 1.0 / peak : 1.0, plan.linearGain()));
            // The gain enters as its bit pattern, so even the smallest difference changes the
            // revision; std::to_string on the double would keep just six decimals. A gain of 1.0
            // is written as 4607182418800017408.
            const std::string revision = found->second.contentRevision + ":normalization-v1:" +
                                         std::string(rawValue(representation)) + ":" +
                                         normalizationDigest(policy, track) + ":" +
                                         std::to_string(std::bit_cast<std::uint64_t>(gain));
            gains.insert_or_assign(track.sourceSHA256, TrackGain{gain, representation, revision});
        }
        normalizedTracks.emplace(playlist.id, std::move(gains));
    }

    std::map<std::string, PCMPlaylistContentID> contentIDs;
    // Building each playlist once also makes a hash without an asset fail now and not at playback.
    // The gains must be complete by this point, since the identities come from playlists that
    // carry the gained revisions.
    for (const auto& [id, playlist] : validated.playlists) {
        const auto gains = normalizedTracks.find(id);
        const GainMap* gainMap = gains == normalizedTracks.end() ? nullptr : &gains->second;
        contentIDs.emplace(id, makePlaylist(playlist, assets, gainMap).contentID());
    }
    // The maps are moved out here, so everything that reads them has to come earlier.
    return LocalHotelProgram(definition, std::move(validated.planner), std::move(normalizedTracks), std::move(assets),
                             std::move(validated.playlists), std::move(contentIDs));
}

LocalHotelProgram LocalHotelProgram::prepare(const LocalHotelProgramDefinition& definition,
                                             const std::filesystem::path& store) {
    if (store.empty()) throw LocalHotelProgramError(Case::invalidDefinition);
    // The null checkpoint becomes an empty function, which prepare skips. Holding store by
    // reference is enough because the lambda is used only during this call.
    return prepare(definition, nullptr, [&store](const std::string& hash) {
        return store / (hash + "-" + std::string(AssetImporter::version));
    });
}

LocalHotelProgram LocalHotelProgram::load(const std::filesystem::path& definitionURL,
                                          const std::filesystem::path& store) {
    if (definitionURL.empty() || store.empty()) throw LocalHotelProgramError(Case::invalidDefinition);
    // Non-blocking, so a FIFO in its place cannot hang the reader; closed on every way out.
    const posix::FileDescriptor file = posix::openPath(definitionURL, O_RDONLY | O_NONBLOCK);
    const posix::BoundedRead read = posix::readBounded(file.get(), maximumDefinitionBytes, 65536);
    if (read.exceeded) throw LocalHotelProgramError(Case::fileTooLarge);
    // The view borrows the bytes owned by read, which therefore has to stay alive while the text
    // is decoded.
    const std::string_view text(reinterpret_cast<const char*>(read.bytes.data()), read.bytes.size());
    return prepare(LocalHotelProgramDefinition::decode(text), store);
}

}  // namespace sorvanti
