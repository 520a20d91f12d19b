#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>

#include "Fixtures/Eventually.h"
#include "Fixtures/FakeAlsaSystem.h"
#include "Fixtures/PacedAlsaSink.h"
#include "Fixtures/ScopedEnvironmentVariable.h"
#include "Fixtures/ScratchDirectory.h"
#include "Fixtures/ToneMeasurement.h"
#include "SorvantiPlatform/AlsaAudioHardware.h"
#include "SorvantiPlatform/AudioEngine.h"
#include "SorvantiPlatform/DeviceRateStage.h"
#include "SorvantiSupport/Json.h"

namespace sorvanti {
namespace {

using fixtures::alsaCard;
using fixtures::FakeAlsaSystem;


template <typename T>
std::vector<T> decode(const std::vector<std::uint8_t>& bytes) {
    std::vector<T> values(bytes.size() / sizeof(T));
    std::memcpy(values.data(), bytes.data(), values.size() * sizeof(T));
    return values;
}

AudioObjectID deviceWithUID(const AudioHardware& hardware, const std::string& uid) {
    std::uint32_t size = 0;
    hardware.getPropertyDataSize(audio::systemObject, {audio::devicesProperty}, size);
    std::vector<AudioObjectID> ids(size / 4);
    hardware.getPropertyData(audio::systemObject, {audio::devicesProperty}, size, ids.data());
    for (const auto id : ids) {
        std::optional<std::string> value;
        if (hardware.getStringProperty(id, {audio::deviceUIDProperty}, value) == audio::noError && value == uid) {
            return id;
        }
    }
    return audio::unknownObject;
}

bool isAlive(const AudioHardware& hardware, AudioObjectID device) {
    std::uint32_t value = 0;
    std::uint32_t size = sizeof value;
    return hardware.getPropertyData(device, {audio::deviceIsAliveProperty}, size, &value) == audio::noError && value == 1;
}

// The physical format of the device's first output stream (a zero one without streams).
AudioStreamBasicDescription physicalFormatOf(const AudioHardware& hardware, AudioObjectID device) {
    AudioStreamBasicDescription format;
    std::uint32_t size = 0;
    if (hardware.getPropertyDataSize(device, {audio::streamsProperty, audio::outputScope}, size) != audio::noError ||
        size < 4) {
        return format;
    }
    std::vector<AudioObjectID> streams(size / 4);
    hardware.getPropertyData(device, {audio::streamsProperty, audio::outputScope}, size, streams.data());
    size = sizeof format;
    hardware.getPropertyData(streams.front(), {audio::physicalFormatProperty}, size, &format);
    return format;
}

TEST(AlsaSampleConversionTest, ClipsToFullScaleInEachFormat) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<float> in = {-1.5f, -1.0f, -0.5f, 0.0f, 0.25f, 1.0f, 2.0f, nan};
    std::vector<std::uint8_t> out(in.size() * 4);

    convertAlsaSamples(in.data(), in.size(), AlsaSampleFormat::float32, out.data());
    EXPECT_EQ(decode<float>(out), (std::vector<float>{-1.0f, -1.0f, -0.5f, 0.0f, 0.25f, 1.0f, 1.0f, 0.0f}));
    convertAlsaSamples(in.data(), in.size(), AlsaSampleFormat::s32, out.data());
    EXPECT_EQ(decode<std::int32_t>(out), (std::vector<std::int32_t>{-2147483647 - 1, -2147483647 - 1, -1073741824, 0,
                                                                    536870912, 2147483647, 2147483647, 0}));
    convertAlsaSamples(in.data(), in.size(), AlsaSampleFormat::s24, out.data());
    EXPECT_EQ(decode<std::int32_t>(out),
              (std::vector<std::int32_t>{-8388608, -8388608, -4194304, 0, 2097152, 8388607, 8388607, 0}));
    std::vector<std::uint8_t> shorts(in.size() * 2);
    convertAlsaSamples(in.data(), in.size(), AlsaSampleFormat::s16, shorts.data());
    EXPECT_EQ(decode<std::int16_t>(shorts),
              (std::vector<std::int16_t>{-32768, -32768, -16384, 0, 8192, 32767, 32767, 0}));
}

TEST(AlsaCardsFileTest, DeclaresCardsWithTheirFacts) {
    const auto file = AlsaCardsFile::parse(
        R"({"realCards": false, "cards": [{"id": "Test", "driver": "HDA-Intel", "pcm": "null", "jack": true},
                                          {"id": "Dac", "driver": "USB-Audio", "pcm": "pulse"}]})");
    EXPECT_FALSE(file.realCards);
    ASSERT_EQ(file.cards.size(), 2u);
    EXPECT_EQ(file.cards[0], alsaCard("Test", "HDA-Intel", {"null"}, std::optional<bool>(true)));
    EXPECT_EQ(file.cards[1], alsaCard("Dac", "USB-Audio", {"pulse"}));
    EXPECT_TRUE(AlsaCardsFile::parse(R"({"cards": []})").realCards);
    for (const char* broken : {R"({"cards": [{"id": "x", "driver": "y"}]})", R"({"cards": [], "other": 1})", "{"}) {
        EXPECT_THROW(AlsaCardsFile::parse(broken), JsonError) << broken;
    }
}

// The process-wide hardware without SORVANTI_SIMULATED_AUDIO: the machine's cards, here none
// but those a description file declares.
TEST(AlsaAudioHardwareTest, ProcessWithoutSimulationReadsTheDeclaredCards) {
    testing::ScratchDirectory directory;
    const auto cards = directory / "cards.json";
    testing::writeTestFile(cards, R"({"realCards": false, "cards": [{"id": "Usb", "driver": "USB-Audio", "pcm": "null"}]})");
    const testing::ScopedEnvironmentVariable simulation("SORVANTI_SIMULATED_AUDIO", std::nullopt);
    const testing::ScopedEnvironmentVariable declared("SORVANTI_ALSA_CARDS", cards.string());
    const auto previous = AudioHardware::replaceShared(nullptr);
    const auto hardware = AudioHardware::shared();
    AudioHardware::replaceShared(previous);

    std::optional<std::string> uid;
    ASSERT_TRUE(hardware->defaultOutputDevice());
    EXPECT_EQ(hardware->getStringProperty(*hardware->defaultOutputDevice(), {audio::deviceUIDProperty}, uid),
              audio::noError);
    EXPECT_EQ(uid, "ALSA:Usb:0");

    // An unreadable description declares nothing and keeps the real cards out.
    testing::writeTestFile(cards, "{");
    const auto broken = AlsaAudioHardware::machine();
    EXPECT_FALSE(broken->defaultOutputDevice());
}

struct FilePlayback {
    testing::ScratchDirectory directory;
    std::filesystem::path raw = directory / "out.raw";
    std::shared_ptr<FakeAlsaSystem::State> alsa = std::make_shared<FakeAlsaSystem::State>();
    std::shared_ptr<AlsaAudioHardware> hardware;
    std::shared_ptr<AudioEngine> engine;
    std::shared_ptr<AudioPlayerNode> node = std::make_shared<AudioPlayerNode>();

    // A built-in card with a connected jack whose PCM writes raw samples to `raw`.
    FilePlayback() {
        alsa->cards = {builtInCard(true)};
        hardware = AlsaAudioHardware::make(std::make_unique<FakeAlsaSystem>(alsa), SystemClock::sharedPointer());
        engine = AudioEngine::make(hardware);
        engine->attach(node);
        engine->connect(node, AudioFormat::standard(48000, 2));
    }
    // Its PCM writes to `file`, `raw` unless another is named.
    AlsaCardFacts builtInCard(std::optional<bool> jack, const std::filesystem::path& file = {}) const {
        return alsaCard("PCH", "HDA-Intel", {"file:'" + (file.empty() ? raw : file).string() + "',raw"},
                        jack ? std::optional<std::optional<bool>>(*jack) : std::nullopt);
    }
    AudioObjectID device(const std::string& uid) const { return deviceWithUID(*hardware, uid); }
};

// What an engine renders on a device reaches the PCM sample for sample, in the device's format,
// and the player's time 0 is the PCM frame the render times say.
TEST(AlsaAudioHardwareTest, FilePluginReceivesExactlyWhatTheEngineRendered) {
    FilePlayback playback;
    const AudioObjectID phones = playback.device("BuiltInHeadphoneOutputDevice");
    ASSERT_NE(phones, audio::unknownObject);
    ASSERT_EQ(playback.engine->outputUnit()->setCurrentDevice(phones), audio::noError);

    constexpr std::uint32_t frames = 9600;
    AudioPCMBuffer buffer(AudioFormat::standard(48000, 2), frames);
    for (std::uint32_t i = 0; i < frames; ++i) {
        buffer.channelData(0)[i] = std::sin(static_cast<float>(i) * 0.01f) * 0.8f;
        buffer.channelData(1)[i] = -1.0f + 2.0f * static_cast<float>(i) / frames;
    }
    buffer.setFrameLength(frames);
    playback.node->scheduleBuffer(buffer);
    playback.engine->start();
    playback.node->play();
    std::optional<AudioTime> render;
    std::optional<AudioTime> player;
    ASSERT_TRUE(testing::eventually([&] {
        render = playback.node->lastRenderTime();
        player = render ? playback.node->playerTime(*render) : std::nullopt;
        return player && player->sampleTimeValid && player->sampleTime >= frames + 4800;
    }));
    EXPECT_GT(playback.node->outputPresentationLatency(), -1.0);
    playback.engine->stop();

    const std::vector<float> samples = fixtures::readRawFloats(playback.raw);
    const std::int64_t start = render->sampleTime - player->sampleTime;
    ASSERT_GE(start, 0);
    ASSERT_GE(samples.size(), static_cast<std::size_t>(2 * (start + frames)));
    for (std::int64_t i = 0; i < start * 2; ++i) ASSERT_EQ(samples[static_cast<std::size_t>(i)], 0.0f) << i;
    for (std::uint32_t i = 0; i < frames; ++i) {
        const std::size_t at = static_cast<std::size_t>(2 * (start + i));
        ASSERT_EQ(samples[at], buffer.channelData(0)[i]) << i;
        ASSERT_EQ(samples[at + 1], buffer.channelData(1)[i]) << i;
    }
    for (std::size_t i = static_cast<std::size_t>(2 * (start + frames)); i < samples.size(); ++i) {
        ASSERT_EQ(samples[i], 0.0f) << i;
    }
}

// Interleaved samples of a raw capture in `format`, as floats at full scale 1.
std::vector<float> decodeCapture(const std::filesystem::path& path, AlsaSampleFormat format) {
    const std::string bytes = testing::readTestFile(path);
    const std::vector<std::uint8_t> raw(bytes.begin(), bytes.end());
    std::vector<float> samples;
    switch (format) {
    case AlsaSampleFormat::float32:
        return decode<float>(raw);
    case AlsaSampleFormat::s32:
        for (const auto value : decode<std::int32_t>(raw)) samples.push_back(static_cast<float>(value / 2147483648.0));
        break;
    case AlsaSampleFormat::s24:
        for (const auto value : decode<std::int32_t>(raw)) samples.push_back(static_cast<float>(value / 8388608.0));
        break;
    case AlsaSampleFormat::s16:
        for (const auto value : decode<std::int16_t>(raw)) samples.push_back(static_cast<float>(value / 32768.0));
        break;
    }
    return samples;
}

// A PCM that takes only one rate other than 48 kHz, in one format and channel count: a minute's
// programme of a 1 kHz tone (0.4 left, 0.2 right) reaches it at its rate, lasting a minute of its
// frames, at its frequency and level, and the engine's render times count 48 kHz frames per
// second the device plays. The PCM (a file PCM) is paced on a clock that moves only here, so the
// device can render no further than it says, however fast or slow this machine is.
TEST(AlsaAudioHardwareTest, DeviceAtAnotherRatePlaysTheEnginesFramesConverted) {
    struct Row {
        const char* name;
        AlsaPCMParameters parameters;
        const char* format;         // alsa-lib's name
        std::vector<float> levels;  // each channel's tone level
    };
    const Row rows[] = {
        {"44.1 kHz float stereo", {2, 44100, AlsaSampleFormat::float32}, "FLOAT_LE", {0.4f, 0.2f}},
        {"96 kHz 16-bit mono", {1, 96000, AlsaSampleFormat::s16}, "S16_LE", {0.3f}},
        {"22.05 kHz 24-bit, four channels", {4, 22050, AlsaSampleFormat::s24}, "S24_LE", {0.4f, 0.2f, 0.0f, 0.0f}},
    };
    fixtures::PacedAlsaSink sink;
    const auto configuration = sink.applyToThisProcess();
    constexpr std::int64_t seconds = 60;
    constexpr double engineRate = 48000;
    std::vector<AudioPCMBuffer> programme;
    for (std::int64_t second = 0; second < seconds; ++second) {
        AudioPCMBuffer buffer(AudioFormat::standard(engineRate, 2), 48000);
        for (std::uint32_t frame = 0; frame < 48000; ++frame) {
            const double phase = 2 * M_PI * 1000 * static_cast<double>(frame) / engineRate;
            buffer.channelData(0)[frame] = static_cast<float>(0.4 * std::sin(phase));
            buffer.channelData(1)[frame] = static_cast<float>(0.2 * std::sin(phase));
        }
        buffer.setFrameLength(48000);
        programme.push_back(std::move(buffer));
    }
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const AlsaPCMParameters& parameters = row.parameters;
        auto alsa = std::make_shared<FakeAlsaSystem::State>();
        alsa->cards = {alsaCard("PCH", "HDA-Intel",
                                {fixtures::PacedAlsaSink::fixedRateFilePCM(static_cast<int>(parameters.rate), row.format,
                                                                           static_cast<int>(parameters.channels))})};
        const auto clock = std::make_shared<ManualClock>();
        const auto hardware = AlsaAudioHardware::make(std::make_unique<FakeAlsaSystem>(alsa), clock);
        const auto engine = AudioEngine::make(hardware);
        const auto node = std::make_shared<AudioPlayerNode>();
        engine->attach(node);
        engine->connect(node, AudioFormat::standard(engineRate, 2));
        for (const auto& buffer : programme) node->scheduleBuffer(buffer);
        engine->start();
        node->play();

        // The device fills its buffer with silence when the engine starts on it, then renders a
        // period each time the clock frees one: the engine is never more than the buffer, less
        // than a quarter of a second, ahead of the clock.
        for (std::int64_t second = 2; second <= seconds + 2; second += 2) {
            clock->advance(2);
            const auto rendered = [&] { return node->lastRenderTime().value_or(AudioTime{}).sampleTime; };
            ASSERT_TRUE(testing::eventually([&] { return rendered() > second * 48000; })) << second;
            EXPECT_LE(rendered(), second * 48000 + 12000) << second;
        }
        engine->stop();

        const std::size_t channels = parameters.channels;
        const std::vector<float> samples = decodeCapture(sink.fileCapture(), parameters.format);
        const double rate = parameters.rate;
        const fixtures::SoundSpan sound = fixtures::soundSpan(samples, channels, 0.01f);
        ASSERT_GE(sound.first, 0);
        // A minute of the device's frames, give or take where the tone's first and last cycle
        // cross the threshold.
        EXPECT_NEAR(static_cast<double>(sound.last - sound.first + 1), seconds * rate, 4);
        const std::int64_t from = sound.first + static_cast<std::int64_t>(rate);
        const std::int64_t to = sound.last - static_cast<std::int64_t>(rate);
        for (std::size_t channel = 0; channel < channels; ++channel) {
            SCOPED_TRACE(channel);
            float level = 0;
            for (std::int64_t frame = from; frame < to; ++frame) {
                level = std::max(level, std::fabs(samples[static_cast<std::size_t>(frame) * channels + channel]));
            }
            EXPECT_NEAR(level, row.levels[channel], 0.002);
            if (row.levels[channel] > 0) {
                EXPECT_NEAR(fixtures::toneFrequency(samples, channels, channel, from, to, rate), 1000, 1);
            }
        }
    }
}

// A PCM that grants only long periods, as fixed-period bridges and codecs do, whatever 40 ms the
// setup asks for: alive up to a period of 16384 frames and 2048 ms, its I/O buffer the period it
// granted; beyond, not alive, and the reason names the period. (A test PCM type over the paced
// sink, probed through alsa-lib as a card's would be.)
TEST(AlsaAudioHardwareTest, PCMThatGrantsOnlyLongPeriodsIsAliveUpToWhatTheOutputTakes) {
    struct Row {
        int rate;
        int period;
        std::string refusal;  // "": alive
    };
    const Row rows[] = {
        {48000, 13824, ""},
        {48000, 16384, ""},
        {8000, 16384, ""},
        {4000, 8192, ""},
        {48000, 16640, "grants only periods of 16640 frames (347 ms), beyond the 16384 frames and 2048 ms the output takes"},
        {4000, 9600, "grants only periods of 9600 frames (2400 ms), beyond the 16384 frames and 2048 ms the output takes"},
        // Beyond by less than a whole millisecond: the decimals that show it.
        {4000, 8193, "grants only periods of 8193 frames (2048.2 ms), beyond the 16384 frames and 2048 ms the output takes"},
        {7999, 16382, "grants only periods of 16382 frames (2048.01 ms), beyond the 16384 frames and 2048 ms the output takes"},
    };
    fixtures::PacedAlsaSink sink;
    const auto configuration = sink.applyToThisProcess();
    for (const Row& row : rows) {
        const std::string pcm = fixtures::PacedAlsaSink::fixedPeriodPCM(row.rate, row.period);
        SCOPED_TRACE(pcm);
        auto alsa = std::make_shared<FakeAlsaSystem::State>();
        alsa->cards = {alsaCard("PCH", "HDA-Intel", {pcm})};
        const auto hardware = AlsaAudioHardware::make(std::make_unique<FakeAlsaSystem>(alsa), SystemClock::sharedPointer());
        const AudioObjectID speaker = *hardware->defaultOutputDevice();
        std::uint32_t alive = 0;
        std::uint32_t size = sizeof alive;
        ASSERT_EQ(hardware->getPropertyData(speaker, {audio::deviceIsAliveProperty}, size, &alive), audio::noError);
        if (!row.refusal.empty()) {
            EXPECT_EQ(alive, 0u);
            EXPECT_EQ(hardware->unavailableReason(speaker), "BuiltInSpeakerDevice (" + pcm + "): " + row.refusal);
            EXPECT_EQ(hardware->deviceIOBufferDuration(speaker), 0);
            continue;
        }
        EXPECT_EQ(alive, 1u);
        EXPECT_FALSE(hardware->unavailableReason(speaker));
        const double period = static_cast<double>(row.period) / row.rate;
        EXPECT_DOUBLE_EQ(hardware->deviceIOBufferDuration(speaker), period);
        const auto engine = AudioEngine::make(hardware);
        EXPECT_DOUBLE_EQ(engine->outputIOBufferDuration(), period);
        engine->start();
        EXPECT_DOUBLE_EQ(engine->outputIOBufferDuration(), period);
        engine->stop();
    }
}

// The device thread fills the buffer with silence the engines do not render, then asks them for
// one period each time the device has room for it: a period's time after the start, never a
// buffer's worth at once, however long the period and whatever the rate. (A file PCM that takes
// only the rate and the period, paced on a clock that moves only here.)
TEST(AlsaAudioHardwareTest, EnginesAreAskedForOnePeriodOnceTheDeviceHasRoomForIt) {
    struct Row {
        int rate;
        int period;
    };
    const Row rows[] = {{48000, 16384}, {8000, 16384}, {11025, 4096}, {384000, 16384}};
    fixtures::PacedAlsaSink sink;
    const auto configuration = sink.applyToThisProcess();
    for (const Row& row : rows) {
        const std::string pcm = fixtures::PacedAlsaSink::fixedRateFilePCM(row.rate, "FLOAT_LE", 2, row.period);
        SCOPED_TRACE(pcm);
        auto alsa = std::make_shared<FakeAlsaSystem::State>();
        alsa->cards = {alsaCard("PCH", "HDA-Intel", {pcm})};
        const auto clock = std::make_shared<ManualClock>();
        const auto hardware = AlsaAudioHardware::make(std::make_unique<FakeAlsaSystem>(alsa), clock);
        const auto engine = AudioEngine::make(hardware);
        const auto node = std::make_shared<AudioPlayerNode>();
        engine->attach(node);
        engine->connect(node, AudioFormat::standard(48000, 2));
        // Four of the longest cycles, 2.048 s at 48 kHz.
        AudioPCMBuffer programme(AudioFormat::standard(48000, 2), 4 * 98304);
        programme.setFrameLength(programme.frameCapacity());
        node->scheduleBuffer(programme);
        const std::int64_t queued = node->queuedFrames();
        engine->start();
        node->play();

        // The engine's frames for the device's first `frames` frames: all of them at 48 kHz.
        const std::optional<DeviceRateStage> stage =
            row.rate == 48000 ? std::nullopt : std::make_optional<DeviceRateStage>(row.rate, row.period);
        const auto engineFrames = [&](std::int64_t frames) { return stage ? stage->engineFramesAt(frames) : frames; };
        const std::int64_t buffer = 5 * row.period;  // what the setup asks for, granted
        const double period = static_cast<double>(row.period) / row.rate;
        for (std::int64_t cycle = 1; cycle <= 3; ++cycle) {
            // A microsecond more, so that the clock's whole nanoseconds never leave a period due
            // a nanosecond later.
            clock->advance(period + 1e-6);
            const std::int64_t through = engineFrames(buffer + cycle * row.period);
            ASSERT_TRUE(testing::eventually([&] {
                return node->lastRenderTime() && node->lastRenderTime()->sampleTime >= through;
            })) << cycle;
            EXPECT_EQ(node->lastRenderTime()->sampleTime, through) << cycle;
            // The player played only what the cycles after the silence took.
            EXPECT_EQ(queued - node->queuedFrames(), through - engineFrames(buffer)) << cycle;
        }
        engine->stop();
    }
}

// A jack pull, a card going away and the card's PCM changing, as control events, stop the engine
// on the device and post its configuration change from the hardware's own thread; the engine
// knows that its device went away.
TEST(AlsaAudioHardwareTest, JackPullAndCardRemovalStopTheEngineAndNotify) {
    struct Case {
        const char* name;
        bool cardStays;
        bool pcmChanges = false;
    };
    for (const Case c : {Case{"jack pulled", true}, Case{"card removed", false}, Case{"PCM changed", true, true}}) {
        FilePlayback playback;
        const AudioObjectID phones = playback.device("BuiltInHeadphoneOutputDevice");
        ASSERT_EQ(playback.engine->outputUnit()->setCurrentDevice(phones), audio::noError);
        std::mutex mutex;
        int notifications = 0;
        playback.engine->addConfigurationChangeObserver([&] {
            std::lock_guard lock(mutex);
            ++notifications;
        });
        playback.engine->start();
        ASSERT_TRUE(testing::eventually([&] { return playback.node->lastRenderTime().has_value(); })) << c.name;

        std::vector<AlsaCardFacts> cards;
        if (c.pcmChanges) {
            cards = {playback.builtInCard(true, playback.directory / "other.raw")};
        } else if (c.cardStays) {
            cards = {playback.builtInCard(false)};
        }
        FakeAlsaSystem::change(*playback.alsa, cards);
        // The look that read the change has stopped the engine and then notified it.
        FakeAlsaSystem::awaitLook(*playback.alsa);
        EXPECT_FALSE(playback.engine->isRunning()) << c.name;
        {
            std::lock_guard lock(mutex);
            EXPECT_EQ(notifications, 1) << c.name;
        }
        EXPECT_TRUE(playback.engine->outputDeviceWentAway()) << c.name;
        EXPECT_EQ(playback.hardware->isKnownDevice(phones), c.cardStays) << c.name;
        if (c.pcmChanges) continue;
        std::uint32_t jack = 1;
        std::uint32_t size = sizeof jack;
        const AudioStatus status =
            playback.hardware->getPropertyData(phones, {audio::jackIsConnectedProperty, audio::outputScope}, size, &jack);
        if (c.cardStays) {
            EXPECT_EQ(status, audio::noError);
            EXPECT_EQ(jack, 0u);
        } else {
            EXPECT_NE(status, audio::noError);
        }
    }
}

// A card removed while its PCM's device thread is held back: the look lists the devices gone at
// once and then waits for that thread before it tells the engine. Whoever reads the devices gone
// meanwhile (a session checking its output) finds the engine already stopped, its device gone
// away: the session's failure is then a lost device, not a failed output.
TEST(AlsaAudioHardwareTest, ACardReadsRemovedOnlyOnceItsEnginesAreStopped) {
    FilePlayback playback;
    const AudioObjectID phones = playback.device("BuiltInHeadphoneOutputDevice");
    ASSERT_EQ(playback.engine->outputUnit()->setCurrentDevice(phones), audio::noError);
    std::atomic<int> notifications = 0;
    playback.engine->addConfigurationChangeObserver([&] { ++notifications; });
    playback.engine->start();
    ASSERT_TRUE(testing::eventually([&] { return playback.node->lastRenderTime().has_value(); }));
    const std::string pcm = playback.builtInCard(true).playback.front().name;
    {
        std::lock_guard lock(playback.alsa->mutex);
        playback.alsa->stalls[pcm] = std::chrono::milliseconds(2000);
    }
    // The device thread has taken the stall: it sleeps before its next period.
    ASSERT_TRUE(testing::eventually([&] {
        std::lock_guard lock(playback.alsa->mutex);
        return playback.alsa->stalls.empty();
    }));
    FakeAlsaSystem::change(*playback.alsa, {});
    ASSERT_TRUE(testing::eventually([&] { return !playback.hardware->isKnownDevice(phones); }));
    EXPECT_FALSE(playback.engine->isRunning());
    EXPECT_TRUE(playback.engine->outputDeviceWentAway());
    // Told once the thread has ended.
    ASSERT_TRUE(testing::eventually([&] { return notifications > 0; }));
    EXPECT_EQ(notifications, 1);
}

// A PCM that fails while playing (here every write fails, as on a card pulled out): the engines
// on it stop and are told, and the device reads not alive while it does not open again.
TEST(AlsaAudioHardwareTest, DeviceThatErrorsOutStopsItsEnginesAndIsNotAlive) {
    const std::string pcm = "file:'/dev/full',raw";
    auto alsa = std::make_shared<FakeAlsaSystem::State>();
    alsa->cards = {alsaCard("PCH", "HDA-Intel", {pcm})};
    alsa->probes[pcm] = {0, AlsaPCMParameters{}};
    const auto hardware = AlsaAudioHardware::make(std::make_unique<FakeAlsaSystem>(alsa), SystemClock::sharedPointer());
    {
        std::lock_guard lock(alsa->mutex);
        alsa->probes[pcm] = {-ENODEV, std::nullopt};
    }
    const auto engine = AudioEngine::make(hardware);
    std::atomic<int> notifications = 0;
    engine->addConfigurationChangeObserver([&] { ++notifications; });
    engine->start();
    const AudioObjectID speaker = *hardware->defaultOutputDevice();
    const auto alive = [&] {
        std::uint32_t value = 1;
        std::uint32_t size = sizeof value;
        hardware->getPropertyData(speaker, {audio::deviceIsAliveProperty}, size, &value);
        return value;
    };
    // The engine is stopped before it is told: wait for the telling. By then the device reads
    // not alive, whenever the next look comes.
    ASSERT_TRUE(testing::eventually([&] { return notifications > 0; }));
    EXPECT_EQ(alive(), 0u);
    EXPECT_FALSE(engine->isRunning());
    EXPECT_EQ(notifications, 1);
    // A write error is a failure of the device, not the device going away (a card unplugged).
    EXPECT_FALSE(engine->outputDeviceWentAway());
    EXPECT_THROW(engine->start(), AudioEngineError);
    // It opened here before: a look that finds no such device says it is gone, not unknown.
    FakeAlsaSystem::awaitLook(*alsa);
    EXPECT_EQ(hardware->unavailableReason(speaker), "BuiltInSpeakerDevice (" + pcm + "): the sound device is gone");
}

// A PCM another program holds: the device reads not alive and starting an engine on it says why.
TEST(AlsaAudioHardwareTest, BusyDeviceIsUnavailableWithItsReason) {
    auto alsa = std::make_shared<FakeAlsaSystem::State>();
    alsa->cards = {alsaCard("PCH", "HDA-Intel", {"hw:CARD=PCH,DEV=0"}, std::optional<bool>(true))};
    alsa->probes["hw:CARD=PCH,DEV=0"] = {-EBUSY, std::nullopt};
    const auto hardware = AlsaAudioHardware::make(std::make_unique<FakeAlsaSystem>(alsa), SystemClock::sharedPointer());
    const auto speaker = hardware->defaultOutputDevice();
    ASSERT_TRUE(speaker);
    std::uint32_t alive = 1;
    std::uint32_t size = sizeof alive;
    ASSERT_EQ(hardware->getPropertyData(*speaker, {audio::deviceIsAliveProperty}, size, &alive), audio::noError);
    EXPECT_EQ(alive, 0u);
    EXPECT_EQ(hardware->unavailableReason(*speaker),
              "BuiltInSpeakerDevice (hw:CARD=PCH,DEV=0): busy, another program holds the sound device");
    const auto engine = AudioEngine::make(hardware);
    try {
        engine->start();
        FAIL() << "started on a busy device";
    } catch (const AudioEngineError& error) {
        EXPECT_EQ(error.caseName(), "deviceUnavailable");
        EXPECT_NE(error.payload().find("busy, another program holds the sound device"), std::string::npos)
            << error.payload();
    }

    // Let go by the other program: the next look finds it alive.
    {
        std::lock_guard lock(alsa->mutex);
        alsa->probes["hw:CARD=PCH,DEV=0"] = {0, AlsaPCMParameters{}};
    }
    FakeAlsaSystem::awaitLook(*alsa);
    size = sizeof alive;
    ASSERT_EQ(hardware->getPropertyData(*speaker, {audio::deviceIsAliveProperty}, size, &alive), audio::noError);
    EXPECT_EQ(alive, 1u);
    EXPECT_FALSE(hardware->unavailableReason(*speaker));
}

// A PCM that opens but refuses the setup is not tried at every look, as a busy one is: its
// definition must change first, and a plugin may lose memory at every open. It is tried again
// after a minute of looks, and a PCM its card now names instead is tried at once.
TEST(AlsaAudioHardwareTest, RefusedSetupIsTriedAgainAfterAMinuteOfLooks) {
    const std::string refusing = "a52";
    auto alsa = std::make_shared<FakeAlsaSystem::State>();
    alsa->cards = {alsaCard("PCH", "HDA-Intel", {refusing})};
    alsa->probes[refusing] = AlsaPCMProbe(-EINVAL, std::nullopt, AlsaPCMSetting::access);
    const auto hardware = AlsaAudioHardware::make(std::make_unique<FakeAlsaSystem>(alsa), SystemClock::sharedPointer());
    const AudioObjectID speaker = *hardware->defaultOutputDevice();
    const auto alive = [&] {
        std::uint32_t value = 0;
        std::uint32_t size = sizeof value;
        hardware->getPropertyData(speaker, {audio::deviceIsAliveProperty}, size, &value);
        return value == 1;
    };
    const auto looks = [&] {
        std::lock_guard lock(alsa->mutex);
        return alsa->looks;
    };
    EXPECT_FALSE(alive());

    // Its definition mended under the same name.
    {
        std::lock_guard lock(alsa->mutex);
        alsa->probes[refusing] = {0, AlsaPCMParameters{}};
    }
    const std::uint64_t mended = looks();
    FakeAlsaSystem::awaitLook(*alsa);
    EXPECT_FALSE(alive());
    while (!alive() && looks() < mended + 120) FakeAlsaSystem::awaitLook(*alsa);
    EXPECT_TRUE(alive());
    EXPECT_GE(looks(), mended + 50);

    // The card now names another PCM: that one is looked at at once.
    {
        std::lock_guard lock(alsa->mutex);
        alsa->probes[refusing] = AlsaPCMProbe(-EINVAL, std::nullopt, AlsaPCMSetting::access);
        alsa->probes["other"] = AlsaPCMProbe(-EINVAL, std::nullopt, AlsaPCMSetting::access);
        alsa->probes["good"] = {0, AlsaPCMParameters{}};
    }
    FakeAlsaSystem::change(*alsa, {alsaCard("PCH", "HDA-Intel", {"other"})});
    FakeAlsaSystem::awaitLook(*alsa);
    EXPECT_FALSE(alive());
    FakeAlsaSystem::change(*alsa, {alsaCard("PCH", "HDA-Intel", {"good"})});
    FakeAlsaSystem::awaitLook(*alsa);
    EXPECT_TRUE(alive());
}

// alsa-lib's configuration changed (a definition mended or redefined in its files): the next look
// tries every PCM again, so one that refused the setup need not wait out its minute and one that
// works shows its new rate.
TEST(AlsaAudioHardwareTest, ChangedConfigurationTriesEveryPCMAgainAtTheNextLook) {
    auto alsa = std::make_shared<FakeAlsaSystem::State>();
    alsa->cards = {alsaCard("PCH", "HDA-Intel", {"mended"}), alsaCard("Dac", "USB-Audio", {"redefined"})};
    alsa->probes["mended"] = AlsaPCMProbe(-EINVAL, std::nullopt, AlsaPCMSetting::access);
    alsa->probes["redefined"] = {0, AlsaPCMParameters{}};
    const auto hardware = AlsaAudioHardware::make(std::make_unique<FakeAlsaSystem>(alsa), SystemClock::sharedPointer());
    const AudioObjectID speaker = deviceWithUID(*hardware, "BuiltInSpeakerDevice");
    const AudioObjectID dac = deviceWithUID(*hardware, "ALSA:Dac:0");
    EXPECT_FALSE(isAlive(*hardware, speaker));
    EXPECT_EQ(physicalFormatOf(*hardware, dac).sampleRate, 48000);

    {
        std::lock_guard lock(alsa->mutex);
        alsa->probes["mended"] = {0, AlsaPCMParameters{}};
        alsa->probes["redefined"] = {0, AlsaPCMParameters{1, 44100, AlsaSampleFormat::s16}};
    }
    FakeAlsaSystem::awaitLook(*alsa);
    EXPECT_FALSE(isAlive(*hardware, speaker));
    EXPECT_EQ(physicalFormatOf(*hardware, dac).sampleRate, 48000);
    {
        std::lock_guard lock(alsa->mutex);
        ++alsa->configurationChanges;
    }
    FakeAlsaSystem::awaitLook(*alsa);
    EXPECT_TRUE(isAlive(*hardware, speaker));
    EXPECT_EQ(physicalFormatOf(*hardware, dac).sampleRate, 44100);
    EXPECT_EQ(physicalFormatOf(*hardware, dac).channelsPerFrame, 1u);
}

// A PCM redefined in ~/.asoundrc while an engine plays on it, from 48 kHz float stereo to 44.1 kHz
// 16-bit mono: the engine plays on as the PCM was opened; once the jack was pulled and plugged in
// again the device shows the new definition and an engine plays a 1 kHz tone on it as that
// defines. Redefined back just before an engine starts, with no look at the cards since, it opens
// as newly defined too.
TEST(AlsaAudioHardwareTest, RedefinedPCMOpensAsItIsDefinedNow) {
    fixtures::PacedAlsaSink sink;
    const auto configuration = sink.applyToThisProcess();
    const std::string pcm = "sorvanti_redefined";
    const auto define = [&](int rate, const char* format, int channels) {
        testing::writeTestFile(sink.userAlsaConfiguration(),
                               "pcm." + pcm + " \"" + fixtures::PacedAlsaSink::fixedRateFilePCM(rate, format, channels) +
                                   "\"\n");
    };
    const auto card = [&](bool jack) {
        return alsaCard("PCH", "HDA-Intel", {pcm}, std::optional<std::optional<bool>>(jack));
    };
    define(48000, "FLOAT_LE", 2);
    auto alsa = std::make_shared<FakeAlsaSystem::State>();
    alsa->cards = {card(true)};
    const auto clock = std::make_shared<ManualClock>();
    const auto hardware = AlsaAudioHardware::make(std::make_unique<FakeAlsaSystem>(alsa), clock);
    const AudioObjectID phones = deviceWithUID(*hardware, "BuiltInHeadphoneOutputDevice");
    ASSERT_NE(phones, audio::unknownObject);
    EXPECT_EQ(physicalFormatOf(*hardware, phones).sampleRate, 48000);

    // An engine on the headphones playing two seconds of a 1 kHz tone (0.4 left, 0.2 right), the
    // clock moved on as the device renders; it is stopped at the end unless `keep`.
    const auto play = [&](bool keep) {
        auto engine = AudioEngine::make(hardware);
        const auto node = std::make_shared<AudioPlayerNode>();
        engine->attach(node);
        engine->connect(node, AudioFormat::standard(48000, 2));
        EXPECT_EQ(engine->outputUnit()->setCurrentDevice(phones), audio::noError);
        AudioPCMBuffer tone(AudioFormat::standard(48000, 2), 96000);
        for (std::uint32_t frame = 0; frame < 96000; ++frame) {
            const double phase = 2 * M_PI * 1000 * static_cast<double>(frame) / 48000;
            tone.channelData(0)[frame] = static_cast<float>(0.4 * std::sin(phase));
            tone.channelData(1)[frame] = static_cast<float>(0.2 * std::sin(phase));
        }
        tone.setFrameLength(96000);
        node->scheduleBuffer(tone);
        engine->start();
        node->play();
        // The device renders only once the clock frees a period of its buffer.
        for (std::int64_t second = 0; second <= (keep ? 0 : 3); ++second) {
            clock->advance(1);
            EXPECT_TRUE(testing::eventually(
                [&] { return node->lastRenderTime().value_or(AudioTime{}).sampleTime > second * 48000; }))
                << second;
        }
        if (!keep) engine->stop();
        return engine;
    };
    // The tone as the PCM received it, each channel's level and frequency at `rate`.
    const auto expectTone = [&](const AlsaPCMParameters& parameters, const std::vector<float>& levels) {
        const std::vector<float> samples = decodeCapture(sink.fileCapture(), parameters.format);
        const double rate = parameters.rate;
        const fixtures::SoundSpan sound = fixtures::soundSpan(samples, parameters.channels, 0.01f);
        ASSERT_GE(sound.first, 0);
        EXPECT_NEAR(static_cast<double>(sound.last - sound.first + 1), 2 * rate, 4);
        const std::int64_t from = sound.first + static_cast<std::int64_t>(rate / 10);
        const std::int64_t to = sound.last - static_cast<std::int64_t>(rate / 10);
        for (std::size_t channel = 0; channel < parameters.channels; ++channel) {
            float level = 0;
            for (std::int64_t frame = from; frame < to; ++frame) {
                level = std::max(level, std::fabs(samples[static_cast<std::size_t>(frame) * parameters.channels + channel]));
            }
            EXPECT_NEAR(level, levels[channel], 0.005) << channel;
            EXPECT_NEAR(fixtures::toneFrequency(samples, parameters.channels, channel, from, to, rate), 1000, 1)
                << channel;
        }
    };

    const auto playing = play(true);
    define(44100, "S16_LE", 1);
    FakeAlsaSystem::awaitLook(*alsa);
    EXPECT_TRUE(playing->isRunning());
    EXPECT_EQ(physicalFormatOf(*hardware, phones).sampleRate, 48000);
    FakeAlsaSystem::change(*alsa, {card(false)});
    FakeAlsaSystem::awaitLook(*alsa);
    EXPECT_FALSE(playing->isRunning());
    FakeAlsaSystem::change(*alsa, {card(true)});
    FakeAlsaSystem::awaitLook(*alsa);
    EXPECT_EQ(physicalFormatOf(*hardware, phones).sampleRate, 44100);
    play(false);
    expectTone({1, 44100, AlsaSampleFormat::s16}, {0.3f});

    {
        const FakeAlsaSystem::LookHold hold(*alsa);
        define(48000, "FLOAT_LE", 2);
        play(false);
        // Read while the looks are held: the next one probes the redefined PCM, and that open
        // starts its file anew, whenever a busy machine lets it run.
        expectTone({2, 48000, AlsaSampleFormat::float32}, {0.4f, 0.2f});
    }
}

// An engine and its player on the built-in card of a fake system whose PCM is `pcm`, on the
// system clock, counting the engine's configuration-change notifications.
struct PCMPlayback {
    std::atomic<int> notifications = 0;
    std::shared_ptr<FakeAlsaSystem::State> alsa = std::make_shared<FakeAlsaSystem::State>();
    std::shared_ptr<AlsaAudioHardware> hardware;
    std::shared_ptr<AudioEngine> engine;
    std::shared_ptr<AudioPlayerNode> node = std::make_shared<AudioPlayerNode>();
    AudioObjectID speaker = audio::unknownObject;

    explicit PCMPlayback(const std::string& pcm) {
        alsa->cards = {alsaCard("PCH", "HDA-Intel", {pcm})};
        hardware = AlsaAudioHardware::make(std::make_unique<FakeAlsaSystem>(alsa), SystemClock::sharedPointer());
        engine = AudioEngine::make(hardware);
        engine->attach(node);
        engine->connect(node, AudioFormat::standard(48000, 2));
        engine->addConfigurationChangeObserver([this] { ++notifications; });
        speaker = *hardware->defaultOutputDevice();
    }
};

// A device thread held up past what the PCM held starves it: an underrun, and what the engine
// rendered no longer goes out when its clock said. The engine stops and is told, its device still
// there (no device that went away) and alive, and a new start plays on the PCM again. So on a PCM
// that reports the underrun, on one whose sound server takes the late write without a word, and on
// one of long periods held up for longer than its buffer of 1.7 s.
TEST(AlsaAudioHardwareTest, UnderrunStopsTheEngineAndLeavesItsDeviceThere) {
    fixtures::PacedAlsaSink sink;
    const auto configuration = sink.applyToThisProcess();
    struct Row {
        std::string pcm;
        std::chrono::milliseconds stall;
    };
    const Row rows[] = {
        {fixtures::PacedAlsaSink::underrunPCM, std::chrono::milliseconds(1500)},
        {fixtures::PacedAlsaSink::pacedPCM, std::chrono::milliseconds(1500)},
        {fixtures::PacedAlsaSink::fixedPeriodPCM(48000, 16384), std::chrono::milliseconds(3000)},
    };
    for (const Row& row : rows) {
        const std::string& pcm = row.pcm;
        SCOPED_TRACE(pcm);
        PCMPlayback playback(pcm);
        const auto& [notifications, alsa, hardware, engine, node, speaker] = playback;
        AudioPCMBuffer silence(AudioFormat::standard(48000, 2), 48000);
        silence.setFrameLength(48000);
        for (int second = 0; second < 20; ++second) node->scheduleBuffer(silence);
        engine->start();
        node->play();
        const auto renderedPast = [&](std::int64_t sampleTime) {
            return testing::eventually([&] {
                const std::optional<AudioTime> render = node->lastRenderTime();
                return render && render->sampleTime > sampleTime;
            });
        };
        ASSERT_TRUE(renderedPast(24000));
        EXPECT_EQ(hardware->underruns(speaker), 0);

        {
            std::lock_guard lock(alsa->mutex);
            alsa->stalls[pcm] = row.stall;
        }
        // The engine is stopped before it is told: wait for the telling.
        ASSERT_TRUE(testing::eventually([&] { return notifications > 0; }));
        EXPECT_EQ(hardware->underruns(speaker), 1);
        EXPECT_FALSE(engine->isRunning());
        EXPECT_EQ(notifications, 1);
        EXPECT_FALSE(engine->outputDeviceWentAway());
        EXPECT_TRUE(isAlive(*hardware, speaker));
        FakeAlsaSystem::awaitLook(*alsa);
        EXPECT_TRUE(isAlive(*hardware, speaker));
        EXPECT_EQ(hardware->unavailableReason(speaker), std::nullopt);

        const std::int64_t before = node->lastRenderTime()->sampleTime;
        engine->start();
        EXPECT_TRUE(renderedPast(before + 24000));
        EXPECT_EQ(hardware->underruns(speaker), 0);
        engine->stop();
    }
}

// A device thread held up for less than what a PCM of long periods (five of 16384 frames, 1.7 s)
// holds rides it out, however little the PCM holds at the resume. The engine's owner, held up as
// well, has scheduled a period and three blocks ahead, as a session keeps, or, held up between a
// render and its next look, only three blocks; it looks again once the thread has waited for it:
// the thread renders no period past what it scheduled. The player never runs out, no underrun is
// counted and the engine plays on. Once was a period rendered at once when the PCM held less than
// a period and a half: the player ran out and its session failed, the PCM still holding 0.8 s.
// An owner that never looks again (it has nothing more) does not hold the thread up for good: its
// player runs out, the thread going on.
TEST(AlsaAudioHardwareTest, AHoldUpThePCMRidesOutWaitsForTheEnginesOwner) {
    fixtures::PacedAlsaSink sink;
    const auto configuration = sink.applyToThisProcess();
    const std::string pcm = fixtures::PacedAlsaSink::fixedPeriodPCM(48000, 16384);
    constexpr std::int64_t period = 16384;
    constexpr std::int64_t block = 4096;
    constexpr double periodSeconds = period / 48000.0;
    struct Row {
        const char* name;
        double holds;        // seconds the PCM holds at the resume
        bool ownerBehind;    // the owner also missed its look after the period before the hold-up
        double waitedBelow;  // the period that waited went out with the PCM holding less than this
        bool ownerReturns;
    };
    const Row rows[] = {
        {"plenty", 0.55, false, 3 * periodSeconds, true},
        {"less than a period and a half", 0.15, false, 1.5 * periodSeconds, true},
        {"less than a period, the owner behind", 0.2, true, periodSeconds, true},
        {"an owner with nothing more", 0.15, false, 0, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        PCMPlayback playback(pcm);
        const auto& [notifications, alsa, hardware, engine, node, speaker] = playback;
        AudioPCMBuffer tone(AudioFormat::standard(48000, 2), block);
        tone.setFrameLength(block);
        std::mutex owner;
        std::int64_t scheduled = 0;
        const auto played = [&] {
            const std::optional<AudioTime> render = node->lastRenderTime();
            const std::optional<AudioTime> player = render ? node->playerTime(*render) : std::nullopt;
            return player && player->sampleTimeValid ? player->sampleTime : std::int64_t{0};
        };
        const auto topUp = [&] {
            std::lock_guard lock(owner);
            while (scheduled < played() + period + 3 * block) {
                node->scheduleBuffer(tone);
                scheduled += block;
            }
        };
        // The owner's every look: it never finds the player past what it scheduled.
        std::atomic<bool> overrun = false;
        const auto look = [&] {
            std::lock_guard lock(owner);
            if (played() >= scheduled) overrun = true;
        };
        topUp();
        engine->start();
        node->play();
        ASSERT_TRUE(testing::eventually([&] {
            look();
            topUp();
            return played() >= 3 * period;
        }));

        // What the PCM holds when the thread is about to render a period (its delay then): the
        // hold-up leaves it the row's part of that. The owner looks again only at the third period
        // the thread is about to render from the hold-up on: the first is the held one, the
        // second must wait for the owner (the first too for one behind, whose last look was just
        // before the period ahead of the hold-up). The PCM's delay when a period went out shows
        // at the next.
        const auto stall = std::chrono::milliseconds(std::llround((hardware->deviceLatency(speaker) - row.holds) * 1000));
        std::atomic<bool> behind = row.ownerBehind;
        std::atomic<int> renders = 0;
        std::atomic<std::int64_t> resumedAt = 0;
        std::atomic<double> waited = 0;
        {
            std::lock_guard lock(alsa->mutex);
            if (!row.ownerBehind) alsa->stalls[pcm] = stall;
            alsa->beforeRender = [&](const std::string&) {
                if (behind.exchange(false)) {
                    topUp();
                    std::lock_guard lock(alsa->mutex);
                    alsa->stalls[pcm] = stall;
                    return;
                }
                const int render = ++renders;
                if (render == 1) resumedAt = played();
                if (render == 4) waited = hardware->deviceLatency(speaker);
                if (render < 3 || !row.ownerReturns) return;
                look();
                topUp();
            };
        }
        ASSERT_TRUE(testing::eventually([&] { return renders >= 3; }));
        if (!row.ownerReturns) {
            EXPECT_TRUE(testing::eventually([&] { return played() > scheduled; }));
        } else {
            ASSERT_TRUE(testing::eventually([&] {
                look();
                topUp();
                return played() >= resumedAt + 4 * period;
            }));
            EXPECT_LT(waited, row.waitedBelow);
            EXPECT_FALSE(overrun);
            EXPECT_EQ(hardware->underruns(speaker), 0);
            EXPECT_TRUE(engine->isRunning());
            EXPECT_EQ(notifications, 0);
        }
        {
            std::lock_guard lock(alsa->mutex);
            alsa->beforeRender = nullptr;
        }
        engine->stop();
    }
}

// Silence scheduled on the playback's player for `seconds`, played until the engine has rendered
// a quarter of a second: the device thread then waits for room between its periods.
void playSilence(PCMPlayback& playback, int seconds) {
    AudioPCMBuffer silence(AudioFormat::standard(48000, 2), 48000);
    silence.setFrameLength(48000);
    for (int second = 0; second < seconds; ++second) playback.node->scheduleBuffer(silence);
    playback.engine->start();
    playback.node->play();
    ASSERT_TRUE(testing::eventually([&] {
        const std::optional<AudioTime> render = playback.node->lastRenderTime();
        return render && render->sampleTime > 12000;
    }));
}

// A device thread whose waits for room return at once without room (a sound server's stream that
// ran dry or was corked, a PCM whose descriptor polls ready in its state), or whose writes are
// refused for want of room while such waits return at once, never asks again at once: each wait
// after one that returned so is preceded by a pause of a fraction of a period (40 ms here). Once
// did the thread ask again at once, spinning on its core (a real-time one where it may) for as
// long as the PCM stayed so.
TEST(AlsaAudioHardwareTest, AWaitThatReturnsAtOnceWithoutRoomIsFollowedByAPause) {
    fixtures::PacedAlsaSink sink;
    const auto configuration = sink.applyToThisProcess();
    const std::string pcm = fixtures::PacedAlsaSink::pacedPCM;
    struct Row {
        const char* name;
        FakeAlsaSystem::State::Script script;
    };
    const Row rows[] = {
        {"a wait ready without room", {.room = 1, .wait = 1}},
        {"a wait that times out at once", {.room = 1, .wait = 0}},
        {"writes refused for want of room", {.wait = 1, .write = -EAGAIN}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        PCMPlayback playback(pcm);
        ASSERT_NO_FATAL_FAILURE(playSilence(playback, 20));
        FakeAlsaSystem::State& alsa = *playback.alsa;
        FakeAlsaSystem::State::Calls before;
        {
            std::lock_guard lock(alsa.mutex);
            before = alsa.calls[pcm];
            alsa.scripts[pcm] = row.script;
        }
        FakeAlsaSystem::State::Calls calls;
        ASSERT_TRUE(testing::eventually([&] {
            std::lock_guard lock(alsa.mutex);
            calls = alsa.calls[pcm];
            return calls.waits >= before.waits + 10;
        }));
        // The first of the waits that return at once comes without a pause.
        EXPECT_GE(calls.pauses - before.pauses + 1, calls.waits - before.waits);
        EXPECT_GE(calls.shortestPause, std::chrono::milliseconds(1));
        EXPECT_LE(calls.shortestPause, std::chrono::milliseconds(40));
        playback.engine->stop();
    }
}

// A wait for room that fails is the PCM's error, as a write that fails is: one that ran dry
// (-EPIPE) is an underrun, its engines stopped and told with the device still there and alive;
// any other error ends them as on a device that failed, which reads not alive until it opens
// again. Once was the wait's error ignored, the thread asking again at once, for good.
TEST(AlsaAudioHardwareTest, AWaitThatFailsIsThePCMsError) {
    fixtures::PacedAlsaSink sink;
    const auto configuration = sink.applyToThisProcess();
    const std::string pcm = fixtures::PacedAlsaSink::pacedPCM;
    struct Row {
        int error;
        std::int64_t underruns;
        bool alive;
    };
    for (const Row& row : {Row{-EPIPE, 1, true}, Row{-EIO, 0, false}}) {
        SCOPED_TRACE(row.error);
        PCMPlayback playback(pcm);
        ASSERT_NO_FATAL_FAILURE(playSilence(playback, 20));
        // No look at the cards tries the PCM again meanwhile.
        const FakeAlsaSystem::LookHold hold(*playback.alsa);
        {
            std::lock_guard lock(playback.alsa->mutex);
            playback.alsa->scripts[pcm] = {.room = 1, .wait = row.error};
        }
        ASSERT_TRUE(testing::eventually([&] { return playback.notifications > 0; }));
        EXPECT_FALSE(playback.engine->isRunning());
        EXPECT_FALSE(playback.engine->outputDeviceWentAway());
        EXPECT_EQ(playback.hardware->underruns(playback.speaker), row.underruns);
        EXPECT_EQ(isAlive(*playback.hardware, playback.speaker), row.alive);
    }
}

}  // namespace
}  // namespace sorvanti
