#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "SorvantiAudio/Calendar/HotelReleaseRollingPlan.h"
#include "SorvantiAudio/Calendar/HotelReleaseUpdateTarget.h"
#include "SorvantiAudio/ReleaseStore/AsyncHotelReleaseStore.h"
#include "SorvantiAudio/ReleaseStore/HotelReleaseHandoff.h"
#include "SorvantiAudio/ReleaseStore/HotelReleaseLimits.h"
#include "SorvantiSupport/Error.h"
#include "SorvantiSupport/Uuid.h"

namespace sorvanti {

// Raw values equal the case names.
enum class HotelReleaseUpdateState { waitingForStore, readingSelection, preparing, targetReady, needsAttention, stopped };

std::string_view rawValue(HotelReleaseUpdateState state);
// The case whose raw value is exactly `text`; none for any other text.
std::optional<HotelReleaseUpdateState> hotelReleaseUpdateState(std::string_view text);

// Why a release update bridge stopped, or refused a call. Four cases carry the error they wrap:
// storage (a ReleaseTaskFailure), admission (a ReleaseAdmissionError), handoffRejected (a
// HotelReleaseHandoffError) and planRejected (a HotelReleasePlanFailure); their payload text is
// the wrapped error's description ("storage(store(staleSelection))"), so equality compares case
// and payload.
class HotelReleaseUpdateFailure : public Error {
    SORVANTI_ERROR_CASES(HotelReleaseUpdateFailure, storage, admission, handoffRejected, planRejected,
                         missingReleaseTarget, wrongHotel, closed, readOperationNotAllowed, workerUnavailable,
                         missingSelection, unexpectedResult, targetRejected)

    static HotelReleaseUpdateFailure makeStorage(const ReleaseTaskFailure& failure);
    static HotelReleaseUpdateFailure makeAdmission(const ReleaseAdmissionError& error);
    static HotelReleaseUpdateFailure makeHandoffRejected(const HotelReleaseHandoffError& error);
    static HotelReleaseUpdateFailure makePlanRejected(const HotelReleasePlanFailure& error);

    // The task failure of a `storage` failure; none for every other case.
    const std::optional<ReleaseTaskFailure>& taskFailure() const { return taskFailure_; }

private:
    std::optional<ReleaseTaskFailure> taskFailure_;
};

// Carries release selections from the asynchronous release store to a playback target: reads
// which release is current, tells the target, has the store's worker prepare a release the
// target does not play yet and offers it. Mutations (installing a downloaded release, ...) pass
// through to the worker and are followed by a fresh read. The bridge only submits tasks and
// polls their results; all disk work runs on the store's worker.
//
// tick() never throws: the first failure is recorded in `failure`, the state becomes
// `needsAttention` and the bridge does nothing more (no operation clears it). `stop()` ends it
// for good; a pending read's result is then dropped by the store.
//
// Threads: owner's thread only (the runtime loop); the store's operations are thread-safe and
// the target is called on this thread. No lock of its own. Not copyable.
class HotelReleaseUpdateBridge {
public:
    // Throws HotelReleaseUpdateFailure missingReleaseTarget when the target has no target or no
    // observed selection, wrongHotel when either belongs to another hotel than the store.
    // Neither pointer may be null.
    HotelReleaseUpdateBridge(std::shared_ptr<AsyncHotelReleaseStore> store,
                             std::shared_ptr<HotelReleaseUpdateTarget> target, HotelReleasePreparationLimits limits);
    // Drops a pending task's result in the store.
    ~HotelReleaseUpdateBridge();
    HotelReleaseUpdateBridge(const HotelReleaseUpdateBridge&) = delete;
    HotelReleaseUpdateBridge& operator=(const HotelReleaseUpdateBridge&) = delete;

    HotelReleaseUpdateState state() const { return state_; }
    const std::optional<HotelReleaseUpdateFailure>& failure() const { return failure_; }
    std::int64_t acceptedPreparations() const { return acceptedPreparations_; }
    // Results dropped because a refresh came after their task was submitted.
    std::int64_t discardedResults() const { return discardedResults_; }
    std::optional<UUID> pendingTaskID() const;

    // One step: takes the pending task's result when it is there, else submits what is owed
    // (a read, then a preparation) once the worker accepts work. Never throws.
    void tick();
    // Submits a mutating operation to the store and owes a fresh read; returns the task's id,
    // whose result the caller takes from the store. Throws HotelReleaseUpdateFailure closed
    // (stopped or failed bridge), readOperationNotAllowed (a read-only operation), or the store's
    // admission error unchanged; no task exists when it throws.
    UUID submitMutation(const HotelReleaseOperation& operation);
    // Owes a fresh read; a pending task's result will be dropped. Throws closed like above.
    void requestRefresh();
    void stop();

private:
    enum class RequestKind { read, prepare };
    struct Request {
        RequestKind kind;
        std::optional<HotelReleaseSelection> selection;  // the selection a preparation is for
    };
    struct Pending {
        UUID id;
        UUID revision;
        Request request;
    };

    void tickSteps();
    void consume(const HotelReleaseOperationResult& result, const Request& request);
    void submit(const HotelReleaseOperation& operation, const Request& request);
    void rejectTarget(const std::exception_ptr& error);
    void record(HotelReleaseUpdateFailure failure);
    bool closedForWork() const { return state_ == HotelReleaseUpdateState::stopped || failure_.has_value(); }
    void discardPending();

    HotelReleaseUpdateState state_ = HotelReleaseUpdateState::waitingForStore;
    std::optional<HotelReleaseUpdateFailure> failure_;
    std::int64_t acceptedPreparations_ = 0;
    std::int64_t discardedResults_ = 0;
    std::shared_ptr<AsyncHotelReleaseStore> store_;
    std::shared_ptr<HotelReleaseUpdateTarget> target_;
    HotelReleasePreparationLimits limits_;
    UUID revision_ = UUID::random();
    bool needsRead_ = true;
    std::optional<HotelReleaseSelection> needsPreparation_;
    std::optional<Pending> pending_;
};

}  // namespace sorvanti
