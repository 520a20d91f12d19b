#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "SorvantiSupport/Error.h"
#include "SorvantiSupport/Json.h"

namespace sorvanti {

// Misuse and stalls of the recovering players. `invalidConfiguration` from construction,
// `invalidState` from a call in the wrong state, `invalidTime` from a time that is not finite,
// negative or earlier than the previous one, `stalled` for an output that made no progress.
class RecoveryPlayerFailure : public Error {
    SORVANTI_ERROR_CASES(RecoveryPlayerFailure, invalidConfiguration, invalidTime, invalidState, stalled)
};

// The rules both recovering players share. Throws RecoveryPlayerFailure invalidTime for a `now`
// that is not finite, negative or before `lastTime`.
void checkRecoveryTime(double now, const std::optional<double>& lastTime);
// 1...10 delays, each finite and within 0.05...300 seconds.
bool validRetryDelays(const std::vector<double>& delays);

// One entry of a recovering player's log: what happened ("started", "recovered", "interrupted",
// "retryBudgetRenewed", "retryBudgetExhausted", "waitingForOutput", "exhausted", "finished"),
// at which uptime, at which program frame, after how many retries, and a detail (empty, or the
// description of the error concerned).
struct RecoveryEvent {
    std::string kind;
    double monotonicTime = 0;
    std::int64_t frame = 0;
    std::int64_t attempt = 0;
    std::string detail;

    // {"attempt", "detail", "frame", "kind", "monotonicTime"}. Throws JsonError nonFinite when
    // written with a time that is not finite.
    JsonValue toJson() const;
    // Requires all five keys and ignores any other. Throws JsonError.
    static RecoveryEvent fromJson(const JsonObjectReader& object);

    friend bool operator==(const RecoveryEvent&, const RecoveryEvent&) = default;
};

// The bounded log both recovering players keep: at 512 entries the oldest is dropped (and
// counted) before a new one is appended. A value; one thread.
class RecoveryEventLog {
public:
    static constexpr std::size_t capacity = 512;

    void record(RecoveryEvent event);
    const std::deque<RecoveryEvent>& events() const { return events_; }
    std::int64_t droppedEvents() const { return dropped_; }

private:
    std::deque<RecoveryEvent> events_;
    std::int64_t dropped_ = 0;
};

}  // namespace sorvanti
