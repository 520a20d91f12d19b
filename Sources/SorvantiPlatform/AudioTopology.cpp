/*
 * Builds descriptions of simulated audio hardware, either from fixed presets or from JSON text.
 * Loading reads a file whole and hands the text to parse, which turns each entry of the device
 * list into a SimulatedAudioDevice and then settles the default output. Rules checked here throw
 * AudioTopologyError through invalid, while the JSON readers throw JsonError, which parse rewords
 * into the same error type. No state is kept between calls.
 */
#include "SorvantiPlatform/AudioTopology.h"

#include <cerrno>
#include <fcntl.h>
#include <system_error>

#include "SorvantiSupport/FileSystem.h"
#include "SorvantiSupport/Json.h"

namespace sorvanti {

SimulatedOutputStream SimulatedOutputStream::make(std::uint32_t terminalType, std::uint32_t channels,
                                                  double sampleRate) {
    SimulatedOutputStream stream;
    stream.terminalType = terminalType;
    AudioStreamBasicDescription format;
    format.sampleRate = sampleRate;
    format.formatID = fourCharCode("lpcm");
    // A packet holds one frame of 4-byte samples, so 2 channels give 8 bytes per packet and per
    // frame. The 4 here and the 32 bits below describe the same sample and must change together.
    format.bytesPerPacket = 4 * channels;
    format.framesPerPacket = 1;
    format.bytesPerFrame = 4 * channels;
    format.channelsPerFrame = channels;
    format.bitsPerChannel = 32;
    stream.physicalFormat = format;
    return stream;
}

SimulatedAudioDevice AudioTopology::builtInSpeaker(AudioObjectID id, std::string uid) {
    SimulatedAudioDevice device;
    device.id = id;
    device.uid = std::move(uid);
    device.transportType = audio::transportBuiltIn;
    device.streams = std::vector{SimulatedOutputStream::make(audio::terminalSpeaker, 2)};
    return device;
}

SimulatedAudioDevice AudioTopology::builtInHeadphones(AudioObjectID id, std::string uid, bool jackConnected) {
    SimulatedAudioDevice device;
    device.id = id;
    device.uid = std::move(uid);
    device.transportType = audio::transportBuiltIn;
    device.jackPropertySupported = true;
    device.jackConnected = jackConnected ? 1 : 0;
    device.streams = std::vector{SimulatedOutputStream::make(audio::terminalHeadphones, 2)};
    return device;
}

SimulatedAudioDevice AudioTopology::externalHeadphones(AudioObjectID id, std::string uid,
                                                       std::uint32_t transportType) {
    // The copy keeps the jack property, reading connected, and the two-channel headphone stream;
    // only the transport type is replaced.
    SimulatedAudioDevice device = builtInHeadphones(id, std::move(uid));
    device.transportType = transportType;
    return device;
}

AudioTopology AudioTopology::defaultTopology(Rendering rendering) {
    AudioTopology topology;
    topology.devices.push_back(builtInSpeaker());
    // Kept as an ID and not as a position, so the headphones that speakerAndHeadphones appends
    // later leave the speaker as the default.
    topology.defaultOutput = topology.devices.front().id;
    topology.rendering = rendering;
    return topology;
}

AudioTopology AudioTopology::speakerAndHeadphones(bool jackConnected, Rendering rendering) {
    AudioTopology topology = defaultTopology(rendering);
    topology.devices.push_back(builtInHeadphones(42, "BuiltInHeadphoneOutputDevice", jackConnected));
    return topology;
}

namespace {

// Being noreturn lets parse end its catch block with this call and code use it as a guard, with no
// value to return afterwards.
[[noreturn]] void invalid(const std::string& what) {
    throw AudioTopologyError(AudioTopologyError::Case::invalid, what);
}

// What a reader's failure says about the file, for the person who wrote it. A place is quoted as
// a JSON string: its keys are the file's own, whatever they hold.
std::string explanation(const JsonError& error) {
    const std::string& path = error.path();
    switch (error.errorCase()) {
    // For a syntax error the path carries a byte position instead of a place in the document, so
    // it is not quoted.
    case JsonError::Case::invalidSyntax: return "not JSON at byte " + path;
    case JsonError::Case::invalidUTF8: return "not UTF-8";
    case JsonError::Case::duplicateKey: return "key " + jsonQuoted(path) + " given twice";
    case JsonError::Case::tooDeep: return "nested too deeply at " + jsonQuoted(path);
    case JsonError::Case::wrongType: return path.empty() ? "not a JSON object" : jsonQuoted(path) + " has the wrong type";
    case JsonError::Case::outOfRange: return jsonQuoted(path) + " is out of range";
    case JsonError::Case::missingKey: return "missing key " + jsonQuoted(path);
    case JsonError::Case::unexpectedKey: return "unknown key " + jsonQuoted(path);
    case JsonError::Case::nonFinite: break;
    }
    // Reached by nonFinite, which has no wording of its own and falls back to the name of its
    // case.
    return error.caseName() + " at " + jsonQuoted(path);
}

// A four-character code is written as its four characters or as a number.
std::uint32_t code(const JsonValueReader& value) {
    if (value.json().is_string()) {
        const auto text = value.string();
        // fourCharCode reads indices 0 to 3 without looking at the length, so this check must come
        // first. Padding counts: "usb " is accepted and "usb" is not. The size is in bytes, so a
        // character that takes two bytes in UTF-8 uses up two of the four.
        if (text.size() != 4) invalid(jsonQuoted(value.path()) + " is not four characters");
        return fourCharCode(text);
    }
    return value.integer<std::uint32_t>();
}

double positive(const JsonObjectReader& object, std::string_view key, double fallback) {
    const auto value = object.optionalNumber(key, 0, 1e6);
    // Zero lies on the edge of the range given to the reader and is refused separately. The value
    // is looked up again only to quote its full path in the message.
    if (value && *value == 0) invalid(jsonQuoted(object.value(key).path()) + " is not above 0");
    return value.value_or(fallback);
}

SimulatedAudioDevice device(const JsonObjectReader& object) {
    object.requireExactKeys({"id", "uid"}, {"transport", "alive", "sampleRate", "latency", "jack", "streams", "record", "freeze", "hold"});
    SimulatedAudioDevice device;
    // IDs start at 2, because 0 is unknownObject and 1 is systemObject.
    device.id = object.integer<std::uint32_t>("id", audio::systemObject + 1);
    device.uid = object.string("uid");
    if (const auto transport = object.optionalValue("transport")) device.transportType = code(*transport);
    device.alive = object.optionalBoolean("alive").value_or(true) ? 1 : 0;
    // Must be known before the streams are built, since each stream's format takes over the
    // device's rate.
    device.sampleRate = positive(object, "sampleRate", 48000);
    device.outputPresentationLatency = positive(object, "latency", 0.01);
    // The presence of the key matters as well as its value: "jack": false gives a jack property
    // that reads 0, while leaving the key out gives no jack property.
    if (const auto jack = object.optionalBoolean("jack")) {
        device.jackPropertySupported = true;
        device.jackConnected = *jack ? 1 : 0;
    }
    std::vector<SimulatedOutputStream> streams;
    // Only a missing key brings in the default stream; an empty list leaves the device with no
    // streams.
    if (const auto list = object.optionalArray("streams")) {
        for (const auto& entry : *list) {
            const auto stream = entry.object();
            stream.requireExactKeys({"terminal"}, {"channels"});
            const auto channels = stream.optionalInteger<std::uint32_t>("channels", 1, 32).value_or(2);
            streams.push_back(SimulatedOutputStream::make(code(stream.value("terminal")), channels, device.sampleRate));
        }
    } else {
        // Relies on the jack having been read above: a device with a jack property gets a
        // headphone terminal, any other a speaker terminal.
        const auto terminal = device.jackPropertySupported ? audio::terminalHeadphones : audio::terminalSpeaker;
        streams.push_back(SimulatedOutputStream::make(terminal, 2, device.sampleRate));
    }
    device.streams = std::move(streams);
    if (const auto path = object.optionalString("record")) device.recordingPath = *path;
    if (const auto path = object.optionalString("freeze")) device.freezePath = *path;
    if (const auto path = object.optionalString("hold")) device.holdPath = *path;
    return device;
}

}  // namespace

AudioTopology AudioTopology::parse(const std::string& input) {
    try {
        const auto root = JsonObjectReader::parse(input);
        root.requireExactKeys({"devices"}, {"rendering", "defaultOutput"});
        AudioTopology topology;
        // A file defaults to real time, unlike the struct's own default of stepped, so this has to
        // be set explicitly.
        topology.rendering = Rendering::realTime;
        if (const auto mode = root.optionalString("rendering")) {
            if (*mode == "stepped") {
                topology.rendering = Rendering::stepped;
            } else if (*mode != "realTime") {
                invalid("\"rendering\" is neither \"realTime\" nor \"stepped\"");
            }
        }
        for (const auto& entry : root.array("devices")) {
            auto simulated = device(entry.object());
            for (const auto& existing : topology.devices) {
                // Compared with the devices already accepted, so the message points at the later
                // of the two entries. The default output is stored as an ID, which must therefore
                // pick out a single device.
                if (existing.id == simulated.id) invalid(jsonQuoted(entry.path() + ".id") + " is another device's too");
            }
            topology.devices.push_back(std::move(simulated));
        }
        // Resolved once the device list is complete, because the UID given in the file has to be
        // turned into a device's ID. Without the key the first device is taken, and with no
        // devices either the default stays empty.
        if (const auto uid = root.optionalString("defaultOutput")) {
            for (const auto& device : topology.devices) {
                if (device.uid == *uid) topology.defaultOutput = device.id;
            }
            if (!topology.defaultOutput) invalid("\"defaultOutput\" names no device");
        } else if (!topology.devices.empty()) {
            topology.defaultOutput = topology.devices.front().id;
        }
        return topology;
    } catch (const JsonError& error) {
        // Only the readers' JsonError is reworded here. An AudioTopologyError thrown by invalid
        // inside the try block does not match this handler and leaves parse unchanged.
        invalid(explanation(error));
    }
}

AudioTopology AudioTopology::load(const std::filesystem::path& path) {
    // Builds the error without throwing it, so that a failed open and a failed read give the same
    // kind of message from their error numbers.
    const auto unreadable = [](int errorNumber) {
        return AudioTopologyError(AudioTopologyError::Case::unreadable, std::generic_category().message(errorNumber));
    };
    // A link to the file is followed, as a person pointing at it would expect.
    const posix::FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) throw unreadable(errno);
    std::string contents;
    try {
        // The file is gathered in pieces of up to 64 KiB until a read returns 0 bytes, so its size
        // need not be known beforehand.
        char buffer[65536];
        while (const std::size_t count = posix::readSome(file.get(), buffer, sizeof buffer)) contents.append(buffer, count);
    } catch (const posix::PosixError& error) {
        throw unreadable(error.errorNumber());
    }
    return parse(contents);
}

}  // namespace sorvanti
