/*
 * Plays blocks of stereo samples through an engine and a player node, while an
 * AudioSessionTimeline decides how many blocks may be queued and which calls are allowed. start()
 * fills the window, starts engine and node, and marks the timeline running last. The owner then
 * calls service() repeatedly to record the rendered position and top up the queue, until finish()
 * succeeds or an error halts all three. Clock readings draw on the same node and timeline, but a
 * failed reading does not halt the session. The configuration signal carries a change from the
 * notifying thread to the owner.
 */
#include "SorvantiAudio/Output/BufferedAudioSession.h"

#include <algorithm>
#include <cmath>
#include <mutex>

#include "SorvantiAudio/Assets/AudioClipFile.h"
#include "SorvantiAudio/Assets/AudioFileFailure.h"
#include "SorvantiAudio/Output/HeadphoneOutputCheck.h"
#include "SorvantiAudio/Output/OutputDeviceInfo.h"
#include "SorvantiCore/BufferWindowError.h"

namespace sorvanti {

namespace {

using S = AudioSessionFailure;
using Mode = BufferedAudioSession::Mode;
using Step = NativeEvidenceReadProbe::Step;

bool isHeadphoneMode(Mode mode) {
    return mode == Mode::headphoneAudition || mode == Mode::headphoneTrialDevice || mode == Mode::headphoneDevice;
}

// Construction checks that come before the window is built, in their order; the session's format.
AudioFormat checkedFormat(std::int64_t sampleRate, const PlaybackExtent& extent, Mode mode,
                          const std::optional<std::string>& outputDeviceUID, float trialGain,
                          const AudioHardware& hardware) {
    // The gain must lie above 0 and at most 1, and only headphoneTrialDevice may use a value other
    // than 1: 0.5 in headphoneDevice mode is refused, not ignored.
    if (!std::isfinite(trialGain) || !(trialGain > 0) || trialGain > 1 ||
        (mode != Mode::headphoneTrialDevice && trialGain != 1)) {
        throw S(S::Case::invalidState);
    }
    if (sampleRate != 44100 && sampleRate != 48000) throw AudioFileFailure(AudioFileFailure::Case::unsupportedFormat);
    if (mode == Mode::headphoneAudition) {
        // An audition needs a finite extent of at most 60 seconds, which at 48000 Hz is 2880000
        // frames.
        const auto end = extent.endFrame();
        if (!end || *end <= 0 || *end > sampleRate * 60) throw S(S::Case::invalidState);
    }
    if (isHeadphoneMode(mode)) {
        // Headphone modes need a named device that is already the selected one at construction;
        // checkOutputDevice() later compares the name with the engine's actual output.
        if (!outputDeviceUID || outputDeviceUID->empty() ||
            HeadphoneOutputInspection::capture(hardware).selectedUID != *outputDeviceUID) {
            throw OutputDeviceFailure(OutputDeviceFailure::Case::unavailable);
        }
    }
    return AudioFormat::standard(static_cast<double>(sampleRate), 2);
}

// Mixer volume for the device modes; the constructor does not call this for offline. mutedDevice
// gets 0 here, and fill() additionally asks for silent buffers.
float volume(Mode mode, float trialGain) {
    switch (mode) {
    case Mode::mutedDevice: return 0;
    case Mode::headphoneAudition: return BufferedAudioSession::auditionVolume;
    case Mode::headphoneTrialDevice: return trialGain;
    case Mode::offline:
    case Mode::headphoneDevice: break;
    }
    return 1;
}

// The frames a device renders at once with an I/O buffer this long, rounded up and one more
// (a converting device's cycles take one frame more now and then).
std::int64_t cycleFrames(double ioBufferDuration, std::int64_t sampleRate) {
    // A duration of 0.25 s at 48000 Hz gives 12000 + 1 = 12001 frames, which bufferCapacityFor()
    // turns into 3 blocks plus 3, a window of 6 buffers.
    return ioBufferDuration > 0 ? static_cast<std::int64_t>(std::ceil(ioBufferDuration * static_cast<double>(sampleRate))) + 1
                                : 0;
}

// The cast truncates, so adding 2 covers both the rounding up and the extra frame of
// cycleFrames(). The assertion ties the longest allowed I/O buffer to the largest window; changing
// either constant may require changing the other.
static_assert(AudioSessionTimeline::bufferCapacityFor(
                  static_cast<std::int64_t>(AudioHardware::maximumIOBufferDuration * 48000) + 2) ==
              AudioSessionTimeline::maximumBufferCapacity);

PlaybackExtent finiteExtent(std::int64_t totalFrames) {
    if (totalFrames < 1 || totalFrames > BufferedAudioSession::maximumTotalFrames) {
        throw BufferWindowError(BufferWindowError::Case::invalidConfiguration);
    }
    return PlaybackExtent::finite(totalFrames);
}

}  // namespace

// Set by the engine's configuration-change notification on the posting thread, read by the
// owner; never cleared.
class BufferedAudioSession::ConfigurationSignal {
public:
    void set() {
        std::lock_guard lock(mutex_);
        changed_ = true;
    }
    bool isSet() const {
        std::lock_guard lock(mutex_);
        return changed_;
    }

private:
    mutable std::mutex mutex_;
    bool changed_ = false;
};

// Members are initialised in their declaration order, and format_ relies on it: engine_ must
// already exist, and outputDeviceUID must not yet have been moved into requiredOutputUID_.
BufferedAudioSession::BufferedAudioSession(std::int64_t sampleRate, PlaybackExtent extent, Mode mode,
                                           std::optional<std::string> outputDeviceUID, float headphoneTrialGain,
                                           AvailableProducer availableProducer, std::shared_ptr<AudioHardware> hardware)
    : engine_(AudioEngine::make(std::move(hardware))),
      outputEpoch_(UUID::random()),
      node_(std::make_shared<AudioPlayerNode>()),
      format_(checkedFormat(sampleRate, extent, mode, outputDeviceUID, headphoneTrialGain, *engine_->hardware())),
      timeline_(extent),
      mode_(mode),
      requiredOutputUID_(std::move(outputDeviceUID)),
      producer_(std::move(availableProducer)),
      changed_(std::make_shared<ConfigurationSignal>()) {
    // An offline session refuses a device name. Binding precedes the I/O buffer query below,
    // because that duration decides the window size.
    if (requiredOutputUID_) {
        if (mode_ == Mode::offline) throw S(S::Case::invalidState);
        OutputDeviceInfo::bind(*engine_, *requiredOutputUID_);
    }
    engine_->attach(node_);
    engine_->connect(node_, format_);
    if (mode_ == Mode::offline) {
        engine_->enableManualRenderingMode(format_, offlineMaximumFrameCount);
    } else {
        engine_->mainMixerNode().setOutputVolume(volume(mode_, headphoneTrialGain));
        // The device's I/O buffer, decided once: the window holds a cycle of it ahead, and the
        // clock and stall checks allow for a render time that stands still that long.
        const double duration = engine_->outputIOBufferDuration();
        // std::clamp would let NaN through, hence the separate finiteness test. A duration of 0
        // leads to a cycle of 0 frames and so to the minimum window of 4 buffers.
        ioBufferDuration_ = std::isfinite(duration) ? std::clamp(duration, 0.0, AudioHardware::maximumIOBufferDuration) : 0;
        // Replaces the default-sized timeline from the initialiser list. Nothing has been filled
        // yet, so no progress is lost; an offline session keeps the default one.
        timeline_ = AudioSessionTimeline(
            extent, AudioSessionTimeline::bufferCapacityFor(cycleFrames(ioBufferDuration_, sampleRate)));
    }
    // The callback holds the shared signal and not the session, so a notification on another
    // thread touches only state guarded by the mutex and does not depend on the session's
    // lifetime.
    observer_ = engine_->addConfigurationChangeObserver([signal = changed_] { signal->set(); });
}

std::unique_ptr<BufferedAudioSession> BufferedAudioSession::makeFinite(std::int64_t sampleRate,
                                                                       std::int64_t totalFrames, Mode mode,
                                                                       std::optional<std::string> outputDeviceUID,
                                                                       AvailableProducer availableProducer,
                                                                       std::shared_ptr<AudioHardware> hardware) {
    return std::make_unique<BufferedAudioSession>(sampleRate, finiteExtent(totalFrames), mode,
                                                  std::move(outputDeviceUID), 1.0f, std::move(availableProducer),
                                                  std::move(hardware));
}

std::unique_ptr<BufferedAudioSession> BufferedAudioSession::makeFiniteAlwaysReady(
    std::int64_t sampleRate, std::int64_t totalFrames, Mode mode, std::optional<std::string> outputDeviceUID,
    Producer producer, std::shared_ptr<AudioHardware> hardware) {
    // The wrapper returns a filled optional each time, so a session built this way never reports
    // waitingForProducer.
    AvailableProducer available = [producer = std::move(producer)](std::int64_t frameCount) {
        return std::optional<std::vector<StereoFrame>>(producer(frameCount));
    };
    return makeFinite(sampleRate, totalFrames, mode, std::move(outputDeviceUID), std::move(available),
                      std::move(hardware));
}

BufferedAudioSession::~BufferedAudioSession() {
    if (observer_) engine_->removeConfigurationChangeObserver(*observer_);
    node_->stop();
    engine_->stop();
}

bool BufferedAudioSession::configurationChanged() const { return changed_->isSet(); }

// Runs a step that must not leave the session half working: on any exception, timeline, node and
// engine are stopped before the caller sees the error.
template <typename Body>
void BufferedAudioSession::haltingOnError(Body&& body) {
    try {
        body();
    } catch (...) {
        halt();
        throw;
    }
}

// May run after the timeline has already halted itself, as when a failing fill() rethrows through
// haltingOnError(), so it has to tolerate repetition.
void BufferedAudioSession::halt() {
    timeline_.halt();
    node_->stop();
    engine_->stop();
}

void BufferedAudioSession::fill() {
    const bool silent = mode_ == Mode::mutedDevice;
    timeline_.fill(producer_, [&](const std::vector<StereoFrame>& block) {
        node_->scheduleBuffer(AudioClipFile::buffer(block, format_, silent));
    });
}

// Dereferences requiredOutputUID_ unchecked, so callers must first test that it is set.
void BufferedAudioSession::checkOutputDevice() {
    if (OutputDeviceInfo::actualOutput(*engine_).uid != *requiredOutputUID_) {
        throw OutputDeviceFailure(OutputDeviceFailure::Case::differentDevice);
    }
}

void BufferedAudioSession::start(std::optional<std::uint64_t> atHostTime) {
    // Tested outside haltingOnError(), so a second start() throws without stopping a session that
    // is already playing.
    if (timeline_.state() != BufferedAudioSessionState::idle) throw S(S::Case::invalidState);
    haltingOnError([&] {
        if (atHostTime) {
            if (mode_ == Mode::offline) {
                throw AudioHostClockFailure(AudioHostClockFailure::Case::requiresDeviceOutput);
            }
            // A first check before any block is pulled; no render time exists to compare with yet.
            AudioHostClockBridge::validateStartDeadline(*atHostTime, clock().hostTicks(), std::nullopt);
        }
        fill();
        // Within haltingOnError(), so a source with no first block halts the session for good,
        // although the timeline's own start() would leave it idle.
        if (timeline_.window().pendingBuffers() < 1) throw S(S::Case::producerNotReady);
        engine_->prepare();
        engine_->start();
        // The device is checked once the engine runs but before play(), so a mismatch throws
        // before playback is requested.
        if (requiredOutputUID_) checkOutputDevice();
        if (!atHostTime) {
            node_->play();
        } else {
            std::optional<std::uint64_t> lastRender;
            if (const auto render = node_->lastRenderTime(); render && render->hostTimeValid) {
                lastRender = render->hostTime;
            }
            // Filling and starting the engine take time, so the deadline is checked again with a
            // fresh clock value, now also against the last render time if its host time is valid.
            AudioHostClockBridge::validateStartDeadline(*atHostTime, clock().hostTicks(), lastRender);
            node_->play(*atHostTime);
            scheduledStartHostTime_ = *atHostTime;
        }
        // Comes last, so service() and the clock reads refuse to work until the node has been told
        // to play.
        timeline_.start();
    });
}

void BufferedAudioSession::service() {
    if (timeline_.state() != BufferedAudioSessionState::running) throw S(S::Case::invalidState);
    haltingOnError([&] {
        if (configurationChanged()) throw S(S::Case::configurationChanged);
        if (!engine_->isRunning()) throw S(S::Case::engineStopped);
        if (requiredOutputUID_) checkOutputDevice();
        // Stays empty while the node has no usable time; the observation is then skipped, but the
        // top-up still happens.
        std::optional<std::int64_t> rendered;
        if (mode_ == Mode::offline) {
            rendered = engine_->manualRenderingSampleTime();
        } else if (const auto render = node_->lastRenderTime()) {
            if (const auto player = node_->playerTime(*render); player && player->sampleTimeValid) {
                // A negative sample time counts as frame 0 here, whereas walkNativeRead() gives no
                // reading for it.
                rendered = std::max<std::int64_t>(player->sampleTime, 0);
            }
        }
        // Observing before filling lets the top-up work from the latest rendered position.
        if (rendered) timeline_.observe(*rendered);
        // Also before the first render: a device with a long I/O buffer takes more at its first
        // cycle than the source had ready when the session started.
        fill();
    });
}

// The timeline throws first if the extent has not been rendered to its end, so a call made too
// early leaves node and engine playing.
void BufferedAudioSession::finish() {
    timeline_.finish();
    node_->stop();
    engine_->stop();
}

// Stores the probe on success and on failure alike, so lastNativeEvidenceProbe_ shows how far the
// latest read came.
std::optional<NativeAudioEvidenceReading> BufferedAudioSession::readNativeEvidenceClock() {
    NativeEvidenceReadProbe probe(Step::state);
    try {
        auto reading = walkNativeRead(probe);
        lastNativeEvidenceProbe_ = probe;
        return reading;
    } catch (...) {
        lastNativeEvidenceProbe_ = probe;
        throw;
    }
}

// Each step is recorded before its check, so the probe names the one that stopped the read. An
// empty result means no usable time yet; an exception means the session or its clock cannot give a
// valid reading.
std::optional<NativeAudioEvidenceReading> BufferedAudioSession::walkNativeRead(NativeEvidenceReadProbe& probe) {
    probe.step = Step::state;
    if (timeline_.state() != BufferedAudioSessionState::running) throw S(S::Case::invalidState);
    probe.step = Step::mode;
    if (mode_ == Mode::offline) throw AudioHostClockFailure(AudioHostClockFailure::Case::requiresDeviceOutput);
    probe.step = Step::configuration;
    if (configurationChanged()) throw S(S::Case::configurationChanged);
    probe.step = Step::engine;
    if (!engine_->isRunning()) throw S(S::Case::engineStopped);
    probe.step = Step::outputIdentity;
    if (requiredOutputUID_) checkOutputDevice();

    probe.step = Step::renderTime;
    const auto render = node_->lastRenderTime();
    if (!render || !render->hostTimeValid) return std::nullopt;
    const auto player = node_->playerTime(*render);
    if (!player || !player->sampleTimeValid || player->sampleTime < 0) return std::nullopt;
    probe.renderHostTime = render->hostTime;
    probe.playerSampleTime = player->sampleTime;
    probe.playerSampleRate = player->sampleRate;
    probe.formatSampleRate = format_.sampleRate;
    probe.submittedFrames = timeline_.window().submittedFrames();

    probe.step = Step::scheduledStart;
    // With a scheduled start at host time 5000, a render time of 4000 gives no reading, while 5000
    // itself passes.
    if (scheduledStartHostTime_ && *scheduledStartHostTime_ > render->hostTime) return std::nullopt;
    probe.step = Step::sampleRate;
    // Player frames are used as session frames without conversion, so both rates must be exactly
    // equal.
    if (player->sampleRate != format_.sampleRate) {
        throw AudioHostClockFailure(AudioHostClockFailure::Case::invalidPlayerTime);
    }

    probe.step = Step::hostCapture;
    // The span is kept even when the bridge then refuses the capture as slow.
    const auto bridge = AudioHostClockBridge::capture(clock(), probe.captureSpanSeconds);

    probe.step = Step::conversion;
    probe.captureHostTime = bridge.hostTime();
    probe.renderToCaptureSeconds = AudioHostClockBridge::seconds(render->hostTime, bridge.hostTime());
    const auto latency =
        latencySampling_.sample(bridge.hostTime(), [&] { return node_->outputPresentationLatency(); });
    auto reading = bridge.evidenceReading(render->hostTime, player->sampleTime, outputEpoch_,
                                          timeline_.window().submittedFrames(), timeline_.window().extent(), latency,
                                          ioBufferDuration_);

    probe.step = Step::configurationAfterConversion;
    // The signal can be set from another thread during the steps above, so a reading that overlaps
    // a change is discarded.
    if (configurationChanged()) throw S(S::Case::configurationChanged);
    probe.step = Step::complete;
    return reading;
}

std::optional<NativeAudioClockReading> BufferedAudioSession::readNativeClock() {
    const auto reading = readNativeEvidenceClock();
    if (!reading) return std::nullopt;
    const auto end = timeline_.window().extent().endFrame();
    // Frames count from 0, so with an end of 48000 the last playable frame is 47999 and a reading
    // at 48000 is dropped. readNativeEvidenceClock() still returns it.
    if (end && reading->nativeClock.observation.frame() >= *end) return std::nullopt;
    return reading->nativeClock;
}

std::int64_t BufferedAudioSession::readOfflineEvidencePositionForTesting() {
    if (mode_ != Mode::offline || timeline_.state() != BufferedAudioSessionState::running) {
        throw S(S::Case::invalidState);
    }
    if (configurationChanged()) throw S(S::Case::configurationChanged);
    if (!engine_->isRunning()) throw S(S::Case::engineStopped);
    // Manual rendering supplies the player frame, and the timeline applies its coverage rule, so a
    // position past a fully submitted end comes back as the end.
    return timeline_.evidenceFrame(engine_->manualRenderingSampleTime());
}

void BufferedAudioSession::injectConfigurationNotificationForTesting() { engine_->postConfigurationChange(); }

}  // namespace sorvanti
