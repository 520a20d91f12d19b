#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "SorvantiAudio/Calendar/HotelReleasePlanTransport.h"
#include "SorvantiAudio/Packages/PreparedCompactCompleteRelease.h"
#include "SorvantiPlaybackLogging/CompactChimeCompatibility.h"
#include "SorvantiPlaybackLogging/CompactPlaybackLifecycle.h"

namespace sorvanti {

// Raw values equal the case names: "idle", "waitingForBoundary", "fading", "draining",
// "ready", "rejected", "failed". ready, rejected and failed are final.
enum class CompactHandoffState { idle, waitingForBoundary, fading, draining, ready, rejected, failed };

std::string_view rawValue(CompactHandoffState state);
// The case whose raw value is exactly `text`; none for any other text.
std::optional<CompactHandoffState> compactHandoffState(std::string_view text);

// Ends the playback of the running compact release so that a newer one (the candidate) can take
// over. Once requested it makes the running release drain its daily chimes, checks (with a
// candidate) that the candidate's chimes agree with today's chime history, waits for a playback
// boundary with no chime work outstanding, submits one fading stop command
// ("complete-release-stop") to the running plan, watches the output clock until the fade has
// been heard to its end, stops the old player and waits for its workers to drain: `ready`.
//
// Reasons: "fadeObserved" (the normal path, with `observedFadeThroughFrame`); the old player
// stopped at once and still ending `ready`: "oldOutputUnavailable", "oldOutputChanged",
// "fadeGenerationChanged"; final `rejected` with the running release planning again:
// "candidateLedgerCheckUnavailable", "candidateChimeHistoryConflict"; final `failed`:
// "invalidFadeReceipt", "fadeSubmissionFailed". A busy producer, or a rejected stop command,
// only delays the boundary (a rejected one until the producer has produced more frames).
//
// Ownership: shares the running release's transport and lifecycle with their owner.
// Threads: single-threaded, on the polling thread that drives the lifecycle and transport; the
// candidate check's result is read under the check's own lock.
class CompactReleaseHandoff final {
public:
    // 100 s at 48 kHz.
    static constexpr std::int64_t maximumFadeOutFrames = 4800000;
    static inline const std::string stopCommandID = "complete-release-stop";

    // Throws DailyChimeFailure invalidLimits for a fade outside 0...4800000 frames, and
    // std::invalid_argument for a null transport or lifecycle. A candidate is checked against
    // the chime history before the boundary; without one the handoff is a plain stop.
    CompactReleaseHandoff(std::shared_ptr<HotelReleasePlanTransport> transport,
                          std::shared_ptr<CompactPlaybackLifecycle> lifecycle, std::int64_t fadeOutFrames,
                          std::optional<PreparedCompactCompleteRelease> candidate = std::nullopt);
    CompactReleaseHandoff(const CompactReleaseHandoff&) = delete;
    CompactReleaseHandoff& operator=(const CompactReleaseHandoff&) = delete;

    // Only while idle: asks the lifecycle to drain and seeks the boundary. Otherwise nothing.
    void request();
    // Advances the handoff; never throws.
    void tick();

    CompactHandoffState state() const { return state_; }
    const std::optional<std::string>& reason() const { return reason_; }
    const std::optional<std::int64_t>& observedFadeThroughFrame() const { return observedFadeThroughFrame_; }
    // The output epoch of the submitted stop command; none while none is pending.
    std::optional<UUID> fadeOutputEpoch() const;
    std::int64_t fadeFrames() const { return fadeFrames_; }

private:
    struct Pending {
        UUID id;
        UUID epoch;
        std::uint64_t generation = 0;
    };

    void tickOutput();
    // Acts on the stop command's receipt; true when the tick ends here.
    bool followReceipt(const HotelReleasePlanTransportSnapshot& snapshot);
    void checkFadeEnd(const HotelReleasePlanTransportSnapshot& snapshot, const AudioEvidenceOutput& output);
    void seekBoundary(const HotelReleasePlanTransportSnapshot& snapshot, const std::optional<AudioEvidenceOutput>& output);
    // False while the candidate check holds the boundary back (or rejected the handoff).
    bool candidateAgrees();
    void submitStop(const HotelReleasePlanTransportSnapshot& snapshot, const std::optional<AudioEvidenceOutput>& output);
    void abandon(std::string_view reason);
    void reject(std::string_view reason);
    void fail(std::string_view reason);

    CompactHandoffState state_ = CompactHandoffState::idle;
    std::optional<std::string> reason_;
    std::optional<std::int64_t> observedFadeThroughFrame_;
    std::shared_ptr<HotelReleasePlanTransport> transport_;
    std::shared_ptr<CompactPlaybackLifecycle> lifecycle_;
    std::int64_t fadeFrames_;
    std::optional<Pending> pending_;
    std::optional<PreparedCompactCompleteRelease> candidate_;
    std::shared_ptr<CompactChimeCompatibilityCheck> check_;
    std::optional<std::int64_t> through_;
    std::optional<std::int64_t> retryAfter_;
};

}  // namespace sorvanti
