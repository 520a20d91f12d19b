#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "SorvantiPlatform/AudioHardwareProperties.h"
#include "SorvantiSupport/Error.h"

namespace sorvanti {

// One output stream of a simulated device. An absent value makes its property read fail.
struct SimulatedOutputStream {
    AudioObjectID id = 0;  // 0: assigned when the hardware is built
    std::optional<std::uint32_t> terminalType = audio::terminalSpeaker;
    std::optional<AudioStreamBasicDescription> physicalFormat;
    // Bytes the physical-format read returns; anything but 40 models a malformed answer.
    std::uint32_t physicalFormatBytes = sizeof(AudioStreamBasicDescription);

    static SimulatedOutputStream make(std::uint32_t terminalType, std::uint32_t channels,
                                      double sampleRate = 48000);
};

// One simulated audio device, as the hardware object model reports it and as it renders.
struct SimulatedAudioDevice {
    AudioObjectID id = 0;
    std::optional<std::string> uid;  // absent: the UID read returns a null reference
    std::uint32_t transportType = audio::transportBuiltIn;
    std::optional<std::uint32_t> alive = 1;  // absent: the read fails
    bool jackPropertySupported = false;
    std::optional<std::uint32_t> jackConnected;  // absent: the read fails
    std::optional<std::vector<SimulatedOutputStream>> streams;  // absent: the read fails
    double sampleRate = 48000;
    double outputPresentationLatency = 0.01;  // seconds
    // The I/O buffer the device reports (AudioHardware::deviceIOBufferDuration), seconds; tests
    // that step a device in cycles that long set it.
    double ioBufferDuration = 0;
    // Where to record what the device renders: a 32-bit float stereo WAV file, beside it
    // "<file>.starts" with the recording frame of each player's time 0 (see `load`).
    std::optional<std::filesystem::path> recordingPath;
    // Keep what the device renders in memory as interleaved stereo (tests).
    bool captureInMemory = false;
    // Real-time rendering: while a file exists at this path the device is frozen, as with
    // setRenderStalled(true); a test freezes the output of another process this way.
    std::optional<std::filesystem::path> freezePath;
    // Real-time rendering: while a file exists at this path the device's render thread is held
    // back and the device keeps its clock, as with setRenderHeld(true).
    std::optional<std::filesystem::path> holdPath;
};

// Failures of reading a simulation file.
class AudioTopologyError : public Error {
    SORVANTI_ERROR_CASES(AudioTopologyError, unreadable, invalid)
};

// A whole simulated hardware: its devices in list order, the default output, how it renders.
struct AudioTopology {
    // realTime: each device renders on its own thread at its sample rate on the host clock.
    // stepped: devices render only when a test advances them.
    enum class Rendering { realTime, stepped };

    std::vector<SimulatedAudioDevice> devices;
    std::optional<AudioObjectID> defaultOutput;
    Rendering rendering = Rendering::stepped;

    // Devices.
    static SimulatedAudioDevice builtInSpeaker(AudioObjectID id = 41,
                                               std::string uid = "BuiltInSpeakerDevice");
    // The built-in headphone output: a jack property, two channels of terminal 'hdph'.
    static SimulatedAudioDevice builtInHeadphones(AudioObjectID id = 42,
                                                  std::string uid = "BuiltInHeadphoneOutputDevice",
                                                  bool jackConnected = true);
    static SimulatedAudioDevice externalHeadphones(AudioObjectID id, std::string uid,
                                                   std::uint32_t transportType = audio::transportUSB);

    // Topologies.
    // The default: one built-in speaker, the default output.
    static AudioTopology defaultTopology(Rendering rendering = Rendering::stepped);
    // Built-in speaker (default) and built-in headphones.
    static AudioTopology speakerAndHeadphones(bool jackConnected = true,
                                              Rendering rendering = Rendering::stepped);

    // Reads a simulation file. Throws AudioTopologyError: unreadable with the system's words for
    // why ("No such file or directory"), or invalid with the rule the file breaks, naming its
    // place as a JSON string ("unknown key \"devices[0].colour\"", a line feed in a key as \n);
    // the payload is meant for the file's author and is one line.
    // The file is one JSON object with exactly these keys:
    //   {"rendering": "realTime" | "stepped" (default realTime),
    //    "defaultOutput": UID (default: the first device),
    //    "devices": [{"id": number above 1, "uid": text,
    //                 "transport": four characters or a number (default "bltn"),
    //                 "alive": bool (default true), "jack": bool (present: a jack property),
    //                 "sampleRate": Hz (default 48000), "latency": seconds (default 0.01),
    //                 "streams": [{"terminal": "hdph" | "spkr" | number, "channels": 1...32}]
    //                            (default one stereo stream, headphones when "jack" is given),
    //                 "record": path of a WAV file that receives what the device renders
    //                           from its first render cycle on; "<path>.starts" receives a line
    //                           per player node that begins playing on the device: the WAV's
    //                           frame that is that player's time 0 (decimal),
    //                 "freeze": path; the device is frozen while a file exists there,
    //                 "hold": path; the device's render thread is held back while a file exists
    //                         there, the device keeping its clock}]}
    static AudioTopology load(const std::filesystem::path& path);
    static AudioTopology parse(const std::string& text);
};

}  // namespace sorvanti
