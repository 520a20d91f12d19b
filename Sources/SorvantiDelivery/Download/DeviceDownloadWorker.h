#pragma once

#include <optional>
#include <utility>
#include <variant>

#include "SorvantiDelivery/Download/DeviceDownloadFailure.h"
#include "SorvantiDelivery/Download/DeviceDownloadResult.h"

namespace sorvanti {

// How one download pass ended: completed with its result, or failed with one of the three
// failure kinds. A plain value.
class DeviceDownloadOutcome {
public:
    static DeviceDownloadOutcome completed(DeviceDownloadResult result) {
        return DeviceDownloadOutcome(Value(std::in_place_index<0>, std::move(result)));
    }
    static DeviceDownloadOutcome failed(DeviceDownloadFailure::Case failure) {
        return DeviceDownloadOutcome(Value(std::in_place_index<1>, failure));
    }

    bool isCompleted() const noexcept { return value_.index() == 0; }
    // The completed pass's result; nullptr for a failed pass.
    const DeviceDownloadResult* result() const noexcept { return std::get_if<0>(&value_); }
    // The failed pass's kind; none for a completed pass.
    std::optional<DeviceDownloadFailure::Case> failure() const noexcept {
        if (const auto* kind = std::get_if<1>(&value_)) return *kind;
        return std::nullopt;
    }

    bool operator==(const DeviceDownloadOutcome&) const = default;

private:
    using Value = std::variant<DeviceDownloadResult, DeviceDownloadFailure::Case>;
    explicit DeviceDownloadOutcome(Value value) : value_(std::move(value)) {}
    Value value_;
};

// A background worker that runs one download pass at a time for its owner, seen through this
// interface so that owners can be given another worker. None of the operations throws or waits
// beyond the worker's own mutex; the owner polls and never waits for a pass. Any thread may
// call them, though owners normally call from one.
class DeviceDownloadWorker {
public:
    virtual ~DeviceDownloadWorker() = default;

    // True while a pass runs or has not yet handed back its outcome (after cancel() too, until
    // the pass has really ended).
    virtual bool workerActive() const = 0;
    // Asks for a new pass; false (and nothing changes) when the worker is cancelled, a pass runs,
    // or an outcome waits untaken.
    virtual bool start() = 0;
    // The published outcome, which is forgotten; none when nothing waits.
    virtual std::optional<DeviceDownloadOutcome> takeResult() = 0;
    // Cancels the worker for good: a waiting outcome is discarded, a running pass is asked to
    // stop and will publish nothing, and start() refuses from now on.
    virtual void cancel() = 0;
};

}  // namespace sorvanti
