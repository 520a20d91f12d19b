#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "SorvantiJournal/JournalEvent.h"
#include "SorvantiSupport/Uuid.h"

// The track boundaries an audio producer rendered, as the playback evidence buffer takes them.
// Plain values; any thread may use them. Constructing one checks nothing: the buffer checks a
// batch when it is staged.
namespace sorvanti {

enum class TrackBoundaryKind { started, ended, interrupted, paused, resumed };

// Text forms are the case names; reading one is an exact, case-sensitive match.
std::string_view toText(TrackBoundaryKind value);
std::optional<TrackBoundaryKind> trackBoundaryKindFromText(std::string_view text);
// trackStarted, trackEnded, trackInterrupted, trackPaused or trackResumed.
JournalEventKind journalEventKind(TrackBoundaryKind kind);
// True for started and resumed: such a boundary at frame F is played only once frame F itself
// was played; the others once every frame before F was.
bool needsSamplePastBoundary(TrackBoundaryKind kind);

struct ProducedTrackBoundary {
    TrackBoundaryKind kind = TrackBoundaryKind::started;
    std::int64_t frame = 0;
    JournalLane lane = JournalLane::a;
    std::string assetID;
    std::optional<JournalTrackReason> reason;

    friend bool operator==(const ProducedTrackBoundary&, const ProducedTrackBoundary&) = default;
};

// The boundaries rendered by one render block of an output epoch, covering the frames from
// `fromFrame` up to, not including, `throughFrame`.
struct ProducedBoundaryBatch {
    UUID epoch;
    std::uint64_t generation = 0;
    std::uint64_t sequence = 0;
    std::int64_t fromFrame = 0;
    std::int64_t throughFrame = 0;
    std::vector<ProducedTrackBoundary> boundaries;

    // The canonical JSON: keys equal to the field names, sorted at every level, compact, "/"
    // not escaped, the epoch in upper-case UUID text, "reason" left out when absent. Hashed,
    // so its bytes never change. Throws JsonError invalidUTF8 for an asset ID that is not UTF-8.
    std::string json() const;
    // The reverse of `json`: every key but "reason" required, unknown keys ignored, no rule
    // checked. Throws JsonError for malformed JSON, a missing key or a value of the wrong form
    // (wrongType for a UUID or enumeration text outside its set).
    static ProducedBoundaryBatch decode(std::string_view json);

    friend bool operator==(const ProducedBoundaryBatch&, const ProducedBoundaryBatch&) = default;
};

}  // namespace sorvanti
