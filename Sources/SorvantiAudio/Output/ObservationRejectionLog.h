#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "SorvantiAudio/Output/NativeEvidenceReadProbe.h"
#include "SorvantiAudio/Output/ObservationRejectReason.h"
#include "SorvantiSupport/CheckedMath.h"
#include "SorvantiSupport/Json.h"

// The bounded record of why clock readings did not become playback evidence: one snapshot per
// refusal, per-reason counts and a log that keeps the first and the most recent snapshots. Plain
// values without locks; each live record is changed only by its owner's thread.
namespace sorvanti {

// Raises a counter by one unless it already holds the largest value. Every diagnostics counter
// is raised only this way.
inline void saturatingIncrement(std::uint64_t& counter) { checked::saturatingIncrement(counter); }

// Every value that led to one refusal. `stage`, `reason` and `ordinal` are always present; the
// producing side (acquisition or journal) sets the optional fields it knows, the others stay
// absent and are left out of the encoded form. Doubles are only ever stored finite.
struct ObservationRejectionSnapshot {
    ObservationStage stage;
    ObservationRejectReason reason;
    // Position among all snapshots ever appended to the log, from 1; 0 until appended.
    std::uint64_t ordinal = 0;
    std::optional<std::uint64_t> captureID;
    std::optional<std::uint64_t> notificationSequence;
    std::optional<std::uint64_t> captureInNotification;
    std::optional<bool> repeatedNotification;
    std::optional<ObservationRejectReason> upstreamReason;
    std::optional<NativeEvidenceReadProbe::Step> acquisitionStep;
    std::optional<bool> epochMatches;
    std::optional<std::uint64_t> outputGeneration;
    std::optional<std::uint64_t> observedGeneration;
    std::optional<std::int64_t> originFrame;
    std::optional<std::int64_t> deliveredFrames;
    std::optional<std::int64_t> submittedFrames;
    std::optional<std::int64_t> producedThroughFrame;
    std::optional<std::int64_t> candidateFrame;
    std::optional<double> candidateUptime;
    std::optional<double> candidateWallMilliseconds;
    std::optional<bool> candidateNonFinite;
    std::optional<std::int64_t> previousValidFrame;
    std::optional<double> previousValidUptime;
    std::optional<std::uint64_t> previousValidCaptureID;
    std::optional<std::uint64_t> previousValidRenderHostTime;
    std::optional<std::uint64_t> previousValidCaptureHostTime;
    std::optional<std::int64_t> previousValidPlayerSampleTime;
    std::optional<std::int64_t> playerSampleTime;
    std::optional<double> playerSampleRate;
    std::optional<double> formatSampleRate;
    std::optional<std::uint64_t> renderHostTime;
    std::optional<std::uint64_t> captureHostTime;
    std::optional<double> captureSpanSeconds;
    std::optional<double> renderToCaptureSeconds;
    std::optional<std::uint64_t> discardedUnobservedEvents;
    std::optional<std::uint64_t> incompleteSourceEpochs;
    std::optional<std::uint64_t> discardedFeedBatches;
    std::optional<std::uint64_t> rejectedInputs;

    // The stage and reason, ordinal 0, everything else absent.
    ObservationRejectionSnapshot(ObservationStage stage, ObservationRejectReason reason);

    // The refused observation's values; a given uptime or wall-clock value that is not finite is
    // left absent and sets `candidateNonFinite` (which otherwise keeps its value).
    void setCandidate(std::optional<std::int64_t> frame, std::optional<double> uptime,
                      std::optional<double> wallMilliseconds);
    // The read probe's step and raw values (absent where the probe's are; doubles only when
    // finite). Leaves `candidateNonFinite` alone.
    void apply(const NativeEvidenceReadProbe& probe);

    // The field names as keys; absent values (and any non-finite double) are left out.
    JsonValue toJson() const;
    // Missing or null optional keys give absent values, unknown keys are ignored. Throws
    // JsonError (missingKey for stage, reason or ordinal; outOfRange for a stage, reason or
    // step outside the vocabulary).
    static ObservationRejectionSnapshot fromJson(const JsonObjectReader& object);

    friend bool operator==(const ObservationRejectionSnapshot&, const ObservationRejectionSnapshot&) = default;
};

// How many snapshots one reason has had.
struct ObservationReasonCount {
    ObservationStage stage;
    ObservationRejectReason reason;
    std::uint64_t count = 0;

    JsonValue toJson() const;
    static ObservationReasonCount fromJson(const JsonObjectReader& object);

    friend bool operator==(const ObservationReasonCount&, const ObservationReasonCount&) = default;
};

// A log of bounded size however many refusals it sees: `first` keeps the snapshots with
// ordinals 1 to 4 for ever, `last` the four most recent after them (oldest first), `counts`
// one entry per reason in order of first appearance. It only grows; counters saturate.
class ObservationRejectionLog {
public:
    static constexpr std::size_t firstCapacity = 4;
    static constexpr std::size_t lastCapacity = 4;

    ObservationRejectionLog() = default;

    // Numbers the snapshot (`recorded` + 1 becomes its ordinal), counts its reason under the
    // reason's own stage, and keeps it in `first` or `last`.
    void append(ObservationRejectionSnapshot snapshot);
    // The count of the reason's entry; 0 when it never appeared.
    std::uint64_t count(ObservationRejectReason reason) const;

    // Snapshots ever appended (saturating). Writable, as the document allows.
    std::uint64_t recorded = 0;
    const std::vector<ObservationReasonCount>& counts() const { return counts_; }
    const std::vector<ObservationRejectionSnapshot>& first() const { return first_; }
    const std::vector<ObservationRejectionSnapshot>& last() const { return last_; }
    // Snapshots pushed out of `last` (saturating).
    std::uint64_t omittedSnapshots() const { return omittedSnapshots_; }

    // {"counts", "first", "last", "omittedSnapshots", "recorded"}.
    JsonValue toJson() const;
    // All five keys are required; no count or length is checked. Throws JsonError.
    static ObservationRejectionLog fromJson(const JsonObjectReader& object);

    friend bool operator==(const ObservationRejectionLog&, const ObservationRejectionLog&) = default;

private:
    std::vector<ObservationReasonCount> counts_;
    std::vector<ObservationRejectionSnapshot> first_;
    std::vector<ObservationRejectionSnapshot> last_;
    std::uint64_t omittedSnapshots_ = 0;
};

}  // namespace sorvanti
