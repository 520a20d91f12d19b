#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "SorvantiSupport/Error.h"

// The vocabulary of the audio hardware object model: object IDs, property addresses, status
// codes and the stream format record, shaped after the platform's audio hardware interface.
namespace sorvanti {

using AudioObjectID = std::uint32_t;
// A property read's result: 0 is success, anything else a platform status code.
using AudioStatus = std::int32_t;

constexpr std::uint32_t fourCharCode(std::string_view code) {
    return (static_cast<std::uint32_t>(static_cast<unsigned char>(code[0])) << 24) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(code[1])) << 16) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(code[2])) << 8) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(code[3]));
}

// The four characters of a code, for topology files and diagnostics.
std::string fourCharText(std::uint32_t code);

namespace audio {

constexpr AudioObjectID unknownObject = 0;
constexpr AudioObjectID systemObject = 1;

// Property selectors.
constexpr std::uint32_t devicesProperty = fourCharCode("dev#");
constexpr std::uint32_t defaultOutputDeviceProperty = fourCharCode("dOut");
constexpr std::uint32_t transportTypeProperty = fourCharCode("tran");
constexpr std::uint32_t deviceUIDProperty = fourCharCode("uid ");
constexpr std::uint32_t deviceIsAliveProperty = fourCharCode("livn");
constexpr std::uint32_t jackIsConnectedProperty = fourCharCode("jack");
constexpr std::uint32_t streamsProperty = fourCharCode("stm#");
constexpr std::uint32_t terminalTypeProperty = fourCharCode("term");
constexpr std::uint32_t physicalFormatProperty = fourCharCode("pft ");
// The output unit's current device.
constexpr std::uint32_t currentDeviceProperty = 2000;

// Scopes.
constexpr std::uint32_t globalScope = fourCharCode("glob");
constexpr std::uint32_t outputScope = fourCharCode("outp");
constexpr std::uint32_t mainElement = 0;

// Transport types.
constexpr std::uint32_t transportBuiltIn = fourCharCode("bltn");
constexpr std::uint32_t transportUSB = fourCharCode("usb ");
constexpr std::uint32_t transportBluetooth = fourCharCode("blue");
constexpr std::uint32_t transportHDMI = fourCharCode("hdmi");

// Stream terminal types.
constexpr std::uint32_t terminalHeadphones = fourCharCode("hdph");
constexpr std::uint32_t terminalSpeaker = fourCharCode("spkr");
constexpr std::uint32_t terminalLine = fourCharCode("line");
// The USB audio class output terminal type for headphones.
constexpr std::uint32_t terminalUSBHeadphones = 0x0302;

// Status codes.
constexpr AudioStatus noError = 0;
constexpr AudioStatus unspecifiedError = static_cast<AudioStatus>(fourCharCode("what"));
constexpr AudioStatus unknownPropertyError = static_cast<AudioStatus>(fourCharCode("who?"));
constexpr AudioStatus badPropertySizeError = static_cast<AudioStatus>(fourCharCode("!siz"));
constexpr AudioStatus badObjectError = static_cast<AudioStatus>(fourCharCode("!obj"));

}  // namespace audio

struct AudioObjectPropertyAddress {
    std::uint32_t selector = 0;
    std::uint32_t scope = audio::globalScope;
    std::uint32_t element = audio::mainElement;
    friend bool operator==(const AudioObjectPropertyAddress&, const AudioObjectPropertyAddress&) = default;
};

// A stream's format description: exactly 40 bytes, as the hardware reports it.
struct AudioStreamBasicDescription {
    double sampleRate = 0;
    std::uint32_t formatID = 0;
    std::uint32_t formatFlags = 0;
    std::uint32_t bytesPerPacket = 0;
    std::uint32_t framesPerPacket = 0;
    std::uint32_t bytesPerFrame = 0;
    std::uint32_t channelsPerFrame = 0;
    std::uint32_t bitsPerChannel = 0;
    std::uint32_t reserved = 0;
    friend bool operator==(const AudioStreamBasicDescription&, const AudioStreamBasicDescription&) = default;
};
static_assert(sizeof(AudioStreamBasicDescription) == 40);

// A failed platform call: the payload is the status code in decimal.
class OSStatusError : public Error {
    SORVANTI_ERROR_CASES(OSStatusError, status)
public:
    static OSStatusError make(AudioStatus code) { return OSStatusError(Case::status, std::to_string(code)); }
    AudioStatus code() const { return static_cast<AudioStatus>(std::stol(payload())); }
};

}  // namespace sorvanti
