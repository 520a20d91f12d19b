#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "SorvantiAudio/ReleaseStore/HotelReleaseSelection.h"
#include "SorvantiSupport/Clock.h"
#include "SorvantiSupport/Json.h"
#include "SorvantiSupport/Uuid.h"

// What the device tells the management server about itself: one capture of its playback state,
// its installed download, the plan it plays and how far its output was observed. Plain values;
// any thread may use them. Nothing here validates values: a snapshot is reported as it was built.
namespace sorvanti {

enum class DeviceReportedState { starting, running, recovering, needsAttention, stopped };
enum class DeviceReportedOutputMode { muted, audio };

// The JSON text of each case ("needsAttention"), and the case of exactly such a text.
std::string_view deviceReportedStateName(DeviceReportedState state);
std::optional<DeviceReportedState> deviceReportedStateNamed(std::string_view text);
std::string_view deviceReportedOutputModeName(DeviceReportedOutputMode mode);
std::optional<DeviceReportedOutputMode> deviceReportedOutputModeNamed(std::string_view text);

// What the device last received and installed from the server.
struct DeviceStoredStatus {
    std::int64_t generation = 0;       // the server's assignment generation
    std::int64_t localGeneration = 0;  // the local selection the install produced
    std::string releaseID;

    // From a downloaded release receipt: its assignment's generation and release ID and its
    // selection's generation. A template so that any receipt of that shape serves.
    template <typename Receipt>
        requires requires(const Receipt& receipt) {
            receipt.assignment.generation;
            receipt.assignment.releaseID;
            receipt.selection.generation;
        }
    static DeviceStoredStatus make(const Receipt& receipt) {
        return {.generation = receipt.assignment.generation,
                .localGeneration = receipt.selection.generation,
                .releaseID = receipt.assignment.releaseID};
    }

    bool operator==(const DeviceStoredStatus&) const = default;
};

// The release plan that playback follows.
struct DevicePlanStatus {
    std::int64_t localGeneration = 0;
    std::string releaseID;
    UUID outputEpoch;
    std::int64_t fromFrame = 0;

    // The selection's generation and current release, bound to an output epoch from a frame.
    static DevicePlanStatus make(const HotelReleaseSelection& selection, const UUID& outputEpoch,
                                 std::int64_t fromFrame);

    bool operator==(const DevicePlanStatus&) const = default;
};

// What the output clock has confirmed.
struct DeviceOutputStatus {
    UUID outputEpoch;
    std::int64_t observedThroughFrame = 0;
    std::int64_t sampleRate = 0;

    bool operator==(const DeviceOutputStatus&) const = default;
};

struct DeviceStatusSnapshot {
    DeviceReportedState state = DeviceReportedState::starting;
    DeviceReportedOutputMode outputMode = DeviceReportedOutputMode::muted;
    // "YYYY-MM-DDThh:mm:ssZ", in UTC and whole seconds.
    std::string capturedAtUTC;
    std::optional<DeviceStoredStatus> stored{};
    std::optional<DevicePlanStatus> plan{};
    std::optional<DeviceOutputStatus> output{};

    // A capture at the wall instant `capturedAt`; the fraction of a second is dropped (towards
    // the past). Throws Iso8601Error outOfRange for an instant that is not finite or lies
    // outside the years 0000 to 9999.
    static DeviceStatusSnapshot make(DeviceReportedState state, DeviceReportedOutputMode outputMode,
                                     std::optional<DeviceStoredStatus> stored, std::optional<DevicePlanStatus> plan,
                                     std::optional<DeviceOutputStatus> output, WallInstant capturedAt);

    bool operator==(const DeviceStatusSnapshot&) const = default;
};

// JSON forms. Writers leave absent optionals out and write UUIDs in upper case. Readers require
// every non-optional key with the right JSON type, take an optional key that is absent or null
// as absent and ignore unknown keys; they throw JsonError (wrongType for a malformed UUID,
// outOfRange for an unknown state or output mode word).
JsonValue deviceStoredStatusJson(const DeviceStoredStatus& stored);
JsonValue devicePlanStatusJson(const DevicePlanStatus& plan);
JsonValue deviceOutputStatusJson(const DeviceOutputStatus& output);
JsonValue deviceStatusSnapshotJson(const DeviceStatusSnapshot& snapshot);
DeviceStoredStatus deviceStoredStatusFromJson(const JsonObjectReader& object);
DevicePlanStatus devicePlanStatusFromJson(const JsonObjectReader& object);
DeviceOutputStatus deviceOutputStatusFromJson(const JsonObjectReader& object);
DeviceStatusSnapshot deviceStatusSnapshotFromJson(const JsonObjectReader& object);

}  // namespace sorvanti
