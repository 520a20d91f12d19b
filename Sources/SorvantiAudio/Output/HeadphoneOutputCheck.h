#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "SorvantiAudio/Output/OutputDeviceInfo.h"
#include "SorvantiPlatform/AudioHardware.h"
#include "SorvantiSupport/Json.h"

namespace sorvanti {

// What one built-in output device reports about its jack, streams and terminals. Absent values
// could not be read (or held a value other than 0 or 1).
struct HeadphoneDeviceInspection {
    OutputDeviceInfo device;
    std::optional<bool> alive;
    std::optional<bool> outputJackConnected;
    // Whether the device has the output jack property at all; always present in a capture.
    std::optional<bool> outputJackPropertySupported;
    // Terminal type of each output stream, in stream order; absent with the channel count when
    // the streams do not read consistently.
    std::optional<std::vector<std::uint32_t>> outputTerminalTypes;
    std::optional<std::uint32_t> outputChannelCount;
    // The first output stream's physical-format rate in Hz (the rate the device plays, which
    // the hardware converts to); absent with the streams, or without a stream.
    std::optional<double> outputSampleRate;
    // Why the hardware cannot play on the device (another program holds it), when it says.
    std::optional<std::string> unavailableReason;

    HeadphoneDeviceInspection(OutputDeviceInfo device, std::optional<bool> alive,
                              std::optional<bool> outputJackConnected,
                              std::optional<std::vector<std::uint32_t>> outputTerminalTypes,
                              std::optional<std::uint32_t> outputChannelCount,
                              std::optional<bool> outputJackPropertySupported);

    static constexpr std::string_view dedicatedHeadphoneUID = "BuiltInHeadphoneOutputDevice";

    // A live built-in device with a connected jack (or the dedicated headphone device without a
    // jack property), exactly two channels and only headphone terminals.
    bool qualifies() const;
    // Would qualify if it were available: `alive` taken as true, and stream facts that could not
    // be read (an unavailable device's cannot) not held against it.
    bool qualifiesWhenAvailable() const;
    // "jackProperty", "dedicatedHeadphoneDevicePresent" or nothing.
    std::optional<std::string> connectionEvidence() const;

    // The field names as keys; absent values are left out.
    JsonValue toJson() const;
    // Requires "device"; takes the other keys when present. Throws JsonError.
    static HeadphoneDeviceInspection fromJson(const JsonObjectReader& object);

    friend bool operator==(const HeadphoneDeviceInspection&, const HeadphoneDeviceInspection&) = default;

private:
    bool qualifies(bool whenAvailable) const;
};

// One reading of the audio hardware: the built-in output devices and whether exactly one
// built-in headphone output is connected and usable. A plain value; any thread.
struct HeadphoneOutputInspection {
    enum class Decision { ready, waitingForJack, ambiguous, inspectionUnavailable };

    std::int64_t schemaVersion = 1;
    std::vector<HeadphoneDeviceInspection> devices;
    Decision decision = Decision::waitingForJack;
    // The one qualifying device; present only when ready.
    std::optional<std::string> selectedUID;

    // Decides over the records: a shared object ID or UID is ambiguous; otherwise none, one or
    // several qualifying devices give waitingForJack, ready or ambiguous.
    explicit HeadphoneOutputInspection(std::vector<HeadphoneDeviceInspection> devices);

    // Reads the hardware afresh (by default the process-wide one). Never throws: a failure of
    // the device list, a device ID 0, or an unreadable transport type or UID gives the
    // unavailable inspection. Blocks as long as the hardware takes; any thread.
    static HeadphoneOutputInspection capture();
    static HeadphoneOutputInspection capture(const AudioHardware& hardware);
    // No devices, inspectionUnavailable.
    static HeadphoneOutputInspection unavailable();

    // Why the headphone output cannot play, when the hardware says: the reason of the device that
    // would qualify but for its availability, else of one with a jack or the dedicated headphone
    // UID, else of the first device with a reason.
    std::optional<std::string> headphoneUnavailableReason() const;

    static std::string_view rawValue(Decision decision);
    static std::optional<Decision> decisionFromRaw(std::string_view raw);

    // {"decision", "devices", "schemaVersion", "selectedUID" when present}.
    JsonValue toJson() const;

    friend bool operator==(const HeadphoneOutputInspection&, const HeadphoneOutputInspection&) = default;

private:
    HeadphoneOutputInspection() = default;
};

}  // namespace sorvanti
