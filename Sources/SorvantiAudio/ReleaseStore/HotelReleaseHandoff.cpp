/*
 * Compares a playing release with a target release and, when the target only extends playlists,
 * builds the one command that carries the playing lanes over to it. The constructor does the
 * comparing: it checks the selections, indexes playlists and assets, and stores one change per
 * differing playlist. appendCommand works from these stored results and the planning state it is
 * given, and changes nothing in the draft. reconcile first repeats the selection checks through
 * revalidate, because either selection may have moved on since the draft was built.
 */
#include "SorvantiAudio/ReleaseStore/HotelReleaseHandoff.h"

#include <algorithm>
#include <map>
#include <set>

#include "SorvantiCore/PCMPlaybackError.h"
#include "SorvantiSupport/Uuid.h"

namespace sorvanti {
namespace {

using Case = HotelReleaseHandoffError::Case;
using Kind = HotelPlaylistContentChange::Kind;

[[noreturn]] void fail(Case errorCase) { throw HotelReleaseHandoffError(errorCase); }

// The map points into `definition` and must not outlive it. A repeated ID is refused because it
// would leave open which of the two playlists is compared.
std::map<std::string, const LocalPlaylistDefinition*> playlistsByID(const LocalHotelProgramDefinition& definition) {
    std::map<std::string, const LocalPlaylistDefinition*> playlists;
    for (const LocalPlaylistDefinition& playlist : definition.playlists) {
        if (!playlists.emplace(playlist.id, &playlist).second) fail(Case::unsupportedChange);
    }
    return playlists;
}

// The pointers refer to elements of `manifest`, which must outlive the map. Here too a repeated
// key is refused instead of letting the first entry win.
std::map<std::string, const AssetManifest*> assetsBySource(const HotelReleaseManifest& manifest) {
    std::map<std::string, const AssetManifest*> assets;
    for (const AssetManifest& asset : manifest.assets) {
        if (!assets.emplace(asset.sourceSHA256, &asset).second) fail(Case::unsupportedChange);
    }
    return assets;
}

// Revision and playlists are left out on purpose: a new revision alone keeps the draft append
// only, and playlists are classified one by one.
bool configurationDiffers(const LocalHotelProgramDefinition& p, const LocalHotelProgramDefinition& t) {
    return p.schemaVersion != t.schemaVersion || p.deploymentStatus != t.deploymentStatus || p.route != t.route ||
           p.a != t.a || p.b != t.b || p.chimesEnabled != t.chimesEnabled || p.gainA != t.gainA || p.gainB != t.gainB ||
           p.masterGain != t.masterGain || p.startupFadeFrames != t.startupFadeFrames ||
           p.changeFadeOutFrames != t.changeFadeOutFrames || p.changeFadeInFrames != t.changeFadeInFrames;
}

// Source hashes of playing assets whose audio the target does not hold as it is.
std::set<std::string> changedAssets(const std::map<std::string, const AssetManifest*>& playing,
                                    const std::map<std::string, const AssetManifest*>& target) {
    // Only playing assets are walked. A source that is new in the target cannot alter audio that
    // already plays.
    std::set<std::string> changed;
    for (const auto& [hash, asset] : playing) {
        const auto found = target.find(hash);
        // The test for a missing asset must come first, since the others dereference `found`.
        // Equal source hashes are not enough: the same source converted differently gives other
        // PCM.
        if (found == target.end() || found->second->pcmSHA256 != asset->pcmSHA256 ||
            found->second->frames != asset->frames || found->second->sampleRate != asset->sampleRate ||
            found->second->channels != asset->channels || found->second->converterVersion != asset->converterVersion) {
            changed.insert(hash);
        }
    }
    return changed;
}

// The change of a playlist both releases hold; none when it is unchanged.
std::optional<HotelPlaylistContentChange> classify(const std::string& id, const LocalPlaylistDefinition& p,
                                                   const LocalPlaylistDefinition& t,
                                                   const std::set<std::string>& changed) {
    // Two equal definitions can still sound different when an asset behind one of their hashes was
    // converted anew, so this is worked out before the definitions are compared.
    const bool affected = std::any_of(p.sourceHashes.begin(), p.sourceHashes.end(),
                                      [&](const std::string& hash) { return changed.contains(hash); });
    if (!affected && p == t) return std::nullopt;
    const HotelPlaylistContentChange replaced{.playlistID = id, .kind = Kind::replaced};
    // From here on both sides have a normalization or neither has, so testing `p` alone is enough
    // before both are dereferenced.
    if (affected || p.normalization.has_value() != t.normalization.has_value()) return replaced;
    if (p.normalization) {
        const std::vector<TrackLoudness>& before = p.normalization->tracks;
        const std::vector<TrackLoudness>& after = t.normalization->tracks;
        // The loudness entries of the playing tracks must reappear unchanged at the front; further
        // entries may follow. The size test also protects std::equal, which reads as many elements
        // of `after` as `before` holds.
        if (p.normalization->policy != t.normalization->policy || after.size() < before.size() ||
            !std::equal(before.begin(), before.end(), after.begin())) {
            return replaced;
        }
    }
    const std::size_t kept = p.sourceHashes.size();
    // With playing hashes x, y a target of x, y, z is an append of z, while x, z, y is a
    // replacement. A list of equal length is a replacement too, because something else must then
    // differ.
    if (p.order == t.order && p.seed == t.seed && p.edgeFadeFrames == t.edgeFadeFrames &&
        t.sourceHashes.size() > kept &&
        std::equal(p.sourceHashes.begin(), p.sourceHashes.end(), t.sourceHashes.begin())) {
        return HotelPlaylistContentChange{
            .playlistID = id,
            .kind = Kind::appended,
            .appendedSourceHashes = std::vector<std::string>(t.sourceHashes.begin() + static_cast<std::ptrdiff_t>(kept),
                                                             t.sourceHashes.end())};
    }
    return replaced;
}

}  // namespace

std::string_view rawValue(HotelPlaylistContentChange::Kind kind) {
    switch (kind) {
        case Kind::added: return "added";
        case Kind::removed: return "removed";
        case Kind::appended: return "appended";
        case Kind::replaced: return "replaced";
    }
    // Reached only by a value that is none of the enumerators.
    return "replaced";
}

std::optional<HotelPlaylistContentChange::Kind> hotelPlaylistContentChangeKind(std::string_view text) {
    // Searching through rawValue keeps both directions on one set of words. The match is exact, so
    // "Added" finds nothing.
    for (Kind kind : {Kind::added, Kind::removed, Kind::appended, Kind::replaced}) {
        if (rawValue(kind) == text) return kind;
    }
    return std::nullopt;
}

// `target` is moved into target_, so the body must read target_ and not the parameter.
HotelReleaseHandoffDraft::HotelReleaseHandoffDraft(const SelectedHotelRelease& playing, SelectedHotelRelease target,
                                                   const std::optional<HotelReleaseSelection>& observedSelection)
    : playingSelection_(playing.selection), target_(std::move(target)), playingProgram_(playing.release.program()) {
    const HotelReleaseSelection& targetSelection = target_.selection;
    if (playingSelection_.hotelID != targetSelection.hotelID) fail(Case::wrongHotel);
    // An empty observed selection never equals the target's, so a hotel with nothing installed is
    // refused here as well.
    if (observedSelection != targetSelection) fail(Case::staleInstalledSelection);
    // With generation 5 playing, a target of generation 4 is refused, 6 passes, and 5 passes only
    // if the whole selection is the same.
    if (targetSelection.generation < playingSelection_.generation ||
        (targetSelection.generation == playingSelection_.generation && targetSelection != playingSelection_)) {
        fail(Case::backwardsSelection);
    }

    const LocalHotelProgramDefinition& before = playing.release.manifest().program;
    const LocalHotelProgramDefinition& after = target_.release.manifest().program;
    configurationChanged_ = configurationDiffers(before, after);

    const auto playingPlaylists = playlistsByID(before);
    const auto targetPlaylists = playlistsByID(after);
    // Both asset maps are temporaries that end with this statement. The result stays valid because
    // it holds its own strings.
    const std::set<std::string> changed =
        changedAssets(assetsBySource(playing.release.manifest()), assetsBySource(target_.release.manifest()));

    // The set merges the IDs of both releases, each once and in ascending order, which gives
    // playlistChanges_ its order.
    std::set<std::string> ids;
    for (const auto& entry : playingPlaylists) ids.insert(entry.first);
    for (const auto& entry : targetPlaylists) ids.insert(entry.first);
    for (const std::string& id : ids) {
        const auto p = playingPlaylists.find(id);
        const auto t = targetPlaylists.find(id);
        // Each ID comes from at least one of the maps, so one missing here must be in the target.
        // In the last branch both iterators can be dereferenced.
        if (p == playingPlaylists.end()) {
            playlistChanges_.push_back({.playlistID = id, .kind = Kind::added});
        } else if (t == targetPlaylists.end()) {
            playlistChanges_.push_back({.playlistID = id, .kind = Kind::removed});
        } else if (auto change = classify(id, *p->second, *t->second, changed)) {
            playlistChanges_.push_back(std::move(*change));
        }
    }
}

bool HotelReleaseHandoffDraft::isAppendOnly() const {
    // all_of is true for an empty list, so two releases without differences also count as append
    // only.
    return !configurationChanged_ &&
           std::all_of(playlistChanges_.begin(), playlistChanges_.end(),
                       [](const HotelPlaylistContentChange& change) { return change.kind == Kind::appended; });
}

void HotelReleaseHandoffDraft::revalidate(const HotelReleaseSelection& playing,
                                          const std::optional<HotelReleaseSelection>& observedSelection) const {
    if (playing != playingSelection_) fail(Case::stalePlayingSelection);
    if (observedSelection != target_.selection) fail(Case::staleInstalledSelection);
}

std::optional<PCMPlaybackCommand> HotelReleaseHandoffDraft::appendCommand(const std::string& id,
                                                                          const PCMPlanningState& state) const {
    if (!isAppendOnly()) fail(Case::unsupportedChange);
    if (!state.playlistA) fail(Case::stalePlayingSelection);
    std::vector<PlaybackSource> lanes = {PlaybackSource::a};
    // Lane b is required for each route but stereoA, and its playlist must be known before the
    // loop looks at the lanes.
    if (playingProgram_.definition().route != PlaybackRoute::stereoA) {
        if (!state.playlistB) fail(Case::stalePlayingSelection);
        lanes.push_back(PlaybackSource::b);
    }

    const LocalHotelProgram& targetProgram = target_.release.program();
    std::vector<PCMPlaylistAppend> appends;
    for (PlaybackSource lane : lanes) {
        const bool isA = lane == PlaybackSource::a;
        const std::optional<std::string>& playlistID = isA ? state.playlistA : state.playlistB;
        const std::optional<PCMPlaylistContentID>& content = isA ? state.playlistContentA : state.playlistContentB;
        if (!playlistID || !content) fail(Case::stalePlayingSelection);
        const auto playingContent = playingProgram_.contentIDs().find(*playlistID);
        const auto targetContent = targetProgram.contentIDs().find(*playlistID);
        if (playingContent == playingProgram_.contentIDs().end() || targetContent == targetProgram.contentIDs().end()) {
            fail(Case::stalePlayingSelection);
        }
        // This lane has already adopted the target, so asking again after a successful append adds
        // nothing for it.
        if (*content == targetContent->second) continue;
        // The lane must hold exactly the content the draft was compared against; anything else
        // means the state belongs to another release.
        if (*content != playingContent->second) fail(Case::stalePlayingSelection);
        // Catches a playlist whose content IDs differ although no append was recorded for it.
        const bool appended = std::any_of(playlistChanges_.begin(), playlistChanges_.end(),
                                          [&](const HotelPlaylistContentChange& change) {
                                              return change.playlistID == *playlistID && change.kind == Kind::appended;
                                          });
        if (!appended) fail(Case::stalePlayingSelection);
        // Appends are collected per lane, so two lanes playing the same playlist get one entry
        // each.
        appends.emplace_back(lane, playingProgram_.playlist(*playlistID), targetProgram.playlist(*playlistID));
    }
    if (appends.empty()) return std::nullopt;
    // Tested only after the empty case, so a running transition does not disturb a state that has
    // nothing left to adopt.
    if (state.transitionInProgress) throw PCMPlaybackError(PCMPlaybackError::Case::transitionBusy);
    return PCMPlaybackCommand(id, state.frame, PCMPlaybackCommand::AppendPlaylists{std::move(appends)});
}

std::vector<PCMPlaybackCommand> HotelReleaseHandoffDraft::reconcile(
    const PCMPlanningState& state, const HotelReleaseSelection& playing,
    const std::optional<HotelReleaseSelection>& observedSelection, const PlaybackClockMapping& mapping,
    const PlaybackClockObservation& current, std::int64_t totalFrames) const {
    revalidate(playing, observedSelection);
    // A fresh UUID gives each call its own command ID, even when the state is the same. An empty
    // result is passed on, and the target programme reconciles without an append.
    const std::optional<PCMPlaybackCommand> append =
        appendCommand("release-append-" + UUID::random().uppercaseString(), state);
    return target_.release.program().reconcile(state, mapping, current, totalFrames, append);
}

}  // namespace sorvanti
