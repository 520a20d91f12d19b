#include "SorvantiPlatform/AlsaAudioHardware.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <set>

#include "SorvantiPlatform/AlsaConfiguration.h"
#include "SorvantiPlatform/AlsaPCMSetup.h"
#include "SorvantiPlatform/AudioEngine.h"
#include "SorvantiPlatform/DeviceRateStage.h"
#include "SorvantiPlatform/SimulatedAudioHardware.h"

namespace sorvanti {

namespace {

constexpr std::string_view speakerUID = "BuiltInSpeakerDevice";
constexpr std::string_view headphoneUID = "BuiltInHeadphoneOutputDevice";
constexpr std::uint32_t transportPCI = fourCharCode("pci ");
constexpr std::uint32_t transportVirtual = fourCharCode("virt");
constexpr std::uint32_t formatIsFloat = 1;
constexpr std::uint32_t formatIsSignedInteger = 4;
constexpr std::uint32_t formatIsPacked = 8;
// How often the cards are looked at without an event: new cards raise none.
constexpr std::chrono::milliseconds lookPeriod(1000);
// A PCM that opens but refuses the setup stays so until its definition changes, and some plugins
// leak a little at every open: it is tried again at every sixtieth look, not at every one, unless
// alsa-lib's configuration changed.
constexpr std::uint64_t refusedSetupLooks = 60;

std::uint32_t transportOf(const std::string& driver) {
    if (driver == "USB-Audio") return audio::transportUSB;
    static const std::set<std::string, std::less<>> virtualDrivers = {"Loopback", "Dummy", "VirMIDI", "PC-Speaker"};
    if (virtualDrivers.count(driver) != 0) return transportVirtual;
    return audio::transportBuiltIn;
}

SimulatedOutputStream streamOf(std::uint32_t terminal, const AlsaPCMParameters& parameters) {
    const std::uint32_t channels = parameters.channels;
    SimulatedOutputStream stream = SimulatedOutputStream::make(terminal, channels, parameters.rate);
    AudioStreamBasicDescription& format = *stream.physicalFormat;
    const auto bytes = static_cast<std::uint32_t>(alsaSampleBytes(parameters.format));
    format.bytesPerFrame = bytes * channels;
    format.bytesPerPacket = bytes * channels;
    switch (parameters.format) {
    case AlsaSampleFormat::float32:
        format.formatFlags = formatIsFloat | formatIsPacked;
        format.bitsPerChannel = 32;
        break;
    case AlsaSampleFormat::s32:
        format.formatFlags = formatIsSignedInteger | formatIsPacked;
        format.bitsPerChannel = 32;
        break;
    case AlsaSampleFormat::s24:
        format.formatFlags = formatIsSignedInteger;
        format.bitsPerChannel = 24;
        break;
    case AlsaSampleFormat::s16:
        format.formatFlags = formatIsSignedInteger | formatIsPacked;
        format.bitsPerChannel = 16;
        break;
    }
    return stream;
}

bool sameStreams(const std::optional<std::vector<SimulatedOutputStream>>& a,
                 const std::optional<std::vector<SimulatedOutputStream>>& b) {
    if (a.has_value() != b.has_value()) return false;
    if (!a) return true;
    return std::equal(a->begin(), a->end(), b->begin(), b->end(), [](const auto& x, const auto& y) {
        return x.terminalType == y.terminalType && x.physicalFormat == y.physicalFormat;
    });
}

bool sameDevice(const SimulatedAudioDevice& a, const SimulatedAudioDevice& b) {
    return a.uid == b.uid && a.transportType == b.transportType && a.alive == b.alive &&
           a.jackPropertySupported == b.jackPropertySupported && a.jackConnected == b.jackConnected &&
           sameStreams(a.streams, b.streams);
}

const SimulatedAudioDevice* findDevice(const AudioTopology& topology, AudioObjectID id) {
    for (const auto& device : topology.devices) {
        if (device.id == id) return &device;
    }
    return nullptr;
}

// Why a device cannot play, from its PCM's failed probe. alsa-lib says -ENOENT for a PCM name it
// does not know and -ENODEV for a card that is not there: only a PCM that opened before is gone.
// Without a configuration that reads, every open fails, with either.
std::string setupFailure(const std::string& uid, const std::string& pcm, const AlsaPCMProbe& probe, bool openedBefore) {
    std::string text = uid + " (" + pcm + "): ";
    if (probe.refused) return text + alsaPCMRefusalText(probe);
    if (probe.configurationFailure) return text + *probe.configurationFailure;
    if (probe.error == -EBUSY) return text + "busy, another program holds the sound device";
    if (probe.error == -ENODEV || probe.error == -ENOENT) {
        return text + (openedBefore ? "the sound device is gone" : "the sound device \"" + pcm + "\" does not exist");
    }
    return text + "cannot be opened: " + snd_strerror(probe.error);
}

}  // namespace

struct AlsaAudioHardware::Stream {
    struct Engine {
        const AudioEngine* raw;
        std::weak_ptr<AudioEngine> engine;
        AudioObjectID device;
    };
    std::string name;
    snd_pcm_t* pcm = nullptr;  // owned by the device thread once it runs
    AlsaPCMParameters parameters;
    snd_pcm_uframes_t period = 0;
    snd_pcm_uframes_t buffer = 0;
    // PCMs that never wait (a file or the null sink) are paced on the host clock instead, from
    // when the engine started on it.
    bool hostPaced = false;
    std::uint64_t pacedStart = 0;
    // A PCM that does not play 48 kHz gets the engines' frames through this; the device thread's.
    std::unique_ptr<DeviceRateStage> rate;
    std::atomic<bool> stop{false};
    // Guarded by the hardware's lock.
    std::vector<Engine> engines;
    bool finished = false;
    double latency = 0;
    std::int64_t underruns = 0;
    std::thread thread;
};

AlsaAudioHardware::AlsaAudioHardware(std::unique_ptr<AlsaSystem> system, std::shared_ptr<const Clock> clock)
    : AudioHardware(std::move(clock)), system_(std::move(system)) {
    AlsaConfiguration::quietAlsaLib();
    model_ = SimulatedAudioHardware::make(AudioTopology{}, clock_);
    refresh();
    events_ = std::thread([this] { eventLoop(); });
}

AlsaAudioHardware::~AlsaAudioHardware() {
    {
        std::lock_guard lock(refreshMutex_);
        stopping_ = true;
    }
    system_->wake();
    if (events_.joinable()) events_.join();
    std::vector<std::string> names;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [name, stream] : streams_) names.push_back(name);
    }
    for (const auto& name : names) closeStream(name);
}

std::shared_ptr<AlsaAudioHardware> AlsaAudioHardware::make(std::unique_ptr<AlsaSystem> system,
                                                           std::shared_ptr<const Clock> clock) {
    return std::make_shared<AlsaAudioHardware>(std::move(system), std::move(clock));
}

std::shared_ptr<AlsaAudioHardware> AlsaAudioHardware::machine() {
    return make(AlsaSystem::machine(), SystemClock::sharedPointer());
}

// --- Devices from the cards ---

void AlsaAudioHardware::eventLoop() {
    for (;;) {
        system_->waitForChange(lookPeriod);
        {
            std::lock_guard lock(refreshMutex_);
            if (stopping_) return;
        }
        refresh();
    }
}

void AlsaAudioHardware::refresh() {
    std::lock_guard refreshing(refreshMutex_);
    const std::uint64_t configuration = system_->configurationGeneration();
    const std::vector<AlsaCardFacts> cards = system_->cards();
    // The machine's own card: the first built-in one with a headphone jack, else the first
    // built-in one (a machine may list its HDMI-only HDA card before its analog one).
    const AlsaCardFacts* machineCard = nullptr;
    for (const auto& card : cards) {
        if (transportOf(card.driver) != audio::transportBuiltIn) continue;
        if (machineCard == nullptr || (card.headphoneJack && !machineCard->headphoneJack)) machineCard = &card;
        if (card.headphoneJack) break;
    }
    // The PCMs that give devices: the machine card's first one, every other card's all.
    std::vector<std::pair<const AlsaCardFacts*, const AlsaPlaybackPCM*>> used;
    for (const auto& card : cards) {
        if (&card == machineCard) {
            if (!card.playback.empty()) used.emplace_back(&card, &card.playback.front());
            continue;
        }
        for (const auto& pcm : card.playback) used.emplace_back(&card, &pcm);
    }
    std::map<std::string, AlsaPCMProbe> known;
    std::set<std::string> open;
    {
        std::lock_guard lock(mutex_);
        known = probes_;
        for (const auto& [name, stream] : streams_) {
            if (!stream->finished) open.insert(name);
        }
    }
    // A changed configuration may define, mend or redefine any PCM: each is tried again, one
    // open here once it has closed.
    if (configuration_ && *configuration_ != configuration) {
        for (const auto& [card, pcm] : used) redefined_.insert(pcm->name);
    }
    configuration_ = configuration;
    // A PCM open here is alive; one that failed is tried again, as another program may have let
    // it go.
    ++looks_;
    std::map<std::string, AlsaPCMProbe> probed;
    for (const auto& [card, pcm] : used) {
        if (open.count(pcm->name) != 0) continue;
        const auto probe = known.find(pcm->name);
        const bool works = probe != known.end() && probe->second.error == 0;
        if (redefined_.count(pcm->name) == 0) {
            if (works) continue;
            if (const auto retry = refusedRetryLook_.find(pcm->name); probe != known.end() && probe->second.refused &&
                                                                      retry != refusedRetryLook_.end() &&
                                                                      looks_ < retry->second) {
                continue;
            }
        }
        // An engine may be opening a PCM that works: a probe beside that open could find it busy.
        std::unique_lock<std::mutex> attaching;
        if (works) {
            attaching = std::unique_lock(attachMutex_);
            std::lock_guard lock(mutex_);
            if (const auto stream = streams_.find(pcm->name); stream != streams_.end() && !stream->second->finished) {
                continue;
            }
        }
        AlsaPCMProbe result = system_->probe(pcm->name);
        redefined_.erase(pcm->name);
        if (result.refused) {
            refusedRetryLook_[pcm->name] = looks_ + refusedSetupLooks;
        } else {
            refusedRetryLook_.erase(pcm->name);
        }
        probed[pcm->name] = std::move(result);
    }

    std::vector<std::shared_ptr<AudioEngine>> notify;
    std::vector<std::shared_ptr<AudioEngine>> untouched;
    std::vector<std::string> idle;
    {
        std::lock_guard lock(mutex_);
        // Only what was probed now: a failure the device thread recorded meanwhile stays.
        for (auto& [name, probe] : probed) {
            if (probe.error == 0) opened_.insert(name);
            probes_[name] = std::move(probe);
        }
        AudioTopology topology;
        topology.rendering = AudioTopology::Rendering::stepped;
        std::map<AudioObjectID, std::string> pcms;
        const auto add = [&](const std::string& uid, std::uint32_t transport, const AlsaPlaybackPCM& pcm,
                             std::uint32_t terminal) -> SimulatedAudioDevice& {
            auto [entry, fresh] = ids_.try_emplace(uid, nextID_);
            if (fresh) ++nextID_;
            SimulatedAudioDevice device;
            device.id = entry->second;
            device.uid = uid;
            device.transportType = transport;
            const AlsaPCMProbe& probe = probes_[pcm.name];
            device.alive = probe.error == 0 ? 1 : 0;
            if (probe.parameters) {
                device.sampleRate = probe.parameters->rate;
                device.streams = std::vector{streamOf(terminal, *probe.parameters)};
            } else {
                device.streams.reset();
            }
            pcms[device.id] = pcm.name;
            topology.devices.push_back(std::move(device));
            return topology.devices.back();
        };
        for (const auto& [card, pcm] : used) {
            const std::uint32_t transport = transportOf(card->driver);
            if (card == machineCard) {
                add(std::string(speakerUID), transport, *pcm, audio::terminalSpeaker);
                if (card->headphoneJack) {
                    SimulatedAudioDevice& phones =
                        add(std::string(headphoneUID), transport, *pcm, audio::terminalHeadphones);
                    phones.jackPropertySupported = true;
                    phones.jackConnected.reset();
                    if (*card->headphoneJack) phones.jackConnected = **card->headphoneJack ? 1 : 0;
                }
                continue;
            }
            const std::string uid = "ALSA:" + card->id + ":" + std::to_string(pcm->device);
            add(uid, transport == audio::transportBuiltIn ? transportPCI : transport, *pcm, audio::terminalLine);
        }
        for (const auto& device : topology.devices) {
            if (device.uid == speakerUID) topology.defaultOutput = device.id;
        }
        if (!topology.defaultOutput && !topology.devices.empty()) topology.defaultOutput = topology.devices.front().id;

        // Engines on a device that went away or changed stop and are told; so are those that
        // follow the default output when it moves.
        bool changed = topology.devices.size() != topology_.devices.size() ||
                       topology.defaultOutput != topology_.defaultOutput;
        std::set<AudioObjectID> affected;
        for (const auto& before : topology_.devices) {
            const SimulatedAudioDevice* now = findDevice(topology, before.id);
            if (now == nullptr || !sameDevice(before, *now) || pcms_[before.id] != pcms[before.id]) {
                affected.insert(before.id);
                changed = true;
            }
        }
        const bool defaultMoved = topology.defaultOutput != topology_.defaultOutput;
        for (auto& [name, stream] : streams_) {
            std::erase_if(stream->engines, [&](const Stream::Engine& entry) {
                const bool onOldDefault = defaultMoved && topology_.defaultOutput == entry.device;
                if (affected.count(entry.device) == 0 && !onOldDefault) return false;
                auto engine = entry.engine.lock();
                const bool stops = affected.count(entry.device) != 0 ||
                                   (engine && engine->outputUnit() != nullptr && engine->outputUnit()->followsDefault());
                // Released after unlocking: the last reference ends the engine, which detaches.
                (stops ? notify : untouched).push_back(std::move(engine));
                return stops;
            });
            if (stream->engines.empty() && !stream->finished) idle.push_back(name);
        }
        // Stopped in the step that lists the device gone: a session that reads it gone reads why.
        std::erase(notify, nullptr);
        stopEngines(notify, EngineStop::deviceWentAway);
        if (changed) {
            topology_ = topology;
            pcms_ = std::move(pcms);
            model_ = SimulatedAudioHardware::make(std::move(topology), clock_);
        }
    }
    for (const auto& name : idle) closeStream(name);
    postEngineChanges(notify);
}

std::shared_ptr<const SimulatedAudioHardware> AlsaAudioHardware::model() const {
    std::lock_guard lock(mutex_);
    return model_;
}

// --- Property model ---

bool AlsaAudioHardware::hasProperty(AudioObjectID object, const AudioObjectPropertyAddress& address) const {
    return model()->hasProperty(object, address);
}

AudioStatus AlsaAudioHardware::getPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                                   std::uint32_t& size) const {
    return model()->getPropertyDataSize(object, address, size);
}

AudioStatus AlsaAudioHardware::getPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                               std::uint32_t& ioSize, void* data) const {
    return model()->getPropertyData(object, address, ioSize, data);
}

AudioStatus AlsaAudioHardware::getStringProperty(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                                 std::optional<std::string>& value) const {
    return model()->getStringProperty(object, address, value);
}

std::optional<AudioObjectID> AlsaAudioHardware::defaultOutputDevice() const { return model()->defaultOutputDevice(); }

bool AlsaAudioHardware::isKnownDevice(AudioObjectID device) const { return model()->isKnownDevice(device); }

// --- Engines ---

void AlsaAudioHardware::attachEngine(AudioObjectID device, const std::shared_ptr<AudioEngine>& engine) {
    // One attach at a time: a second open of a PCM this process is opening would read as busy.
    std::lock_guard attaching(attachMutex_);
    std::string name;
    std::string uid;
    std::shared_ptr<Stream> ended;
    {
        std::lock_guard lock(mutex_);
        const SimulatedAudioDevice* description = findDevice(topology_, device);
        if (description == nullptr) {
            throw AudioEngineError(AudioEngineError::Case::deviceUnavailable, std::to_string(device));
        }
        name = pcms_[device];
        uid = description->uid.value_or("");
        // The last look found the PCM failing (held by another program, refusing the setup): the
        // event thread tries it again (every second, a refused setup every minute or once the
        // configuration changed), and the device reads alive once it works.
        const AlsaPCMProbe& probe = probes_[name];
        if (probe.error != 0 || !probe.parameters) {
            const AlsaPCMProbe failed = probe.error != 0 ? probe : AlsaPCMProbe(-EINVAL, std::nullopt);
            throw AudioEngineError(AudioEngineError::Case::deviceUnavailable,
                                   setupFailure(uid, name, failed, opened_.count(name) != 0));
        }
        if (const auto open = streams_.find(name); open != streams_.end()) {
            if (!open->second->finished) {
                open->second->engines.push_back({engine.get(), engine, device});
                return;
            }
            ended = open->second;
            streams_.erase(open);
        }
    }
    if (ended && ended->thread.joinable()) ended->thread.join();

    // Opened as the configuration defines it now, though it may have changed since the last look.
    const AlsaPCMSetup setup = AlsaPCMSetup::open(name);
    if (setup.pcm == nullptr) {
        std::string reason;
        {
            std::lock_guard lock(mutex_);
            probes_[name] = setup.probe;
            reason = setupFailure(uid, name, setup.probe, opened_.count(name) != 0);
        }
        system_->wake();
        throw AudioEngineError(AudioEngineError::Case::deviceUnavailable, reason);
    }
    auto stream = std::make_shared<Stream>();
    stream->name = name;
    stream->pcm = setup.pcm;
    stream->parameters = *setup.probe.parameters;
    stream->period = setup.period;
    stream->buffer = setup.buffer;
    const snd_pcm_type_t type = snd_pcm_type(setup.pcm);
    stream->hostPaced = type == SND_PCM_TYPE_FILE || type == SND_PCM_TYPE_NULL;
    stream->pacedStart = clock_->hostTicks();
    if (stream->parameters.rate != DeviceRateStage::engineRate) {
        try {
            stream->rate = std::make_unique<DeviceRateStage>(stream->parameters.rate,
                                                             static_cast<std::int64_t>(stream->period));
        } catch (const AudioConverterError& error) {
            snd_pcm_close(setup.pcm);
            throw AudioEngineError(AudioEngineError::Case::deviceUnavailable,
                                   uid + " (" + name + "): cannot convert to its rate: " + error.describe());
        }
    }

    std::lock_guard lock(mutex_);
    opened_.insert(name);
    stream->engines.push_back({engine.get(), engine, device});
    streams_[name] = stream;
    stream->thread = std::thread([this, stream] { renderLoop(stream); });
}

std::vector<std::shared_ptr<AudioEngine>> AlsaAudioHardware::closeStream(const std::string& name) {
    std::shared_ptr<Stream> stream;
    std::vector<std::shared_ptr<AudioEngine>> engines;
    {
        std::lock_guard lock(mutex_);
        const auto found = streams_.find(name);
        if (found == streams_.end()) return engines;
        stream = found->second;
        streams_.erase(found);
        for (auto& entry : stream->engines) {
            if (auto engine = entry.engine.lock()) engines.push_back(std::move(engine));
        }
        stream->engines.clear();
        stream->stop = true;
    }
    if (stream->thread.joinable()) {
        if (stream->thread.get_id() == std::this_thread::get_id()) {
            stream->thread.detach();
        } else {
            stream->thread.join();
        }
    }
    return engines;
}

void AlsaAudioHardware::detachEngine(const AudioEngine* engine) {
    std::vector<std::string> idle;
    {
        std::lock_guard lock(mutex_);
        for (auto& [name, stream] : streams_) {
            const auto before = stream->engines.size();
            std::erase_if(stream->engines, [engine](const Stream::Engine& entry) { return entry.raw == engine; });
            if (stream->engines.size() != before && stream->engines.empty() && !stream->finished) idle.push_back(name);
        }
    }
    for (const auto& name : idle) closeStream(name);
}

double AlsaAudioHardware::deviceLatency(AudioObjectID device) const {
    std::lock_guard lock(mutex_);
    const auto pcm = pcms_.find(device);
    if (pcm == pcms_.end()) return 0.0;
    const auto stream = streams_.find(pcm->second);
    return stream == streams_.end() ? 0.0 : stream->second->latency;
}

double AlsaAudioHardware::deviceIOBufferDuration(AudioObjectID device) const {
    std::lock_guard lock(mutex_);
    const auto pcm = pcms_.find(device);
    if (pcm == pcms_.end()) return 0.0;
    if (const auto stream = streams_.find(pcm->second); stream != streams_.end() && !stream->second->finished) {
        return static_cast<double>(stream->second->period) / stream->second->parameters.rate;
    }
    // Not open here: what the PCM granted when it was last set up as playback sets it up.
    const auto probe = probes_.find(pcm->second);
    if (probe == probes_.end() || probe->second.error != 0 || !probe->second.granted) return 0.0;
    return probe->second.granted->periodSeconds();
}

std::optional<std::string> AlsaAudioHardware::unavailableReason(AudioObjectID device) const {
    std::lock_guard lock(mutex_);
    const SimulatedAudioDevice* description = findDevice(topology_, device);
    const auto pcm = pcms_.find(device);
    if (description == nullptr || pcm == pcms_.end()) return std::nullopt;
    const auto probe = probes_.find(pcm->second);
    if (probe == probes_.end() || probe->second.error == 0) return std::nullopt;
    return setupFailure(description->uid.value_or(""), pcm->second, probe->second, opened_.count(pcm->second) != 0);
}

std::int64_t AlsaAudioHardware::underruns(AudioObjectID device) const {
    std::lock_guard lock(mutex_);
    const auto pcm = pcms_.find(device);
    if (pcm == pcms_.end()) return 0;
    const auto stream = streams_.find(pcm->second);
    return stream == streams_.end() ? 0 : stream->second->underruns;
}

void AlsaAudioHardware::renderLoop(const std::shared_ptr<Stream>& stream) {
    // Real-time scheduling where the system allows it; plain scheduling otherwise.
    sched_param priority{};
    priority.sched_priority = std::min(10, sched_get_priority_max(SCHED_FIFO));
    pthread_setschedparam(pthread_self(), SCHED_FIFO, &priority);

    snd_pcm_t* pcm = stream->pcm;
    const AlsaPCMParameters parameters = stream->parameters;
    const auto frames = static_cast<std::int64_t>(stream->period);
    const auto buffer = static_cast<std::int64_t>(stream->buffer);
    const double rate = parameters.rate;
    const std::size_t channels = parameters.channels;
    const std::size_t sampleBytes = alsaSampleBytes(parameters.format);
    DeviceRateStage* const converter = stream->rate.get();
    // The engines render 48 kHz frames: a period's device frames, or what the converter takes.
    const double engineRate = converter != nullptr ? DeviceRateStage::engineRate : rate;
    const std::int64_t engineCapacity = converter != nullptr ? converter->maximumEngineFrames() : frames;
    std::vector<float> mixed(static_cast<std::size_t>(engineCapacity) * 2);
    std::vector<float> converted(converter != nullptr ? static_cast<std::size_t>(frames) * 2 : 0);
    std::vector<float> device(static_cast<std::size_t>(frames) * channels);
    std::vector<std::uint8_t> bytes(device.size() * sampleBytes);
    snd_pcm_status_t* status = nullptr;
    snd_pcm_status_alloca(&status);
    const auto cycleTicks = static_cast<std::uint64_t>(std::llround(static_cast<double>(frames) * 1e9 / rate));
    // How long a wait for room may last before the stop request is looked at again.
    const int waitMilliseconds = static_cast<int>(std::clamp<std::uint64_t>(cycleTicks / 1'000'000, 10, 100));
    // What the thread waits before it asks again after a wait that returned at once without room.
    const auto pauseTicks = std::clamp<std::uint64_t>(cycleTicks / 4, 1'000'000, 10'000'000);
    const std::uint64_t pacedStart = stream->pacedStart;
    std::int64_t written = 0;
    // Frames in the buffer since the PCM was last prepared. Until it holds all but less than a
    // period, the device thread fills it with silence the engines do not render; after that it
    // renders a period only once the device has room for it. So the engines are asked for one
    // period at a time, never for a buffer's worth at once (at the start, after a suspend), and
    // a period's time passes before the first: time for them to queue it, however long it is.
    std::int64_t primed = 0;
    int failure = 0;
    // When a period last went to the PCM, and how long what the PCM then held lasts (what its
    // delay said, at least the buffer, and a period more for the thread's own jitter). A device
    // thread that goes on after a hold-up (a loaded machine, the process stopped) asks the PCM
    // whether it ran dry: it did if it says so, or if it holds nothing more (a sound server's PCM
    // may take the next period as if nothing happened, but its delay tells); one that still holds
    // frames rode the hold-up out, however long it was. A PCM that never told what it holds is
    // judged by the time instead. A PCM the thread paces itself (a file) never runs dry.
    std::optional<std::uint64_t> lastWrite;
    std::uint64_t queuedTicks = 0;
    bool reportsDelay = false;
    const auto ticksOf = [&](std::int64_t deviceFrames) {
        return static_cast<std::uint64_t>(std::llround(static_cast<double>(deviceFrames) * 1e9 / rate));
    };
    // A period the engines are not ready for waits for them while the PCM holds more than a
    // period and a half; from a hold-up the PCM rode out until it is full again, while the
    // engines' owners, held up as well, catch up however little it held, down to 60 ms (what the
    // 40 ms periods the setup asks for keep anyway). A wait lasts no longer than the PCM then held
    // above that floor, whatever its delay says later: a sound server's stops moving once its
    // stream ran dry.
    bool catchingUp = false;
    const auto catchUpFloor = std::min<snd_pcm_sframes_t>(3 * frames / 2, std::llround(rate * 0.06));
    std::uint64_t waitEnds = 0;  // 0: no period waits
    // An underrun (the device thread, or the whole process, held up past what the PCM held) ends
    // the output: what the engines rendered no longer goes out when their clock says, and the
    // player counts a failed output and starts it again. A suspend is resumed where it was.
    const auto recover = [&](snd_pcm_sframes_t error) {
        if (error == -EPIPE) {
            std::lock_guard lock(mutex_);
            ++stream->underruns;
            failure = -EPIPE;
        } else if (error == -ESTRPIPE) {
            int result = -EAGAIN;
            while (result == -EAGAIN && !stream->stop) {
                result = snd_pcm_resume(pcm);
                if (result == -EAGAIN) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            if (result < 0 && result != -EAGAIN) {
                result = snd_pcm_prepare(pcm);
                primed = 0;
            }
            if (result < 0 && result != -EAGAIN) failure = result;
        } else {
            failure = static_cast<int>(error);
        }
    };

    // A wait ends early only once the PCM has room for a period, or with its error. One whose PCM
    // polls ready without room (a sound server's stream that ran dry or was corked, a PCM in a
    // state whose descriptor stays ready) returns at once, and the thread would ask again at once
    // for as long as that lasts, a real-time thread starving the rest of the process on its core:
    // after a wait that returned sooner than a pause, the next one waits that pause first.
    bool waitedBriefly = false;
    const auto awaitRoom = [&] {
        if (waitedBriefly) system_->pause(stream->name, std::chrono::nanoseconds(pauseTicks));
        const std::uint64_t asked = clock_->hostTicks();
        const int ready = system_->waitForRoom(stream->name, pcm, waitMilliseconds);
        if (ready < 0) {
            waitedBriefly = false;
            recover(ready);
            return;
        }
        const std::uint64_t answered = clock_->hostTicks();
        waitedBriefly = answered < asked + pauseTicks;
    };

    while (!stream->stop && failure == 0) {
        const bool filling = primed + frames <= buffer;
        if (stream->hostPaced) {
            // A period once the device would have room for it, as a sound card's wait would.
            const double ahead = static_cast<double>(written + frames - buffer) / rate;
            const std::uint64_t due = pacedStart + static_cast<std::uint64_t>(std::max(0.0, ahead) * 1e9);
            const std::uint64_t now = clock_->hostTicks();
            if (due > now) {
                std::this_thread::sleep_for(std::chrono::nanoseconds(std::min(due - now, cycleTicks)));
                continue;
            }
        } else if (!filling) {
            const snd_pcm_sframes_t room = system_->availableFrames(stream->name, pcm);
            if (room < 0) {
                recover(room);
                continue;
            }
            if (room < frames) {
                catchingUp = false;
                awaitRoom();
                continue;
            }
            waitedBriefly = false;
        }
        system_->willRender(stream->name);
        const std::int64_t engineFrames = converter != nullptr ? converter->engineFramesFor(frames) : frames;
        snd_pcm_sframes_t delay = 0;
        bool deferred = false;
        if (filling) {
            std::fill_n(mixed.begin(), engineFrames * 2, 0.0f);
            std::lock_guard lock(mutex_);
            if (stream->stop) break;
            for (const auto& entry : stream->engines) skipEngineCycle(*const_cast<AudioEngine*>(entry.raw), engineFrames);
        } else {
            std::uint64_t start = 0;
            std::optional<snd_pcm_state_t> state;
            if (!stream->hostPaced && snd_pcm_status(pcm, status) == 0) {
                state = snd_pcm_status_get_state(status);
                delay = std::max<snd_pcm_sframes_t>(0, snd_pcm_status_get_delay(status));
                if (state == SND_PCM_STATE_RUNNING && delay > 0) reportsDelay = true;
                snd_htimestamp_t stamp{};
                snd_pcm_status_get_htstamp(status, &stamp);
                if (state == SND_PCM_STATE_RUNNING && (stamp.tv_sec != 0 || stamp.tv_nsec != 0)) {
                    start = static_cast<std::uint64_t>(stamp.tv_sec) * 1'000'000'000ULL +
                            static_cast<std::uint64_t>(stamp.tv_nsec);
                }
            }
            const std::uint64_t now = clock_->hostTicks();
            // Held up: more than a period later than the next period was due. Decided before the
            // engines render a period that would not go out when their clock says.
            if (!stream->hostPaced && lastWrite && now > *lastWrite && now - *lastWrite > ticksOf(2 * frames)) {
                const bool dry = state == SND_PCM_STATE_XRUN ||
                                 (state && reportsDelay ? delay == 0 : now - *lastWrite > queuedTicks);
                if (dry) {
                    recover(-EPIPE);
                    break;
                }
                // A period's own wait for the engines is no hold-up.
                if (waitEnds == 0) catchingUp = true;
            }
            // A timestamp on another clock than the host's (a plugin that ignores the type asked
            // for) is no output clock: the render time is then when the cycle is rendered.
            if (start == 0 || (start > now ? start - now : now - start) > 1'000'000'000ULL) start = now;
            // The cycle ends where the engine frames it renders end.
            const std::uint64_t end =
                start + (converter != nullptr ? static_cast<std::uint64_t>(engineFrames) * 1'000'000'000ULL /
                                                    DeviceRateStage::engineRate
                                              : cycleTicks);
            std::lock_guard lock(mutex_);
            if (stream->stop) break;
            // After a hold-up the PCM has room for several periods at once, and the engines'
            // owners, held up too, may not have scheduled them yet: a period waits until every
            // engine has it, rather than have one play silence in its place and fail its session.
            // An owner that has nothing more (a finite end) gets silence once the wait is over.
            const snd_pcm_sframes_t floor = catchingUp ? catchUpFloor : 3 * frames / 2;
            const bool waiting = delay > floor && std::any_of(stream->engines.begin(), stream->engines.end(),
                                                              [&](const Stream::Engine& entry) {
                                                                  return engineRunsShortOf(*entry.raw, engineFrames);
                                                              });
            if (waiting && waitEnds == 0) waitEnds = now + ticksOf(delay - floor);
            deferred = waiting && now < waitEnds;
            if (!deferred) waitEnds = 0;
            if (!deferred) {
                std::fill_n(mixed.begin(), engineFrames * 2, 0.0f);
                for (const auto& entry : stream->engines) {
                    renderEngine(*const_cast<AudioEngine*>(entry.raw), engineFrames, end, engineRate, mixed.data());
                }
            }
        }
        if (deferred) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            continue;
        }
        const float* stereo = mixed.data();
        double latency = static_cast<double>(delay) / rate;
        if (converter != nullptr) {
            try {
                converter->convert(mixed.data(), frames, converted.data());
            } catch (const AudioConverterError&) {
                failure = -EIO;
                break;
            }
            stereo = converted.data();
            // The last engine frame is heard after what the PCM held, this period and what the
            // converter still holds, counted from the end of the engine frames.
            latency = static_cast<double>(delay + frames) / rate + converter->heldSeconds() -
                      static_cast<double>(engineFrames) / engineRate;
        }
        if (!filling) {
            std::lock_guard lock(mutex_);
            stream->latency = latency;
        }
        for (std::int64_t i = 0; i < frames; ++i) {
            const float left = stereo[2 * static_cast<std::size_t>(i)];
            const float right = stereo[2 * static_cast<std::size_t>(i) + 1];
            float* frame = &device[static_cast<std::size_t>(i) * channels];
            if (channels == 1) {
                frame[0] = 0.5f * (left + right);
                continue;
            }
            frame[0] = left;
            frame[1] = right;
            std::fill(frame + 2, frame + channels, 0.0f);
        }
        convertAlsaSamples(device.data(), device.size(), parameters.format, bytes.data());
        std::int64_t done = 0;
        while (done < frames && !stream->stop && failure == 0) {
            const snd_pcm_sframes_t result = system_->writeFrames(
                stream->name, pcm, bytes.data() + static_cast<std::size_t>(done) * channels * sampleBytes,
                static_cast<snd_pcm_uframes_t>(frames - done));
            if (result > 0) {
                done += result;
                primed += result;
                waitedBriefly = false;
            } else if (result == 0 || result == -EAGAIN) {
                awaitRoom();
            } else {
                recover(result);
            }
        }
        written += done;
        if (done > 0) {
            lastWrite = clock_->hostTicks();
            queuedTicks = ticksOf(std::max<std::int64_t>(delay + done, buffer) + frames);
        }
    }
    snd_pcm_close(pcm);
    if (failure == 0) return;

    // The device errored out (unplugged): it is not alive until it opens again. One that ran dry
    // is as alive as before, and its next engine opens it afresh.
    std::vector<std::shared_ptr<AudioEngine>> engines;
    const bool ranDry = failure == -EPIPE;
    {
        std::lock_guard lock(mutex_);
        stream->finished = true;
        for (auto& entry : stream->engines) {
            if (auto engine = entry.engine.lock()) engines.push_back(std::move(engine));
        }
        stream->engines.clear();
        if (!ranDry) {
            probes_[stream->name] = {failure, std::nullopt};
            // Its devices read not alive now, not at the next look: the player looks at them
            // before it starts again, and should find them as the failure left them.
            bool dead = false;
            for (auto& device : topology_.devices) {
                if (pcms_[device.id] != stream->name || device.alive == 0) continue;
                device.alive = 0;
                device.streams.reset();
                dead = true;
            }
            if (dead) model_ = SimulatedAudioHardware::make(topology_, clock_);
        }
    }
    if (!ranDry) system_->wake();
    // A card unplugged is gone; any other error is a failure of a device that is still there.
    notifyEngines(engines, failure == -ENODEV ? EngineStop::deviceWentAway : EngineStop::deviceStillThere);
    // Nothing may be left of this thread to join once it has ended by itself: the player may end
    // now (its run exhausted) without closing the hardware. One who took the stream to close it
    // joins it instead.
    std::lock_guard lock(mutex_);
    if (const auto found = streams_.find(stream->name); found != streams_.end() && found->second == stream) {
        stream->thread.detach();
    }
}

}  // namespace sorvanti
