#include "SorvantiAudio/Output/RecoveryEvent.h"

#include <utility>

#include "SorvantiSupport/CheckedMath.h"

namespace sorvanti {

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
