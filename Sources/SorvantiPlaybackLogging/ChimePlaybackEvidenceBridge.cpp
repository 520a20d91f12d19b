/*
 * Follows the evidence of one audio output until it shows that a reserved chime was both rendered
 * and played, then saves the completion from a queue. An output is bound first; each update then
 * passes the feed check, the chime event check and the clock check in that order, and only the
 * first two can lose the proof for good. `ended_`, `lost_` and `save_` are one-way gates: once set
 * they stay set, and outcome() derives the reported state from them.
 */
#include "SorvantiPlaybackLogging/ChimePlaybackEvidenceBridge.h"

#include <cmath>

#include "SorvantiPlaybackLogging/OneShotWorker.h"
#include "SorvantiSupport/CheckedMath.h"
#include "SorvantiSupport/NameTable.h"

namespace sorvanti {

namespace {

// Indexed by the enum's numeric value, so the order must stay that of ChimeCompletionState:
// `saved` is case 2 and reads entry 2. The issue texts below follow the same rule.
constexpr names::OrderedNames<5> completionStateTexts{"awaitingOutput", "saving", "saved", "unknown", "failed"};
constexpr names::OrderedNames<7> issueTexts{"wrongOutput",   "missingFeed",        "incompleteFeed",
                                            "invalidFeed",   "wrongBoundary",      "invalidObservation",
                                            "missingNativeReading"};

constexpr std::int64_t lastFrame = journalFrameLimit - 1;
constexpr std::int64_t maximumRevision = ChimeExecutionLedger::maximumRevisions;

[[noreturn]] void invalidEvidence() { throw ChimeLedgerError(ChimeLedgerError::Case::invalidEvidence); }

ChimeEvidenceIssue issueOf(ChimeFeedFault fault) {
    switch (fault) {
        case ChimeFeedFault::missingFeed: return ChimeEvidenceIssue::missingFeed;
        case ChimeFeedFault::incompleteFeed: return ChimeEvidenceIssue::incompleteFeed;
        case ChimeFeedFault::invalidFeed: break;
    }
    return ChimeEvidenceIssue::invalidFeed;
}

ChimeEvidenceIssue issueOf(ChimeObservationFault fault) {
    return fault == ChimeObservationFault::missingNativeReading ? ChimeEvidenceIssue::missingNativeReading
                                                                : ChimeEvidenceIssue::invalidObservation;
}

}  // namespace

std::string_view toText(ChimeCompletionState value) {
    return completionStateTexts.at(static_cast<std::size_t>(value));
}

std::optional<ChimeCompletionState> chimeCompletionStateFromText(std::string_view text) {
    return names::caseNamed<ChimeCompletionState>(completionStateTexts, text);
}

std::string_view toText(ChimeEvidenceIssue value) { return issueTexts.at(static_cast<std::size_t>(value)); }

std::optional<ChimeEvidenceIssue> chimeEvidenceIssueFromText(std::string_view text) {
    return names::caseNamed<ChimeEvidenceIssue>(issueTexts, text);
}

// The one completion save of a bridge: `saving` until its work item publishes `saved` or
// `failed` with the error's description.
class ChimePlaybackEvidenceBridge::CompletionSave {
public:
    using Result = ChimeCompletionOutcome;

    static std::shared_ptr<CompletionSave> start(ChimeJournalLocation journal, ChimeLedgerRecord reservation,
                                                 UUID runID, std::int64_t throughFrame, WallInstant wallTime,
                                                 const std::shared_ptr<SerialQueue>& queue, QueueTenure tenure) {
        auto save = std::make_shared<CompletionSave>();
        // The work owns copies of the location, the reservation and the numbers and has no pointer
        // to the bridge, so it can still run after the bridge is gone.
        save->worker_.submit(
            queue, tenure, save,
            [journal = std::move(journal), reservation = std::move(reservation), runID, throughFrame, wallTime] {
                // Capturing by reference is enough because the job calls this before it returns.
                // Dereferencing the span relies on the bridge's constructor having refused a
                // reservation without one.
                auto failure = runChimeJournalJob(journal, [&](ChimeExecutionLedger& ledger) {
                    (void)ledger.complete(reservation.occurrence, reservation.revision, reservation.requestID,
                                          *reservation.span, throughFrame, wallTime, runID);
                });
                if (failure) return Result{ChimeCompletionState::failed, std::move(failure)};
                return Result{ChimeCompletionState::saved, std::nullopt};
            },
            Result{ChimeCompletionState::failed, std::string("closed")});
        return save;
    }

    Result result() const {
        // Before a result is published the value is empty, and a default Result reads as `saving`
        // with no failure.
        return worker_.withResult([](const auto& value) { return value.value_or(Result{}); });
    }
    bool finished() const { return worker_.drained(); }

private:
    OneShotWorker<Result> worker_;
};

ChimePlaybackEvidenceBridge::ChimePlaybackEvidenceBridge(ChimeLedgerRecord reservation, ChimeObservationMode mode,
                                                         std::filesystem::path journalDirectory,
                                                         JournalIdentity identity, UUID runID, JournalLimits limits,
                                                         std::shared_ptr<SerialQueue> completionQueue,
                                                         std::shared_ptr<JournalBusyWait> busyWait)
    : reservation_(std::move(reservation)),
      mode_(mode),
      journal_{std::move(journalDirectory), std::move(identity), std::move(limits)},
      runID_(runID) {
    // A null argument must not overwrite the wait that the location made for itself, which the
    // journal job uses.
    if (busyWait) journal_.busyWait = std::move(busyWait);
    const ChimeOccurrence& occurrence = reservation_.occurrence;
    // Comes first so that a bad occurrence reports its own error and the frame sums below work on
    // validated lengths.
    occurrence.validate();
    if (reservation_.state != ChimeLedgerState::reserved || reservation_.revision < 1 ||
        reservation_.revision > maximumRevision || !reservation_.span || reservation_.span->fadeStartFrame < 0) {
        invalidEvidence();
    }
    span_ = *reservation_.span;
    // A fade start of 1000, a fade-out of 480 and a clip of 48000 frames give first 1480 and end
    // 49480. An overflow in either sum leaves `end` empty, which is refused like an end past the
    // limit.
    const auto first = checked::add(span_.fadeStartFrame, occurrence.fadeOutFrames);
    const auto end = first ? checked::add(*first, occurrence.clipFrames) : std::nullopt;
    if (!end || *end > lastFrame) invalidEvidence();
    if (journal_.identity.hotelID != occurrence.hotelID || journal_.directory.empty()) invalidEvidence();
    firstFrame_ = *first;
    endFrame_ = *end;
    commandID_ = reservation_.requestID.uppercaseString();
    // A queue made here serves this bridge's one save alone, so the save may keep it.
    completionTenure_ = completionQueue ? QueueTenure::shared : QueueTenure::dedicated;
    // Must follow the choice of tenure, because the move leaves `completionQueue` null and a
    // shared queue would then be taken for a dedicated one.
    completionQueue_ = completionQueue ? std::move(completionQueue)
                                       : std::make_shared<SerialQueue>("sorvanti.chime-completion");
}

ChimePlaybackEvidenceBridge::~ChimePlaybackEvidenceBridge() = default;

void ChimePlaybackEvidenceBridge::beginAfterValidatedFeed(const AudioEvidenceOutput& output,
                                                          std::int64_t producedThrough, std::uint64_t nextSequence,
                                                          std::int64_t observedThrough,
                                                          std::optional<double> observedUptime) {
    // Events before the bind position are not examined here, so production may not have passed the
    // fade start, or `started` could be missed. With origin 0 and fade start 10000, produced 9600
    // and observed 4800 fit, while produced 10001 is refused.
    const bool fits = !cursor_.output() && !ended_ && output.epoch == span_.epoch &&
                      output.generation == span_.generation && output.originFrame >= 0 &&
                      output.originFrame <= producedThrough && producedThrough <= span_.fadeStartFrame &&
                      output.originFrame <= observedThrough && observedThrough <= producedThrough &&
                      (!observedUptime || (std::isfinite(*observedUptime) && *observedUptime >= 0));
    if (!fits) invalidEvidence();
    cursor_.bind(output, producedThrough, nextSequence, observedThrough, observedUptime);
}

void ChimePlaybackEvidenceBridge::evidenceBegan(const AudioEvidenceOutput& output) {
    const bool fits = !ended_ && !cursor_.output() && output.epoch == span_.epoch &&
                      output.generation == span_.generation && output.originFrame >= 0 &&
                      span_.fadeStartFrame >= output.originFrame;
    if (!fits) {
        // A sink operation reports by issue instead of throwing. An output bound earlier stays
        // bound, and its proof goes on.
        issues_.insert(ChimeEvidenceIssue::wrongOutput);
        return;
    }
    // The output is followed from its very start: produced and observed positions both stand at
    // the origin, the next sequence is 0 and there is no earlier uptime.
    cursor_.bind(output, output.originFrame, 0, output.originFrame, std::nullopt);
}

void ChimePlaybackEvidenceBridge::evidenceUpdated(const AudioEvidenceUpdate& update) { step(update); }

void ChimePlaybackEvidenceBridge::evidenceEnded(const AudioEvidenceUpdate& finalUpdate, AudioEvidenceOutputEnd) {
    if (!cursor_.isBound(finalUpdate.output)) {
        issues_.insert(ChimeEvidenceIssue::wrongOutput);
        return;
    }
    // Has to run before `ended_` is set, since step() returns at once on an ended bridge and this
    // last update may be the one that completes the proof.
    step(finalUpdate);
    ended_ = true;
}

// No update comes with the end of a run, so nothing more is examined. A save already started
// carries on, and outcome() keeps reading it.
void ChimePlaybackEvidenceBridge::evidenceRunEnded(AudioEvidenceRunEnd) { ended_ = true; }

void ChimePlaybackEvidenceBridge::step(const AudioEvidenceUpdate& update) {
    if (ended_ || save_) return;
    // Checked before `lost_`, so that an update of a foreign output is still recorded as an issue
    // after the proof is lost.
    if (!cursor_.isBound(update.output)) {
        issues_.insert(ChimeEvidenceIssue::wrongOutput);
        return;
    }
    if (lost_) return;
    // The advance found here is committed only after the chime events have passed too; a fault in
    // either check returns before the commit.
    const auto feed = cursor_.examineFeed(update.feed);
    if (const auto* fault = std::get_if<ChimeFeedFault>(&feed)) {
        lose(issueOf(*fault));
        return;
    }
    if (!examineChimeEvents(*update.feed)) return;
    cursor_.commit(std::get<ChimeEvidenceCursor::FeedAdvance>(feed));
    // Feed progress counts even without a clock reading. The completed event may be accepted now
    // and the save wait for an observation in a later update.
    if (update.clockStatus != AudioEvidenceClockStatus::observed || !update.observation) return;
    // A refused observation is not passed to accept() and does not lose the proof; a later one can
    // still complete it.
    if (const auto fault = cursor_.examineObservation(update, mode_)) {
        issues_.insert(issueOf(*fault));
        return;
    }
    cursor_.accept(*update.observation);
    // Rendering alone is not enough: with endFrame 49480 an observed position of 49479 keeps
    // waiting and 49480 starts the save. Events were examined first, so a single update can supply
    // both conditions.
    if (generatedCompletion_ && cursor_.observed() >= endFrame_) startSave(*update.observation);
}

bool ChimePlaybackEvidenceBridge::examineChimeEvents(const PCMEventFeedDrain& feed) {
    // Works on copies that are written back only when the whole feed passes, so a fault in a later
    // batch leaves both members as they were.
    bool started = started_;
    bool completed = generatedCompletion_;
    for (const AsyncPCMEventBatch& batch : feed.batches) {
        for (const PCMChimeEvent& event : batch.render.chimeEvents) {
            // Applies to the events of other commands as well, before they are filtered out. Both
            // bounds are inclusive, so an event exactly on throughFrame belongs to the batch.
            if (event.frame < batch.render.fromFrame || event.frame > batch.render.throughFrame) {
                lose(ChimeEvidenceIssue::invalidFeed);
                return false;
            }
            if (event.commandID != commandID_) continue;
            bool accepted = false;
            if (event.assetID == reservation_.occurrence.pcmSHA256) {
                // `started` counts once and only at firstFrame, `completed` only after it and at
                // endFrame. With 1480 and 49480, a `started` at 1481, a second `started` or a
                // `completed` without a start is left unaccepted and loses the proof below, as
                // does another asset.
                if (event.kind == PCMChimeEventKind::started && !started && !completed && event.frame == firstFrame_) {
                    started = accepted = true;
                } else if (event.kind == PCMChimeEventKind::completed && started && !completed &&
                           event.frame == endFrame_) {
                    completed = accepted = true;
                }
            }
            if (!accepted) {
                lose(ChimeEvidenceIssue::wrongBoundary);
                return false;
            }
        }
    }
    started_ = started;
    generatedCompletion_ = completed;
    return true;
}

void ChimePlaybackEvidenceBridge::startSave(const PlaybackClockObservation& observation) {
    // The ledger gets the observed position and the wall time of the very observation that
    // completed the proof, not the time at which the queue runs the save.
    save_ = CompletionSave::start(journal_, reservation_, runID_, cursor_.observed(), observation.wallTime(),
                                  completionQueue_, completionTenure_);
}

void ChimePlaybackEvidenceBridge::lose(ChimeEvidenceIssue issue) {
    issues_.insert(issue);
    lost_ = true;
}

ChimeCompletionOutcome ChimePlaybackEvidenceBridge::outcome() const {
    // The save goes before the flags, so an output that ends while the save is running does not
    // turn the state into `unknown`.
    if (save_) return save_->result();
    return {ended_ || lost_ ? ChimeCompletionState::unknown : ChimeCompletionState::awaitingOutput, std::nullopt};
}

bool ChimePlaybackEvidenceBridge::workerDrained() const { return !save_ || save_->finished(); }

}  // namespace sorvanti
