#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "SorvantiPlaybackLogging/AsyncChimeAdmission.h"
#include "SorvantiPlaybackLogging/ChimePlaybackEvidenceBridge.h"
#include "SorvantiPlaybackLogging/CompactChimeCompatibility.h"
#include "SorvantiPlaybackLogging/DailyChimeDecision.h"

namespace sorvanti {

// Refusals of the rolling chime ledger owner's operations.
// notAccepting: the owner has ended, has a failure or has no bound output (the anchor reset also
// while entries remain or the output has not been observed past the last reserved chime);
// capacity: the window is full (terminal entries count until retired); pendingAdmission: another
// admission is still running; invalidRequest: a bad construction argument, or a request that does
// not fit the output, the window or the anchor; notRetirable: no such entry, or not terminal and
// drained.
class RollingChimeFailure : public Error {
    SORVANTI_ERROR_CASES(RollingChimeFailure, notAccepting, capacity, pendingAdmission, invalidRequest, notRetirable)
};

// Where one entry of the window stands. Text forms equal the case names. `saved`, `unknown` and
// `failed` are terminal.
enum class RollingChimeState { admitting, ready, observing, saving, saved, unknown, failed };

std::string_view toText(RollingChimeState value);
// Exact, case-sensitive; none for any other text.
std::optional<RollingChimeState> rollingChimeStateFromText(std::string_view text);

// One entry as the owner's callers see it.
struct RollingChimeSnapshot {
    UUID requestID;
    UUID occurrenceID;  // the occurrence's stable identifier
    RollingChimeState state = RollingChimeState::admitting;
    bool workerDrained = false;
    // The entry's reason text, else its completion save's failure text.
    std::optional<std::string> failure;

    friend bool operator==(const RollingChimeSnapshot&, const RollingChimeSnapshot&) = default;
};

// Keeps a rolling window of at most `capacity` (1...32) chime reservations for one audio output
// and carries each from admission to a proven outcome in the chime ledger: it reserves the
// occurrence in the background (one admission at a time), joins a ChimePlaybackEvidenceBridge to
// the running output once the reservation is written, hands the reservation out once while the
// chime's fade still lies ahead (by wall clock and by rendered frames), lets the bridge prove the
// playback and save the completion, and keeps the entry until the caller retires it.
//
// As an evidence sink it binds the first output that begins, checks each update's feed and clock
// observation by the bridges' rules (without chime events), hands every update to all entries'
// bridges, and ends everything when the output or run ends. All admitted chimes sit on one
// wall-clock frame grid at 48000 Hz from an anchor (the first admitted request since construction
// or the last anchor reset).
//
// Any fault that makes the ledger's picture doubtful sets `failure` (first one wins, at most 256
// characters, never cleared); from then on the owner admits nothing and hands nothing out, while
// the entries under way still finish, save and can be retired. Nothing is retried, and
// abandoning an entry never writes the ledger: its reservation is resolved later by a daily
// decision. A chime journal that another connection holds is no fault: the workers' appends wait
// for it (one busy wait shared by all of them), until the owner is destroyed.
//
// Ownership: one owner per output runtime, held by std::shared_ptr by whoever forwards evidence
// to it. Its workers (admissions, completion saves, the daily decisions and compatibility checks
// it makes) all run on its one serial queue, so their journal openings never overlap; queued
// work keeps what it needs alive, but never the queue: the queue's last drop drains and joins
// the work, so no ledger write runs after whoever owns the queue has gone.
// Threads: every operation on the player's runtime loop thread; none waits for the queue (worker
// results are read through their own locks and simply seen on a later flush). `clock` is called
// on the loop thread and on the queue.
class RollingChimeLedgerOwner final : public AudioPlaybackEvidenceSink {
public:
    static constexpr std::int64_t maximumCapacity = 32;

    // Throws invalidRequest unless the directory is given (not empty), capacity lies in 1...32, and
    // the clock and queue are given.
    RollingChimeLedgerOwner(std::filesystem::path journalDirectory, JournalIdentity identity, UUID runID,
                            ChimeObservationMode mode, std::int64_t capacity, JournalLimits limits,
                            WallClockReader clock, std::shared_ptr<SerialQueue> queue);
    // The same on the system wall clock and a new queue "sorvanti.rolling-chime-ledger".
    RollingChimeLedgerOwner(std::filesystem::path journalDirectory, JournalIdentity identity, UUID runID,
                            ChimeObservationMode mode, std::int64_t capacity, JournalLimits limits);
    ~RollingChimeLedgerOwner() override;
    RollingChimeLedgerOwner(const RollingChimeLedgerOwner&) = delete;
    RollingChimeLedgerOwner& operator=(const RollingChimeLedgerOwner&) = delete;

    // Flushes, then admits the request and starts its admission worker. Throws notAccepting,
    // pendingAdmission, capacity; the batch rule's error (validateChimeBatch) unchanged;
    // invalidRequest unless the span is on the bound output's epoch and generation, its fade start
    // is at or after both the produced frame and the end (resume fade-in included) of the last
    // admitted chime, no entry has the same request or occurrence, and, with an anchor, the
    // request starts a whole number of seconds (at most 100 years) after the anchor with its clip
    // exactly that many seconds times 48000 frames after the anchor's clip.
    void request(const ChimeAdmissionRequest& request);

    // Flushes, then hands out the reservation of a `ready` entry once: when the clock reads a
    // finite time no later than the occurrence's fade start and the fade start has not been
    // rendered. Too late, the entry is abandoned ("reservationMissedBeforeCommand"). None when the
    // owner has ended or failed, or no ready, untaken entry has the request ID.
    std::optional<ChimeLedgerRecord> takeReservation(const UUID& requestID);

    // The player refused the chime command built from a taken reservation: a taken entry not yet
    // saved is abandoned with "commandRejected:" and the first 128 characters of `detail`; a saved
    // one stays and the owner fails with "rejectionAfterCompletion". Nothing for other entries.
    void commandRejected(const UUID& requestID, std::string_view detail);

    // Flushes, then removes the first entry with the request ID when it is terminal and drained;
    // throws notRetirable otherwise (nothing changes).
    void retire(const UUID& requestID);

    // One per entry, in admission order.
    std::vector<RollingChimeSnapshot> snapshots() const;
    // Every entry's workers have drained.
    bool workersDrained() const;
    const std::optional<std::string>& failure() const { return failure_; }

    // Clears the anchor after a wall-clock change, so that the next admitted request anchors a
    // new grid. Throws notAccepting unless the owner accepts, holds no entries and has observed
    // the output through the end of the last admitted chime.
    void resetCalendarAnchorAfterClockChange();
    // Withdraws every entry that is not terminal, saving or saved (its bridge ended, state
    // `unknown`, text "clockGap"); sets no owner failure. Returns how many. Throws notAccepting
    // unless the owner accepts.
    std::int64_t withdrawReservationsForClockGap();

    // Workers for the same chime journal on the owner's queue; the window is not touched.
    std::shared_ptr<DailyChimeDecision> dailyDecision(const ChimeOccurrence& occurrence) const;
    std::shared_ptr<CompactChimeCompatibilityCheck> checkReplacement(const PreparedCompactCompleteRelease& release,
                                                                     WallInstant at) const;

    void evidenceBegan(const AudioEvidenceOutput& output) override;
    void evidenceUpdated(const AudioEvidenceUpdate& update) override;
    // The final update, then the owner ends (an end of another output: "wrongOutputEnd").
    void evidenceEnded(const AudioEvidenceUpdate& finalUpdate, AudioEvidenceOutputEnd reason) override;
    void evidenceRunEnded(AudioEvidenceRunEnd reason) override;
    // Collects finished workers and moves every entry on.
    void flush() override;

private:
    struct Entry;

    bool accepting() const { return !ended_ && !failure_ && cursor_.output(); }
    void fail(std::string_view text);
    void abandon(Entry& entry, std::string_view reason);
    void end();
    void collectAdmission(Entry& entry);
    void watch(Entry& entry);
    void checkAnchor(const ChimeAdmissionRequest& request) const;
    Entry* find(const UUID& requestID);

    ChimeJournalLocation journal_;
    UUID runID_;
    ChimeObservationMode mode_;
    std::int64_t capacity_;
    std::shared_ptr<SerialQueue> queue_;
    WallClockReader clock_;
    ChimeEvidenceCursor cursor_;
    bool ended_ = false;
    std::vector<std::unique_ptr<Entry>> entries_;
    std::optional<ChimeAdmissionRequest> anchor_;
    std::int64_t lastReservedEnd_ = -1;
    std::optional<std::string> failure_;
};

}  // namespace sorvanti
