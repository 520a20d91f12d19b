/*
 * Simulates an audio system: devices and streams answer property reads, and attached engines are
 * mixed into a virtual output that can be captured or recorded. Time moves in one of two ways: in
 * stepped mode the caller advances a device, in real-time mode one thread per device renders what
 * the host clock says is due. One mutex guards the device table, faults and rendering, and methods
 * ending in Locked expect it to be held. Methods that stop engines collect strong references under
 * the lock, then post the changes and drop the references after unlocking.
 */
#include "SorvantiPlatform/SimulatedAudioHardware.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <utility>

#include "SorvantiPlatform/AudioEngine.h"
#include "SorvantiPlatform/WavRecorder.h"
#include "SorvantiSupport/Json.h"

namespace sorvanti {

namespace {

// The longest span mixed in one go; renderSpanLocked cuts anything longer into pieces of this
// size.
constexpr std::int64_t maximumCycleFrames = 4096;
// How often a real-time device wakes to render what the host clock says is due: about the IO
// cycle of a 1024-frame hardware buffer. Each wake costs a timed wait and a thread switch, so a
// shorter period buys nothing but CPU time; pacing follows the host clock either way.
constexpr auto realTimeWakePeriod = std::chrono::milliseconds(20);

// The bytes of one property read, kept per thread: the output is polled many times a second
// and a read allocates nothing once warm. Used only under the hardware lock, never nested.
std::vector<std::uint8_t>& propertyScratch() {
    thread_local std::vector<std::uint8_t> bytes;
    return bytes;
}

// Appends the four bytes in the machine's own order, so the result can be copied straight into a
// caller's integer or array of IDs.
void appendNumber(std::vector<std::uint8_t>& bytes, std::uint32_t value) {
    const auto* raw = reinterpret_cast<const std::uint8_t*>(&value);
    bytes.insert(bytes.end(), raw, raw + sizeof value);
}

}  // namespace

SimulatedAudioHardware::SimulatedAudioHardware(AudioTopology topology, std::shared_ptr<const Clock> clock)
    : AudioHardware(std::move(clock)), rendering_(topology.rendering), defaultOutput_(topology.defaultOutput) {
    // No lock is needed yet, because no other thread knows the object. All devices are inserted
    // before the first thread starts, so the threads meet a complete table.
    for (auto& description : topology.devices) insertDeviceLocked(std::move(description));
    if (rendering_ == AudioTopology::Rendering::realTime) {
        for (auto& [id, device] : devices_) {
            device->thread = std::thread([this, id = id] { realTimeLoop(id); });
        }
    }
}

SimulatedAudioHardware::~SimulatedAudioHardware() {
    {
        // Setting the flag under the lock closes the gap between a thread's check of stopping_ and
        // its going to sleep, where the wake-up would otherwise be lost.
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    stopCondition_.notify_all();
    // Joined without the lock: each loop must take the mutex once more to see stopping_ and
    // return.
    for (auto& [id, device] : devices_) {
        if (device->thread.joinable()) device->thread.join();
    }
}

std::shared_ptr<SimulatedAudioHardware> SimulatedAudioHardware::make(AudioTopology topology, std::shared_ptr<const Clock> clock) {
    return std::make_shared<SimulatedAudioHardware>(std::move(topology), std::move(clock));
}

// Turns the setting into a topology or a failure text, not an exception. An empty value selects
// the default real-time topology; anything else is passed to AudioTopology::load.
SimulatedAudioHardware::Simulation SimulatedAudioHardware::readSimulation(const std::string& value) {
    if (value.empty()) return {.topology = AudioTopology::defaultTopology(AudioTopology::Rendering::realTime)};
    try {
        return {.topology = AudioTopology::load(value)};
    } catch (const AudioTopologyError& error) {
        return {.failure = "simulated audio file " + jsonQuoted(value) + ": " + error.payload()};
    }
}

std::shared_ptr<SimulatedAudioHardware> SimulatedAudioHardware::fromSimulation(Simulation simulation) {
    std::shared_ptr<const Clock> clock = SystemClock::sharedPointer();
    if (simulation.topology) return make(std::move(*simulation.topology), clock);
    // A broken simulation file is an audio system that cannot be read.
    auto hardware = make(AudioTopology{}, clock);
    // From here failureLocked answers each read with unspecifiedError and hasProperty answers
    // false, whatever the object.
    hardware->allReadsFail_ = true;
    hardware->setupFailureReason_ = std::move(simulation.failure);
    return hardware;
}

std::optional<std::string> SimulatedAudioHardware::setupFailureReason() const { return setupFailureReason_; }

// --- Lookup ---

SimulatedAudioHardware::DeviceState* SimulatedAudioHardware::deviceLocked(const std::string& uid) {
    // Removed devices are found as well, since they stay in the table; callers for whom that
    // matters check `listed` themselves.
    for (auto& [id, device] : devices_) {
        if (device->description.uid == uid) return device.get();
    }
    return nullptr;
}

const SimulatedAudioHardware::DeviceState* SimulatedAudioHardware::deviceLocked(const std::string& uid) const {
    // Shares the search with the non-const overload; the result becomes const again on return.
    return const_cast<SimulatedAudioHardware*>(this)->deviceLocked(uid);
}

SimulatedAudioHardware::DeviceState* SimulatedAudioHardware::deviceLocked(AudioObjectID id) {
    const auto found = devices_.find(id);
    return found == devices_.end() ? nullptr : found->second.get();
}

const SimulatedAudioHardware::DeviceState* SimulatedAudioHardware::deviceLocked(AudioObjectID id) const {
    return const_cast<SimulatedAudioHardware*>(this)->deviceLocked(id);
}

const SimulatedOutputStream* SimulatedAudioHardware::streamLocked(AudioObjectID id) const {
    for (const auto& [deviceID, device] : devices_) {
        // Streams disappear together with their device when it is removed, and a device whose
        // stream list is unset has none to find.
        if (!device->listed || !device->description.streams) continue;
        for (const auto& stream : *device->description.streams) {
            if (stream.id == id) return &stream;
        }
    }
    return nullptr;
}

std::optional<AudioStatus> SimulatedAudioHardware::failureLocked(AudioObjectID object, std::uint32_t selector) const {
    // The total failure outranks the injected ones. Those are keyed by object and selector alone,
    // so one entry applies in each scope.
    if (allReadsFail_) return audio::unspecifiedError;
    const auto found = failures_.find({object, selector});
    if (found == failures_.end()) return std::nullopt;
    return found->second;
}

// --- Property model ---

AudioStatus SimulatedAudioHardware::valueLocked(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                       std::vector<std::uint8_t>& bytes) const {
    // An injected failure comes before the object is looked up, so it also works for an ID that
    // does not exist. `bytes` then keeps its old content, and callers may use it only after
    // noError.
    if (const auto failure = failureLocked(object, address.selector)) return *failure;
    bytes.clear();
    if (object == audio::systemObject) {
        if (address.selector == audio::devicesProperty) {
            // Walks order_ and not the map, so devices are reported in the order they were added.
            for (const auto id : order_) {
                if (devices_.at(id)->listed) appendNumber(bytes, id);
            }
            return audio::noError;
        }
        if (address.selector == audio::defaultOutputDeviceProperty) {
            // Having no default output is a successful read whose value is unknownObject.
            appendNumber(bytes, defaultOutput_.value_or(audio::unknownObject));
            return audio::noError;
        }
        return audio::unknownPropertyError;
    }
    if (const auto* device = deviceLocked(object)) {
        // A removed device answers like an ID that never existed, although its state is kept for
        // restoreDevice.
        if (!device->listed) return audio::badObjectError;
        const auto& d = device->description;
        switch (address.selector) {
        case audio::transportTypeProperty:
            appendNumber(bytes, d.transportType);
            return audio::noError;
        case audio::deviceIsAliveProperty:
            // An unset optional means the property exists but cannot be read, which differs from
            // unknownPropertyError: hasProperty still reports true for it.
            if (!d.alive) return audio::unspecifiedError;
            appendNumber(bytes, *d.alive);
            return audio::noError;
        case audio::jackIsConnectedProperty:
            if (address.scope != audio::outputScope || !d.jackPropertySupported) return audio::unknownPropertyError;
            if (!d.jackConnected) return audio::unspecifiedError;
            appendNumber(bytes, *d.jackConnected);
            return audio::noError;
        case audio::streamsProperty:
            if (address.scope != audio::outputScope) return audio::unknownPropertyError;
            if (!d.streams) return audio::unspecifiedError;
            // An empty stream list is a successful read of zero bytes; only an unset list fails.
            for (const auto& stream : *d.streams) appendNumber(bytes, stream.id);
            return audio::noError;
        default:
            return audio::unknownPropertyError;
        }
    }
    if (const auto* stream = streamLocked(object)) {
        if (address.selector == audio::terminalTypeProperty) {
            if (!stream->terminalType) return audio::unspecifiedError;
            appendNumber(bytes, *stream->terminalType);
            return audio::noError;
        }
        if (address.selector == audio::physicalFormatProperty) {
            if (!stream->physicalFormat) return audio::unspecifiedError;
            // The reported size may differ from the structure's. The buffer is first made large
            // enough for the copy, then cut or kept at the reported size: if the structure takes
            // 40 bytes and 36 are configured, 40 are copied and 36 remain.
            bytes.resize(std::max<std::size_t>(stream->physicalFormatBytes, sizeof(AudioStreamBasicDescription)));
            std::memcpy(bytes.data(), &*stream->physicalFormat, sizeof(AudioStreamBasicDescription));
            bytes.resize(stream->physicalFormatBytes);
            return audio::noError;
        }
        return audio::unknownPropertyError;
    }
    return audio::badObjectError;
}

bool SimulatedAudioHardware::hasProperty(AudioObjectID object, const AudioObjectPropertyAddress& address) const {
    std::lock_guard lock(mutex_);
    if (allReadsFail_) return false;
    // Answered from the description without consulting injected failures, so a jack property set
    // to fail is still reported as present.
    if (address.selector == audio::jackIsConnectedProperty) {
        const auto* device = deviceLocked(object);
        return device != nullptr && device->listed && address.scope == audio::outputScope &&
               device->description.jackPropertySupported;
    }
    // valueLocked does not know the UID, which is text, so its presence is decided here.
    if (address.selector == audio::deviceUIDProperty) {
        const auto* device = deviceLocked(object);
        return device != nullptr && device->listed;
    }
    std::vector<std::uint8_t>& bytes = propertyScratch();
    const auto status = valueLocked(object, address, bytes);
    // Other errors count as present: the property is there, but reading it fails.
    return status != audio::unknownPropertyError && status != audio::badObjectError;
}

AudioStatus SimulatedAudioHardware::getPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                               std::uint32_t& size) const {
    std::lock_guard lock(mutex_);
    if (address.selector == audio::deviceUIDProperty) {
        if (const auto failure = failureLocked(object, address.selector)) return *failure;
        const auto* device = deviceLocked(object);
        if (device == nullptr || !device->listed) return audio::badObjectError;
        // The size of a string reference, not the length of the UID.
        size = sizeof(void*);
        return audio::noError;
    }
    std::vector<std::uint8_t>& bytes = propertyScratch();
    const auto status = valueLocked(object, address, bytes);
    if (status == audio::noError) size = static_cast<std::uint32_t>(bytes.size());
    return status;
}

AudioStatus SimulatedAudioHardware::getPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                           std::uint32_t& ioSize, void* data) const {
    std::lock_guard lock(mutex_);
    // The UID is a string reference; it is read through getStringProperty.
    if (address.selector == audio::deviceUIDProperty) return audio::badPropertySizeError;
    std::vector<std::uint8_t>& bytes = propertyScratch();
    const auto status = valueLocked(object, address, bytes);
    if (status != audio::noError) return status;
    // Arrays fill as many whole elements as fit; fixed-size values need the whole buffer.
    const bool isArray = address.selector == audio::devicesProperty || address.selector == audio::streamsProperty;
    std::size_t count = bytes.size();
    if (ioSize < bytes.size()) {
        if (!isArray) return audio::badPropertySizeError;
        // Rounds down to whole 4-byte IDs: with three devices (12 bytes) and room for 10, two IDs
        // (8 bytes) are returned.
        count = ioSize / 4 * 4;
    }
    // The guard keeps memcpy from being called for an empty result, where the caller may have
    // passed no buffer.
    if (count > 0) std::memcpy(data, bytes.data(), count);
    // Tells the caller how much was written, which can be less than the room offered.
    ioSize = static_cast<std::uint32_t>(count);
    return audio::noError;
}

AudioStatus SimulatedAudioHardware::getStringProperty(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                             std::optional<std::string>& value) const {
    std::lock_guard lock(mutex_);
    if (address.selector != audio::deviceUIDProperty) return audio::unknownPropertyError;
    if (const auto failure = failureLocked(object, address.selector)) return *failure;
    const auto* device = deviceLocked(object);
    if (device == nullptr || !device->listed) return audio::badObjectError;
    value = device->description.uid;
    return audio::noError;
}

// --- Faults ---

void SimulatedAudioHardware::failProperty(AudioObjectID object, std::uint32_t selector, AudioStatus status) {
    std::lock_guard lock(mutex_);
    // Replaces an earlier failure for the same pair and lasts until clearPropertyFailures, which
    // leaves allReadsFail_ as it is.
    failures_[{object, selector}] = status;
}

void SimulatedAudioHardware::clearPropertyFailures() {
    std::lock_guard lock(mutex_);
    failures_.clear();
}

void SimulatedAudioHardware::addDevice(SimulatedAudioDevice description) {
    std::lock_guard lock(mutex_);
    // IDs up to systemObject are reserved, and the ID of a removed device stays taken because its
    // entry is never erased.
    if (description.id <= audio::systemObject || devices_.count(description.id) != 0) {
        throw AudioEngineError(AudioEngineError::Case::invalidState, "device id");
    }
    DeviceState& state = insertDeviceLocked(std::move(description));
    if (rendering_ == AudioTopology::Rendering::realTime) {
        const auto id = state.description.id;
        // Started with the lock held, so the loop waits for addDevice to return before it touches
        // the device.
        state.thread = std::thread([this, id] { realTimeLoop(id); });
    }
}

SimulatedAudioHardware::DeviceState& SimulatedAudioHardware::insertDeviceLocked(SimulatedAudioDevice description) {
    if (description.streams) {
        for (auto& stream : *description.streams) {
            // A stream ID of 0 asks for the next generated one; other IDs are kept.
            if (stream.id == 0) stream.id = nextStreamID_++;
        }
    }
    auto state = std::make_unique<DeviceState>();
    const auto id = description.id;
    state->description = std::move(description);
    // Pacing starts now, so a device owes no frames for the time before it was added.
    state->baseHostTime = clock_->hostTicks();
    order_.push_back(id);
    // The state lives on the heap, so references to it stay valid when more devices are inserted.
    auto& slot = devices_[id];
    slot = std::move(state);
    return *slot;
}

// The caller must keep the returned references until it has unlocked. Dropping the last one under
// the lock would destroy an engine there, while detachEngine needs the same mutex. Engines whose
// weak reference has expired are already being destroyed and are just taken off the list.
std::vector<std::shared_ptr<AudioEngine>> SimulatedAudioHardware::stopEnginesOnLocked(DeviceState& device,
                                                                                     EngineStop why) {
    std::vector<std::shared_ptr<AudioEngine>> engines;
    for (auto& [raw, weak] : device.engines) {
        if (auto engine = weak.lock()) engines.push_back(std::move(engine));
    }
    device.engines.clear();
    stopEngines(engines, why);
    return engines;
}

void SimulatedAudioHardware::removeDevice(const std::string& uid) {
    std::vector<std::shared_ptr<AudioEngine>> engines;
    {
        std::lock_guard lock(mutex_);
        auto* device = deviceLocked(uid);
        if (device == nullptr) return;
        // Only marked as gone: the entry, its ID and its thread remain, so restoreDevice can bring
        // it back.
        device->listed = false;
        device->description.alive = 0;
        engines = stopEnginesOnLocked(*device, EngineStop::deviceWentAway);
        if (defaultOutput_ == device->description.id) {
            defaultOutput_.reset();
            // The first listed device in order of addition takes over: with 10, 11 and 12 present
            // and default 10 removed, 11 becomes the default. If none is left, there is no
            // default.
            for (const auto id : order_) {
                if (devices_.at(id)->listed) {
                    defaultOutput_ = id;
                    break;
                }
            }
        }
    }
    postEngineChanges(engines);
}

void SimulatedAudioHardware::restoreDevice(const std::string& uid) {
    std::lock_guard lock(mutex_);
    auto* device = deviceLocked(uid);
    if (device == nullptr || device->listed) return;
    device->listed = true;
    device->description.alive = 1;
    // The device becomes the default only when there is none; it does not win the role back from a
    // device that took over. Engines stopped at removal are not attached again either.
    if (!defaultOutput_) defaultOutput_ = device->description.id;
}

void SimulatedAudioHardware::setDeviceAlive(const std::string& uid, bool alive) {
    std::vector<std::shared_ptr<AudioEngine>> engines;
    {
        std::lock_guard lock(mutex_);
        auto* device = deviceLocked(uid);
        if (device == nullptr) return;
        // The device stays listed and stays the default. Being not alive stops its engines and
        // makes attachEngine refuse new ones.
        device->description.alive = alive ? 1 : 0;
        if (!alive) engines = stopEnginesOnLocked(*device, EngineStop::deviceWentAway);
    }
    postEngineChanges(engines);
}

void SimulatedAudioHardware::setJackConnected(const std::string& uid, bool connected) {
    std::vector<std::shared_ptr<AudioEngine>> engines;
    {
        std::lock_guard lock(mutex_);
        auto* device = deviceLocked(uid);
        if (device == nullptr) return;
        // Setting a jack state also gives the device the jack property if it had none. Engines are
        // stopped on each call, even if the state is the same as before.
        device->description.jackPropertySupported = true;
        device->description.jackConnected = connected ? 1 : 0;
        engines = stopEnginesOnLocked(*device, EngineStop::deviceWentAway);
    }
    postEngineChanges(engines);
}

void SimulatedAudioHardware::setDefaultOutput(const std::string& uid) {
    std::vector<std::shared_ptr<AudioEngine>> engines;
    std::vector<std::shared_ptr<AudioEngine>> untouched;  // released after unlocking
    {
        std::lock_guard lock(mutex_);
        auto* device = deviceLocked(uid);
        if (device == nullptr || defaultOutput_ == device->description.id) return;
        if (defaultOutput_) {
            if (auto* previous = deviceLocked(*defaultOutput_)) {
                auto& list = previous->engines;
                // Only engines whose output unit follows the default are moved off the old device;
                // those bound to it by choice keep playing. `erase` returns the next entry, so the
                // loop advances itself only when it keeps one.
                for (auto entry = list.begin(); entry != list.end();) {
                    auto engine = entry->second.lock();
                    if (engine && engine->outputUnit() != nullptr && engine->outputUnit()->followsDefault()) {
                        engines.push_back(std::move(engine));
                        entry = list.erase(entry);
                    } else {
                        // Locking the weak reference made a strong one that could become the last.
                        // It is parked here so that it is not released under the lock.
                        if (engine) untouched.push_back(std::move(engine));
                        ++entry;
                    }
                }
            }
        }
        defaultOutput_ = device->description.id;
        stopEngines(engines, EngineStop::deviceWentAway);
    }
    postEngineChanges(engines);
}

void SimulatedAudioHardware::postConfigurationChange(const std::string& uid) {
    std::vector<std::shared_ptr<AudioEngine>> engines;
    {
        std::lock_guard lock(mutex_);
        auto* device = deviceLocked(uid);
        if (device == nullptr) return;
        // The device stays listed and alive; its engines stop with deviceStillThere, as opposed to
        // the reason used when a device goes away.
        engines = stopEnginesOnLocked(*device, EngineStop::deviceStillThere);
    }
    postEngineChanges(engines);
}

void SimulatedAudioHardware::setRenderStalled(const std::string& uid, bool stalled) {
    std::lock_guard lock(mutex_);
    auto* device = deviceLocked(uid);
    if (device == nullptr) return;
    device->stalled = stalled;
    // Pacing restarts at both ends of a stall, so the time spent stalled is never rendered
    // afterwards.
    device->baseHostTime = clock_->hostTicks();
    device->baseFrames = device->renderedFrames;
}

void SimulatedAudioHardware::setRenderHeld(const std::string& uid, bool held) {
    std::lock_guard lock(mutex_);
    auto* device = deviceLocked(uid);
    if (device == nullptr || device->held == held) return;
    device->held = held;
    // Unlike a stall, a hold only postpones frames. In real-time mode the device's loop catches up
    // by itself after release, so just the stepped mode renders here.
    if (held || rendering_ != AudioTopology::Rendering::stepped) return;
    // Two advances of 512 frames during a hold are rendered as 1024 frames on release. The count
    // is cleared first, so they are dropped if the device is stalled or removed by then.
    const std::int64_t frames = std::exchange(device->heldFrames, 0);
    if (frames > 0 && !device->stalled && device->listed) renderSpanLocked(*device, frames, clock_->hostTicks());
}

void SimulatedAudioHardware::setUnavailableReason(const std::string& uid, std::optional<std::string> reason) {
    std::lock_guard lock(mutex_);
    if (auto* device = deviceLocked(uid)) device->unavailableReason = std::move(reason);
}

std::optional<std::string> SimulatedAudioHardware::unavailableReason(AudioObjectID id) const {
    std::lock_guard lock(mutex_);
    const auto* device = deviceLocked(id);
    return device != nullptr ? device->unavailableReason : std::nullopt;
}

void SimulatedAudioHardware::setOutputUnitFaults(OutputUnitFaults faults) {
    std::lock_guard lock(mutex_);
    unitFaults_ = faults;
}

SimulatedAudioHardware::OutputUnitFaults SimulatedAudioHardware::outputUnitFaults() const {
    std::lock_guard lock(mutex_);
    return unitFaults_;
}

// --- Rendering ---

void SimulatedAudioHardware::renderLocked(DeviceState& device, std::int64_t frames, std::uint64_t endHostTime) {
    const double rate = device.description.sampleRate;
    // Kept between cycles: a render thread allocates nothing once warm. Render cycles of one
    // thread never nest (the hardware lock is held).
    thread_local std::vector<float> mixed;
    // Two interleaved channels, zeroed each cycle, so a device without engines renders silence and
    // its frame count still advances.
    mixed.assign(static_cast<std::size_t>(frames) * 2, 0.0f);
    // Raw pointers, not locked weak references: an engine leaves the list under the lock before
    // its destructor goes on, and a reference taken here could be the last one, ending the
    // engine (and with it the hardware) on the render thread.
    std::vector<std::int64_t> starts;
    for (const auto& [engine, weak] : device.engines) {
        // The optional result is the frame within this cycle at which a player began; it is added
        // to recordedFrames below to give a position in the recording.
        if (const auto began = renderEngine(*const_cast<AudioEngine*>(engine), frames, endHostTime, rate, mixed.data())) {
            starts.push_back(*began);
        }
    }
    device.renderedFrames += frames;
    if (device.description.captureInMemory) {
        device.captured.insert(device.captured.end(), mixed.begin(), mixed.end());
    }
    if (device.description.recordingPath) {
        const std::filesystem::path& path = *device.description.recordingPath;
        try {
            // The recorder is created in the first cycle that has a path, and the list of starts
            // is emptied at the same moment so that both describe the same recording.
            if (!device.recorder) {
                device.recorder = std::make_unique<WavRecorder>(path, static_cast<int>(std::lround(rate)), 2);
                device.recordedFrames = 0;
                recordPlayerStart(path, std::nullopt);
            }
            // Runs before recordedFrames moves on: with 8192 frames recorded, a start at frame 100
            // of this cycle is noted as 8292.
            for (const std::int64_t start : starts) recordPlayerStart(path, device.recordedFrames + start);
            device.recorder->write(mixed);
            device.recordedFrames += frames;
        } catch (const WavRecorderError&) {
            // A recording that cannot be written ends; the device keeps rendering.
            device.description.recordingPath.reset();
            device.recorder.reset();
        }
    }
}

// Without a frame the list is emptied; with one, a line is appended. A failed write throws the
// recorder's own error type, so renderLocked ends the recording for either file.
void SimulatedAudioHardware::recordPlayerStart(const std::filesystem::path& recording, std::optional<std::int64_t> frame) {
    std::ofstream starts(recording.string() + ".starts", frame ? std::ios::app : std::ios::trunc);
    if (frame) starts << *frame << "\n";
    if (!starts.flush()) throw WavRecorderError(WavRecorderError::Case::writeFailed);
}

void SimulatedAudioHardware::renderSpanLocked(DeviceState& device, std::int64_t frames, std::uint64_t endHostTime) {
    const double period = 1e9 / device.description.sampleRate;
    std::int64_t done = 0;
    while (done < frames) {
        // At 48000 Hz a span of 10000 frames becomes cycles of 4096, 4096 and 1808. The first has
        // 5904 frames after it, so it ends 123 ms before the span does.
        const std::int64_t chunk = std::min(maximumCycleFrames, frames - done);
        done += chunk;
        // Earlier cycles of the span ended before its end, one frame period per frame.
        const double before = std::round(static_cast<double>(frames - done) * period);
        // Host time is unsigned, so an end before the clock's zero is held at 0 instead of
        // wrapping to a huge value.
        const std::uint64_t end =
            before >= static_cast<double>(endHostTime) ? 0 : endHostTime - static_cast<std::uint64_t>(before);
        renderLocked(device, chunk, end);
    }
}

void SimulatedAudioHardware::advance(const std::string& uid, std::int64_t frames) {
    std::lock_guard lock(mutex_);
    auto* device = deviceLocked(uid);
    if (device == nullptr || rendering_ != AudioTopology::Rendering::stepped || frames < 0) {
        throw AudioEngineError(AudioEngineError::Case::invalidState, uid);
    }
    // Frames are dropped for a stalled or removed device but saved up for a held one.
    if (device->stalled || !device->listed) return;
    if (device->held) {
        device->heldFrames += frames;
        return;
    }
    renderSpanLocked(*device, frames, clock_->hostTicks());
}

void SimulatedAudioHardware::realTimeLoop(AudioObjectID id) {
    for (;;) {
        std::unique_lock lock(mutex_);
        // The wait gives up the mutex while asleep and holds it again afterwards, so the rest of
        // the pass runs under the lock. `stopping_` is the only way out of the loop.
        if (stopCondition_.wait_for(lock, realTimeWakePeriod, [this] { return stopping_; })) return;
        // The lookup cannot fail, as entries are never erased from the table.
        auto& device = *devices_.at(id);
        const std::uint64_t now = clock_->hostTicks();
        std::error_code ignored;
        const bool frozen = device.description.freezePath && std::filesystem::exists(*device.description.freezePath, ignored);
        // Restarts pacing at the present, so this time is not owed later. The last test also
        // catches a clock that stepped back, for which the unsigned subtraction below would wrap.
        if (device.stalled || frozen || !device.listed || now < device.baseHostTime) {
            device.baseHostTime = now;
            device.baseFrames = device.renderedFrames;
            continue;
        }
        // Held: the pacing base stays, so the clock runs on.
        if (device.held || (device.description.holdPath && std::filesystem::exists(*device.description.holdPath, ignored))) {
            device.heldBack = true;
            continue;
        }
        // True only for the first pass after a hold. It lifts the one-second limit below, so the
        // whole held span is rendered at once.
        const bool released = std::exchange(device.heldBack, false);
        const double rate = device.description.sampleRate;
        const double elapsed = static_cast<double>(now - device.baseHostTime) / 1e9;
        // Measured from the pacing base and not from the last wake, so rounding down loses no
        // frames over time. At 48000 Hz, 0.5 s after the base, 24000 frames are expected; if 23040
        // have been rendered, 960 are due.
        const auto due = static_cast<std::int64_t>(std::floor(elapsed * rate)) -
                         (device.renderedFrames - device.baseFrames);
        if (due <= 0) continue;
        if (static_cast<double>(due) > rate && !released) {
            // More than a second behind (the process was stopped): one cycle, then pace afresh.
            renderLocked(device, maximumCycleFrames, now);
            device.baseHostTime = now;
            device.baseFrames = device.renderedFrames;
        } else {
            renderSpanLocked(device, due, now);
        }
    }
}

std::int64_t SimulatedAudioHardware::renderedFrames(const std::string& uid) const {
    std::lock_guard lock(mutex_);
    const auto* device = deviceLocked(uid);
    return device == nullptr ? 0 : device->renderedFrames;
}

std::vector<float> SimulatedAudioHardware::capturedSamples(const std::string& uid) const {
    std::lock_guard lock(mutex_);
    const auto* device = deviceLocked(uid);
    return device == nullptr ? std::vector<float>{} : device->captured;
}

void SimulatedAudioHardware::finishRecording(const std::string& uid) {
    std::lock_guard lock(mutex_);
    if (auto* device = deviceLocked(uid)) {
        // The recorder and path are taken from the device before closing, so later cycles neither
        // write to this recording nor start it again. A device that has not rendered yet has no
        // recorder to close.
        const std::unique_ptr<WavRecorder> recorder = std::move(device->recorder);
        device->description.recordingPath.reset();
        if (recorder) recorder->close();
    }
}

// --- Engine side ---

std::optional<AudioObjectID> SimulatedAudioHardware::defaultOutputDevice() const {
    std::lock_guard lock(mutex_);
    return defaultOutput_;
}

bool SimulatedAudioHardware::isKnownDevice(AudioObjectID id) const {
    std::lock_guard lock(mutex_);
    const auto* device = deviceLocked(id);
    return device != nullptr && device->listed;
}

void SimulatedAudioHardware::attachEngine(AudioObjectID id, const std::shared_ptr<AudioEngine>& engine) {
    std::lock_guard lock(mutex_);
    auto* device = deviceLocked(id);
    // Checked under the same lock as the removal methods, so a device cannot vanish between the
    // check and the attachment. An unset alive state is refused like 0.
    if (device == nullptr || !device->listed || device->description.alive != 1u) {
        throw AudioEngineError(AudioEngineError::Case::deviceUnavailable, std::to_string(id));
    }
    // The raw pointer identifies the engine and serves rendering; the weak reference lets stopping
    // methods take a strong one without keeping the engine alive.
    device->engines.emplace_back(engine.get(), engine);
}

void SimulatedAudioHardware::detachEngine(const AudioEngine* engine) {
    std::lock_guard lock(mutex_);
    for (auto& [id, device] : devices_) {
        // Matches the raw pointer, which still works when the weak reference has expired. An
        // engine that is not attached anywhere is simply not found.
        std::erase_if(device->engines, [engine](const auto& entry) { return entry.first == engine; });
    }
}

double SimulatedAudioHardware::deviceLatency(AudioObjectID id) const {
    std::lock_guard lock(mutex_);
    const auto* device = deviceLocked(id);
    // An unknown ID gives zero; a removed device still reports its configured value.
    return device == nullptr ? 0.0 : device->description.outputPresentationLatency;
}

double SimulatedAudioHardware::deviceIOBufferDuration(AudioObjectID id) const {
    std::lock_guard lock(mutex_);
    const auto* device = deviceLocked(id);
    return device == nullptr ? 0.0 : device->description.ioBufferDuration;
}

}  // namespace sorvanti
