/*
 * Plays the queued buffers of one player node through a volume stage, either into a hardware
 * device's cycles or into a buffer the caller renders offline. A node is attached, then connected
 * with a format, and the engine must be started before the node can play; after that renderCycle()
 * or renderOffline() pulls samples from the node's queue. Both advance one running sample count,
 * from which node and player times are derived. Where the engine's and the node's mutexes are both
 * needed, the engine's is taken first, so node methods let go of their own lock before calling the
 * engine.
 */
#include "SorvantiPlatform/AudioEngine.h"

#include <algorithm>
#include <cmath>

#include "SorvantiPlatform/AudioHardware.h"

namespace sorvanti {

namespace {
using E = AudioEngineError;
}

// --- AudioPCMBuffer ---

AudioPCMBuffer::AudioPCMBuffer(AudioFormat format, std::uint32_t frameCapacity)
    : format_(format), frameCapacity_(frameCapacity) {
    // Written as !(rate > 0) so that NaN is rejected as well.
    if (format.channelCount < 1 || format.channelCount > 32 || frameCapacity == 0 ||
        !(format.sampleRate > 0) || !std::isfinite(format.sampleRate)) {
        throw E(E::Case::invalidFormat);
    }
    channels_.assign(format.channelCount, std::vector<float>(frameCapacity, 0.0f));
}

void AudioPCMBuffer::setFrameLength(std::uint32_t length) {
    // Renderers trust frameLength as the number of readable samples, so it may not exceed the
    // allocated capacity. On a throw the old length stays.
    if (length > frameCapacity_) throw E(E::Case::invalidFormat, "frameLength");
    frameLength_ = length;
}

// --- AudioMixerNode ---

float AudioMixerNode::outputVolume() const {
    std::lock_guard lock(mutex_);
    return volume_;
}

void AudioMixerNode::setOutputVolume(float volume) {
    std::lock_guard lock(mutex_);
    // 1.5 becomes 1 and -0.2 becomes 0. NaN and both infinities give silence, so positive infinity
    // doesn't end up at full volume.
    volume_ = std::isfinite(volume) ? std::clamp(volume, 0.0f, 1.0f) : 0.0f;
}

// --- AudioOutputUnit ---

AudioStatus AudioOutputUnit::setCurrentDevice(AudioObjectID device) {
    if (!hardware_->isKnownDevice(device)) return audio::badObjectError;
    const auto faults = hardware_->outputUnitFaults();
    std::lock_guard lock(mutex_);
    // A redirect fault binds another device yet still returns noError, so the device really bound
    // shows only through currentDevice().
    bound_ = faults.redirect.value_or(device);
    return audio::noError;
}

// Writes `device` only when it returns noError.
AudioStatus AudioOutputUnit::currentDevice(AudioObjectID& device) const {
    const auto faults = hardware_->outputUnitFaults();
    if (faults.readStatus != audio::noError) return faults.readStatus;
    std::optional<AudioObjectID> bound;
    {
        std::lock_guard lock(mutex_);
        bound = bound_;
    }
    // While nothing is bound the default is looked up on each call, so the answer follows changes
    // of the default. With no default either, the result is unknownObject, still with noError.
    device = bound ? *bound : hardware_->defaultOutputDevice().value_or(audio::unknownObject);
    return audio::noError;
}

bool AudioOutputUnit::followsDefault() const {
    std::lock_guard lock(mutex_);
    return !bound_.has_value();
}

// --- AudioPlayerNode ---

void AudioPlayerNode::scheduleBuffer(AudioPCMBuffer buffer) {
    std::lock_guard lock(mutex_);
    // The channel count must match the format given to connect(), because the two are set and
    // checked separately. An empty buffer is refused, as is a node without an engine.
    if (engine_ == nullptr || buffer.format().channelCount != format_.channelCount || buffer.frameLength() == 0) {
        throw E(E::Case::invalidFormat, "scheduleBuffer");
    }
    queue_.push_back(std::move(buffer));
}

void AudioPlayerNode::play() {
    AudioEngine* engine = nullptr;
    {
        std::lock_guard lock(mutex_);
        // The pointer is copied and the lock dropped before isRunning(), which takes the engine's
        // mutex. renderCycle() holds that mutex while it waits for this one, so keeping this lock
        // could deadlock.
        engine = engine_;
    }
    if (engine == nullptr || !engine->isRunning()) throw E(E::Case::invalidState, "play");
    std::lock_guard lock(mutex_);
    // A repeated play() changes nothing, including a start time that is still pending.
    if (playing_) return;
    playing_ = true;
    started_ = false;
    // With no start time, playback begins at the first frame of the next rendered cycle.
    startHostTime_.reset();
}

void AudioPlayerNode::play(std::uint64_t hostTime) {
    AudioEngine* engine = nullptr;
    {
        std::lock_guard lock(mutex_);
        engine = engine_;
    }
    // Offline rendering passes no host time to render(), so a scheduled start would have no clock
    // to be measured against; it is refused in that mode.
    if (engine == nullptr || !engine->isRunning() || engine->isInManualRenderingMode()) {
        throw E(E::Case::invalidState, "play(atHostTime)");
    }
    std::lock_guard lock(mutex_);
    if (playing_) return;
    playing_ = true;
    started_ = false;
    startHostTime_ = hostTime;
}

void AudioPlayerNode::stop() {
    std::lock_guard lock(mutex_);
    reset();
}

// Expects the caller to hold mutex_, as stop() and the engine's destructor do. The format, the
// engine link and lastRenderTime_ are kept; queued audio is dropped.
void AudioPlayerNode::reset() {
    playing_ = false;
    started_ = false;
    startHostTime_.reset();
    queue_.clear();
    queueOffset_ = 0;
}

bool AudioPlayerNode::isPlaying() const {
    std::lock_guard lock(mutex_);
    return playing_;
}

std::optional<AudioTime> AudioPlayerNode::lastRenderTime() const {
    std::lock_guard lock(mutex_);
    return lastRenderTime_;
}

std::optional<AudioTime> AudioPlayerNode::playerTime(const AudioTime& nodeTime) const {
    std::lock_guard lock(mutex_);
    if (!playing_) return std::nullopt;
    AudioTime time;
    time.hostTime = nodeTime.hostTime;
    time.hostTimeValid = nodeTime.hostTimeValid;
    time.sampleRate = format_.sampleRate;
    // With a start at node sample 1000, node time 1512 gives player time 512. Before the first
    // played frame, or for a time earlier than it, only the host time and rate are filled in.
    if (started_ && nodeTime.sampleTimeValid && nodeTime.sampleTime >= playerStartSample_) {
        time.sampleTime = nodeTime.sampleTime - playerStartSample_;
        time.sampleTimeValid = true;
    }
    return time;
}

double AudioPlayerNode::outputPresentationLatency() const {
    AudioEngine* engine = nullptr;
    {
        std::lock_guard lock(mutex_);
        engine = engine_;
    }
    return engine == nullptr ? 0.0 : engine->deviceLatency();
}

std::int64_t AudioPlayerNode::queuedFrames() const {
    std::lock_guard lock(mutex_);
    std::int64_t frames = 0;
    for (const auto& buffer : queue_) frames += buffer.frameLength();
    // queueOffset_ counts the frames already played from the front buffer: two buffers of 512 with
    // an offset of 100 leave 924.
    return frames - static_cast<std::int64_t>(queueOffset_);
}

// Fills all `frames` of both channels, with silence wherever nothing plays, so callers needn't
// clear them. The result is the frame index at which playback began, set only in the cycle where
// it starts.
std::optional<std::int64_t> AudioPlayerNode::render(std::int64_t frames, std::int64_t nodeSampleStart,
                                                    std::optional<std::uint64_t> endHostTime,
                                                    double framePeriodTicks, float* left, float* right) {
    std::lock_guard lock(mutex_);
    std::int64_t first = frames;  // the first frame this node plays in the cycle
    std::optional<std::int64_t> began;
    if (playing_) {
        if (started_) {
            first = 0;
        } else if (!startHostTime_ || !endHostTime) {
            first = 0;
        } else {
            // Frame i of the cycle starts at end - (frames - i) periods.
            const double cycleStart = static_cast<double>(*endHostTime) - static_cast<double>(frames) * framePeriodTicks;
            // With 10 frames of 20000 ticks ending at 1000000, the cycle starts at 800000; a start
            // time of 850000 gives 2.5, rounded up to frame 3 so it is never early. A time already
            // past gives frame 0, and one beyond the cycle gives `frames`, meaning silence.
            const double offset = (static_cast<double>(*startHostTime_) - cycleStart) / framePeriodTicks;
            first = offset <= 0 ? 0 : std::min<std::int64_t>(frames, static_cast<std::int64_t>(std::ceil(offset)));
        }
        // If the start time lies beyond this cycle, started_ stays false and the next cycle works
        // it out again.
        if (!started_ && first < frames) {
            started_ = true;
            playerStartSample_ = nodeSampleStart + first;
            began = first;
        }
    }
    std::fill(left, left + first, 0.0f);
    std::fill(right, right + first, 0.0f);
    std::int64_t i = first;
    // A node that isn't playing has first == frames, so this loop is skipped and its queue is left
    // intact. When the queue runs dry the node stays in the playing state and the rest of the
    // cycle is silent.
    while (i < frames && !queue_.empty()) {
        const AudioPCMBuffer& front = queue_.front();
        const std::size_t length = front.frameLength();
        const auto run = static_cast<std::size_t>(std::min<std::int64_t>(
            frames - i, static_cast<std::int64_t>(length - queueOffset_)));
        const float* frontLeft = front.channelData(0) + queueOffset_;
        // A mono buffer feeds both sides from its single channel.
        const float* frontRight = (front.format().channelCount > 1 ? front.channelData(1) : front.channelData(0)) +
                                  queueOffset_;
        std::copy_n(frontLeft, run, left + i);
        std::copy_n(frontRight, run, right + i);
        i += static_cast<std::int64_t>(run);
        queueOffset_ += run;
        // If 512 frames are needed and the front buffer has 300 left, it is removed after those
        // 300, and the next buffer supplies 212, which becomes the new offset.
        if (queueOffset_ == length) {
            queue_.pop_front();
            queueOffset_ = 0;
        }
    }
    std::fill(left + i, left + frames, 0.0f);
    std::fill(right + i, right + frames, 0.0f);
    AudioTime time;
    // The time describes the end of the cycle, so that the sample time and the host time mark the
    // same moment.
    time.sampleTime = nodeSampleStart + frames;
    time.sampleTimeValid = true;
    time.sampleRate = format_.sampleRate;
    if (endHostTime) {
        time.hostTime = *endHostTime;
        time.hostTimeValid = true;
    }
    lastRenderTime_ = time;
    return began;
}

// --- AudioEngine ---

std::shared_ptr<AudioEngine> AudioEngine::make(std::shared_ptr<AudioHardware> hardware) {
    if (!hardware) hardware = AudioHardware::shared();
    // Engines must be owned by a shared_ptr, because start() hands one to the hardware through
    // shared_from_this().
    return std::shared_ptr<AudioEngine>(new AudioEngine(std::move(hardware)));
}

AudioEngine::AudioEngine(std::shared_ptr<AudioHardware> hardware) : hardware_(std::move(hardware)) {
    // Without an output unit the engine can still render offline, but start() for a device throws
    // deviceUnavailable.
    if (hardware_->outputUnitFaults().available) outputUnit_.reset(new AudioOutputUnit(hardware_));
}

AudioEngine::~AudioEngine() {
    hardware_->detachEngine(this);
    std::shared_ptr<AudioPlayerNode> player;
    {
        std::lock_guard lock(mutex_);
        player = player_;
    }
    if (player) {
        std::lock_guard lock(player->mutex_);
        // The node is shared and may outlive the engine, so its plain pointer back is cleared;
        // otherwise a later play() would call into a destroyed object.
        player->engine_ = nullptr;
        player->reset();
    }
}

void AudioEngine::attach(const std::shared_ptr<AudioPlayerNode>& node) {
    if (!node) throw E(E::Case::invalidState, "attach");
    std::lock_guard lock(mutex_);
    // An engine takes one player, and a player belongs to one engine. Attaching the same pair
    // again is harmless.
    if (player_ && player_ != node) throw E(E::Case::invalidState, "attach");
    std::lock_guard nodeLock(node->mutex_);
    if (node->engine_ != nullptr && node->engine_ != this) throw E(E::Case::invalidState, "attach");
    node->engine_ = this;
    player_ = node;
}

void AudioEngine::connect(const std::shared_ptr<AudioPlayerNode>& node, AudioFormat format) {
    // At most two channels, since render() produces just a left and a right side.
    if (format.channelCount < 1 || format.channelCount > 2 || !(format.sampleRate > 0)) {
        throw E(E::Case::invalidFormat, "connect");
    }
    std::lock_guard lock(mutex_);
    if (!node || node != player_) throw E(E::Case::invalidState, "connect");
    std::lock_guard nodeLock(node->mutex_);
    node->format_ = format;
}

void AudioEngine::enableManualRenderingMode(AudioFormat format, std::uint32_t maximumFrameCount) {
    std::lock_guard lock(mutex_);
    if (running_) throw E(E::Case::invalidState, "manual rendering while running");
    if (format.channelCount != 2 || !(format.sampleRate > 0) || maximumFrameCount == 0 || maximumFrameCount > 4096) {
        throw E(E::Case::invalidFormat, "manual rendering");
    }
    manualFormat_ = format;
    manualMaximum_ = maximumFrameCount;
    // Offline sample time counts from zero, whatever an earlier device run had reached.
    nodeSampleTime_ = 0;
}

bool AudioEngine::isInManualRenderingMode() const {
    std::lock_guard lock(mutex_);
    return manualFormat_.has_value();
}

std::uint32_t AudioEngine::manualRenderingMaximumFrameCount() const {
    std::lock_guard lock(mutex_);
    return manualMaximum_;
}

std::int64_t AudioEngine::manualRenderingSampleTime() const {
    std::lock_guard lock(mutex_);
    return manualFormat_ ? nodeSampleTime_ : 0;
}

AudioEngineManualRenderingStatus AudioEngine::renderOffline(std::uint32_t frameCount, AudioPCMBuffer& buffer) {
    std::lock_guard lock(mutex_);
    if (!manualFormat_ || !running_) throw E(E::Case::invalidState, "renderOffline");
    if (frameCount == 0 || frameCount > manualMaximum_ || frameCount > buffer.frameCapacity() ||
        buffer.format().channelCount != 2) {
        // Nothing has been rendered at this point, so neither the queue nor the sample time has
        // moved.
        throw E(E::Case::renderFailed, std::to_string(frameCount));
    }
    float* left = buffer.channelData(0);
    float* right = buffer.channelData(1);
    if (player_) {
        // No host time is passed, so a node that has just been told to play begins at frame 0, and
        // the period of 0.0 is never used.
        player_->render(frameCount, nodeSampleTime_, std::nullopt, 0.0, left, right);
    } else {
        std::fill(left, left + frameCount, 0.0f);
        std::fill(right, right + frameCount, 0.0f);
    }
    // A gain of exactly 1 leaves every sample as it is: skip the pass.
    if (const float volume = mixer_.outputVolume(); volume != 1.0f) {
        for (std::uint32_t i = 0; i < frameCount; ++i) {
            left[i] *= volume;
            right[i] *= volume;
        }
    }
    buffer.setFrameLength(frameCount);
    nodeSampleTime_ += frameCount;
    return AudioEngineManualRenderingStatus::success;
}

void AudioEngine::start() {
    {
        std::lock_guard lock(mutex_);
        if (running_) return;
        // Offline mode needs no device: the flag alone lets renderOffline() and play() proceed.
        if (manualFormat_) {
            running_ = true;
            return;
        }
    }
    if (!outputUnit_) throw E(E::Case::deviceUnavailable, "no output unit");
    AudioObjectID device = audio::unknownObject;
    const auto status = outputUnit_->currentDevice(device);
    if (status != audio::noError) throw OSStatusError::make(status);
    // Running before the device has it: the device may render it (and count those frames) or
    // drop it (failing at once, going away) before the attach returns, and a drop must leave it
    // stopped rather than read running on nothing.
    {
        std::lock_guard lock(mutex_);
        running_ = true;
        runningDevice_ = device;
    }
    try {
        hardware_->attachEngine(device, shared_from_this());
    } catch (...) {
        // Undoes the early running state, so the engine reads as stopped and start() can be tried
        // again.
        std::lock_guard lock(mutex_);
        running_ = false;
        runningDevice_.reset();
        throw;
    }
}

void AudioEngine::stop() {
    // Called without holding mutex_, which the rendering methods also take. The player isn't
    // touched: it keeps its queue and playing state, and the sample time resumes where it was on
    // the next start.
    hardware_->detachEngine(this);
    std::lock_guard lock(mutex_);
    running_ = false;
    runningDevice_.reset();
}

bool AudioEngine::isRunning() const {
    std::lock_guard lock(mutex_);
    return running_;
}

std::optional<AudioObjectID> AudioEngine::runningDevice() const {
    std::lock_guard lock(mutex_);
    return runningDevice_;
}

bool AudioEngine::outputDeviceWentAway() const {
    std::lock_guard lock(mutex_);
    return deviceWentAway_;
}

void AudioEngine::stopForHardwareChange(bool wentAway) {
    std::lock_guard lock(mutex_);
    // Only ever raised here: a later change with `wentAway` false leaves it set, and start() and
    // stop() don't clear it.
    if (wentAway) deviceWentAway_ = true;
    running_ = false;
    runningDevice_.reset();
}

double AudioEngine::outputIOBufferDuration() const {
    if (isInManualRenderingMode()) return 0.0;
    std::optional<AudioObjectID> device = runningDevice();
    // When stopped, answers for the device that start() would use; if that can't be read, the
    // result is 0.
    if (!device && outputUnit_) {
        AudioObjectID current = audio::unknownObject;
        if (outputUnit_->currentDevice(current) == audio::noError) device = current;
    }
    return device ? hardware_->deviceIOBufferDuration(*device) : 0.0;
}

double AudioEngine::deviceLatency() const {
    const auto device = runningDevice();
    // Only a running device counts, so a stopped or offline engine reports 0.
    return device ? hardware_->deviceLatency(*device) : 0.0;
}

// Adds to `output` instead of overwriting it, so the caller must supply initialized interleaved
// stereo. A stopped engine leaves it unchanged and doesn't advance its sample time.
std::optional<std::int64_t> AudioEngine::renderCycle(std::int64_t frames, std::uint64_t endHostTime,
                                                     double deviceRate, float* output) {
    std::lock_guard lock(mutex_);
    if (!running_) return std::nullopt;
    std::optional<std::int64_t> began;
    if (player_) {
        // Kept between cycles of the render thread: no allocation per cycle once warm.
        thread_local std::vector<float> renderLeft;
        thread_local std::vector<float> renderRight;
        // Old contents don't matter, because render() writes every frame of both sides.
        renderLeft.resize(static_cast<std::size_t>(frames));
        renderRight.resize(static_cast<std::size_t>(frames));
        float* left = renderLeft.data();
        float* right = renderRight.data();
        // Host time is counted in nanoseconds here, so at 48000 Hz one frame lasts about 20833.3
        // ticks.
        began = player_->render(frames, nodeSampleTime_, endHostTime, 1e9 / deviceRate, left, right);
        const float volume = mixer_.outputVolume();
        for (std::int64_t i = 0; i < frames; ++i) {
            output[2 * i] += left[i] * volume;
            output[2 * i + 1] += right[i] * volume;
        }
    }
    // Advances even without a player, so a node attached later joins a clock that has kept
    // running.
    nodeSampleTime_ += frames;
    return began;
}

void AudioEngine::skipCycle(std::int64_t frames) {
    std::lock_guard lock(mutex_);
    // Keeps the sample time in step with a cycle that wasn't rendered; the player's queue isn't
    // consumed.
    if (running_) nodeSampleTime_ += frames;
}

bool AudioEngine::playerRunsShortOf(std::int64_t frames) const {
    std::lock_guard lock(mutex_);
    // Equality counts as short: with 512 frames queued, a cycle of 512 would leave nothing for the
    // one after it.
    return running_ && player_ && player_->isPlaying() && player_->queuedFrames() <= frames;
}

std::uint64_t AudioEngine::addConfigurationChangeObserver(std::function<void()> handler) {
    std::lock_guard lock(observersMutex_);
    const auto token = nextToken_++;
    observers_[token] = std::move(handler);
    return token;
}

void AudioEngine::removeConfigurationChangeObserver(std::uint64_t token) {
    std::lock_guard lock(observersMutex_);
    observers_.erase(token);
}

void AudioEngine::postConfigurationChange() {
    std::vector<std::function<void()>> handlers;
    {
        std::lock_guard lock(observersMutex_);
        // The handlers are copied so they can run without the lock, which lets a handler add or
        // remove observers. One removed after the copy is taken may still be called once.
        for (const auto& [token, handler] : observers_) handlers.push_back(handler);
    }
    for (const auto& handler : handlers) handler();
}

}  // namespace sorvanti
