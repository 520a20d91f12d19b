#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "SorvantiPlatform/AudioHardware.h"
#include "SorvantiSupport/Json.h"
#include "SorvantiSupport/Error.h"

namespace sorvanti {

class AudioEngine;

class OutputDeviceFailure : public Error {
    SORVANTI_ERROR_CASES(OutputDeviceFailure, unavailable, differentDevice)
};

// One output device: its audio object ID, persistent UID and transport type. Lookups read the
// audio hardware afresh on every call and never retry; they may run on any thread. Failed
// property reads outside the device scan throw OSStatusError with the returned status.
struct OutputDeviceInfo {
    std::uint32_t id = 0;
    std::string uid;
    std::uint32_t transportType = 0;

    bool isBuiltIn() const { return transportType == audio::transportBuiltIn; }

    // The system's default output device.
    static OutputDeviceInfo systemDefault();
    static OutputDeviceInfo systemDefault(const AudioHardware& hardware);

    // The first listed, alive device with exactly this UID; nothing when there is none. Devices
    // whose properties cannot be read are passed over. Throws unavailable for an empty UID or a
    // device list that cannot be read (at most 1024 devices are considered).
    static std::optional<OutputDeviceInfo> find(const std::string& uid);
    static std::optional<OutputDeviceInfo> find(const std::string& uid, const AudioHardware& hardware);

    // Binds the engine's output unit to the device and checks that it took: unavailable (no such
    // device, no output unit), OSStatusError (setting failed), differentDevice (another device
    // reads back), or the errors of actualOutput.
    static void bind(AudioEngine& engine, const std::string& uid);

    // The device the engine's output unit plays to. Throws AudioSessionFailure invalidState
    // without an output unit, OSStatusError when the unit's device cannot be read, and the
    // errors of info.
    static OutputDeviceInfo actualOutput(AudioEngine& engine);

    // The device with this audio object ID. Throws AudioSessionFailure invalidState for ID 0 and
    // OSStatusError for a failed read (code 0 when the UID read returned no string).
    static OutputDeviceInfo info(std::uint32_t id);
    static OutputDeviceInfo info(std::uint32_t id, const AudioHardware& hardware);

    // {"id": number, "uid": string, "transportType": number}.
    JsonValue toJson() const;
    // Requires all three keys; other keys are ignored. Throws JsonError.
    static OutputDeviceInfo fromJson(const JsonObjectReader& object);

    friend bool operator==(const OutputDeviceInfo&, const OutputDeviceInfo&) = default;
};

}  // namespace sorvanti
