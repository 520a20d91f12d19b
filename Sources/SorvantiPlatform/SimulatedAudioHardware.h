#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "SorvantiPlatform/AudioHardware.h"
#include "SorvantiPlatform/AudioTopology.h"

namespace sorvanti {

class WavRecorder;

// The simulated audio hardware: the property model of a topology, devices that render running
// engines on the host clock or step by step, and the faults tests inject. Every method may be
// called from any thread.
class SimulatedAudioHardware : public AudioHardware {
public:
    // Host times come from `clock`. Stepped rendering leaves devices still until advance().
    SimulatedAudioHardware(AudioTopology topology, std::shared_ptr<const Clock> clock);
    ~SimulatedAudioHardware() override;

    static std::shared_ptr<SimulatedAudioHardware> make(AudioTopology topology, std::shared_ptr<const Clock> clock);
    // What a SORVANTI_SIMULATED_AUDIO value describes, read but not built: the topology of the
    // simulation file it names (one real-time built-in speaker when it is empty), or why the file
    // cannot be used, one line that names it, quoted as a JSON string, and what is wrong
    // ("simulated audio file \"/p/audio.json\": unknown key \"foo\"").
    struct Simulation {
        std::optional<AudioTopology> topology = std::nullopt;
        std::string failure = {};  // when there is no topology
    };
    static Simulation readSimulation(const std::string& value);
    // The process-wide simulation on the system clock. A failed one gives a hardware without
    // devices whose every property read fails and whose setupFailureReason() is the failure.
    static std::shared_ptr<SimulatedAudioHardware> fromSimulation(Simulation simulation);

    // --- Property model ---
    bool hasProperty(AudioObjectID object, const AudioObjectPropertyAddress& address) const override;
    AudioStatus getPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                    std::uint32_t& size) const override;
    AudioStatus getPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                std::uint32_t& ioSize, void* data) const override;
    AudioStatus getStringProperty(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                  std::optional<std::string>& value) const override;

    // --- Faults and topology changes ---
    // Every later read (size, data, string) of that selector of that object returns `status`.
    void failProperty(AudioObjectID object, std::uint32_t selector, AudioStatus status);
    void clearPropertyFailures();
    void addDevice(SimulatedAudioDevice device);
    // The device leaves the device list and stops being alive; engines on it stop and are told
    // that their device went away. So do those on a device that stops being alive. Every change
    // below that stops engines stops them in the step that changes the property model.
    void removeDevice(const std::string& uid);
    // A removed device is listed again, alive, as it was (a card put back); the default output
    // when there is none.
    void restoreDevice(const std::string& uid);
    void setDeviceAlive(const std::string& uid, bool alive);
    // Jack value 0 (pulled) or 1; engines on the device stop and are told that their device went
    // away (changed).
    void setJackConnected(const std::string& uid, bool connected);
    // Engines following the default output stop and are told that their device went away.
    void setDefaultOutput(const std::string& uid);
    // Engines on the device stop and are told of a change of the device, which is still there.
    void postConfigurationChange(const std::string& uid);
    // A stalled device renders nothing and its render times stand still; its clock stops with it,
    // so nothing of that time is rendered later.
    void setRenderStalled(const std::string& uid, bool stalled);
    // A held device's render thread is held back while the device keeps its clock: nothing is
    // rendered and render times stand still, and on release every frame its clock passed
    // meanwhile is rendered at once (stepped: the frames advance() was asked for), the cycles'
    // render times spread back over that span, as a render thread that was kept from running
    // catches up.
    void setRenderHeld(const std::string& uid, bool held);
    // What unavailableReason() says for the device; none unless a test sets one.
    void setUnavailableReason(const std::string& uid, std::optional<std::string> reason);
    // Output units made from now on get these faults.
    void setOutputUnitFaults(OutputUnitFaults faults);
    OutputUnitFaults outputUnitFaults() const override;

    // --- Rendering ---
    // Stepped rendering: the device renders `frames` frames now; the cycle ends at the clock's
    // current host time. Does nothing when stalled. Throws AudioEngineError invalidState for an
    // unknown device or a real-time hardware.
    void advance(const std::string& uid, std::int64_t frames);
    // Frames the device has rendered so far.
    std::int64_t renderedFrames(const std::string& uid) const;
    // Interleaved stereo the device rendered, when it captures in memory.
    std::vector<float> capturedSamples(const std::string& uid) const;
    // Closes the device's WAV recording so that the file is complete; the recording ends either
    // way. Throws WavRecorderError writeFailed when the file cannot be completed.
    void finishRecording(const std::string& uid);

    // --- Engine side ---
    std::optional<AudioObjectID> defaultOutputDevice() const override;
    bool isKnownDevice(AudioObjectID device) const override;
    void attachEngine(AudioObjectID device, const std::shared_ptr<AudioEngine>& engine) override;
    void detachEngine(const AudioEngine* engine) override;
    double deviceLatency(AudioObjectID device) const override;
    double deviceIOBufferDuration(AudioObjectID device) const override;
    std::optional<std::string> unavailableReason(AudioObjectID device) const override;
    std::optional<std::string> setupFailureReason() const override;

private:
    struct DeviceState {
        SimulatedAudioDevice description;
        bool listed = true;
        bool stalled = false;
        bool held = false;
        std::int64_t heldFrames = 0;  // stepped: what advance() asked for while held
        bool heldBack = false;        // real time: the next cycle catches up, however late
        std::optional<std::string> unavailableReason;
        std::int64_t renderedFrames = 0;
        std::vector<std::pair<const AudioEngine*, std::weak_ptr<AudioEngine>>> engines;
        std::unique_ptr<WavRecorder> recorder;
        std::int64_t recordedFrames = 0;
        std::vector<float> captured;
        // Real-time pacing.
        std::uint64_t baseHostTime = 0;
        std::int64_t baseFrames = 0;
        std::thread thread;
    };

    // Gives unnumbered streams their ids and registers the device (no render thread yet).
    DeviceState& insertDeviceLocked(SimulatedAudioDevice description);
    DeviceState* deviceLocked(const std::string& uid);
    const DeviceState* deviceLocked(const std::string& uid) const;
    DeviceState* deviceLocked(AudioObjectID id);
    const DeviceState* deviceLocked(AudioObjectID id) const;
    const SimulatedOutputStream* streamLocked(AudioObjectID id) const;
    std::optional<AudioStatus> failureLocked(AudioObjectID object, std::uint32_t selector) const;
    // Size and bytes of a value property; an error status when the object has no such property.
    AudioStatus valueLocked(AudioObjectID object, const AudioObjectPropertyAddress& address,
                            std::vector<std::uint8_t>& bytes) const;
    void renderLocked(DeviceState& device, std::int64_t frames, std::uint64_t endHostTime);
    // "<recording>.starts": one line per player that began playing on the device, the recording's
    // frame that is its player time 0. No frame: begins the file empty. Throws WavRecorderError
    // writeFailed.
    static void recordPlayerStart(const std::filesystem::path& recording, std::optional<std::int64_t> frame);
    // Renders `frames` in cycles of at most 4096 frames, the last one ending at `endHostTime`.
    void renderSpanLocked(DeviceState& device, std::int64_t frames, std::uint64_t endHostTime);
    void realTimeLoop(AudioObjectID id);
    // Takes the device's engines off it and stops them (AudioHardware::stopEngines).
    std::vector<std::shared_ptr<AudioEngine>> stopEnginesOnLocked(DeviceState& device, EngineStop why);

    AudioTopology::Rendering rendering_;
    mutable std::mutex mutex_;
    std::condition_variable stopCondition_;
    bool stopping_ = false;
    std::map<AudioObjectID, std::unique_ptr<DeviceState>> devices_;
    std::vector<AudioObjectID> order_;  // device list order
    std::optional<AudioObjectID> defaultOutput_;
    std::map<std::pair<AudioObjectID, std::uint32_t>, AudioStatus> failures_;
    bool allReadsFail_ = false;
    std::optional<std::string> setupFailureReason_;  // set once, before the hardware is shared
    OutputUnitFaults unitFaults_;
    AudioObjectID nextStreamID_ = 1000;
};

}  // namespace sorvanti
