/*
 * Looks up output devices through audio hardware properties and binds an engine's output unit to a
 * device chosen by UID. info reads one device by ID and throws when a read fails, while find scans
 * the device list and skips devices it cannot read. bind joins the two: it finds the device, sets
 * it on the unit, then reads the unit's device back through actualOutput. Calls that take an
 * engine use that engine's hardware; overloads without a hardware argument use the shared one.
 */
#include "SorvantiAudio/Output/OutputDeviceInfo.h"

#include <vector>

#include "SorvantiAudio/Output/AudioSessionFailure.h"
#include "SorvantiPlatform/AudioEngine.h"

namespace sorvanti {

namespace {

using F = OutputDeviceFailure;
// At 4 bytes per ID this allows 4096 / 4 = 1024 devices.
constexpr std::uint32_t maximumDeviceListBytes = 4096;

// One 4-byte property of an object, global scope, main element.
AudioStatus readNumber(const AudioHardware& hardware, AudioObjectID object, std::uint32_t selector,
                       std::uint32_t& value) {
    // Passed in as the buffer's capacity and read afterwards as the number of bytes delivered.
    std::uint32_t size = sizeof value;
    const auto status = hardware.getPropertyData(object, {selector, audio::globalScope, audio::mainElement}, size, &value);
    // A successful read of another length would leave the value partly filled or unset, so it is
    // reported as an error.
    if (status == audio::noError && size != sizeof value) return audio::badPropertySizeError;
    return status;
}

std::uint32_t readNumberOrThrow(const AudioHardware& hardware, AudioObjectID object, std::uint32_t selector) {
    std::uint32_t value = 0;
    const auto status = readNumber(hardware, object, selector, value);
    if (status != audio::noError) throw OSStatusError::make(status);
    return value;
}

AudioStatus readUID(const AudioHardware& hardware, AudioObjectID object, std::optional<std::string>& uid) {
    return hardware.getStringProperty(object, {audio::deviceUIDProperty, audio::globalScope, audio::mainElement}, uid);
}

}  // namespace

OutputDeviceInfo OutputDeviceInfo::systemDefault() { return systemDefault(*AudioHardware::shared()); }

OutputDeviceInfo OutputDeviceInfo::systemDefault(const AudioHardware& hardware) {
    return info(readNumberOrThrow(hardware, audio::systemObject, audio::defaultOutputDeviceProperty), hardware);
}

OutputDeviceInfo OutputDeviceInfo::info(std::uint32_t id) { return info(id, *AudioHardware::shared()); }

OutputDeviceInfo OutputDeviceInfo::info(std::uint32_t id, const AudioHardware& hardware) {
    if (id == audio::unknownObject) throw AudioSessionFailure(AudioSessionFailure::Case::invalidState);
    const auto transportType = readNumberOrThrow(hardware, id, audio::transportTypeProperty);
    std::optional<std::string> uid;
    const auto status = readUID(hardware, id, uid);
    if (status != audio::noError) throw OSStatusError::make(status);
    // The read itself succeeded, so there is no failure status to pass on and the code is 0.
    if (!uid) throw OSStatusError::make(0);
    return OutputDeviceInfo{id, std::move(*uid), transportType};
}

std::optional<OutputDeviceInfo> OutputDeviceInfo::find(const std::string& uid) {
    return find(uid, *AudioHardware::shared());
}

std::optional<OutputDeviceInfo> OutputDeviceInfo::find(const std::string& uid, const AudioHardware& hardware) {
    if (uid.empty()) throw F(F::Case::unavailable);
    const AudioObjectPropertyAddress devices{audio::devicesProperty, audio::globalScope, audio::mainElement};
    std::uint32_t size = 0;
    // Checked before the buffer is allocated, so the reported size can neither force a large
    // allocation nor end in a partial ID. An empty list counts as unreadable and throws instead of
    // returning nothing.
    if (hardware.getPropertyDataSize(audio::systemObject, devices, size) != audio::noError || size == 0 ||
        size > maximumDeviceListBytes || size % 4 != 0) {
        throw F(F::Case::unavailable);
    }
    std::vector<AudioObjectID> ids(size / 4);
    if (hardware.getPropertyData(audio::systemObject, devices, size, ids.data()) != audio::noError) {
        throw F(F::Case::unavailable);
    }
    // The list can shrink between the two calls. If three IDs were announced and 8 bytes arrive,
    // two are kept; the minimum makes sure the vector never grows by zero IDs.
    ids.resize(std::min<std::size_t>(ids.size(), size / 4));
    for (const auto id : ids) {
        if (id == audio::unknownObject) continue;
        std::uint32_t transportType = 0;
        std::optional<std::string> deviceUID;
        // One unreadable device, such as one removed during the scan, must not hide the others, so
        // it is skipped without an error.
        if (readNumber(hardware, id, audio::transportTypeProperty, transportType) != audio::noError ||
            readUID(hardware, id, deviceUID) != audio::noError || !deviceUID) {
            continue;
        }
        if (*deviceUID != uid) continue;
        std::uint32_t alive = 0;
        if (readNumber(hardware, id, audio::deviceIsAliveProperty, alive) != audio::noError) continue;
        // A matching device that is not alive does not end the scan; a later entry with the same
        // UID can still be returned.
        if (alive == 1) return OutputDeviceInfo{id, std::move(*deviceUID), transportType};
    }
    return std::nullopt;
}

void OutputDeviceInfo::bind(AudioEngine& engine, const std::string& uid) {
    // Searches the engine's own hardware, the same one actualOutput uses for the check below.
    const auto device = find(uid, *engine.hardware());
    if (!device) throw F(F::Case::unavailable);
    auto* unit = engine.outputUnit();
    if (unit == nullptr) throw F(F::Case::unavailable);
    const auto status = unit->setCurrentDevice(device->id);
    if (status != audio::noError) throw OSStatusError::make(status);
    // A success status alone is not taken as proof; the UID is read back from the unit and
    // compared.
    if (actualOutput(engine).uid != uid) throw F(F::Case::differentDevice);
}

OutputDeviceInfo OutputDeviceInfo::actualOutput(AudioEngine& engine) {
    auto* unit = engine.outputUnit();
    if (unit == nullptr) throw AudioSessionFailure(AudioSessionFailure::Case::invalidState);
    // If the call succeeds without filling in a device, the ID stays unknown and info throws
    // invalidState.
    AudioObjectID device = audio::unknownObject;
    const auto status = unit->currentDevice(device);
    if (status != audio::noError) throw OSStatusError::make(status);
    return info(device, *engine.hardware());
}

JsonValue OutputDeviceInfo::toJson() const {
    JsonValue object = JsonValue::object();
    object["id"] = id;
    object["uid"] = uid;
    object["transportType"] = transportType;
    return object;
}

OutputDeviceInfo OutputDeviceInfo::fromJson(const JsonObjectReader& object) {
    return OutputDeviceInfo{object.integer<std::uint32_t>("id"), object.string("uid"),
                            object.integer<std::uint32_t>("transportType")};
}

}  // namespace sorvanti
