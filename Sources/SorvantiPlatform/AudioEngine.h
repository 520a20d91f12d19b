#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "SorvantiPlatform/AudioHardwareProperties.h"
#include "SorvantiSupport/Error.h"

// The audio engine stand-in: an engine with a main mixer, an output unit bound to a device, one
// player node, offline manual rendering and a configuration-change notification. The simulated
// hardware (AudioHardware) pulls rendered frames from running engines.
namespace sorvanti {

class AudioHardware;
class AudioEngine;

class AudioEngineError : public Error {
    SORVANTI_ERROR_CASES(AudioEngineError, invalidState, invalidFormat, deviceUnavailable, renderFailed)
};

// The platform's standard format: deinterleaved 32-bit float at a sample rate.
struct AudioFormat {
    double sampleRate = 48000;
    std::uint32_t channelCount = 2;
    static AudioFormat standard(double sampleRate, std::uint32_t channels) { return {sampleRate, channels}; }
    friend bool operator==(const AudioFormat&, const AudioFormat&) = default;
};

// A buffer of deinterleaved float samples.
class AudioPCMBuffer {
public:
    // Throws AudioEngineError invalidFormat for no channels or a capacity of 0.
    AudioPCMBuffer(AudioFormat format, std::uint32_t frameCapacity);

    const AudioFormat& format() const { return format_; }
    std::uint32_t frameCapacity() const { return frameCapacity_; }
    std::uint32_t frameLength() const { return frameLength_; }
    // Throws invalidFormat beyond the capacity.
    void setFrameLength(std::uint32_t length);
    float* channelData(std::uint32_t channel) { return channels_.at(channel).data(); }
    const float* channelData(std::uint32_t channel) const { return channels_.at(channel).data(); }

private:
    AudioFormat format_;
    std::uint32_t frameCapacity_;
    std::uint32_t frameLength_ = 0;
    std::vector<std::vector<float>> channels_;
};

// A render or player time: host time and sample time, each with its validity.
struct AudioTime {
    std::uint64_t hostTime = 0;
    bool hostTimeValid = false;
    std::int64_t sampleTime = 0;
    bool sampleTimeValid = false;
    double sampleRate = 0;
    friend bool operator==(const AudioTime&, const AudioTime&) = default;
};

class AudioMixerNode {
public:
    float outputVolume() const;
    void setOutputVolume(float volume);

private:
    friend class AudioEngine;
    mutable std::mutex mutex_;
    float volume_ = 1.0f;
};

// The output unit of an engine; its current device is the property the platform exposes.
// Any thread.
class AudioOutputUnit {
public:
    // Sets the unit's current device; an unknown device gives a bad-object status.
    AudioStatus setCurrentDevice(AudioObjectID device);
    // The bound device, or the system's default output when never bound.
    AudioStatus currentDevice(AudioObjectID& device) const;
    bool followsDefault() const;

private:
    friend class AudioEngine;
    explicit AudioOutputUnit(std::shared_ptr<AudioHardware> hardware) : hardware_(std::move(hardware)) {}
    std::shared_ptr<AudioHardware> hardware_;
    mutable std::mutex mutex_;
    std::optional<AudioObjectID> bound_;
};

// The player node: plays scheduled buffers in order from when it is told to play; its player
// time counts frames since then, also while no buffer is left (silence). Owner-thread calls;
// the render side is the hardware's.
class AudioPlayerNode {
public:
    AudioPlayerNode() = default;
    AudioPlayerNode(const AudioPlayerNode&) = delete;
    AudioPlayerNode& operator=(const AudioPlayerNode&) = delete;

    // Queues a buffer after those already scheduled; the node keeps the buffer (pass a
    // temporary to hand it over without a copy). Throws invalidFormat unless the buffer's
    // channel count matches the node's connection and it holds at least one frame.
    void scheduleBuffer(AudioPCMBuffer buffer);
    // Plays from the next rendered frame. Throws invalidState when the engine is not running.
    void play();
    // Plays from the first frame whose host time is at or after `hostTime`. Throws invalidState
    // when the engine is not running or renders offline.
    void play(std::uint64_t hostTime);
    // Stops playing and drops every scheduled buffer.
    void stop();
    bool isPlaying() const;

    // The time at the end of the most recent render cycle (node time); absent before the first.
    std::optional<AudioTime> lastRenderTime() const;
    // Player time for a node time: absent when the node is not playing; sample time not valid
    // while a start is pending or before it.
    std::optional<AudioTime> playerTime(const AudioTime& nodeTime) const;
    // Seconds from rendering to presentation at the device; 0 without a device.
    double outputPresentationLatency() const;

    // Frames not yet played out of the scheduled buffers (tests).
    std::int64_t queuedFrames() const;

private:
    friend class AudioEngine;
    // Render `frames` into left/right (overwritten). Node times run from `nodeSampleStart`;
    // the cycle ends at `endHostTime` (absent offline), one frame lasts `framePeriodTicks`.
    // Returns the frame of the cycle that is player time 0 when the node began playing in it.
    std::optional<std::int64_t> render(std::int64_t frames, std::int64_t nodeSampleStart, std::optional<std::uint64_t> endHostTime,
                double framePeriodTicks, float* left, float* right);
    void reset();

    mutable std::mutex mutex_;
    AudioEngine* engine_ = nullptr;  // set on attach; the engine outlives its use
    AudioFormat format_;
    std::deque<AudioPCMBuffer> queue_;
    std::size_t queueOffset_ = 0;           // frames already played of the front buffer
    bool playing_ = false;
    bool started_ = false;
    std::optional<std::uint64_t> startHostTime_;
    std::int64_t playerStartSample_ = 0;
    std::optional<AudioTime> lastRenderTime_;
};

enum class AudioEngineManualRenderingStatus { success, insufficientDataFromInputNode, cannotDoInCurrentContext, error };

// One engine. Held by shared_ptr (the hardware keeps a weak reference to post notifications).
// Owner-thread calls except the notification observers, which run on the posting thread.
class AudioEngine : public std::enable_shared_from_this<AudioEngine> {
public:
    // An engine on the given hardware (by default the process-wide one).
    static std::shared_ptr<AudioEngine> make(std::shared_ptr<AudioHardware> hardware = nullptr);
    ~AudioEngine();
    AudioEngine(const AudioEngine&) = delete;
    AudioEngine& operator=(const AudioEngine&) = delete;

    const std::shared_ptr<AudioHardware>& hardware() const { return hardware_; }
    AudioMixerNode& mainMixerNode() { return mixer_; }
    // Absent when the platform gave the engine no output unit.
    AudioOutputUnit* outputUnit() { return outputUnit_.get(); }

    // Attaches the engine's one player node; throws invalidState for a second node.
    void attach(const std::shared_ptr<AudioPlayerNode>& node);
    // Connects the node to the main mixer in `format` (1 or 2 channels); throws invalidFormat.
    void connect(const std::shared_ptr<AudioPlayerNode>& node, AudioFormat format);

    // Offline manual rendering with at most `maximumFrameCount` frames per call (1...4096).
    // Throws invalidState while running, invalidFormat for a bad format or maximum.
    void enableManualRenderingMode(AudioFormat format, std::uint32_t maximumFrameCount);
    bool isInManualRenderingMode() const;
    std::uint32_t manualRenderingMaximumFrameCount() const;
    std::int64_t manualRenderingSampleTime() const;
    // Renders the next frames into `buffer` (mixed output). Throws renderFailed for 0 frames,
    // more than the maximum or the buffer's capacity; invalidState unless running offline.
    AudioEngineManualRenderingStatus renderOffline(std::uint32_t frameCount, AudioPCMBuffer& buffer);

    void prepare() {}
    // Starts rendering: offline at once; otherwise on the output unit's current device, which
    // must exist and be alive (deviceUnavailable). A device that drops the engine while it starts
    // leaves it stopped, with the configuration change posted.
    void start();
    void stop();
    bool isRunning() const;
    // The hardware stopped the engine because its device went away or changed under it
    // (AudioHardware::EngineStop::deviceWentAway), not because the device, still there, reported a
    // change or failed. Stays set.
    bool outputDeviceWentAway() const;

    // Configuration-change notification. The handler runs on the posting thread and must only
    // touch state of its own under its own lock.
    std::uint64_t addConfigurationChangeObserver(std::function<void()> handler);
    void removeConfigurationChangeObserver(std::uint64_t token);
    void postConfigurationChange();

    // The device the engine renders on while running (hardware side).
    std::optional<AudioObjectID> runningDevice() const;
    // The I/O buffer of the device the output unit plays to (the running one, else the current
    // one), in seconds (AudioHardware::deviceIOBufferDuration); 0 offline or without a device.
    double outputIOBufferDuration() const;

private:
    friend class AudioHardware;
    explicit AudioEngine(std::shared_ptr<AudioHardware> hardware);
    // Hardware side: mix `frames` into interleaved stereo `output` (accumulating). Returns the
    // frame of the cycle that is its player's time 0 when the player began playing in it.
    std::optional<std::int64_t> renderCycle(std::int64_t frames, std::uint64_t endHostTime, double deviceRate, float* output);
    // Hardware side: the device played `frames` of silence without the engine.
    void skipCycle(std::int64_t frames);
    // Hardware side: whether the engine runs and its player plays with no more than `frames` of
    // its scheduled buffers left, so that a cycle of `frames` now would leave it nothing.
    bool playerRunsShortOf(std::int64_t frames) const;
    // Hardware side: the device went away or changed under the engine (`wentAway`), or reported
    // a change or failed while still there.
    void stopForHardwareChange(bool wentAway);
    double deviceLatency() const;

    std::shared_ptr<AudioHardware> hardware_;
    AudioMixerNode mixer_;
    std::unique_ptr<AudioOutputUnit> outputUnit_;

    mutable std::mutex mutex_;
    std::shared_ptr<AudioPlayerNode> player_;
    bool running_ = false;
    bool deviceWentAway_ = false;
    std::optional<AudioObjectID> runningDevice_;
    std::int64_t nodeSampleTime_ = 0;
    std::optional<AudioFormat> manualFormat_;
    std::uint32_t manualMaximum_ = 0;

    std::mutex observersMutex_;
    std::uint64_t nextToken_ = 1;
    std::map<std::uint64_t, std::function<void()>> observers_;

    friend class AudioPlayerNode;
};

}  // namespace sorvanti
