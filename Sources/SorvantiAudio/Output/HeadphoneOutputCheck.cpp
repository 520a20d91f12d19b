/*
 * Reads the output hardware through property queries, judges each built-in device as a headphone
 * output and reduces the results to one decision. capture gathers the facts into records, and the
 * inspection's constructor then decides over them without touching the hardware again. Failures
 * have two grades: an unreadable device list, transport type or UID makes the whole inspection
 * unavailable, while an unreadable alive, jack or stream fact leaves its field absent for
 * qualifies to weigh. Records can also be written to JSON and rebuilt from it.
 */
#include "SorvantiAudio/Output/HeadphoneOutputCheck.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <set>

namespace sorvanti {

namespace {

// These bound what is allocated from sizes the hardware reports. The channel limit applies to a
// single stream and also to the sum over a device's streams.
constexpr std::uint32_t maximumDevices = 64;
constexpr std::uint32_t maximumStreams = 16;
constexpr std::uint32_t maximumChannels = 32;

// An array-of-UInt32 property: nothing when the size or data read fails, the size is not whole
// elements or above `maximum` elements, or the data read returns another size.
std::optional<std::vector<std::uint32_t>> numbers(const AudioHardware& hardware, AudioObjectID object,
                                                  std::uint32_t selector, std::uint32_t scope,
                                                  std::uint32_t maximum) {
    const AudioObjectPropertyAddress address{selector, scope, audio::mainElement};
    std::uint32_t size = 0;
    if (hardware.getPropertyDataSize(object, address, size) != audio::noError) return std::nullopt;
    // Sizes are in bytes: with a maximum of 64, a size of 256 passes, 260 is too many elements and
    // 10 is not whole elements.
    if (size % 4 != 0 || size / 4 > maximum) return std::nullopt;
    std::vector<std::uint32_t> values(size / 4, 0);
    // An empty list is a valid answer, distinct from a failed read: no devices leads to
    // waitingForJack, not to inspectionUnavailable.
    if (size == 0) return values;
    std::uint32_t returned = size;
    // A list that changed length between the two calls is refused, since a shorter one would leave
    // trailing zeros that look like real elements.
    if (hardware.getPropertyData(object, address, returned, values.data()) != audio::noError || returned != size) {
        return std::nullopt;
    }
    return values;
}

// Exactly one element of value 0 or 1.
std::optional<bool> flag(const std::optional<std::vector<std::uint32_t>>& values) {
    if (!values || values->size() != 1 || (*values)[0] > 1) return std::nullopt;
    return (*values)[0] == 1;
}

struct Streams {
    std::vector<std::uint32_t> terminalTypes;
    std::uint32_t channelCount = 0;
    std::optional<double> firstSampleRate;
};

// All or nothing: one unreadable stream discards the whole result, because a partial sum could
// make a device with more channels look like a stereo one. A device without streams still gives a
// result, with no terminals and 0 channels.
std::optional<Streams> readStreams(const AudioHardware& hardware, AudioObjectID device) {
    const auto ids = numbers(hardware, device, audio::streamsProperty, audio::outputScope, maximumStreams);
    if (!ids) return std::nullopt;
    Streams streams;
    for (const auto stream : *ids) {
        const auto terminal = numbers(hardware, stream, audio::terminalTypeProperty, audio::globalScope, 1);
        if (!terminal || terminal->size() != 1) return std::nullopt;
        AudioStreamBasicDescription format;
        std::uint32_t size = sizeof format;
        if (hardware.getPropertyData(stream, {audio::physicalFormatProperty, audio::globalScope, audio::mainElement},
                                     size, &format) != audio::noError ||
            size != sizeof format) {
            return std::nullopt;
        }
        const std::uint32_t channels = format.channelsPerFrame;
        // Comparing with the room left avoids unsigned wrap-around. With 30 channels counted, a
        // stream of 4 is refused because 2 remain; the running count never passes the limit, so
        // the subtraction cannot go below zero.
        if (channels < 1 || channels > maximumChannels || channels > maximumChannels - streams.channelCount) {
            return std::nullopt;
        }
        // An empty terminal list marks the first stream, so this must stay ahead of the push_back
        // below. If the first stream's rate is unusable, later streams do not supply one.
        if (streams.terminalTypes.empty() && std::isfinite(format.sampleRate) && format.sampleRate > 0) {
            streams.firstSampleRate = format.sampleRate;
        }
        streams.terminalTypes.push_back((*terminal)[0]);
        streams.channelCount += channels;
    }
    return streams;
}

// Indexed by the value of Decision in both directions, so the order must match the enumerators.
constexpr std::array<std::string_view, 4> decisionNames = {"ready", "waitingForJack", "ambiguous",
                                                           "inspectionUnavailable"};

}  // namespace

// The sample rate and unavailable reason are not parameters; capture and fromJson set them
// afterwards.
HeadphoneDeviceInspection::HeadphoneDeviceInspection(OutputDeviceInfo device, std::optional<bool> alive,
                                                     std::optional<bool> outputJackConnected,
                                                     std::optional<std::vector<std::uint32_t>> outputTerminalTypes,
                                                     std::optional<std::uint32_t> outputChannelCount,
                                                     std::optional<bool> outputJackPropertySupported)
    : device(std::move(device)),
      alive(alive),
      outputJackConnected(outputJackConnected),
      outputJackPropertySupported(outputJackPropertySupported),
      outputTerminalTypes(std::move(outputTerminalTypes)),
      outputChannelCount(outputChannelCount) {}

bool HeadphoneDeviceInspection::qualifies() const { return qualifies(false); }

bool HeadphoneDeviceInspection::qualifiesWhenAvailable() const { return qualifies(true); }

// The rule behind both public forms. The flag waives the alive test and accepts wholly missing
// stream facts; identity and jack tests apply either way.
bool HeadphoneDeviceInspection::qualifies(bool whenAvailable) const {
    const bool dedicated = device.uid == dedicatedHeadphoneUID;
    if (device.id == 0 || device.uid.empty() || !device.isBuiltIn()) return false;
    // An absent value also differs from true, so a device whose state could not be read counts as
    // not alive.
    if (alive != true && !whenAvailable) return false;
    // A jack reading decides by itself. Without one, the device passes if the property is known
    // not to exist and the UID is the dedicated one; a property that exists but could not be read
    // rejects even that device.
    if (outputJackConnected) {
        if (!*outputJackConnected) return false;
    } else if (outputJackPropertySupported != false || !dedicated) {
        return false;
    }
    // Both facts must be missing. If either is present, the full channel and terminal tests below
    // apply, so a device known to have 6 channels is still refused.
    if (whenAvailable && !outputChannelCount && !outputTerminalTypes) return true;
    if (outputChannelCount != 2u) return false;
    // The empty case needs its own test, because all_of is true for an empty list.
    if (!outputTerminalTypes || outputTerminalTypes->empty()) return false;
    return std::all_of(outputTerminalTypes->begin(), outputTerminalTypes->end(), [&](std::uint32_t terminal) {
        // A USB headphone terminal counts on the dedicated device alone. One terminal of another
        // type among several is enough to refuse the device.
        return terminal == audio::terminalHeadphones || (dedicated && terminal == audio::terminalUSBHeadphones);
    });
}

// Follows the jack branch of qualifies but none of its other tests, so evidence can exist for a
// device that does not qualify.
std::optional<std::string> HeadphoneDeviceInspection::connectionEvidence() const {
    if (outputJackConnected) {
        if (*outputJackConnected) return std::string("jackProperty");
        return std::nullopt;
    }
    if (outputJackPropertySupported == false && device.uid == dedicatedHeadphoneUID) {
        return std::string("dedicatedHeadphoneDevicePresent");
    }
    return std::nullopt;
}

JsonValue HeadphoneDeviceInspection::toJson() const {
    JsonValue object = JsonValue::object();
    object["device"] = device.toJson();
    setIfPresent(object, "alive", alive);
    setIfPresent(object, "outputJackConnected", outputJackConnected);
    setIfPresent(object, "outputJackPropertySupported", outputJackPropertySupported);
    // An empty list is written as an empty array, and fromJson restores it as present but empty,
    // not absent.
    if (outputTerminalTypes) {
        JsonValue terminals = JsonValue::array();
        for (const auto terminal : *outputTerminalTypes) terminals.push_back(terminal);
        object["outputTerminalTypes"] = std::move(terminals);
    }
    setIfPresent(object, "outputChannelCount", outputChannelCount);
    setIfPresent(object, "outputSampleRate", outputSampleRate);
    setIfPresent(object, "unavailableReason", unavailableReason);
    return object;
}

HeadphoneDeviceInspection HeadphoneDeviceInspection::fromJson(const JsonObjectReader& object) {
    std::optional<std::vector<std::uint32_t>> terminals;
    if (const auto array = object.optionalArray("outputTerminalTypes")) {
        terminals.emplace();
        for (const auto& element : *array) terminals->push_back(element.integer<std::uint32_t>());
    }
    HeadphoneDeviceInspection record(OutputDeviceInfo::fromJson(object.object("device")),
                                     object.optionalBoolean("alive"), object.optionalBoolean("outputJackConnected"),
                                     std::move(terminals), object.optionalInteger<std::uint32_t>("outputChannelCount"),
                                     object.optionalBoolean("outputJackPropertySupported"));
    record.outputSampleRate = object.optionalNumber("outputSampleRate");
    record.unavailableReason = object.optionalString("unavailableReason");
    return record;
}

HeadphoneOutputInspection::HeadphoneOutputInspection(std::vector<HeadphoneDeviceInspection> records)
    : devices(std::move(records)) {
    // Duplicates are looked for before qualification, since a UID must point to one device to be a
    // usable selection. Two records sharing a UID give ambiguous even if neither qualifies.
    std::set<std::uint32_t> ids;
    std::set<std::string> uids;
    for (const auto& record : devices) {
        if (!ids.insert(record.device.id).second || !uids.insert(record.device.uid).second) {
            decision = Decision::ambiguous;
            return;
        }
    }
    const HeadphoneDeviceInspection* selected = nullptr;
    std::size_t qualifying = 0;
    for (const auto& record : devices) {
        if (record.qualifies()) {
            ++qualifying;
            // Holds the last match, and is read below only when the count is 1. The pointer stays
            // valid because the list is not modified here.
            selected = &record;
        }
    }
    if (qualifying == 0) {
        decision = Decision::waitingForJack;
    } else if (qualifying == 1) {
        decision = Decision::ready;
        selectedUID = selected->device.uid;
    } else {
        decision = Decision::ambiguous;
    }
}

HeadphoneOutputInspection HeadphoneOutputInspection::unavailable() {
    // The private default constructor skips the decision step, which would turn an empty list into
    // waitingForJack.
    HeadphoneOutputInspection inspection;
    inspection.decision = Decision::inspectionUnavailable;
    return inspection;
}

std::optional<std::string> HeadphoneOutputInspection::headphoneUnavailableReason() const {
    // Gives the reason of the first device, in list order, that has one and matches the predicate.
    const auto reasonOf = [&](const auto& about) -> std::optional<std::string> {
        const auto found = std::find_if(devices.begin(), devices.end(), [&](const HeadphoneDeviceInspection& record) {
            return record.unavailableReason && about(record);
        });
        return found == devices.end() ? std::nullopt : found->unavailableReason;
    };
    // The passes run from most to least specific, so a likely headphone device wins over an
    // earlier one in the list. If a speaker and then a headphone device both have reasons, the
    // headphone device's is returned.
    if (auto reason = reasonOf([](const auto& record) { return record.qualifiesWhenAvailable(); })) return reason;
    if (auto reason = reasonOf([](const auto& record) {
            return record.outputJackPropertySupported == true ||
                   record.device.uid == HeadphoneDeviceInspection::dedicatedHeadphoneUID;
        })) {
        return reason;
    }
    return reasonOf([](const auto&) { return true; });
}

HeadphoneOutputInspection HeadphoneOutputInspection::capture() { return capture(*AudioHardware::shared()); }

HeadphoneOutputInspection HeadphoneOutputInspection::capture(const AudioHardware& hardware) {
    const auto ids = numbers(hardware, audio::systemObject, audio::devicesProperty, audio::globalScope, maximumDevices);
    if (!ids) return unavailable();
    std::vector<HeadphoneDeviceInspection> records;
    for (const auto id : *ids) {
        if (id == audio::unknownObject) return unavailable();
        std::uint32_t transportType = 0;
        std::uint32_t size = sizeof transportType;
        if (hardware.getPropertyData(id, {audio::transportTypeProperty, audio::globalScope, audio::mainElement}, size,
                                     &transportType) != audio::noError) {
            return unavailable();
        }
        // Read before the transport filter, so an unreadable UID on an external device also makes
        // the whole inspection unavailable.
        std::optional<std::string> uid;
        if (hardware.getStringProperty(id, {audio::deviceUIDProperty, audio::globalScope, audio::mainElement}, uid) !=
                audio::noError ||
            !uid) {
            return unavailable();
        }
        // Other devices leave no record, so they cannot cause an ambiguous result.
        if (transportType != audio::transportBuiltIn) continue;
        const auto alive = flag(numbers(hardware, id, audio::deviceIsAliveProperty, audio::globalScope, 1));
        // Asked separately because the read below gives nothing both for a missing property and
        // for a failed read, and qualifies treats the two differently.
        const bool jackSupported =
            hardware.hasProperty(id, {audio::jackIsConnectedProperty, audio::outputScope, audio::mainElement});
        const auto jack = flag(numbers(hardware, id, audio::jackIsConnectedProperty, audio::outputScope, 1));
        const auto streams = readStreams(hardware, id);
        // Terminal types and channel count come from the same result, so they are present or
        // absent together, as the waiver in qualifies expects.
        records.emplace_back(OutputDeviceInfo{id, std::move(*uid), audio::transportBuiltIn}, alive, jack,
                             streams ? std::optional(streams->terminalTypes) : std::nullopt,
                             streams ? std::optional(streams->channelCount) : std::nullopt, jackSupported);
        if (streams) records.back().outputSampleRate = streams->firstSampleRate;
        records.back().unavailableReason = hardware.unavailableReason(id);
    }
    return HeadphoneOutputInspection(std::move(records));
}

std::string_view HeadphoneOutputInspection::rawValue(Decision decision) {
    return decisionNames.at(static_cast<std::size_t>(decision));
}

std::optional<HeadphoneOutputInspection::Decision> HeadphoneOutputInspection::decisionFromRaw(std::string_view raw) {
    // Matches the exact spelling, including case; an unknown name gives nothing, not a default
    // decision.
    for (std::size_t i = 0; i < decisionNames.size(); ++i) {
        if (decisionNames[i] == raw) return static_cast<Decision>(i);
    }
    return std::nullopt;
}

JsonValue HeadphoneOutputInspection::toJson() const {
    JsonValue object = JsonValue::object();
    object["schemaVersion"] = schemaVersion;
    JsonValue list = JsonValue::array();
    for (const auto& record : devices) list.push_back(record.toJson());
    object["devices"] = std::move(list);
    object["decision"] = std::string(rawValue(decision));
    setIfPresent(object, "selectedUID", selectedUID);
    return object;
}

}  // namespace sorvanti
