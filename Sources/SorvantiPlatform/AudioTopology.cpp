#include "SorvantiPlatform/AudioTopology.h"

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

namespace sorvanti {

SimulatedOutputStream SimulatedOutputStream::make(std::uint32_t terminalType, std::uint32_t channels,
                                                  double sampleRate) {
    SimulatedOutputStream stream;
    stream.terminalType = terminalType;
    AudioStreamBasicDescription format;
    format.sampleRate = sampleRate;
    format.formatID = fourCharCode("lpcm");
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
    SimulatedAudioDevice device = builtInHeadphones(id, std::move(uid));
    device.transportType = transportType;
    return device;
}

AudioTopology AudioTopology::defaultTopology(Rendering rendering) {
    AudioTopology topology;
    topology.devices.push_back(builtInSpeaker());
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

using Json = nlohmann::json;

[[noreturn]] void invalid(const std::string& what) {
    throw AudioTopologyError(AudioTopologyError::Case::invalid, what);
}

// A four-character code is written as its four characters or as a number.
std::uint32_t code(const Json& value, const char* key) {
    if (value.is_string()) {
        const auto text = value.get<std::string>();
        if (text.size() != 4) invalid(key);
        return fourCharCode(text);
    }
    if (value.is_number_unsigned() && value.get<std::uint64_t>() <= 0xFFFFFFFFULL) {
        return static_cast<std::uint32_t>(value.get<std::uint64_t>());
    }
    invalid(key);
}

std::uint32_t number(const Json& object, const char* key, std::uint32_t fallback) {
    if (!object.contains(key)) return fallback;
    const auto& value = object.at(key);
    if (!value.is_number_unsigned() || value.get<std::uint64_t>() > 0xFFFFFFFFULL) invalid(key);
    return static_cast<std::uint32_t>(value.get<std::uint64_t>());
}

bool flag(const Json& object, const char* key, bool fallback) {
    if (!object.contains(key)) return fallback;
    if (!object.at(key).is_boolean()) invalid(key);
    return object.at(key).get<bool>();
}

double positive(const Json& object, const char* key, double fallback) {
    if (!object.contains(key)) return fallback;
    if (!object.at(key).is_number()) invalid(key);
    const double value = object.at(key).get<double>();
    if (!(value > 0) || value > 1e6) invalid(key);
    return value;
}

std::string text(const Json& object, const char* key) {
    if (!object.contains(key) || !object.at(key).is_string()) invalid(key);
    return object.at(key).get<std::string>();
}

SimulatedAudioDevice device(const Json& object) {
    if (!object.is_object()) invalid("devices");
    SimulatedAudioDevice device;
    device.id = number(object, "id", 0);
    if (device.id <= audio::systemObject) invalid("id");
    device.uid = text(object, "uid");
    device.transportType = object.contains("transport") ? code(object.at("transport"), "transport")
                                                        : audio::transportBuiltIn;
    device.alive = flag(object, "alive", true) ? 1 : 0;
    device.sampleRate = positive(object, "sampleRate", 48000);
    device.outputPresentationLatency = positive(object, "latency", 0.01);
    if (object.contains("jack")) {
        if (!object.at("jack").is_boolean()) invalid("jack");
        device.jackPropertySupported = true;
        device.jackConnected = object.at("jack").get<bool>() ? 1 : 0;
    }
    std::vector<SimulatedOutputStream> streams;
    if (object.contains("streams")) {
        if (!object.at("streams").is_array()) invalid("streams");
        for (const auto& stream : object.at("streams")) {
            if (!stream.is_object() || !stream.contains("terminal")) invalid("streams");
            const auto channels = number(stream, "channels", 2);
            if (channels < 1 || channels > 32) invalid("channels");
            streams.push_back(SimulatedOutputStream::make(code(stream.at("terminal"), "terminal"), channels,
                                                          device.sampleRate));
        }
    } else {
        const auto terminal = device.jackPropertySupported ? audio::terminalHeadphones : audio::terminalSpeaker;
        streams.push_back(SimulatedOutputStream::make(terminal, 2, device.sampleRate));
    }
    device.streams = std::move(streams);
    if (object.contains("record")) device.recordingPath = text(object, "record");
    return device;
}

}  // namespace

// {"rendering": "realTime" | "stepped" (default realTime),
//  "defaultOutput": UID (default: the first device),
//  "devices": [{"id": number > 1, "uid": text, "transport": "bltn" | "usb " | ... (default "bltn"),
//               "alive": bool, "jack": bool (present: the device has a jack property),
//               "sampleRate": number, "latency": seconds,
//               "streams": [{"terminal": "hdph" | "spkr" | number, "channels": number}],
//               "record": WAV path}]}
AudioTopology AudioTopology::parse(const std::string& input) {
    Json root;
    try {
        root = Json::parse(input);
    } catch (const Json::exception&) {
        invalid("json");
    }
    if (!root.is_object() || !root.contains("devices") || !root.at("devices").is_array()) invalid("devices");
    AudioTopology topology;
    topology.rendering = Rendering::realTime;
    if (root.contains("rendering")) {
        const auto mode = text(root, "rendering");
        if (mode == "stepped") {
            topology.rendering = Rendering::stepped;
        } else if (mode != "realTime") {
            invalid("rendering");
        }
    }
    for (const auto& entry : root.at("devices")) {
        auto simulated = device(entry);
        for (const auto& existing : topology.devices) {
            if (existing.id == simulated.id) invalid("duplicate id");
        }
        topology.devices.push_back(std::move(simulated));
    }
    if (root.contains("defaultOutput")) {
        const auto uid = text(root, "defaultOutput");
        for (const auto& device : topology.devices) {
            if (device.uid == uid) topology.defaultOutput = device.id;
        }
        if (!topology.defaultOutput) invalid("defaultOutput");
    } else if (!topology.devices.empty()) {
        topology.defaultOutput = topology.devices.front().id;
    }
    return topology;
}

AudioTopology AudioTopology::load(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) throw AudioTopologyError(AudioTopologyError::Case::unreadable, path.string());
    std::ostringstream contents;
    contents << file.rdbuf();
    if (!file.good() && !file.eof()) throw AudioTopologyError(AudioTopologyError::Case::unreadable, path.string());
    return parse(contents.str());
}

}  // namespace sorvanti
