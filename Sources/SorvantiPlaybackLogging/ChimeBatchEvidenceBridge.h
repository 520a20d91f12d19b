#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "SorvantiPlaybackLogging/ChimePlaybackEvidenceBridge.h"

namespace sorvanti {

// The progress of one chime of a batch.
struct ChimeBatchEvidenceSnapshot {
    UUID occurrenceID;  // the occurrence's stable identifier
    UUID requestID;     // the reservation's
    ChimeCompletionState state = ChimeCompletionState::awaitingOutput;
    bool generatedCompletion = false;
    bool workerDrained = true;
    std::set<ChimeEvidenceIssue> issues;
    std::optional<std::string> failure;

    friend bool operator==(const ChimeBatchEvidenceSnapshot&, const ChimeBatchEvidenceSnapshot&) = default;
};

// One completion check per chime of a batch reserved together for one output (the receipts of a
// batch admission): a ChimePlaybackEvidenceBridge per reservation, each handed every evidence
// call of the output in reservation order and judging it against its own reservation. The batch
// adds no judgement of its own; after construction it never fails.
//
// Ownership: holds its member bridges. Their completion saves share one serial queue, given or
// made for the batch ("sorvanti.chime-batch-completion"), so they run one at a time, and one wait
// for a busy journal, which the batch stops when it goes.
// Threads: every operation from the one thread that delivers the output's evidence.
class ChimeBatchEvidenceBridge final : public AudioPlaybackEvidenceSink {
public:
    // Throws ChimeLedgerError invalidEvidence unless 1...32 reservations are given, each with a
    // revision in 1...32 and a span; the batch rule's error (validateChimeBatch over the requests
    // the reservations were made from: one hotel, epoch and generation, distinct, in output order
    // without overlap, on the wall-clock frame grid); else the first member bridge's construction
    // error.
    ChimeBatchEvidenceBridge(const std::vector<ChimeLedgerRecord>& reservations, ChimeObservationMode mode,
                             const std::filesystem::path& journalDirectory, const JournalIdentity& identity,
                             const UUID& runID, const JournalLimits& limits,
                             std::shared_ptr<SerialQueue> completionQueue = nullptr);
    ~ChimeBatchEvidenceBridge() override;
    ChimeBatchEvidenceBridge(const ChimeBatchEvidenceBridge&) = delete;
    ChimeBatchEvidenceBridge& operator=(const ChimeBatchEvidenceBridge&) = delete;

    // One per member, in reservation order.
    std::vector<ChimeBatchEvidenceSnapshot> snapshots() const;
    // No member's completion save is still running.
    bool workersDrained() const;
    // Every member is `saved` and its save has finished.
    bool allSaved() const;

    void evidenceBegan(const AudioEvidenceOutput& output) override;
    void evidenceUpdated(const AudioEvidenceUpdate& update) override;
    void evidenceEnded(const AudioEvidenceUpdate& finalUpdate, AudioEvidenceOutputEnd reason) override;
    void evidenceRunEnded(AudioEvidenceRunEnd reason) override;
    void flush() override;

private:
    std::shared_ptr<JournalBusyWait> busyWait_ = std::make_shared<JournalBusyWait>();
    std::vector<std::unique_ptr<ChimePlaybackEvidenceBridge>> bridges_;
};

}  // namespace sorvanti
