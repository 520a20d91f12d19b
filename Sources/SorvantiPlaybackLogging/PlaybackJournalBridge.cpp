/*
 * Carries track boundaries and clock observations from the audio output into the event journal, in
 * two halves that meet in evidence_. The evidence callbacks open an epoch, pass feed batches
 * through consume into the buffer, and then report how far the output was heard. On the other side
 * flush takes ready events from the buffer into candidate_, submits them, and acknowledges them to
 * the buffer once the ticket is saved. A loss in the feed marks the epoch's source incomplete,
 * while a saving failure stops flush for good. After finish new input is refused, but flush still
 * has to be called until the remaining events are saved.
 */
#include "SorvantiPlaybackLogging/PlaybackJournalBridge.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>

#include "SorvantiSupport/CheckedMath.h"
#include "SorvantiSupport/NameTable.h"

namespace sorvanti {

namespace {

// Each text sits at the number of its enumerator, because toText indexes the table with the cast
// value. A new or moved enumerator needs the same change here, or texts are paired with the wrong
// values; the same holds for the two tables below.
constexpr names::OrderedNames<9> issueTexts{"invalidEpoch",     "noActiveEpoch",      "staleFeed",
                                            "invalidFeed",      "sourceLoss",         "evidenceCapacity",
                                            "staleObservation", "invalidObservation", "closedInput"};
constexpr names::OrderedNames<10> saveStateTexts{"idle",      "waitingForWriter", "waitingForCapacity",
                                                 "queued",    "writing",          "waitingForReader",
                                                 "awaitingAcknowledgement",       "finishing",
                                                 "finished",  "failed"};
constexpr names::OrderedNames<6> saveFailureTexts{"writer",         "notWritten",        "writerUnavailable",
                                                  "invalidReceipt", "invalidSubmission", "invalidAcknowledgement"};

// Runs inside the constructor's initialiser list so that a null journal or one of another hotel or
// device is refused before the bridge exists. It reads the journal parameter that journal_ is then
// moved from, so evidence_ must be initialised before journal_.
PlaybackEvidenceBuffer bufferFor(const JournalIdentity& identity, const UUID& runID, std::int64_t sampleRate,
                                 const std::shared_ptr<AsyncEventJournal>& journal, PlaybackEvidenceLimits limits) {
    if (!journal) throw std::invalid_argument("PlaybackJournalBridge needs a journal");
    if (journal->identity().hotelID != identity.hotelID || journal->identity().deviceID != identity.deviceID) {
        throw JournalError(JournalError::Case::wrongIdentity);
    }
    return PlaybackEvidenceBuffer(identity, runID, sampleRate, limits);
}

TrackBoundaryKind boundaryKind(PCMTrackEventKind kind) {
    switch (kind) {
        case PCMTrackEventKind::started: return TrackBoundaryKind::started;
        case PCMTrackEventKind::ended: return TrackBoundaryKind::ended;
        case PCMTrackEventKind::interrupted: return TrackBoundaryKind::interrupted;
        case PCMTrackEventKind::paused: return TrackBoundaryKind::paused;
        case PCMTrackEventKind::resumed: return TrackBoundaryKind::resumed;
    }
    // Reached only by a value that is none of the enumerators above.
    return TrackBoundaryKind::started;
}

JournalTrackReason trackReason(PCMTrackEventReason reason) {
    switch (reason) {
        case PCMTrackEventReason::replacement: return JournalTrackReason::replacement;
        case PCMTrackEventReason::readFailure: return JournalTrackReason::readFailure;
        case PCMTrackEventReason::stop: return JournalTrackReason::stop;
        case PCMTrackEventReason::chime: return JournalTrackReason::chime;
    }
    return JournalTrackReason::stop;
}

// Why a ticket in this state ended saving for good; none while it is, or may still be, saved.
std::optional<PlaybackJournalSaveFailure> endedSaving(const JournalTicketState& state) {
    if (const auto* failed = std::get_if<JournalTicketState::Failed>(&state.value)) {
        return PlaybackJournalSaveFailure::writer(failed->failure);
    }
    if (const auto* notWritten = std::get_if<JournalTicketState::NotWritten>(&state.value)) {
        return PlaybackJournalSaveFailure::notWritten(notWritten->reason);
    }
    return std::nullopt;
}

// Chime events stay out: this journal records what the background lanes played.
ProducedBoundaryBatch producedBatch(const AsyncPCMEventBatch& batch, const UUID& epoch, std::uint64_t generation) {
    ProducedBoundaryBatch produced{epoch, generation, batch.sequence, batch.render.fromFrame, batch.render.throughFrame, {}};
    produced.boundaries.reserve(batch.render.events.size());
    for (const PCMTrackEvent& event : batch.render.events) {
        produced.boundaries.push_back({boundaryKind(event.kind), event.frame,
                                       event.source == PlaybackSource::a ? JournalLane::a : JournalLane::b, event.assetID,
                                       event.reason ? std::optional(trackReason(*event.reason)) : std::nullopt});
    }
    return produced;
}

// Receipts may come in any order, but there must be one for each event, with distinct sequences
// from 1 up. For three events, 7, 5, 6 passes, while 5, 5, 6 fails because sorting puts the equal
// numbers side by side. An empty list fails even when none is expected.
bool validReceipts(const std::vector<JournalReceipt>& receipts, std::size_t expected) {
    if (receipts.empty() || receipts.size() != expected) return false;
    std::vector<std::int64_t> sequences;
    for (const JournalReceipt& receipt : receipts) {
        if (receipt.sequence < 1) return false;
        sequences.push_back(receipt.sequence);
    }
    std::sort(sequences.begin(), sequences.end());
    return std::adjacent_find(sequences.begin(), sequences.end()) == sequences.end();
}

}  // namespace

std::string_view toText(PlaybackJournalIssue value) { return issueTexts.at(static_cast<std::size_t>(value)); }

std::optional<PlaybackJournalIssue> playbackJournalIssueFromText(std::string_view text) {
    return names::caseNamed<PlaybackJournalIssue>(issueTexts, text);
}

std::string_view toText(PlaybackJournalSaveState value) { return saveStateTexts.at(static_cast<std::size_t>(value)); }

std::optional<PlaybackJournalSaveState> playbackJournalSaveStateFromText(std::string_view text) {
    return names::caseNamed<PlaybackJournalSaveState>(saveStateTexts, text);
}

std::optional<JournalNotWrittenReason> PlaybackJournalSaveFailure::notWrittenReason() const noexcept {
    const auto* reason = std::get_if<JournalNotWrittenReason>(&payload_);
    return reason ? std::optional(*reason) : std::nullopt;
}

std::string PlaybackJournalSaveFailure::describe() const {
    // The case name comes first and a payload, if there is one, follows in parentheses, as in
    // notWritten(reason); a case without payload, such as invalidReceipt, stands alone.
    std::string text(saveFailureTexts.at(static_cast<std::size_t>(case_)));
    if (const auto* failure = writerFailure()) return text + "(" + failure->describe() + ")";
    if (const auto reason = notWrittenReason()) return text + "(" + std::string(toText(*reason)) + ")";
    return text;
}

PlaybackJournalBridge::PlaybackJournalBridge(JournalIdentity identity, UUID runID, std::int64_t sampleRate,
                                             std::shared_ptr<AsyncEventJournal> journal,
                                             PlaybackEvidenceLimits evidenceLimits)
    : evidence_(bufferFor(identity, runID, sampleRate, journal, evidenceLimits)), journal_(std::move(journal)) {}

// MARK: following outputs

void PlaybackJournalBridge::record(PlaybackJournalIssue issue) {
    issues_.insert(issue);
    checked::saturatingIncrement(rejected_);
}

// Asking has a side effect: after finish each call records a refused input. Use it once at the
// entry of an input, and read finishing_ directly where nothing is being refused.
bool PlaybackJournalBridge::closed() {
    if (finishing_) record(PlaybackJournalIssue::closedInput);
    return finishing_;
}

bool PlaybackJournalBridge::accepts(const AudioEvidenceOutput& output) {
    if (closed()) return false;
    const auto state = evidence_.snapshot();
    // Epoch, generation and producer must all match. endEpoch clears producerID_, so an update
    // that arrives after its epoch ended is refused here as stale.
    if (state.epoch == output.epoch && state.generation == output.generation && producerID_ == output.producerID) {
        return true;
    }
    record(PlaybackJournalIssue::staleFeed);
    return false;
}

bool PlaybackJournalBridge::beginEpoch(const UUID& epoch, const UUID& producerID, std::uint64_t generation,
                                       std::int64_t fromFrame) {
    if (closed()) return false;
    try {
        // The buffer decides first. If it throws, the sequence, last feed and producer keep their
        // earlier values, so a refused epoch does not disturb the one before it.
        evidence_.beginEpoch(epoch, generation, fromFrame);
    } catch (...) {
        record(PlaybackJournalIssue::invalidEpoch);
        return false;
    }
    // Batch sequences are expected to start again from 0 in each epoch.
    nextSequence_ = 0;
    lastFeed_.reset();
    producerID_ = producerID;
    return true;
}

// The common way out when feed data is lost; it returns false so that callers can return its
// result directly. Batches is the number that will not be staged, 0 when no feed arrived at all.
// Once the buffer reports the source incomplete, consume only counts further batches as discarded
// and observe declines without recording another issue.
bool PlaybackJournalBridge::lose(PlaybackJournalIssue issue, std::size_t batches) {
    discarded_ = checked::saturatingAdd<std::uint64_t>(discarded_, batches);
    evidence_.markSourceIncomplete();
    record(issue);
    return false;
}

void PlaybackJournalBridge::endEpoch(const std::optional<PCMEventFeedDrain>& finalFeed,
                                     const std::optional<PlaybackJournalObservation>& finalObservation) {
    if (closed()) return;
    // The feed goes before the observation, which may name a frame that only this last feed
    // covers; in the other order the buffer could refuse it as beyond the produced audio.
    if (finalFeed) consume(*finalFeed);
    if (finalObservation) observe(*finalObservation, std::nullopt);
    evidence_.endEpoch();
    producerID_.reset();
}

void PlaybackJournalBridge::evidenceBegan(const AudioEvidenceOutput& output) {
    beginEpoch(output.epoch, output.producerID, output.generation, output.originFrame);
}

void PlaybackJournalBridge::evidenceUpdated(const AudioEvidenceUpdate& update) {
    if (!accepts(update.output)) return;
    saturatingIncrement(observationDiagnostics_.notifications);
    // The same order as in endEpoch: render events are staged before the clock is applied. An
    // update without a feed counts as a loss, since events may be missing from it.
    if (update.feed) {
        consume(*update.feed);
    } else {
        lose(PlaybackJournalIssue::sourceLoss, 0);
    }

    if (update.clockStatus == AudioEvidenceClockStatus::rejected) {
        const auto capture = update.correlation.captureID;
        // Only the last rejected capture is remembered, and id 0 is never a repeat. After an
        // unrelated capture, the ids 7, 7, 9, 7 give one repeat, the second 7.
        const bool repeated = capture != 0 && capture == lastRelayedRejectedCapture_;
        lastRelayedRejectedCapture_ = capture;
        saturatingIncrement(observationDiagnostics_.rejectedStatusNotifications);
        if (repeated) saturatingIncrement(observationDiagnostics_.repeatedRejectedStatusNotifications);
        ObservationRejectionSnapshot rejection(ObservationStage::journal, ObservationRejectReason::upstreamRejected);
        rejection.repeatedNotification = repeated;
        rejection.upstreamReason = update.correlation.rejectReason;
        // The refusal was made upstream and is only relayed, so the false keeps it out of the
        // journal's own rejection count.
        recordJournal(std::move(rejection), evidence_.snapshot(), update.output.generation, update.correlation, false);
        record(PlaybackJournalIssue::invalidObservation);
    }

    if (update.observation) {
        const PlaybackClockObservation& observation = *update.observation;
        const double milliseconds = observation.wallTime() * 1000.0;
        // The range is tested while the value is still a double, because converting NaN or a
        // number outside the integer's range is undefined. A wall time of 1.2345 seconds becomes
        // 1234.5 and is rounded down to 1234 milliseconds.
        if (std::isfinite(milliseconds) && milliseconds >= 0 &&
            milliseconds < static_cast<double>(journalRecordedAtLimit)) {
            observe({observation.outputEpoch(), update.output.generation, observation.frame(),
                     static_cast<std::int64_t>(std::floor(milliseconds)), observation.uptime()},
                    update.correlation);
        } else {
            ObservationRejectionSnapshot rejection(ObservationStage::journal,
                                                   ObservationRejectReason::journalInvalidWallTime);
            rejection.setCandidate(observation.frame(), observation.uptime(), milliseconds);
            recordJournal(std::move(rejection), evidence_.snapshot(), update.output.generation, update.correlation,
                          true);
            record(PlaybackJournalIssue::invalidObservation);
        }
    }
}

void PlaybackJournalBridge::evidenceEnded(const AudioEvidenceUpdate& finalUpdate, AudioEvidenceOutputEnd) {
    // Tested here as well as in evidenceUpdated, since otherwise a late end from an older output
    // would go on to close the current epoch.
    if (!accepts(finalUpdate.output)) return;
    evidenceUpdated(finalUpdate);
    endEpoch(std::nullopt, std::nullopt);
}

void PlaybackJournalBridge::evidenceRunEnded(AudioEvidenceRunEnd) { finish(); }

void PlaybackJournalBridge::finish(const std::optional<PCMEventFeedDrain>& finalFeed,
                                   const std::optional<PlaybackJournalObservation>& finalObservation) {
    // Reads the flag itself, so a second finish is not counted as refused input.
    if (finishing_) return;
    endEpoch(finalFeed, finalObservation);
    // Set only after endEpoch, because consume and observe would refuse the final feed and
    // observation once it is true.
    finishing_ = true;
    flush();
}

// MARK: render events

bool PlaybackJournalBridge::consume(const PCMEventFeedDrain& drain) {
    if (closed()) return false;
    const auto epoch = evidence_.snapshot();
    if (!epoch.epoch) {
        record(PlaybackJournalIssue::noActiveEpoch);
        return false;
    }
    if (producerID_ != drain.snapshot.producerID || drain.snapshot.generation != epoch.generation) {
        record(PlaybackJournalIssue::staleFeed);
        return false;
    }
    // Kept even when the batches are then dropped, so the snapshot shows the latest feed that
    // belonged to this epoch.
    lastFeed_ = drain.snapshot;
    const auto count = drain.batches.size();
    // The epoch already lost events: what follows can never be trusted, and was counted as lost.
    if (!epoch.sourceComplete) {
        discarded_ = checked::saturatingAdd<std::uint64_t>(discarded_, count);
        return false;
    }
    const bool omitted = std::any_of(drain.batches.begin(), drain.batches.end(),
                                     [](const AsyncPCMEventBatch& batch) { return batch.render.omittedEvents != 0; });
    // Loss is tested before shape, so a feed with a known gap is reported as sourceLoss and not as
    // invalidFeed. Either way the whole drain is dropped before any batch is staged.
    if (!drain.snapshot.isComplete || omitted) return lose(PlaybackJournalIssue::sourceLoss, count);
    if (!wellFormed(drain, epoch)) return lose(PlaybackJournalIssue::invalidFeed, count);
    return stageBatches(drain, epoch);
}

// Checks that the drain continues exactly where the last one stopped. With nextSequence_ 4 and
// audio produced through 9600, batches 4 (9600 to 14400) and 5 (14400 to 19200) pass if the feed's
// snapshot says 19200 and next sequence 6. A drain without batches passes only if the snapshot
// still shows the bridge's present position. Needs an active epoch, because the optionals are read
// without a test.
bool PlaybackJournalBridge::wellFormed(const PCMEventFeedDrain& drain, const PlaybackEvidenceSnapshot& epoch) const {
    if (drain.batches.size() > maximumDrainBatches ||
        drain.snapshot.queuedBatches != static_cast<std::int64_t>(drain.batches.size())) {
        return false;
    }
    std::uint64_t sequence = nextSequence_;
    std::int64_t through = *epoch.producedThroughFrame;
    for (const AsyncPCMEventBatch& batch : drain.batches) {
        if (batch.generation != *epoch.generation || batch.sequence != sequence ||
            sequence == std::numeric_limits<std::uint64_t>::max() || batch.render.fromFrame != through ||
            batch.render.throughFrame <= through || batch.render.events.size() > maximumBatchEvents) {
            return false;
        }
        sequence += 1;
        through = batch.render.throughFrame;
    }
    return through == drain.snapshot.producedThroughFrame && sequence == drain.snapshot.nextSequence;
}

// Batches staged before a failure stay staged; the failing one and those after it count as
// discarded. If the third of five fails, index is 2, so three are discarded and nextSequence_ has
// advanced by two.
bool PlaybackJournalBridge::stageBatches(const PCMEventFeedDrain& drain, const PlaybackEvidenceSnapshot& epoch) {
    const auto count = drain.batches.size();
    for (std::size_t index = 0; index < count; ++index) {
        try {
            evidence_.stage(producedBatch(drain.batches[index], *epoch.epoch, *epoch.generation));
        } catch (const PlaybackEvidenceError& error) {
            const bool full = error.errorCase() == PlaybackEvidenceError::Case::capacityReached;
            return lose(full ? PlaybackJournalIssue::evidenceCapacity : PlaybackJournalIssue::invalidFeed, count - index);
        } catch (...) {
            return lose(PlaybackJournalIssue::invalidFeed, count - index);
        }
        nextSequence_ += 1;
    }
    return true;
}

// MARK: clock observations

bool PlaybackJournalBridge::observe(const PlaybackJournalObservation& observation) {
    return observe(observation, std::nullopt);
}

bool PlaybackJournalBridge::observe(const PlaybackJournalObservation& observation,
                                    const std::optional<AudioEvidenceCorrelation>& correlation) {
    if (closed()) return false;
    // Read before the buffer is changed, so that a rejection can be compared with, and logged
    // beside, the last accepted frame and uptime.
    const auto state = evidence_.snapshot();
    if (!state.epoch) {
        record(PlaybackJournalIssue::noActiveEpoch);
        return false;
    }
    if (observation.epoch != *state.epoch || observation.generation != *state.generation) {
        record(PlaybackJournalIssue::staleObservation);
        return false;
    }
    // Lost render events were recorded once; the clock can no longer finish anything.
    if (!state.sourceComplete) return false;

    std::optional<ObservationRejectReason> reason;
    try {
        evidence_.observe(observation.epoch, observation.generation, observation.throughFrame,
                          observation.wallTimeMilliseconds, observation.uptime);
        return true;
    } catch (const PlaybackEvidenceError& error) {
        reason = journalReason(&error, observation.throughFrame, observation.uptime, state.observedThroughFrame,
                               state.observedUptime);
    } catch (...) {
        reason = journalReason(nullptr, observation.throughFrame, observation.uptime, state.observedThroughFrame,
                               state.observedUptime);
    }
    // The reason is set by now: success has returned, and both handlers assign it.
    ObservationRejectionSnapshot rejection(ObservationStage::journal, *reason);
    rejection.setCandidate(observation.throughFrame, observation.uptime,
                           static_cast<double>(observation.wallTimeMilliseconds));
    recordJournal(std::move(rejection), state, observation.generation, correlation, true);
    record(PlaybackJournalIssue::invalidObservation);
    return false;
}

ObservationRejectReason PlaybackJournalBridge::journalReason(const PlaybackEvidenceError* error, std::int64_t frame,
                                                             double uptime, std::optional<std::int64_t> previousFrame,
                                                             std::optional<double> previousUptime) {
    using Case = PlaybackEvidenceError::Case;
    if (!error) return ObservationRejectReason::unclassifiedJournal;
    switch (error->errorCase()) {
        case Case::invalidInput: return ObservationRejectReason::journalInvalidInput;
        case Case::wrongEpoch: return ObservationRejectReason::journalWrongEpoch;
        case Case::noActiveEpoch: return ObservationRejectReason::journalNoActiveEpoch;
        case Case::sourceIncomplete: return ObservationRejectReason::journalSourceIncomplete;
        case Case::beyondProducedAudio: return ObservationRejectReason::journalBeyondProduced;
        // The buffer has one case for both kinds of step backwards, so they are told apart here,
        // frame first. After frame 48000 at uptime 10.0, frame 47000 at 9.5 is a frame regression,
        // and frame 48000 at 9.5 an uptime regression. If neither comparison holds, as with a NaN
        // uptime, the reason stays unclassified.
        case Case::backwardsObservation:
            if (previousFrame && frame < *previousFrame) return ObservationRejectReason::journalFrameRegression;
            if (previousUptime && *previousUptime > uptime) return ObservationRejectReason::journalUptimeRegression;
            return ObservationRejectReason::unclassifiedJournal;
        default: return ObservationRejectReason::unclassifiedJournal;
    }
}

// Completes a rejection with the state around it and appends it to the log. Independent is true
// when the refusal was made on this side and false when it is relayed from upstream. Callers call
// record afterwards, so the rejected total in an entry does not yet include the entry itself.
void PlaybackJournalBridge::recordJournal(ObservationRejectionSnapshot rejection, const PlaybackEvidenceSnapshot& state,
                                          std::uint64_t generation,
                                          const std::optional<AudioEvidenceCorrelation>& correlation,
                                          bool independent) {
    if (independent) saturatingIncrement(observationDiagnostics_.journalRejections);
    if (correlation) {
        rejection.captureID = correlation->captureID;
        rejection.notificationSequence = correlation->notificationSequence;
        rejection.captureInNotification = correlation->capturesSinceLastNotification;
    }
    rejection.outputGeneration = state.generation;
    rejection.observedGeneration = generation;
    rejection.producedThroughFrame = state.producedThroughFrame;
    rejection.previousValidFrame = state.observedThroughFrame;
    // A non-finite uptime is left out instead of being logged as a valid earlier value.
    rejection.previousValidUptime =
        state.observedUptime && std::isfinite(*state.observedUptime) ? state.observedUptime : std::nullopt;
    rejection.discardedUnobservedEvents = state.discardedUnobservedEvents;
    rejection.incompleteSourceEpochs = state.incompleteSourceEpochs;
    rejection.discardedFeedBatches = discarded_;
    rejection.rejectedInputs = rejected_;
    observationDiagnostics_.log.append(std::move(rejection));
}

// MARK: saving

void PlaybackJournalBridge::fail(PlaybackJournalSaveFailure failure) {
    failure_ = std::move(failure);
    // The journal still writes what it admitted, then closes.
    journal_->finish();
}

// Moves saving forward by at most one ticket per call: settle the old one, build a candidate,
// submit it. A ticket still queued or being written ends the call early, so two are never out
// together. A candidate that was not admitted stays in candidate_ and is offered again, unchanged,
// by the next call.
void PlaybackJournalBridge::flush() {
    if (failure_) return;
    if (ticket_ && !settleTicket()) return;
    if (candidate_.empty() && !buildCandidate()) return;

    const auto state = journal_->snapshot();
    if (state.state == JournalWorkerState::failed && state.failure) {
        fail(PlaybackJournalSaveFailure::writer(*state.failure));
        return;
    }
    if (!candidate_.empty()) {
        submitCandidate(state.state);
        return;
    }
    // Getting here means that no ticket is out and the buffer has nothing ready, so when finishing
    // the journal can be closed without cutting off events. Otherwise a journal that is neither
    // opening nor accepting is reported now, before later events depend on it.
    admission_ = PlaybackJournalSaveState::idle;
    if (finishing_) {
        journal_->finish();
    } else if (state.state != JournalWorkerState::opening && state.state != JournalWorkerState::accepting) {
        fail(PlaybackJournalSaveFailure::writerUnavailable());
    }
}

// Returns true only when the saved events were acknowledged and the bridge is free for the next
// candidate. False means either still waiting or failed, and flush stops in both cases.
bool PlaybackJournalBridge::settleTicket() {
    const auto state = ticket_->state();
    if (auto failure = endedSaving(state)) {
        fail(std::move(*failure));
        return false;
    }
    const auto* saved = std::get_if<JournalTicketState::Saved>(&state.value);
    if (!saved) return false;  // queued or writing
    // The candidate is still the submitted list, since flush builds a new one only when it is
    // empty; its size and ids therefore belong to this ticket.
    if (!validReceipts(saved->receipts, candidate_.size())) {
        fail(PlaybackJournalSaveFailure::invalidReceipt());
        return false;
    }
    std::vector<UUID> ids;
    ids.reserve(candidate_.size());
    for (const JournalEvent& event : candidate_) ids.push_back(event.id);
    try {
        evidence_.acknowledgeSaved(ids);
    } catch (...) {
        fail(PlaybackJournalSaveFailure::invalidAcknowledgement());
        return false;
    }
    // Cleared only after the acknowledgement, which needs the ids of these events.
    ticket_.reset();
    candidate_.clear();
    return true;
}

// Fills candidate_ with the longest run of ready events, from the first, that fits the queue's
// limits, with 64 events at most. Returns true with an empty candidate when nothing is ready,
// which flush treats as idle.
bool PlaybackJournalBridge::buildCandidate() {
    const JournalQueueLimits& limits = journal_->queueLimits();
    bool valid = true;
    try {
        auto ready = evidence_.ready(std::min<std::int64_t>(limits.maximumEvents(), 64));
        std::int64_t bytes = 0;
        for (JournalEvent& event : ready) {
            const auto size = event.encodedByteCount();
            // Stops at the first event that does not fit, so a smaller later one cannot overtake
            // it. With a limit of 1000 bytes and sizes 400, 500 and 200, the first two are taken
            // at 900, because the third would make 1100.
            if (bytes + size > limits.maximumEncodedBytes()) break;
            bytes += size;
            candidate_.push_back(std::move(event));
        }
        // Only a first event over the whole byte limit leaves the candidate empty.
        valid = !candidate_.empty() || ready.empty();
    } catch (...) {
        valid = false;
    }
    if (valid) return true;
    // An exception may come after some events were added, so the partial list is dropped.
    candidate_.clear();
    fail(PlaybackJournalSaveFailure::invalidSubmission());
    return false;
}

void PlaybackJournalBridge::submitCandidate(JournalWorkerState state) {
    if (state == JournalWorkerState::opening) {
        admission_ = PlaybackJournalSaveState::waitingForWriter;
        return;
    }
    if (state != JournalWorkerState::accepting) {
        fail(PlaybackJournalSaveFailure::writerUnavailable());
        return;
    }
    try {
        // Passes the list without moving it, because settleTicket needs it to check the receipts
        // and name the saved events.
        ticket_ = journal_->submit(candidate_);
        admission_ = PlaybackJournalSaveState::queued;
    } catch (const JournalAdmissionError& error) {
        // The journal may have changed since flush read its state, so refusals are handled here
        // too. Not ready and full are temporary and keep the candidate for another try; not
        // accepting ends saving.
        switch (error.errorCase()) {
            case JournalAdmissionError::Case::notReady: admission_ = PlaybackJournalSaveState::waitingForWriter; break;
            case JournalAdmissionError::Case::full: admission_ = PlaybackJournalSaveState::waitingForCapacity; break;
            case JournalAdmissionError::Case::notAccepting: fail(PlaybackJournalSaveFailure::writerUnavailable()); break;
        }
    } catch (...) {
        fail(PlaybackJournalSaveFailure::invalidSubmission());
    }
}

// MARK: snapshot

PlaybackJournalBridgeSnapshot PlaybackJournalBridge::snapshot() const {
    PlaybackJournalBridgeSnapshot result;
    result.evidence = evidence_.snapshot();
    result.journal = journal_->snapshot();
    result.saveFailure = failure_;
    result.pendingSaveEvents = static_cast<std::int64_t>(candidate_.size());
    result.hasSaveTicket = ticket_ != nullptr;
    result.finishing = finishing_;
    result.issues = issues_;
    result.rejectedInputs = rejected_;
    result.discardedFeedBatches = discarded_;
    result.lastFeed = lastFeed_;
    result.observationDiagnostics = observationDiagnostics_;
    // The totals are copied in from the bridge and the buffer, so the diagnostics agree with the
    // same numbers elsewhere in this snapshot.
    result.observationDiagnostics.rejectedInputs = rejected_;
    result.observationDiagnostics.discardedFeedBatches = discarded_;
    result.observationDiagnostics.discardedUnobservedEvents = result.evidence.discardedUnobservedEvents;
    result.observationDiagnostics.incompleteSourceEpochs = result.evidence.incompleteSourceEpochs;

    using State = PlaybackJournalSaveState;
    // The order matters: a recorded failure hides everything else, a ticket's own state comes
    // before finishing, and admission_ speaks only when there is no ticket. A finishing bridge
    // with a candidate not yet admitted therefore still shows what it is waiting for.
    if (failure_) {
        result.saveState = State::failed;
    } else if (ticket_) {
        // One reading of the ticket gives both: a failed one is shown with its failure before the
        // next flush records it.
        const auto ticket = ticket_->state();
        result.saveFailure = endedSaving(ticket);
        if (result.saveFailure) {
            result.saveState = State::failed;
        } else if (std::holds_alternative<JournalTicketState::Queued>(ticket.value)) {
            result.saveState = State::queued;
        } else if (std::holds_alternative<JournalTicketState::Writing>(ticket.value)) {
            result.saveState = State::writing;
        } else {
            // The events are saved, but the buffer learns of it only in the next flush.
            result.saveState = State::awaitingAcknowledgement;
        }
    } else if (finishing_ && candidate_.empty()) {
        // A closed journal alone is not enough: while the buffer still has ready events the state
        // stays finishing.
        const bool done = result.journal.state == JournalWorkerState::closed && result.evidence.readyEvents == 0;
        result.saveState = done ? State::finished : State::finishing;
    } else {
        result.saveState = admission_;
    }
    // A wait for a database that a reader holds is shown as such; the save goes on once it ends.
    const bool waiting = result.saveState == State::queued || result.saveState == State::writing ||
                         result.saveState == State::waitingForWriter;
    if (waiting && result.journal.busyWaitSeconds) result.saveState = State::waitingForReader;
    return result;
}

}  // namespace sorvanti
