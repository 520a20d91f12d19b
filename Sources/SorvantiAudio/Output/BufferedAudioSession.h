#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "SorvantiAudio/Output/AudioHostClockBridge.h"
#include "SorvantiAudio/Output/AudioSessionFailure.h"
#include "SorvantiAudio/Output/AudioSessionTimeline.h"
#include "SorvantiAudio/Output/NativeEvidenceReadProbe.h"
#include "SorvantiAudio/Output/OutputLatencySamplingBudget.h"
#include "SorvantiCore/PlaybackExtent.h"
#include "SorvantiCore/StereoFrame.h"
#include "SorvantiPlatform/AudioEngine.h"
#include "SorvantiPlatform/AudioHardware.h"
#include "SorvantiSupport/Uuid.h"

namespace sorvanti {

// One attempt at audible output: one audio engine with one player node on its main mixer,
// optionally bound to one output device by UID, fed block by block from a block source. At most
// four buffers of 4096 frames are scheduled ahead of what the hardware has rendered, or as many
// as a device with a longer I/O buffer needs to find a cycle of it ahead (the device's
// outputIOBufferDuration, read once when the session is made). Every
// service pass checks that the engine, the device and the configuration are still the ones
// started, reads how far the node has rendered and tops it up. Any fault stops the engine and
// leaves the session halted for good: recovery builds a new session, with a new output epoch.
//
// The session also reads the output clock: readNativeEvidenceClock walks the player node's last
// render time step by step, keeps how far it got in lastNativeEvidenceProbe, and turns a good
// reading into an evidence reading through the host clock bridge. Host and wall time come from
// the hardware's clock.
//
// Threads: every operation runs on the owner's thread. The only other thread is the one posting
// the engine's configuration-change notification, whose handler only sets a flag under its own
// lock. Not copyable; the engine, the node and the notification registration live and end with
// the session.
class BufferedAudioSession final {
public:
    enum class Mode {
        // Offline manual rendering, at most 1024 frames per render call; no device.
        offline,
        // The given device or the system default; volume 0 and every buffer silent.
        mutedDevice,
        // The ready headphone output; volume 0.125; at most one minute of frames.
        headphoneAudition,
        // The ready headphone output at the trial gain.
        headphoneTrialDevice,
        // The ready headphone output at volume 1.
        headphoneDevice,
    };

    // Returns a block of exactly the asked frame count, or nothing when none is ready yet.
    using AvailableProducer = AudioSessionTimeline::Producer;
    // Always returns a block.
    using Producer = std::function<std::vector<StereoFrame>(std::int64_t frameCount)>;

    static constexpr std::int64_t maximumTotalFrames = 16'588'800'000;
    static constexpr std::uint32_t offlineMaximumFrameCount = 1024;
    static constexpr float auditionVolume = 0.125f;

    // Builds the engine and node, binds the device and registers for configuration changes;
    // nothing runs until start. `hardware` is the simulated audio system to play on (by default
    // the process-wide one). Throws, leaving nothing running:
    // - AudioSessionFailure invalidState: a trial gain not finite, not in (0, 1], or other than 1
    //   outside headphoneTrialDevice; an audition that is continuous or longer than one minute;
    //   a device UID in offline mode;
    // - AudioFileFailure unsupportedFormat: a sample rate other than 44100 or 48000;
    // - OutputDeviceFailure unavailable: a headphone mode without a UID, or with one that is not
    //   the selection of a fresh headphone inspection; the errors of binding the device;
    // - BufferWindowError from the window (a finite extent ending at frame 0 or below);
    // - AudioEngineError from enabling offline rendering.
    BufferedAudioSession(std::int64_t sampleRate, PlaybackExtent extent, Mode mode,
                         std::optional<std::string> outputDeviceUID, float headphoneTrialGain,
                         AvailableProducer availableProducer, std::shared_ptr<AudioHardware> hardware = nullptr);

    // A finite extent of `totalFrames` (1...16588800000, else BufferWindowError
    // invalidConfiguration) at trial gain 1; otherwise as the constructor.
    static std::unique_ptr<BufferedAudioSession> makeFinite(std::int64_t sampleRate, std::int64_t totalFrames,
                                                            Mode mode, std::optional<std::string> outputDeviceUID,
                                                            AvailableProducer availableProducer,
                                                            std::shared_ptr<AudioHardware> hardware = nullptr);
    // The same with a source that always has a block ready.
    static std::unique_ptr<BufferedAudioSession> makeFiniteAlwaysReady(
        std::int64_t sampleRate, std::int64_t totalFrames, Mode mode, std::optional<std::string> outputDeviceUID,
        Producer producer, std::shared_ptr<AudioHardware> hardware = nullptr);

    // Removes the notification observer and stops the node and the engine.
    ~BufferedAudioSession();
    BufferedAudioSession(const BufferedAudioSession&) = delete;
    BufferedAudioSession& operator=(const BufferedAudioSession&) = delete;

    // Prefills the node, starts the engine and plays at once, or at `atHostTime` (0.05...30 s
    // ahead of now and of the last render). Throws AudioSessionFailure invalidState unless idle
    // (nothing changes); every other failure halts: AudioHostClockFailure requiresDeviceOutput
    // (a host time in offline mode), the deadline errors, AudioSessionFailure producerNotReady
    // (no block at all), the source's and the timeline's errors, the engine's start error,
    // OutputDeviceFailure differentDevice or the device read error.
    void start(std::optional<std::uint64_t> atHostTime = std::nullopt);
    // One pass while running: checks configuration (configurationChanged), engine
    // (engineStopped) and device (differentDevice, or the read error), observes the rendered
    // frame and tops the node up. Observes nothing before the node has a valid player time.
    // Throws invalidState unless running (not halting); every other failure halts.
    void service();
    // running -> finished once a finite extent has been rendered to its end; stops the node and
    // the engine. On failure (invalidState) nothing changes.
    void finish();
    // Halts the timeline and stops the node and the engine. Idempotent.
    void halt();

    // Reads the node's render time as evidence. Returns nothing while no reading exists yet
    // (nothing rendered, or the scheduled start not reached). Throws, without halting:
    // AudioSessionFailure invalidState (not running), configurationChanged, engineStopped;
    // AudioHostClockFailure requiresDeviceOutput (offline), invalidPlayerTime (another sample
    // rate, or a position not covered by submitted audio), the bridge's capture and
    // projection errors; OutputDeviceFailure differentDevice or the device read error. Every
    // outcome leaves its probe in lastNativeEvidenceProbe.
    std::optional<NativeAudioEvidenceReading> readNativeEvidenceClock();
    // The native clock part of a reading whose frame lies before a finite end (any frame when
    // continuous); nothing otherwise. Errors as readNativeEvidenceClock.
    std::optional<NativeAudioClockReading> readNativeClock();
    // Offline mode only: the evidence frame of the engine's manual-rendering position. Throws
    // invalidState (another mode, not running), configurationChanged, engineStopped,
    // AudioHostClockFailure invalidPlayerTime.
    std::int64_t readOfflineEvidencePositionForTesting();
    const std::optional<NativeEvidenceReadProbe>& lastNativeEvidenceProbe() const { return lastNativeEvidenceProbe_; }

    // Posts the engine's configuration-change notification.
    void injectConfigurationNotificationForTesting();

    AudioEngine& engine() const { return *engine_; }
    const AudioPlayerNode& node() const { return *node_; }
    const UUID& outputEpoch() const { return outputEpoch_; }
    const AudioFormat& format() const { return format_; }
    Mode mode() const { return mode_; }
    const std::optional<std::string>& requiredOutputUID() const { return requiredOutputUID_; }
    std::optional<std::uint64_t> scheduledStartHostTime() const { return scheduledStartHostTime_; }
    BufferedAudioSessionState state() const { return timeline_.state(); }
    BufferedAudioSupplyState supplyState() const { return timeline_.supplyState(); }
    const PlaybackBufferQueue& window() const { return timeline_.window(); }
    // The output device's I/O buffer as the session was made (0 offline and for a device that
    // reports none): its render time stands still for up to that long between cycles.
    double outputIOBufferDuration() const { return ioBufferDuration_; }
    // The hardware stopped the session's engine because its device went away or changed under
    // it (AudioEngine::outputDeviceWentAway): whatever the session then failed with, its output
    // was lost, not failed.
    bool outputDeviceWentAway() const { return engine_->outputDeviceWentAway(); }

private:
    class ConfigurationSignal;

    const Clock& clock() const { return engine_->hardware()->clock(); }
    bool configurationChanged() const;
    void fill();
    void checkOutputDevice();
    // Runs `step`; on any error halts and rethrows.
    template <typename Body>
    void haltingOnError(Body&& body);
    std::optional<NativeAudioEvidenceReading> walkNativeRead(NativeEvidenceReadProbe& probe);

    std::shared_ptr<AudioEngine> engine_;
    UUID outputEpoch_;
    std::shared_ptr<AudioPlayerNode> node_;
    AudioFormat format_;
    AudioSessionTimeline timeline_;
    Mode mode_;
    std::optional<std::string> requiredOutputUID_;
    AvailableProducer producer_;
    std::shared_ptr<ConfigurationSignal> changed_;
    std::optional<std::uint64_t> observer_;
    std::optional<std::uint64_t> scheduledStartHostTime_;
    OutputLatencySamplingBudget latencySampling_;
    double ioBufferDuration_ = 0;
    std::optional<NativeEvidenceReadProbe> lastNativeEvidenceProbe_;
};

}  // namespace sorvanti
