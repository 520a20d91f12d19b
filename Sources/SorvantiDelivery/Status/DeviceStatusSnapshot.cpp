/*
 * Builds status snapshots and converts them to JSON and back. The two name tables serve both
 * directions: writers index them by enum value, readers search them by text. The snapshot's writer
 * and reader call those of the three nested parts, and the part readers can also be used alone.
 * Reading stops at the first member that does not fit, by a JsonError that passes through to the
 * caller, so no partly filled snapshot is returned.
 */
#include "SorvantiDelivery/Status/DeviceStatusSnapshot.h"

#include <utility>

#include "SorvantiSupport/Iso8601.h"
#include "SorvantiSupport/NameTable.h"

namespace sorvanti {
namespace {

// Position is the enum value: the order must match DeviceReportedState, and a new case needs its
// word at the same place here. Changing a word changes the JSON that is written and accepted.
constexpr names::OrderedNames<5> stateNames{"starting", "running", "recovering", "needsAttention", "stopped"};
constexpr names::OrderedNames<2> outputModeNames{"muted", "audio"};

// Looks a JSON word up in `table` and gives the enum case at its position. `E` must be the enum
// that the table was written for; nothing ties the two together except the calls below. An unknown
// word is an error carrying the value's path, never a default case.
template <typename E, std::size_t N>
E caseOf(const names::OrderedNames<N>& table, const JsonValueReader& value) {
    if (auto found = names::caseNamed<E>(table, value.string())) return *found;
    throw JsonError(JsonError::Case::outOfRange, value.path());
}

// Malformed text is reported as wrongType although the value is a string, which sets it apart from
// the outOfRange of an unknown state word.
UUID uuidOf(const JsonValueReader& value) {
    if (auto parsed = UUID::parse(value.string())) return *parsed;
    throw JsonError(JsonError::Case::wrongType, value.path());
}

// An optional member read by `decode`; absent and null both mean none.
template <typename Decode>
auto optionalMember(const JsonObjectReader& object, std::string_view key, Decode decode)
    -> std::optional<decltype(decode(object))> {
    // Only absence gives none. A member that is present but faulty makes `decode` throw, and that
    // error is not turned into none, so damaged data cannot pass for missing data.
    if (auto member = object.optionalObject(key)) return decode(*member);
    return std::nullopt;
}

}  // namespace

std::string_view deviceReportedStateName(DeviceReportedState state) {
    // The index is not checked, so `state` must be one of the declared cases; a number cast to the
    // enum from outside them would read past the table.
    return stateNames[static_cast<std::size_t>(state)];
}

std::optional<DeviceReportedState> deviceReportedStateNamed(std::string_view text) {
    return names::caseNamed<DeviceReportedState>(stateNames, text);
}

std::string_view deviceReportedOutputModeName(DeviceReportedOutputMode mode) {
    return outputModeNames[static_cast<std::size_t>(mode)];
}

std::optional<DeviceReportedOutputMode> deviceReportedOutputModeNamed(std::string_view text) {
    return names::caseNamed<DeviceReportedOutputMode>(outputModeNames, text);
}

// The selection's own generation becomes `localGeneration`: a selection of generation 7 gives a
// plan with 7, the same numbering as DeviceStoredStatus::localGeneration and not the server's.
// `fromFrame` is taken as given.
DevicePlanStatus DevicePlanStatus::make(const HotelReleaseSelection& selection, const UUID& outputEpoch,
                                      std::int64_t fromFrame) {
    return {.localGeneration = selection.generation,
            .releaseID = selection.currentReleaseID,
            .outputEpoch = outputEpoch,
            .fromFrame = fromFrame};
}

// The time is turned into text here, once, so later writing cannot fail on it or change it. A
// capture at 12:00:59.9 UTC reads "12:00:59Z" in its time part, not the next minute.
DeviceStatusSnapshot DeviceStatusSnapshot::make(DeviceReportedState state, DeviceReportedOutputMode outputMode,
                                                std::optional<DeviceStoredStatus> stored,
                                                std::optional<DevicePlanStatus> plan,
                                                std::optional<DeviceOutputStatus> output, WallInstant capturedAt) {
    return {.state = state,
            .outputMode = outputMode,
            .capturedAtUTC = iso8601::formatWall(capturedAt),
            .stored = std::move(stored),
            .plan = std::move(plan),
            .output = std::move(output)};
}

// Two generations travel side by side and must not be swapped: the first is the server's, the
// second the device's own.
JsonValue deviceStoredStatusJson(const DeviceStoredStatus& stored) {
    JsonValue document = JsonValue::object();
    document["generation"] = stored.generation;
    document["localGeneration"] = stored.localGeneration;
    document["releaseID"] = stored.releaseID;
    return document;
}

JsonValue devicePlanStatusJson(const DevicePlanStatus& plan) {
    JsonValue document = JsonValue::object();
    document["localGeneration"] = plan.localGeneration;
    document["releaseID"] = plan.releaseID;
    document["outputEpoch"] = plan.outputEpoch.uppercaseString();
    document["fromFrame"] = plan.fromFrame;
    return document;
}

JsonValue deviceOutputStatusJson(const DeviceOutputStatus& output) {
    JsonValue document = JsonValue::object();
    document["outputEpoch"] = output.outputEpoch.uppercaseString();
    document["observedThroughFrame"] = output.observedThroughFrame;
    // Sent with the frame count so that a receiver can turn frames into time: 96000 frames at a
    // rate of 48000 are 2 seconds.
    document["sampleRate"] = output.sampleRate;
    return document;
}

JsonValue deviceStatusSnapshotJson(const DeviceStatusSnapshot& snapshot) {
    JsonValue document = JsonValue::object();
    document["state"] = deviceReportedStateName(snapshot.state);
    document["outputMode"] = deviceReportedOutputModeName(snapshot.outputMode);
    document["capturedAtUTC"] = snapshot.capturedAtUTC;
    // The key is left out instead of written as null. The reader takes both as none, so a snapshot
    // without these parts comes back without them.
    if (snapshot.stored) document["stored"] = deviceStoredStatusJson(*snapshot.stored);
    if (snapshot.plan) document["plan"] = devicePlanStatusJson(*snapshot.plan);
    if (snapshot.output) document["output"] = deviceOutputStatusJson(*snapshot.output);
    return document;
}

// The braces evaluate their members from left to right, so with several faulty keys the error
// names the first in this order. Numbers get no range check here.
DeviceStoredStatus deviceStoredStatusFromJson(const JsonObjectReader& object) {
    return {.generation = object.int64("generation"),
            .localGeneration = object.int64("localGeneration"),
            .releaseID = object.string("releaseID")};
}

DevicePlanStatus devicePlanStatusFromJson(const JsonObjectReader& object) {
    return {.localGeneration = object.int64("localGeneration"),
            .releaseID = object.string("releaseID"),
            .outputEpoch = uuidOf(object.value("outputEpoch")),
            .fromFrame = object.int64("fromFrame")};
}

// The epoch is read by itself and not compared with the plan's, so a snapshot whose output and
// plan name different epochs is accepted.
DeviceOutputStatus deviceOutputStatusFromJson(const JsonObjectReader& object) {
    return {.outputEpoch = uuidOf(object.value("outputEpoch")),
            .observedThroughFrame = object.int64("observedThroughFrame"),
            .sampleRate = object.int64("sampleRate")};
}

DeviceStatusSnapshot deviceStatusSnapshotFromJson(const JsonObjectReader& object) {
    return {.state = caseOf<DeviceReportedState>(stateNames, object.value("state")),
            .outputMode = caseOf<DeviceReportedOutputMode>(outputModeNames, object.value("outputMode")),
            .capturedAtUTC = object.string("capturedAtUTC"),
            .stored = optionalMember(object, "stored", deviceStoredStatusFromJson),
            .plan = optionalMember(object, "plan", devicePlanStatusFromJson),
            .output = optionalMember(object, "output", deviceOutputStatusFromJson)};
}

}  // namespace sorvanti
