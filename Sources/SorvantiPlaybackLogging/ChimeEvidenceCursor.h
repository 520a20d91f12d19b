#pragma once

#include <cstdint>
#include <optional>
#include <variant>

#include "SorvantiAudio/Output/AudioPlaybackEvidenceSink.h"

namespace sorvanti {

// How a chime evidence consumer takes clock observations: `native`, every accepted observation
// must come with a native clock reading of the output device that agrees with it exactly;
// `offlineTest` (a test clock, no device), an update must carry no native reading at all.
enum class ChimeObservationMode { native, offlineTest };

// Why a render-event feed drain cannot be trusted: there is none, the feed lost batches or
// events, or it is not the bound output's, not seamless or too large.
enum class ChimeFeedFault { missingFeed, incompleteFeed, invalidFeed };
// Why a clock observation cannot be taken.
enum class ChimeObservationFault { invalidObservation, missingNativeReading };

// Where a chime evidence consumer stands on one output: the bound output, the frame through which
// the render-event feed has been checked and the next batch sequence it expects, and the frame
// and uptime of the last accepted clock observation. The feed and observation rules are the
// chime consumers' common ones: a drain must be complete and seamless from the current position
// (at most 64 batches of at most 64 events); an observation must belong to the output's epoch, lie
// between the last observed and the produced frame, not run backwards in uptime and carry a wall
// time in 1970 ..< 2100, with the native reading the mode asks for.
// A value; no lock (one thread uses it).
class ChimeEvidenceCursor {
public:
    static constexpr std::size_t maximumBatches = 64;
    static constexpr std::size_t maximumBatchEvents = 64;

    // The position after a drain that passed the feed rules, to commit once the caller's own
    // checks of the same drain passed too.
    struct FeedAdvance {
        std::int64_t produced = 0;
        std::uint64_t sequence = 0;
    };

    const std::optional<AudioEvidenceOutput>& output() const { return output_; }
    // True when an output is bound and `output` equals it in all four fields.
    bool isBound(const AudioEvidenceOutput& output) const { return output_ && *output_ == output; }
    std::int64_t produced() const { return produced_; }
    std::int64_t observed() const { return observed_; }
    std::uint64_t sequence() const { return sequence_; }
    std::optional<double> observedUptime() const { return observedUptime_; }

    // Binds `output` at the given feed and clock position (unchecked: the callers check).
    void bind(const AudioEvidenceOutput& output, std::int64_t produced, std::uint64_t sequence, std::int64_t observed,
              std::optional<double> observedUptime);

    // The feed rules against the bound output (which must be bound) and the current position;
    // the fault of the first rule that fails, else the position after the drain.
    std::variant<ChimeFeedFault, FeedAdvance> examineFeed(const std::optional<PCMEventFeedDrain>& feed) const;
    void commit(const FeedAdvance& advance);

    // The observation rules for the update's observation (which must be present) against the
    // bound output and the current position; none when it may be accepted.
    std::optional<ChimeObservationFault> examineObservation(const AudioEvidenceUpdate& update,
                                                            ChimeObservationMode mode) const;
    void accept(const PlaybackClockObservation& observation);

private:
    std::optional<AudioEvidenceOutput> output_;
    std::int64_t produced_ = 0;
    std::int64_t observed_ = 0;
    std::uint64_t sequence_ = 0;
    std::optional<double> observedUptime_;
};

}  // namespace sorvanti
