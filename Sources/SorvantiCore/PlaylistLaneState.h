#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "SorvantiCore/PCMPlaylist.h"
#include "SorvantiCore/PCMPlaylistAppend.h"
#include "SorvantiCore/PCMRenderEventCollector.h"
#include "SorvantiCore/SharedEventLog.h"
#include "SorvantiSupport/Json.h"

namespace sorvanti {

// One entry of a lane's playlist log: "started", "completed" or "skipped" (with a detail).
struct PlaylistEvent {
    std::string kind;
    std::string trackID;
    std::int64_t outputFrame = 0;
    std::string detail;

    friend bool operator==(const PlaylistEvent&, const PlaylistEvent&) = default;

    // Keys "kind", "trackID", "outputFrame", "detail"; decoding requires all four and throws
    // JsonError.
    JsonValue json() const;
    static PlaylistEvent fromJson(const JsonObjectReader& object);
};

struct PlaylistDiagnostics {
    std::string playlistID;
    std::vector<std::string> failedTrackIDs;  // ascending
    std::int64_t openAttempts = 0;
    std::int64_t completedTracks = 0;
    std::vector<PlaylistEvent> events;  // oldest first
    std::int64_t droppedEvents = 0;

    friend bool operator==(const PlaylistDiagnostics&, const PlaylistDiagnostics&) = default;
};

// The playing state of a playlist on one mixer lane: the seeded shuffle bag, failed tracks, the
// pre-opened next track, counters and a bounded log. A value: copies (checkpoints) share the
// playlist, bag, failed set and log, so copying costs the same for any playlist length.
// Used only on the mixer owner's thread; track openers and sources are called there.
class PlaylistLaneState {
public:
    explicit PlaylistLaneState(PCMPlaylist definition);

    const PCMPlaylist& definition() const { return definition_; }
    std::uint64_t randomState() const { return randomState_; }
    std::vector<std::int64_t> bag() const;
    const std::set<std::string, std::less<>>& failed() const;
    const PCMFrameSourceHandle& prepared() const { return prepared_; }
    std::int64_t openAttempts() const { return openAttempts_; }
    std::int64_t completedTracks() const { return completedTracks_; }
    const std::vector<PlaylistEvent>& events() const { return events_.entries(); }
    std::int64_t droppedEvents() const { return droppedEvents_; }

    // Opens the first playable track and pre-opens the following one. Throws
    // PCMPlaylistError::noPlayableTracks when no track opens.
    PCMFrameSourceHandle initial(std::int64_t outputFrame);

    // Produces the lane's next frame, moving from track to track, applying the edge fades and
    // recording track events into `events`. `clip`, `cursor` and `activity` belong to the lane.
    // Throws PCMPlaylistError::noPlayableTracks when nothing can be played any more.
    StereoFrame next(PCMFrameSourceHandle& clip, std::int64_t& cursor, std::int64_t outputFrame,
                     PlaybackSource source, PCMTrackActivity& activity, PCMRenderEventCollector& events);

    // Opens the next playable track, avoiding `avoiding` where the order allows; failures are
    // recorded as "skipped". Returns null when every track has failed.
    PCMFrameSourceHandle openNext(std::optional<std::string_view> avoiding, std::int64_t outputFrame);

    // Fills `prepared` ahead of a track boundary when it is empty. Never throws but allocation.
    void prepare(std::string_view currentClipID, std::int64_t outputFrame);

    // The index of the next track of the cycle, refilling (and shuffling) when the bag is empty.
    std::optional<std::int64_t> nextIndex(std::optional<std::string_view> avoiding);

    // Takes the replacement playlist of a validated append whose expected content matches; the
    // new tracks join the end of the bag.
    void applyAppend(const PCMPlaylist& replacement);

    void record(std::string kind, std::string trackID, std::int64_t outputFrame, std::string detail = {});

    PlaylistDiagnostics diagnostics() const;

private:
    bool isFailed(std::string_view trackID) const;
    void markFailed(const std::string& trackID);
    std::uint64_t draw();

    PCMPlaylist definition_;
    std::uint64_t randomState_;
    // The bag is a shared vector read from `bagStart_` on; it is replaced, never changed in place.
    std::shared_ptr<const std::vector<std::int64_t>> bag_;
    std::size_t bagStart_ = 0;
    std::shared_ptr<const std::set<std::string, std::less<>>> failed_;
    PCMFrameSourceHandle prepared_;
    std::int64_t openAttempts_ = 0;
    std::int64_t completedTracks_ = 0;
    SharedEventLog<PlaylistEvent> events_;
    std::int64_t droppedEvents_ = 0;
};

}  // namespace sorvanti
