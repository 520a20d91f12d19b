#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "SorvantiAudio/Output/AudioPlaybackEvidenceSink.h"
#include "SorvantiJournal/ChimeLedgerRecord.h"
#include "SorvantiPlaybackLogging/ChimeEvidenceCursor.h"
#include "SorvantiPlaybackLogging/ChimeJournalJob.h"
#include "SorvantiPlaybackLogging/OneShotWorker.h"
#include "SorvantiSupport/SerialQueue.h"

namespace sorvanti {

// Where the proof of one reserved chime stands. Text forms equal the case names.
enum class ChimeCompletionState { awaitingOutput, saving, saved, unknown, failed };

std::string_view toText(ChimeCompletionState value);
// Exact, case-sensitive; none for any other text.
std::optional<ChimeCompletionState> chimeCompletionStateFromText(std::string_view text);

// A completion's state with the failed save's description (at most 256 characters), read
// together: `failed` always comes with its text, none with any other state.
struct ChimeCompletionOutcome {
    ChimeCompletionState state = ChimeCompletionState::saving;
    std::optional<std::string> failure;
};

// What made a chime's evidence doubtful. Text forms equal the case names. `wrongOutput`,
// `invalidObservation` and `missingNativeReading` leave the proof open; the others lose it.
enum class ChimeEvidenceIssue {
    wrongOutput,
    missingFeed,
    incompleteFeed,
    invalidFeed,
    wrongBoundary,
    invalidObservation,
    missingNativeReading
};

std::string_view toText(ChimeEvidenceIssue value);
std::optional<ChimeEvidenceIssue> chimeEvidenceIssueFromText(std::string_view text);

// Proves, or fails to prove, that one reserved chime occurrence was rendered into one audio
// output and played out by it, then saves its completion in the chime ledger once. Every update
// of the bound output must carry a complete, seamless render-event feed; the reservation's chime
// command (id: the request ID's upper-case text) must show its `started` event exactly at
// firstFrame (fade start + fade-out) and its `completed` event exactly at endFrame (firstFrame +
// clip); once the completed event is in and an accepted clock observation reaches endFrame, a
// one-shot save appends the `completed` revision on the completion queue. Whatever makes the
// proof impossible is kept as an issue; the bridge then reports `unknown` and writes nothing. It
// never retries, never ends the output, and its sink operations never throw.
//
// Ownership: the owner (a batch bridge or the rolling chime ledger owner) holds it; the save's
// queued work holds only what it needs, so the bridge may go at any time. The completion queue is
// shared with the caller, or made for this bridge ("sorvanti.chime-completion") when none is given.
// Threads: every operation from one thread (the one delivering the output's evidence); the save
// runs on the completion queue and publishes under its own lock.
class ChimePlaybackEvidenceBridge final : public AudioPlaybackEvidenceSink {
public:
    // Throws the occurrence's validation error unchanged, else ChimeLedgerError invalidEvidence
    // unless the record is `reserved`, its revision lies in 1...32, it carries a span whose fade
    // start is at least 0 and whose chime ends by 2^62 - 1, the identity's hotel is the
    // occurrence's (exact text) and the directory is given (not empty). The save waits out a busy
    // journal with `busyWait` (shared with the caller's other workers), or a wait of its own.
    ChimePlaybackEvidenceBridge(ChimeLedgerRecord reservation, ChimeObservationMode mode,
                                std::filesystem::path journalDirectory, JournalIdentity identity, UUID runID,
                                JournalLimits limits, std::shared_ptr<SerialQueue> completionQueue = nullptr,
                                std::shared_ptr<JournalBusyWait> busyWait = nullptr);
    ~ChimePlaybackEvidenceBridge() override;
    ChimePlaybackEvidenceBridge(const ChimePlaybackEvidenceBridge&) = delete;
    ChimePlaybackEvidenceBridge& operator=(const ChimePlaybackEvidenceBridge&) = delete;

    // Binds an output already running, at the feed and clock position its caller has validated
    // so far. Throws ChimeLedgerError invalidEvidence, changing nothing, unless no output is bound,
    // the bridge has not ended, the epoch and generation are the span's, 0 <= originFrame <=
    // producedThrough <= the span's fade start, originFrame <= observedThrough <= producedThrough
    // and the uptime is absent or finite and at least 0.
    void beginAfterValidatedFeed(const AudioEvidenceOutput& output, std::int64_t producedThrough,
                                 std::uint64_t nextSequence, std::int64_t observedThrough,
                                 std::optional<double> observedUptime);

    // Binds the output when it fits the span (epoch, generation, 0 <= origin <= fade start) and
    // none is bound; otherwise adds wrongOutput.
    void evidenceBegan(const AudioEvidenceOutput& output) override;
    void evidenceUpdated(const AudioEvidenceUpdate& update) override;
    // The final update step, then ended; an end of another output only adds wrongOutput.
    void evidenceEnded(const AudioEvidenceUpdate& finalUpdate, AudioEvidenceOutputEnd reason) override;
    void evidenceRunEnded(AudioEvidenceRunEnd reason) override;
    // Nothing to do: the save publishes by itself.
    void flush() override {}

    const ChimeLedgerRecord& reservation() const { return reservation_; }
    ChimeObservationMode mode() const { return mode_; }
    // Only grows.
    const std::set<ChimeEvidenceIssue>& issues() const { return issues_; }
    // The reservation's completed event was accepted.
    bool generatedCompletion() const { return generatedCompletion_; }
    // Fade start + fade-out: where the clip starts.
    std::int64_t firstFrame() const { return firstFrame_; }
    // firstFrame + clip: the frame just after the clip.
    std::int64_t endFrame() const { return endFrame_; }

    // The save's state once one started; before that `unknown` when ended or lost, else
    // `awaitingOutput`. With its failure, from one reading of the save, for a reader that needs
    // both.
    ChimeCompletionOutcome outcome() const;
    ChimeCompletionState state() const { return outcome().state; }
    // False only while a started save has not finished.
    bool workerDrained() const;
    std::optional<std::string> failure() const { return outcome().failure; }

private:
    class CompletionSave;

    void step(const AudioEvidenceUpdate& update);
    // The chime event rules over the drained batches; false (issue added, proof lost) on a fault.
    bool examineChimeEvents(const PCMEventFeedDrain& feed);
    void startSave(const PlaybackClockObservation& observation);
    void lose(ChimeEvidenceIssue issue);

    ChimeLedgerRecord reservation_;
    ChimeObservationMode mode_;
    std::set<ChimeEvidenceIssue> issues_;
    bool generatedCompletion_ = false;
    ChimeOutputSpan span_;
    std::int64_t firstFrame_ = 0;
    std::int64_t endFrame_ = 0;
    std::string commandID_;
    ChimeJournalLocation journal_;
    UUID runID_;
    std::shared_ptr<SerialQueue> completionQueue_;
    QueueTenure completionTenure_ = QueueTenure::shared;
    ChimeEvidenceCursor cursor_;
    bool started_ = false;
    bool lost_ = false;
    bool ended_ = false;
    std::shared_ptr<CompletionSave> save_;
};

}  // namespace sorvanti
