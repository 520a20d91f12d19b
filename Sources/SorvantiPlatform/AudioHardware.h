#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "SorvantiPlatform/AudioHardwareProperties.h"
#include "SorvantiSupport/Clock.h"

namespace sorvanti {

class AudioEngine;

// The audio hardware the system reads and plays on: the property model (system object 1 with
// the device list and default output; devices with transport type, UID, alive, jack, output
// streams; streams with terminal type and physical format) and the devices that render running
// engines. Two implementations: SimulatedAudioHardware and AlsaAudioHardware. Every method may
// be called from any thread.
class AudioHardware : public std::enable_shared_from_this<AudioHardware> {
public:
    // The longest I/O buffer a device renders in one cycle: a period of 16384 frames at 8 kHz.
    // A sound card that grants only longer periods is not alive; what sizes itself from a
    // device's I/O buffer can count on this bound.
    static constexpr double maximumIOBufferDuration = 2.048;

    virtual ~AudioHardware();
    AudioHardware(const AudioHardware&) = delete;
    AudioHardware& operator=(const AudioHardware&) = delete;

    // The process-wide hardware. With SORVANTI_SIMULATED_AUDIO set, the simulation that file
    // describes (see SimulatedAudioHardware::readSimulation); without it, the machine's ALSA
    // sound cards (see AlsaAudioHardware), a hardware without devices when there is none.
    static std::shared_ptr<AudioHardware> shared();
    // Why the process-wide hardware cannot be set up, found without setting it up (nothing is
    // opened or started): the setupFailureReason() that shared()'s hardware will give. Absent
    // when it can be, and for the sound cards, whose use alone tells.
    static std::optional<std::string> sharedSetupFailureReason();
    // Replaces the process-wide hardware (tests); returns the previous one.
    static std::shared_ptr<AudioHardware> replaceShared(std::shared_ptr<AudioHardware> hardware);

    // Why this hardware could not be set up at all, when it could not: then it has no devices and
    // every property read fails. One line for the operator that names what to mend ("simulated
    // audio file \"/p/audio.json\": unknown key \"colour\""); absent when the hardware is usable.
    virtual std::optional<std::string> setupFailureReason() const { return std::nullopt; }

    const Clock& clock() const { return *clock_; }
    std::uint64_t hostTime() const { return clock_->hostTicks(); }

    // --- Property model ---
    virtual bool hasProperty(AudioObjectID object, const AudioObjectPropertyAddress& address) const = 0;
    virtual AudioStatus getPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                            std::uint32_t& size) const = 0;
    // Copies the value into `data`; `ioSize` is the buffer size in, the bytes written out. A
    // buffer smaller than the value gives a bad-size status.
    virtual AudioStatus getPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                        std::uint32_t& ioSize, void* data) const = 0;
    // String properties (the device UID). An absent value models a null reference.
    virtual AudioStatus getStringProperty(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                          std::optional<std::string>& value) const = 0;

    // Faults of the output units made from now on (the simulation injects them): absent
    // (`available` false), or setting any device lands on `redirect` instead, or reading the
    // current device fails with `readStatus`.
    struct OutputUnitFaults {
        bool available = true;
        std::optional<AudioObjectID> redirect;
        AudioStatus readStatus = audio::noError;
    };
    virtual OutputUnitFaults outputUnitFaults() const { return {}; }

    // --- Engine side ---
    virtual std::optional<AudioObjectID> defaultOutputDevice() const = 0;
    virtual bool isKnownDevice(AudioObjectID device) const = 0;
    // Registers a running engine on a device; throws AudioEngineError deviceUnavailable when the
    // device is not listed, not alive or cannot be opened (the payload says why). An engine
    // detaches itself before it is destroyed, so the render side may use the registered pointer
    // while it holds its registry lock.
    virtual void attachEngine(AudioObjectID device, const std::shared_ptr<AudioEngine>& engine) = 0;
    virtual void detachEngine(const AudioEngine* engine) = 0;
    // Seconds from rendering to presentation on the device.
    virtual double deviceLatency(AudioObjectID device) const = 0;
    // Seconds of output one render cycle of the device makes, and so the longest the render
    // time stands still: its I/O buffer, at most maximumIOBufferDuration. Known before an engine
    // starts on it; 0 when the device reports none (it renders as the host clock says).
    virtual double deviceIOBufferDuration(AudioObjectID /*device*/) const { return 0; }
    // Why the device cannot be played on now (another program holds it, say), when the hardware
    // knows a reason; absent otherwise.
    virtual std::optional<std::string> unavailableReason(AudioObjectID /*device*/) const { return std::nullopt; }

protected:
    explicit AudioHardware(std::shared_ptr<const Clock> clock);

    // Mixes `frames` of the engine into interleaved stereo `output` (accumulating); the cycle
    // ends at `endHostTime`. Returns the frame of the cycle that is its player's time 0 when the
    // player began playing in it.
    static std::optional<std::int64_t> renderEngine(AudioEngine& engine, std::int64_t frames, std::uint64_t endHostTime,
                                                    double deviceRate, float* output);
    // A cycle the device plays silence in without the engine (filling its buffer before it
    // plays): the engine's sample time moves on by `frames`, its player plays nothing.
    static void skipEngineCycle(AudioEngine& engine, std::int64_t frames);
    // Whether the engine's player plays with no more than `frames` scheduled: a cycle of `frames`
    // rendered now would run it out, and play silence for what it lacks.
    static bool engineRunsShortOf(const AudioEngine& engine, std::int64_t frames);
    // Why the hardware stops an engine: its device went away or changed under it (removed, no
    // longer alive, its jack or its PCM changed, the default output it followed moved), or the
    // device, still there as it was, reported a change or failed.
    enum class EngineStop { deviceWentAway, deviceStillThere };
    // Stops the engines, saying why. Takes only each engine's own lock: a hardware calls it under
    // its own, in the step that changes what its property model says, so that nothing reads the
    // device gone or changed while an engine on it still reads running, or stopped for no reason.
    static void stopEngines(const std::vector<std::shared_ptr<AudioEngine>>& engines, EngineStop why);
    // Posts the stopped engines' configuration-change notification. Call without holding a lock
    // the engines' observers may need.
    static void postEngineChanges(const std::vector<std::shared_ptr<AudioEngine>>& engines);
    // Both at once, for a stop that the property model does not show.
    static void notifyEngines(const std::vector<std::shared_ptr<AudioEngine>>& engines, EngineStop why);

    std::shared_ptr<const Clock> clock_;
};

}  // namespace sorvanti
