/*
 * Carries the store's selected release to a target by polling: each tick takes the outcome of the
 * one outstanding task, then submits the next one if the store accepts work. A read tells the
 * target what is selected and, if the target is on another release, leads to a preparation whose
 * result is offered to it. A revision drawn at each refresh marks which results still count. The
 * first failure is kept and ends the bridge's pending wishes.
 */
#include "SorvantiAudio/Calendar/HotelReleaseUpdateBridge.h"

#include <stdexcept>
#include <utility>
#include <variant>

#include "SorvantiSupport/NameTable.h"

namespace sorvanti {
namespace {

using State = HotelReleaseUpdateState;
using Failure = HotelReleaseUpdateFailure;

// Indexed by the enum value, so the order must match the declaration of the state enum.
constexpr names::OrderedNames<6> stateNames{"waitingForStore", "readingSelection", "preparing",
                                            "targetReady",     "needsAttention",   "stopped"};

template <class T>
std::shared_ptr<T> required(std::shared_ptr<T> pointer) {
    if (!pointer) throw std::invalid_argument("a release update bridge needs a store and a target");
    return pointer;
}

}  // namespace

std::string_view rawValue(HotelReleaseUpdateState state) { return stateNames[static_cast<std::size_t>(state)]; }

std::optional<HotelReleaseUpdateState> hotelReleaseUpdateState(std::string_view text) {
    return names::caseNamed<HotelReleaseUpdateState>(stateNames, text);
}

// Keeps the task failure itself beside its text, unlike the other factories here, which keep only
// the description.
HotelReleaseUpdateFailure HotelReleaseUpdateFailure::makeStorage(const ReleaseTaskFailure& failure) {
    Failure result(Case::storage, failure.describe());
    result.taskFailure_ = failure;
    return result;
}

HotelReleaseUpdateFailure HotelReleaseUpdateFailure::makeAdmission(const ReleaseAdmissionError& error) {
    return Failure(Case::admission, error.describe());
}

HotelReleaseUpdateFailure HotelReleaseUpdateFailure::makeHandoffRejected(const HotelReleaseHandoffError& error) {
    return Failure(Case::handoffRejected, error.describe());
}

HotelReleaseUpdateFailure HotelReleaseUpdateFailure::makePlanRejected(const HotelReleasePlanFailure& error) {
    return Failure(Case::planRejected, error.describe());
}

HotelReleaseUpdateBridge::HotelReleaseUpdateBridge(std::shared_ptr<AsyncHotelReleaseStore> store,
                                                   std::shared_ptr<HotelReleaseUpdateTarget> target,
                                                   HotelReleasePreparationLimits limits)
    : store_(required(std::move(store))), target_(required(std::move(target))), limits_(limits) {
    // The target must already have both a playing and an observed selection, and both must belong
    // to the store's hotel. A target lacking either is refused here, before any task is submitted.
    const std::optional<HotelReleaseSelection> playing = target_->targetReleaseSelection();
    if (!playing) throw Failure(Failure::Case::missingReleaseTarget);
    const std::optional<HotelReleaseSelection> observed = target_->observedReleaseSelection();
    if (!observed) throw Failure(Failure::Case::missingReleaseTarget);
    if (playing->hotelID != store_->hotelID() || observed->hotelID != store_->hotelID()) {
        throw Failure(Failure::Case::wrongHotel);
    }
}

HotelReleaseUpdateBridge::~HotelReleaseUpdateBridge() { discardPending(); }

std::optional<UUID> HotelReleaseUpdateBridge::pendingTaskID() const {
    if (!pending_) return std::nullopt;
    return pending_->id;
}

// The store is told first because the id is the bridge's only handle on the result.
void HotelReleaseUpdateBridge::discardPending() {
    if (!pending_) return;
    store_->discardReadResult(pending_->id);
    pending_.reset();
}

// Only the first failure is kept, so a later one cannot hide the cause. Clearing both wishes
// leaves no read or preparation waiting to be submitted.
void HotelReleaseUpdateBridge::record(HotelReleaseUpdateFailure failure) {
    if (!failure_) failure_ = std::move(failure);
    state_ = State::needsAttention;
    needsRead_ = false;
    needsPreparation_.reset();
}

void HotelReleaseUpdateBridge::tick() {
    if (closedForWork()) return;
    try {
        tickSteps();
    } catch (...) {
        // The store's and target's refusals are handled where they arise; anything that still
        // escapes (memory, a broken invariant) must not leave the owner's loop.
        record(Failure(Failure::Case::unexpectedResult));
    }
}

// At most one task is outstanding: while its outcome is not there, the step returns before looking
// at the store. Once it has been taken, the same tick may go on to submit the follow-up.
void HotelReleaseUpdateBridge::tickSteps() {
    if (pending_) {
        std::optional<ReleaseTaskOutcome> outcome = store_->takeResult(pending_->id);
        if (!outcome) return;
        // Moved out and cleared before the outcome is handled, so that an error on the way cannot
        // leave an id whose result has already been taken.
        const Pending finished = std::move(*pending_);
        pending_.reset();
        if (const auto* failed = std::get_if<ReleaseTaskOutcome::Failed>(&outcome->value)) {
            // A failed task stopped the store's worker, whichever revision asked for it.
            record(Failure::makeStorage(failed->failure));
            return;
        }
        // A refresh during the task changes revision_, so the old result is counted and dropped.
        // Control then falls through to the store check, where the fresh read can be submitted at
        // once.
        if (finished.revision == revision_) {
            if (const auto* completed = std::get_if<ReleaseTaskOutcome::Completed>(&outcome->value)) {
                consume(completed->result, finished.request);
                // consume reports trouble through failure_, not by throwing. Going on would let
                // the code below replace needsAttention with another state.
                if (failure_) return;
            } else {
                record(Failure(Failure::Case::workerUnavailable));
                return;
            }
        } else {
            ++discardedResults_;
        }
    }

    const AsyncReleaseSnapshot snapshot = store_->snapshot();
    switch (snapshot.state) {
        case ReleaseWorkerState::accepting:
            // A read goes before a preparation, since its answer decides which selection needs
            // preparing.
            if (needsRead_) {
                submit(HotelReleaseOperation::readSelection(), Request{RequestKind::read, std::nullopt});
            } else if (needsPreparation_) {
                // Copied because submit clears needsPreparation_ once the store has accepted the
                // task.
                const HotelReleaseSelection selection = *needsPreparation_;
                submit(HotelReleaseOperation::prepareSelected(selection, limits_),
                       Request{RequestKind::prepare, selection});
            } else {
                // Reached only with no task outstanding and neither wish set.
                state_ = State::targetReady;
            }
            return;
        case ReleaseWorkerState::opening:
            state_ = State::waitingForStore;
            return;
        default:
            if (snapshot.failure) {
                record(Failure::makeStorage(*snapshot.failure));
            } else {
                record(Failure(Failure::Case::workerUnavailable));
            }
            return;
    }
}

// The wishes are cleared only after the store has accepted the task. When it is full or not ready
// they stay set, so the next tick tries again; other refusals are recorded as failures.
void HotelReleaseUpdateBridge::submit(const HotelReleaseOperation& operation, const Request& request) {
    UUID id;
    try {
        id = store_->submit(operation);
    } catch (const ReleaseAdmissionError& error) {
        if (error == ReleaseAdmissionError::Case::notReady || error == ReleaseAdmissionError::Case::full) {
            state_ = State::waitingForStore;
        } else {
            record(Failure::makeAdmission(error));
        }
        return;
    } catch (...) {
        record(Failure(Failure::Case::unexpectedResult));
        return;
    }
    // Stamped with the revision at submission, which tickSteps later compares with the current
    // one.
    pending_ = Pending{id, revision_, request};
    if (request.kind == RequestKind::prepare) {
        needsPreparation_.reset();
        state_ = State::preparing;
    } else {
        needsRead_ = false;
        state_ = State::readingSelection;
    }
}

void HotelReleaseUpdateBridge::consume(const HotelReleaseOperationResult& result, const Request& request) {
    if (request.kind == RequestKind::read) {
        const auto* observed = std::get_if<HotelReleaseOperationResult::Observed>(&result.payload);
        if (!observed) return record(Failure(Failure::Case::unexpectedResult));
        if (!observed->selection) return record(Failure(Failure::Case::missingSelection));
        const HotelReleaseSelection& selection = *observed->selection;
        try {
            target_->observeReleaseSelection(selection);
        } catch (...) {
            return rejectTarget(std::current_exception());
        }
        // A target already on this selection needs no preparation. Otherwise the wish set here is
        // picked up later in the same tick, when tickSteps reaches the store check.
        if (target_->targetReleaseSelection() == selection) {
            needsPreparation_.reset();
        } else {
            needsPreparation_ = selection;
        }
        return;
    }

    const auto* prepared = std::get_if<HotelReleaseOperationResult::Prepared>(&result.payload);
    // The release must match both what was asked for and what the target now observes, so a target
    // that has moved on is not offered an outdated release.
    if (!prepared || prepared->release.selection != request.selection ||
        target_->observedReleaseSelection() != request.selection) {
        return record(Failure(Failure::Case::unexpectedResult));
    }
    try {
        target_->offerPreparedRelease(prepared->release);
    } catch (...) {
        return rejectTarget(std::current_exception());
    }
    // Counts only offers the target took without throwing.
    ++acceptedPreparations_;
}

// Rethrows the stored exception to sort it by type, so both calls into the target share one
// mapping. Types not named here become targetRejected.
void HotelReleaseUpdateBridge::rejectTarget(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const HotelReleasePlanFailure& failure) {
        record(Failure::makePlanRejected(failure));
    } catch (const HotelReleaseHandoffError& handoff) {
        record(Failure::makeHandoffRejected(handoff));
    } catch (...) {
        record(Failure(Failure::Case::targetRejected));
    }
}

// The refresh follows a successful submission, so a refusal by the store reaches the caller and
// leaves the revision alone. The new revision also voids a read begun before the change.
UUID HotelReleaseUpdateBridge::submitMutation(const HotelReleaseOperation& operation) {
    if (closedForWork()) throw Failure(Failure::Case::closed);
    if (operation.isReadOnly()) throw Failure(Failure::Case::readOperationNotAllowed);
    const UUID id = store_->submit(operation);
    requestRefresh();
    return id;
}

// An outstanding task is left in place and its result dropped by a later tick, so the new read
// waits until that outcome has arrived.
void HotelReleaseUpdateBridge::requestRefresh() {
    if (closedForWork()) throw Failure(Failure::Case::closed);
    revision_ = UUID::random();
    needsRead_ = true;
    needsPreparation_.reset();
}

// Can be repeated, as discarding does nothing without a pending task. A failure recorded earlier
// is kept.
void HotelReleaseUpdateBridge::stop() {
    discardPending();
    needsRead_ = false;
    needsPreparation_.reset();
    state_ = State::stopped;
}

}  // namespace sorvanti
