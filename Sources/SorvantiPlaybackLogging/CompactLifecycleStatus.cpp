/*
 * Turns a lifecycle status into a JSON object and back, with the same key names on both sides. A
 * field added to one function must be added to the other, or it is lost on the round trip.
 */
#include "SorvantiPlaybackLogging/CompactLifecycleStatus.h"

namespace sorvanti {

JsonValue CompactLifecycleStatus::toJson() const {
    JsonValue object = JsonValue::object();
    object["releaseID"] = releaseID;
    object["state"] = state;
    if (outputEpoch) object["outputEpoch"] = outputEpoch->uppercaseString();
    object["outputsStarted"] = outputsStarted;
    object["outputsDrained"] = outputsDrained;
    object["installedPlans"] = installedPlans;
    object["completedChimes"] = completedChimes;
    object["unavailableClockUpdates"] = unavailableClockUpdates;
    object["wallProjectionRegressions"] = wallProjectionRegressions;
    object["maximumWallProjectionRegressionSeconds"] = maximumWallProjectionRegressionSeconds;
    object["idleClockSuspensions"] = idleClockSuspensions;
    object["idleClockResumptions"] = idleClockResumptions;
    object["reservedClockSuspensions"] = reservedClockSuspensions;
    object["reservedClockResumptions"] = reservedClockResumptions;
    object["clockUnknownOccurrences"] = clockUnknownOccurrences;
    object["wallClockSuspensions"] = wallClockSuspensions;
    object["wallClockResumptions"] = wallClockResumptions;
    object["calendarReady"] = calendarReady;
    object["retainedReservations"] = retainedReservations;
    setIfPresent(object, "attention", attention);
    object["workersDrained"] = workersDrained;
    return object;
}

CompactLifecycleStatus CompactLifecycleStatus::fromJson(const JsonObjectReader& object) {
    // The fields are filled into a local, so a throw from a later key discards the partly read
    // status and the caller gets either a complete one or the error.
    CompactLifecycleStatus status;
    status.releaseID = object.string("releaseID");
    // Any text is accepted as the state word; it is not checked against the words the lifecycle
    // uses.
    status.state = object.string("state");
    // Without a value the epoch stays empty, UUID text is parsed, and other text such as "abc" is
    // refused with the path of this key. An unreadable epoch is thus not mistaken for the absence
    // of an output.
    if (const std::optional<std::string> epoch = object.optionalString("outputEpoch")) {
        status.outputEpoch = UUID::parse(*epoch);
        if (!status.outputEpoch) throw JsonError(JsonError::Case::wrongType, object.value("outputEpoch").path());
    }
    // These reads are required: a counter added in the same way makes the reader reject documents
    // written without its key, with no fallback to the field's default of zero.
    status.outputsStarted = object.int64("outputsStarted");
    status.outputsDrained = object.int64("outputsDrained");
    status.installedPlans = object.int64("installedPlans");
    status.completedChimes = object.int64("completedChimes");
    status.unavailableClockUpdates = object.int64("unavailableClockUpdates");
    status.wallProjectionRegressions = object.int64("wallProjectionRegressions");
    status.maximumWallProjectionRegressionSeconds = object.number("maximumWallProjectionRegressionSeconds");
    status.idleClockSuspensions = object.int64("idleClockSuspensions");
    status.idleClockResumptions = object.int64("idleClockResumptions");
    status.reservedClockSuspensions = object.int64("reservedClockSuspensions");
    status.reservedClockResumptions = object.int64("reservedClockResumptions");
    status.clockUnknownOccurrences = object.int64("clockUnknownOccurrences");
    status.wallClockSuspensions = object.int64("wallClockSuspensions");
    status.wallClockResumptions = object.int64("wallClockResumptions");
    status.calendarReady = object.boolean("calendarReady");
    status.retainedReservations = object.int64("retainedReservations");
    status.attention = object.optionalString("attention");
    status.workersDrained = object.boolean("workersDrained");
    return status;
}

}  // namespace sorvanti
