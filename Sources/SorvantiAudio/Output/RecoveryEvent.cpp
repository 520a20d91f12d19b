#include "SorvantiAudio/Output/RecoveryEvent.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "SorvantiSupport/CheckedMath.h"

namespace sorvanti {

void checkRecoveryTime(double now, const std::optional<double>& lastTime) {
    if (!std::isfinite(now) || now < 0 || (lastTime && now < *lastTime)) {
        throw RecoveryPlayerFailure(RecoveryPlayerFailure::Case::invalidTime);
    }
}

bool validRetryDelays(const std::vector<double>& delays) {
    return !delays.empty() && delays.size() <= 10 && std::all_of(delays.begin(), delays.end(), [](double delay) {
        return std::isfinite(delay) && delay >= 0.05 && delay <= 300;
    });
}

JsonValue RecoveryEvent::toJson() const {
    JsonValue object = JsonValue::object();
    object["kind"] = kind;
    object["monotonicTime"] = monotonicTime;
    object["frame"] = frame;
    object["attempt"] = attempt;
    object["detail"] = detail;
    return object;
}

RecoveryEvent RecoveryEvent::fromJson(const JsonObjectReader& object) {
    return RecoveryEvent{.kind = object.string("kind"),
                         .monotonicTime = object.number("monotonicTime"),
                         .frame = object.int64("frame"),
                         .attempt = object.int64("attempt"),
                         .detail = object.string("detail")};
}

void RecoveryEventLog::record(RecoveryEvent event) {
    if (events_.size() >= capacity) {
        events_.pop_front();
        checked::saturatingIncrement(dropped_);
    }
    events_.push_back(std::move(event));
}

}  // namespace sorvanti
