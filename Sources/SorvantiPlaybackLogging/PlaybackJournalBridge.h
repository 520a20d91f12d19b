#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "SorvantiAudio/Output/AudioPlaybackEvidenceSink.h"
#include "SorvantiAudio/Output/ObservationDiagnosticsReport.h"
#include "SorvantiJournal/AsyncEventJournal.h"
#include "SorvantiJournal/PlaybackEvidenceBuffer.h"

namespace sorvanti {

// One clock observation in journal terms: the output of `epoch`/`generation` had played the
// frames before `throughFrame` at that wall-clock time and uptime. Built without checks.
struct PlaybackJournalObservation {
    UUID epoch;
    std::uint64_t generation = 0;
    std::int64_t throughFrame = 0;
    std::int64_t wallTimeMilliseconds = 0;
    double uptime = 0;

    friend bool operator==(const PlaybackJournalObservation&, const PlaybackJournalObservation&) = default;
};

// What went wrong at least once in a run. Text forms are the case names.
enum class PlaybackJournalIssue {
    invalidEpoch,        // the evidence buffer refused to begin an output's epoch
    noActiveEpoch,       // a feed drain or observation came while no epoch was active
    staleFeed,           // input of another producer, epoch or generation
    invalidFeed,         // a drain broke the sequence, frame or size rules, or the buffer refused it
    sourceLoss,          // render events were lost
    evidenceCapacity,    // the evidence buffer was full
    staleObservation,    // an observation of another epoch or generation
    invalidObservation,  // an observation refused by the buffer, by its wall time or upstream
    closedInput,         // input after finish
};

std::string_view toText(PlaybackJournalIssue value);
std::optional<PlaybackJournalIssue> playbackJournalIssueFromText(std::string_view text);

// Why saving stopped for good: writer(failure) and notWritten(reason) carry what the ticket or
// the journal said; the others carry nothing. Equal when case and payload are.
class PlaybackJournalSaveFailure {
public:
    enum class Case { writer, notWritten, writerUnavailable, invalidReceipt, invalidSubmission, invalidAcknowledgement };

    static PlaybackJournalSaveFailure writer(JournalWriteFailure failure) { return {Case::writer, std::move(failure)}; }
    static PlaybackJournalSaveFailure notWritten(JournalNotWrittenReason reason) { return {Case::notWritten, reason}; }
    static PlaybackJournalSaveFailure writerUnavailable() { return PlaybackJournalSaveFailure(Case::writerUnavailable); }
    static PlaybackJournalSaveFailure invalidReceipt() { return PlaybackJournalSaveFailure(Case::invalidReceipt); }
    static PlaybackJournalSaveFailure invalidSubmission() { return PlaybackJournalSaveFailure(Case::invalidSubmission); }
    static PlaybackJournalSaveFailure invalidAcknowledgement() { return PlaybackJournalSaveFailure(Case::invalidAcknowledgement); }

    Case errorCase() const noexcept { return case_; }
    // The payload of writer; null for the other cases.
    const JournalWriteFailure* writerFailure() const noexcept { return std::get_if<JournalWriteFailure>(&payload_); }
    // The payload of notWritten; none for the other cases.
    std::optional<JournalNotWrittenReason> notWrittenReason() const noexcept;
    // The case name, then the payload in parentheses: "writer(storage(capacityReached))",
    // "notWritten(cancelled)", "invalidReceipt".
    std::string describe() const;

    friend bool operator==(const PlaybackJournalSaveFailure&, const PlaybackJournalSaveFailure&) = default;

private:
    using Payload = std::variant<std::monostate, JournalWriteFailure, JournalNotWrittenReason>;
    PlaybackJournalSaveFailure(Case errorCase, Payload payload) : case_(errorCase), payload_(std::move(payload)) {}
    // Without a payload, built in place: GCC 12 takes a moved empty variant for uninitialised.
    explicit PlaybackJournalSaveFailure(Case errorCase) : case_(errorCase) {}

    Case case_;
    Payload payload_;
};

// Where the save cycle stands. Text forms are the case names; reading one is an exact match.
enum class PlaybackJournalSaveState {
    idle,                     // nothing to save
    waitingForWriter,         // events to save, the journal not open yet
    waitingForCapacity,       // the journal's queue was full
    queued,                   // a ticket is outstanding
    writing,                  // its batch is being written
    waitingForReader,         // its batch (or the journal's opening) waits for another connection,
                              // a reader, to let go of the database
    awaitingAcknowledgement,  // saved, acknowledged on the next flush
    finishing,                // finish ran and nothing is left to submit
    finished,                 // everything saved and the journal closed
    failed,                   // saving stopped for good
};

std::string_view toText(PlaybackJournalSaveState value);
std::optional<PlaybackJournalSaveState> playbackJournalSaveStateFromText(std::string_view text);

struct PlaybackJournalBridgeSnapshot {
    PlaybackEvidenceSnapshot evidence;
    AsyncJournalSnapshot journal;
    PlaybackJournalSaveState saveState = PlaybackJournalSaveState::idle;
    // There exactly when saveState is failed: taken with it, from the same reading.
    std::optional<PlaybackJournalSaveFailure> saveFailure;
    // Events of the batch being saved or waiting to be submitted.
    std::int64_t pendingSaveEvents = 0;
    bool hasSaveTicket = false;
    bool finishing = false;
    std::set<PlaybackJournalIssue> issues;
    std::uint64_t rejectedInputs = 0;
    std::uint64_t discardedFeedBatches = 0;
    // The feed state of the last drain that matched the followed output; cleared when an output
    // begins.
    std::optional<PCMEventFeedSnapshot> lastFeed;
    // With rejectedInputs, discardedFeedBatches, discardedUnobservedEvents and
    // incompleteSourceEpochs brought up to date.
    JournalObservationDiagnostics observationDiagnostics;
};

// The one road from a player run's playback evidence to the durable journal. As an evidence
// sink it follows one output at a time, checks that every input belongs to it, stages the
// output's render events as produced boundaries in its evidence buffer, turns clock samples into
// observations, and saves the events that the observations finished through the asynchronous
// journal, one batch outstanding at a time, in the buffer's order.
//
// After construction nothing throws: a refused input is recorded as an issue and counted (clock
// observations also in the rejection log of the diagnostics); lost render events stop the
// output's evidence until the next output begins; the first save failure ends saving for good
// (the journal is finished, flush does nothing more).
//
// Threads: no lock; every member is called from one thread (the player's loop, where the audio
// player also delivers the sink calls). The journal is shared with its owner and worker and
// protects itself.
class PlaybackJournalBridge final : public AudioPlaybackEvidenceSink {
public:
    // A render-event drain holds at most this many batches, each of at most as many track events.
    static constexpr std::size_t maximumDrainBatches = 64;
    static constexpr std::size_t maximumBatchEvents = 64;

    // Throws JournalError wrongIdentity when the journal's hotelID or deviceID differs from
    // `identity` (exact bytes), then the evidence buffer's errors: JournalError invalidEvent for
    // an invalid identity, PlaybackEvidenceError invalidInput for a rate other than 44100 or
    // 48000. `journal` must not be null (std::invalid_argument); it is shared, not finished by
    // the destructor.
    PlaybackJournalBridge(JournalIdentity identity, UUID runID, std::int64_t sampleRate,
                          std::shared_ptr<AsyncEventJournal> journal, PlaybackEvidenceLimits evidenceLimits);
    PlaybackJournalBridge(const PlaybackJournalBridge&) = delete;
    PlaybackJournalBridge& operator=(const PlaybackJournalBridge&) = delete;

    // The sink calls. The output end and run end reasons are not used; evidenceRunEnded is
    // finish() without a final drain or observation.
    void evidenceBegan(const AudioEvidenceOutput& output) override;
    void evidenceUpdated(const AudioEvidenceUpdate& update) override;
    void evidenceEnded(const AudioEvidenceUpdate& finalUpdate, AudioEvidenceOutputEnd reason) override;
    void evidenceRunEnded(AudioEvidenceRunEnd reason) override;
    // One step of the save cycle: acknowledges the outstanding batch once saved, then builds and
    // submits the next (at most min(maximumEvents, 64) events and maximumEncodedBytes bytes of
    // the journal's queue limits). When finishing and nothing is left, finishes the journal.
    void flush() override;

    // Stages a drain of the followed output's render-event feed; true when every batch was
    // staged (or the drain held none and matched).
    bool consume(const PCMEventFeedDrain& drain);
    // Observes the followed output's clock; true when the evidence buffer took the observation.
    bool observe(const PlaybackJournalObservation& observation);
    // Ends the followed output (after the final drain and observation, when given), refuses
    // every later input with closedInput and flushes. A second call does nothing.
    void finish(const std::optional<PCMEventFeedDrain>& finalFeed = std::nullopt,
                const std::optional<PlaybackJournalObservation>& finalObservation = std::nullopt);

    PlaybackJournalBridgeSnapshot snapshot() const;

private:
    // After finish: records closedInput and answers true.
    bool closed();
    bool accepts(const AudioEvidenceOutput& output);
    bool beginEpoch(const UUID& epoch, const UUID& producerID, std::uint64_t generation, std::int64_t fromFrame);
    bool lose(PlaybackJournalIssue issue, std::size_t batches);
    bool wellFormed(const PCMEventFeedDrain& drain, const PlaybackEvidenceSnapshot& epoch) const;
    bool stageBatches(const PCMEventFeedDrain& drain, const PlaybackEvidenceSnapshot& epoch);
    bool observe(const PlaybackJournalObservation& observation, const std::optional<AudioEvidenceCorrelation>& correlation);
    // `error` is null for an error that is not the buffer's.
    static ObservationRejectReason journalReason(const PlaybackEvidenceError* error, std::int64_t frame, double uptime,
                                                 std::optional<std::int64_t> previousFrame,
                                                 std::optional<double> previousUptime);
    void recordJournal(ObservationRejectionSnapshot rejection, const PlaybackEvidenceSnapshot& state,
                       std::uint64_t generation, const std::optional<AudioEvidenceCorrelation>& correlation,
                       bool independent);
    void endEpoch(const std::optional<PCMEventFeedDrain>& finalFeed,
                  const std::optional<PlaybackJournalObservation>& finalObservation);
    void record(PlaybackJournalIssue issue);

    // The save cycle's steps; each returns false once it recorded a failure.
    bool settleTicket();
    bool buildCandidate();
    void submitCandidate(JournalWorkerState state);
    void fail(PlaybackJournalSaveFailure failure);

    PlaybackEvidenceBuffer evidence_;
    std::shared_ptr<AsyncEventJournal> journal_;
    std::vector<JournalEvent> candidate_;
    std::shared_ptr<JournalTicket> ticket_;
    std::optional<PlaybackJournalSaveFailure> failure_;
    // Outcome of the last admission attempt: idle, waitingForWriter, waitingForCapacity or queued.
    PlaybackJournalSaveState admission_ = PlaybackJournalSaveState::idle;
    bool finishing_ = false;
    std::set<PlaybackJournalIssue> issues_;
    std::uint64_t rejected_ = 0;
    std::uint64_t discarded_ = 0;
    std::optional<PCMEventFeedSnapshot> lastFeed_;
    std::uint64_t nextSequence_ = 0;
    std::optional<UUID> producerID_;
    JournalObservationDiagnostics observationDiagnostics_;
    std::uint64_t lastRelayedRejectedCapture_ = 0;
};

}  // namespace sorvanti
