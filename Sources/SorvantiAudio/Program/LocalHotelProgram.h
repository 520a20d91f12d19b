#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "SorvantiAudio/Assets/AssetImporter.h"
#include "SorvantiAudio/Assets/AssetManifest.h"
#include "SorvantiAudio/Assets/PreparedPlaybackMP3Asset.h"
#include "SorvantiAudio/Program/LocalHotelProgramDefinition.h"
#include "SorvantiCore/AudioRepresentation.h"
#include "SorvantiCore/HotelPlaybackReplanner.h"
#include "SorvantiCore/HotelSchedulePlanner.h"
#include "SorvantiCore/PCMPlaybackCommand.h"
#include "SorvantiCore/PCMPlaybackMixer.h"
#include "SorvantiCore/PlaybackClockMapping.h"
#include "SorvantiCore/PlaybackPlannedStart.h"
#include "SorvantiCore/PlaybackPlanningHorizon.h"
#include "SorvantiCore/ScheduledPlaylistCommands.h"

namespace sorvanti {

// The prepared programme of one release: its definition, schedule planner, verified assets,
// per-track gains and the content identity of every playlist the schedules use. An immutable
// value, copied freely and usable from any thread; the mixers it builds belong to their caller.
// Everything runs at 48000 Hz.
class LocalHotelProgram {
public:
    static constexpr std::int64_t sampleRate = 48000;
    static constexpr std::int64_t dayFrames = 4147200000;
    static constexpr std::int64_t maximumDefinitionBytes = 1048576;

    // Where a verified asset's audio is: a PCM asset directory's "playback.caf" with its
    // manifest, or a prepared playback MP3.
    struct CAFStorage {
        std::filesystem::path playbackURL;
        AssetManifest manifest;
    };
    using AssetStorage = std::variant<CAFStorage, PreparedPlaybackMP3Asset>;

    struct Asset {
        std::int64_t frames = 0;
        std::string contentRevision;
        AssetStorage storage;
    };

    // A track's linear gain (exact in single precision), the representation it was derived for
    // and plays in, and the track's content revision including the gain.
    struct TrackGain {
        double gain = 1;
        AudioRepresentation representation = AudioRepresentation::stereo;
        std::string revision;
        friend bool operator==(const TrackGain&, const TrackGain&) = default;
    };
    using GainMap = std::map<std::string, TrackGain>;

    // What validation establishes: the planner, the playlists the schedules use, and the source
    // hashes whose assets must be verified.
    struct ValidatedDefinition {
        HotelSchedulePlanner planner;
        std::map<std::string, LocalPlaylistDefinition> playlists;
        std::set<std::string> hashesToVerify;
    };

    // ---- Definition ----

    // Checks every rule of a definition in a fixed order; the first failure is thrown:
    // LocalHotelProgramError (invalidDefinition, chimesNotSupported, invalidLibrary,
    // missingPlaylist), HotelScheduleError from the planner, PlaylistNormalizationError
    // (missingMeasurement, unexpectedMeasurement) for a playlist's loudness records. Pure.
    static ValidatedDefinition validateDefinition(const LocalHotelProgramDefinition& definition,
                                                  bool verifyEveryPlaylist);
    // Exactly 64 bytes of 0-9 and a-f.
    static bool validHash(std::string_view text);

    // ---- Preparation ----

    using Checkpoint = std::function<void()>;
    using AssetDirectory = std::function<std::filesystem::path(const std::string& sourceHash)>;
    // Verifies one asset directory for preparation. Empty: AssetImporter::verified with the
    // one-day frame limit. A caller that has verified the same directories moments before, in
    // the same operation, hands over its results instead of reading every byte twice.
    using AssetVerifier =
        std::function<ImportedAsset(const std::filesystem::path& directory, const std::string& sourceHash)>;

    // Validates (every playlist's hashes verified only for schema version 2), verifies each
    // needed asset once in ascending hash order (calling `checkpoint` before each), derives the
    // per-track gains and records the used playlists' content identities. Throws the errors of
    // validation, the checkpoint, the verifier (AssetImporter::verified), TrackLoudness::validate
    // and the planner unchanged; PlaylistNormalizationError::missingMeasurement for a loudness
    // record without a verified PCM asset; invalidLibrary for a playlist hash without asset.
    // Reads files only; opens no audio.
    static LocalHotelProgram prepare(const LocalHotelProgramDefinition& definition, const Checkpoint& checkpoint,
                                     const AssetDirectory& assetDirectory, const AssetVerifier& verify = {});
    // As above with the asset directories "<store>/<hash>-pcm48-stereo-f32-v1". Throws
    // invalidDefinition for an empty store path.
    static LocalHotelProgram prepare(const LocalHotelProgramDefinition& definition,
                                     const std::filesystem::path& store);
    // Reads a definition file of at most 1048576 bytes (else fileTooLarge, before decoding) and
    // prepares it. Throws invalidDefinition for an empty path, posix::PosixError when the file
    // cannot be opened or read, JsonError/ScheduleError from decoding, then what prepare throws.
    static LocalHotelProgram load(const std::filesystem::path& definitionURL, const std::filesystem::path& store);

    // The 48 kHz playlist of one definition over verified assets, each track with its gain's
    // revision (or the asset's) and an opener that opens a fresh source on every call (throwing
    // assetChanged when its length or rate no longer match). Throws invalidLibrary for a hash
    // without asset and PCMPlaylistError.
    static PCMPlaylist makePlaylist(const LocalPlaylistDefinition& playlist, const std::map<std::string, Asset>& assets,
                                    const GainMap* gains);

    // ---- Compact programmes (MP3 assets with loudness receipts) ----

    // A track's loudness measurement receipt: the file's bytes and its expected lower-case
    // SHA-256.
    struct CompactReceipt {
        std::vector<std::uint8_t> data;
        std::string hash;
    };

    // The programme of a compact release: every asset stored as its prepared MP3, every track of
    // every playlist gained by its receipt under its playlist's policy (mono gains for
    // "independentMono", stereo otherwise). Throws invalidDefinition (schema version other than
    // 1, a playlist with normalisation), then validation's errors (every playlist verified),
    // invalidLibrary (key sets of the maps differ from the definition's hashes and playlist
    // ids), assetChanged (an MP3 inspected under another hash), and the errors of receipt
    // preparation, JSON encoding and playlist construction unchanged. Pure; any thread.
    static LocalHotelProgram prepareCompact(const LocalHotelProgramDefinition& definition,
                                            const std::map<std::string, PreparedPlaybackMP3Asset>& prepared,
                                            const std::map<std::string, CompactReceipt>& receipts,
                                            const std::map<std::string, NormalizationPolicy>& policies);

    // A conservative bound of the absolute sample value the mixed output can reach: each lane's
    // largest track peak × track gain × lane gain, combined by route, × master gain, all rounded
    // up in single precision. Throws invalidLibrary unless every scheduled track is an MP3 asset
    // with a gain.
    double compactSamplePeakUpperBound() const;

    // ---- Playback ----

    // A new mixer playing the schedule's selection at `startingAt`, with no commands, started
    // with the startup fade. Throws the planner's, playlists' and mixer's errors.
    std::unique_ptr<PCMPlaybackMixer> makeMixer(WallInstant startingAt) const;
    // The playlist of a used id. Throws missingPlaylist, and makePlaylist's errors.
    PCMPlaylist playlist(const std::string& id) const;
    // The content identity recorded for a used id. Throws missingPlaylist.
    const PCMPlaylistContentID& playlistContentID(const std::string& id) const;
    // The switch commands of a replan draft of this programme. Throws wrongDraft,
    // chimesNotSupported, unresolvedDraft, and the planner's and playlists' errors.
    std::vector<PCMPlaybackCommand> compile(const HotelPlaybackReplanDraft& draft) const;

    // Reconciliation: the commands that bring a mixer at `state` into line with the schedule
    // over a span of frames, optionally keeping one playlist-append command already installed
    // (returned first). Result order: adopted command, schedule commands, lane commands
    // ("reconcile-<UUID>-a", "-b") at state.frame. Throws wrongDraft (arguments, adopted command
    // or compiled command out of place), playlistContentMismatch, missingPlaylist,
    // PCMPlaybackError::transitionBusy, and the errors of the clock mapping, planned start,
    // planner, scheduled-command compiler and playlists unchanged.
    std::vector<PCMPlaybackCommand> reconcile(const PCMPlanningState& state, const PlaybackClockMapping& mapping,
                                              const PlaybackClockObservation& current, std::int64_t totalFrames,
                                              const std::optional<PCMPlaybackCommand>& adoptingWith = std::nullopt) const;
    std::vector<PCMPlaybackCommand> reconcile(const PCMPlanningState& state, const PlaybackPlannedStart& plannedStart,
                                              std::int64_t totalFrames,
                                              const std::optional<PCMPlaybackCommand>& adoptingWith = std::nullopt) const;
    std::vector<PCMPlaybackCommand> reconcile(const PCMPlanningState& state, const PlaybackPlannedStart& plannedStart,
                                              const PlaybackPlanningHorizon& planningHorizon,
                                              const std::optional<PCMPlaybackCommand>& adoptingWith = std::nullopt) const;
    std::vector<PCMPlaybackCommand> reconcile(const PCMPlanningState& state, const PlaybackClockMapping& mapping,
                                              const PlaybackClockObservation& current,
                                              const PlaybackPlanningHorizon& planningHorizon,
                                              const std::optional<PCMPlaybackCommand>& adoptingWith = std::nullopt) const;

    // ---- Fields ----

    const LocalHotelProgramDefinition& definition() const { return definition_; }
    const HotelSchedulePlanner& schedule() const { return schedule_; }
    const std::map<std::string, GainMap>& normalizedTracks() const { return normalizedTracks_; }
    const std::map<std::string, Asset>& assets() const { return assets_; }
    const std::map<std::string, LocalPlaylistDefinition>& playlists() const { return playlists_; }
    const std::map<std::string, PCMPlaylistContentID>& contentIDs() const { return contentIDs_; }
    std::int64_t verifiedAssetCount() const { return static_cast<std::int64_t>(assets_.size()); }

private:
    // Only preparation (this one or the compact one over MP3 assets) makes a programme.
    LocalHotelProgram(LocalHotelProgramDefinition definition, HotelSchedulePlanner schedule,
                      std::map<std::string, GainMap> normalizedTracks, std::map<std::string, Asset> assets,
                      std::map<std::string, LocalPlaylistDefinition> playlists,
                      std::map<std::string, PCMPlaylistContentID> contentIDs)
        : definition_(std::move(definition)), schedule_(std::move(schedule)),
          normalizedTracks_(std::move(normalizedTracks)), assets_(std::move(assets)), playlists_(std::move(playlists)),
          contentIDs_(std::move(contentIDs)) {}
    // Tests rebuild prepared programmes with parts taken away to reach defensive refusals.
    friend struct LocalHotelProgramTesting;

    using Compile = std::function<std::vector<PCMPlaybackCommand>(const HotelScheduleWindow&)>;

    std::vector<PCMPlaybackCommand> reconcileCore(const PCMPlanningState& state, std::int64_t totalFrames,
                                                  WallInstant anchorWall, std::int64_t anchorFrame,
                                                  const std::optional<PCMPlaybackCommand>& adoptingWith,
                                                  const Compile& compile) const;
    std::vector<PCMPlaybackCommand> reconciliationCommands(const PCMPlanningState& state, std::int64_t throughFrame,
                                                           const std::optional<HotelPlaylistSelection>& selection,
                                                           std::vector<PCMPlaybackCommand> commands,
                                                           const std::optional<PCMPlaybackCommand>& adoptingWith) const;
    ScheduledPlaylistCommands::Resolve resolver() const;

    LocalHotelProgramDefinition definition_;
    HotelSchedulePlanner schedule_;
    std::map<std::string, GainMap> normalizedTracks_;
    std::map<std::string, Asset> assets_;
    std::map<std::string, LocalPlaylistDefinition> playlists_;
    std::map<std::string, PCMPlaylistContentID> contentIDs_;
};

}  // namespace sorvanti
