#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>

#include "AudioSessionTestSupport.h"
#include "Fixtures/ErrorOutcome.h"
#include "Fixtures/Eventually.h"
#include "Fixtures/FakeAlsaSystem.h"
#include "Fixtures/ScratchDirectory.h"
#include "SorvantiAudio/Output/HeadphoneOutputCheck.h"
#include "SorvantiAudio/Output/HeadphoneRouteMonitor.h"
#include "SorvantiAudio/Output/OutputDeviceInfo.h"
#include "SorvantiPlatform/AlsaAudioHardware.h"
#include "SorvantiPlatform/AudioEngine.h"

// The machine's sound cards as the output code sees them: ALSA facts through the seam become
// devices, UIDs, properties, a default output and a headphone decision.
namespace sorvanti {
namespace {

using fixtures::alsaCard;
using fixtures::FakeAlsaSystem;
using Decision = HeadphoneOutputInspection::Decision;


struct ListedDevice {
    std::string uid;
    std::uint32_t transport;
    friend bool operator==(const ListedDevice&, const ListedDevice&) = default;
};

std::vector<ListedDevice> listed(const AudioHardware& hardware) {
    std::uint32_t size = 0;
    EXPECT_EQ(hardware.getPropertyDataSize(audio::systemObject, {audio::devicesProperty}, size), audio::noError);
    std::vector<AudioObjectID> ids(size / 4);
    hardware.getPropertyData(audio::systemObject, {audio::devicesProperty}, size, ids.data());
    std::vector<ListedDevice> devices;
    for (const auto id : ids) {
        const OutputDeviceInfo info = OutputDeviceInfo::info(id, hardware);
        devices.push_back({info.uid, info.transportType});
    }
    return devices;
}

AlsaPCMProbe stereo(std::uint32_t rate = 48000, AlsaSampleFormat format = AlsaSampleFormat::s32) {
    return {0, AlsaPCMParameters{2, rate, format}};
}

// The route monitor over captures of `hardware`, on a clock that moves a second at every look.
struct RouteWatch {
    explicit RouteWatch(std::shared_ptr<AlsaAudioHardware> hardware)
        : monitor(0.05, 30, [hardware] { return HeadphoneOutputInspection::capture(*hardware); },
                  [this] { return now.load(); }) {}
    ~RouteWatch() {
        monitor.stop();
        EXPECT_TRUE(testing::eventually([&] { return monitor.isIdle(); }));
    }
    // The snapshot after one more inspection.
    HeadphoneMonitorSnapshot afterInspection() {
        now = now + 1;
        monitor.tick(now);
        EXPECT_TRUE(testing::eventually([&] { return monitor.isIdle(); }));
        return monitor.snapshot(now);
    }

    std::atomic<double> now = 0;
    HeadphoneRouteMonitor monitor;
};

TEST(AlsaOutputDeviceTest, CardFactsGiveDevicesDefaultOutputAndHeadphoneDecision) {
    const std::string hda = "hw:CARD=PCH,DEV=0";
    const std::string usb = "hw:CARD=Dac,DEV=0";
    const auto pch = [&](std::optional<std::optional<bool>> jack) {
        return alsaCard("PCH", "HDA-Intel", {hda, "hw:CARD=PCH,DEV=3"}, jack);
    };
    const ListedDevice speaker{"BuiltInSpeakerDevice", audio::transportBuiltIn};
    const ListedDevice phones{"BuiltInHeadphoneOutputDevice", audio::transportBuiltIn};
    const ListedDevice dac{"ALSA:Dac:0", audio::transportUSB};
    struct Row {
        const char* name;
        std::vector<AlsaCardFacts> cards;
        std::vector<ListedDevice> devices;
        std::optional<std::string> defaultUID;
        Decision decision;
        bool classicStarts;
    };
    const Row rows[] = {
        {"HDA, jack connected", {pch(std::optional<bool>(true))}, {speaker, phones}, speaker.uid, Decision::ready, true},
        {"HDA, jack pulled", {pch(std::optional<bool>(false))}, {speaker, phones}, speaker.uid, Decision::waitingForJack,
         true},
        {"HDA without jack control", {pch(std::nullopt)}, {speaker}, speaker.uid, Decision::waitingForJack, true},
        {"HDA and USB", {pch(std::optional<bool>(true)), alsaCard("Dac", "USB-Audio", {usb})}, {speaker, phones, dac},
         speaker.uid, Decision::ready, true},
        {"HDMI-only HDA card listed first",
         {alsaCard("HDMI", "HDA-Intel", {"hw:CARD=HDMI,DEV=3"}), pch(std::optional<bool>(true))},
         {{"ALSA:HDMI:0", fourCharCode("pci ")}, speaker, phones}, speaker.uid, Decision::ready, true},
        {"USB alone", {alsaCard("Dac", "USB-Audio", {usb})}, {dac}, dac.uid, Decision::waitingForJack, false},
        {"virtual card after USB",
         {alsaCard("Dac", "USB-Audio", {usb}), alsaCard("Loopback", "Loopback", {"hw:CARD=Loopback,DEV=0"})},
         {dac, {"ALSA:Loopback:0", fourCharCode("virt")}}, dac.uid, Decision::waitingForJack, false},
        {"no cards", {}, {}, std::nullopt, Decision::waitingForJack, false},
        {"jack control unreadable", {pch(std::optional<bool>())}, {speaker, phones}, speaker.uid,
         Decision::waitingForJack, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto alsa = std::make_shared<FakeAlsaSystem::State>();
        alsa->cards = row.cards;
        alsa->probes = {{hda, stereo(44100)}, {usb, stereo(48000, AlsaSampleFormat::s16)},
                        {"hw:CARD=Loopback,DEV=0", stereo()}, {"hw:CARD=HDMI,DEV=3", stereo()}};
        const auto hardware = AlsaAudioHardware::make(std::make_unique<FakeAlsaSystem>(alsa), SystemClock::sharedPointer());

        EXPECT_EQ(listed(*hardware), row.devices);
        const auto defaultOutput = hardware->defaultOutputDevice();
        EXPECT_EQ(defaultOutput ? std::optional(OutputDeviceInfo::info(*defaultOutput, *hardware).uid) : std::nullopt,
                  row.defaultUID);
        const auto inspection = HeadphoneOutputInspection::capture(*hardware);
        EXPECT_EQ(inspection.decision, row.decision);
        EXPECT_EQ(inspection.selectedUID, row.decision == Decision::ready ? std::optional(phones.uid) : std::nullopt);
        // The classic start-up plays muted on the built-in speaker and on nothing else.
        const bool classic = defaultOutput && OutputDeviceInfo::systemDefault(*hardware).isBuiltIn() &&
                             OutputDeviceInfo::systemDefault(*hardware).uid == speaker.uid;
        EXPECT_EQ(classic, row.classicStarts);
    }
}

TEST(AlsaOutputDeviceTest, DevicePropertiesComeFromTheCardAndItsPCM) {
    auto alsa = std::make_shared<FakeAlsaSystem::State>();
    alsa->cards = {alsaCard("PCH", "HDA-Intel", {"hw:CARD=PCH,DEV=0"}, std::optional<bool>(true)),
                   alsaCard("Dac", "USB-Audio", {"hw:CARD=Dac,DEV=0"})};
    alsa->probes = {{"hw:CARD=PCH,DEV=0", {0, AlsaPCMParameters{6, 44100, AlsaSampleFormat::s24}}},
                    {"hw:CARD=Dac,DEV=0", {-EIO, std::nullopt}}};
    const auto hardware = AlsaAudioHardware::make(std::make_unique<FakeAlsaSystem>(alsa), SystemClock::sharedPointer());
    const auto inspection = HeadphoneOutputInspection::capture(*hardware);
    ASSERT_EQ(inspection.devices.size(), 2u);
    const auto& speaker = inspection.devices[0];
    EXPECT_EQ(speaker.device.uid, "BuiltInSpeakerDevice");
    EXPECT_EQ(speaker.alive, true);
    EXPECT_EQ(speaker.outputJackPropertySupported, false);
    EXPECT_EQ(speaker.outputTerminalTypes, std::vector<std::uint32_t>{audio::terminalSpeaker});
    EXPECT_EQ(speaker.outputChannelCount, 6u);
    // The rate the PCM plays, which the hardware converts the engines' 48 kHz to.
    EXPECT_EQ(speaker.outputSampleRate, 44100);
    const auto& phones = inspection.devices[1];
    EXPECT_EQ(phones.device.uid, "BuiltInHeadphoneOutputDevice");
    EXPECT_EQ(phones.outputJackConnected, true);
    EXPECT_EQ(phones.outputTerminalTypes, std::vector<std::uint32_t>{audio::terminalHeadphones});
    // The channels the PCM takes, as playback writes to it: six do not qualify as headphones.
    EXPECT_EQ(phones.outputChannelCount, 6u);
    EXPECT_EQ(phones.outputSampleRate, 44100);
    EXPECT_EQ(inspection.decision, Decision::waitingForJack);

    std::uint32_t size = 0;
    hardware->getPropertyDataSize(speaker.device.id, {audio::streamsProperty, audio::outputScope}, size);
    ASSERT_EQ(size, 4u);
    AudioObjectID stream = 0;
    hardware->getPropertyData(speaker.device.id, {audio::streamsProperty, audio::outputScope}, size, &stream);
    AudioStreamBasicDescription format;
    size = sizeof format;
    ASSERT_EQ(hardware->getPropertyData(stream, {audio::physicalFormatProperty}, size, &format), audio::noError);
    EXPECT_EQ(format.sampleRate, 44100);
    EXPECT_EQ(format.channelsPerFrame, 6u);
    EXPECT_EQ(format.bitsPerChannel, 24u);
    EXPECT_EQ(format.bytesPerFrame, 24u);

    // A PCM that fails to open: the device is listed, not alive, and its streams cannot be read.
    const auto dac = OutputDeviceInfo::find("ALSA:Dac:0", *hardware);
    EXPECT_FALSE(dac);
    const auto devices = listed(*hardware);
    ASSERT_EQ(devices.size(), 3u);
    std::uint32_t ids[3] = {};
    size = sizeof ids;
    hardware->getPropertyData(audio::systemObject, {audio::devicesProperty}, size, ids);
    std::uint32_t alive = 1;
    size = sizeof alive;
    ASSERT_EQ(hardware->getPropertyData(ids[2], {audio::deviceIsAliveProperty}, size, &alive), audio::noError);
    EXPECT_EQ(alive, 0u);
    EXPECT_NE(hardware->getPropertyDataSize(ids[2], {audio::streamsProperty, audio::outputScope}, size), audio::noError);
}

// A card another program holds: its devices read not alive, and the inspection and the route
// snapshot the health documents carry say why; once let go, the reason is gone from both.
TEST(AlsaOutputDeviceTest, BusyCardIsReportedUnavailableWithItsReason) {
    const std::string hda = "hw:CARD=PCH,DEV=0";
    auto alsa = std::make_shared<FakeAlsaSystem::State>();
    alsa->cards = {alsaCard("PCH", "HDA-Intel", {hda}, std::optional<bool>(true))};
    alsa->probes = {{hda, {-EBUSY, std::nullopt}}};
    const auto hardware = AlsaAudioHardware::make(std::make_unique<FakeAlsaSystem>(alsa), SystemClock::sharedPointer());
    RouteWatch watch(hardware);
    const std::string reason =
        "BuiltInHeadphoneOutputDevice (" + hda + "): busy, another program holds the sound device";

    const auto busy = HeadphoneOutputInspection::capture(*hardware);
    EXPECT_EQ(busy.decision, Decision::waitingForJack);
    ASSERT_EQ(busy.devices.size(), 2u);
    EXPECT_EQ(busy.devices[0].alive, false);
    EXPECT_EQ(busy.devices[0].unavailableReason,
              "BuiltInSpeakerDevice (" + hda + "): busy, another program holds the sound device");
    EXPECT_EQ(busy.devices[1].unavailableReason, reason);
    EXPECT_EQ(HeadphoneDeviceInspection::fromJson(JsonObjectReader::parse(writeJson(busy.devices[0].toJson()))),
              busy.devices[0]);
    // The route is about the headphone device, though the speaker comes first on the same PCM.
    const auto route = watch.afterInspection();
    EXPECT_EQ(route.decision, "waitingForJack");
    EXPECT_EQ(route.unavailableReason, reason);
    EXPECT_EQ(HeadphoneMonitorSnapshot::fromJson(JsonObjectReader::parse(writeJson(route.toJson()))), route);

    {
        std::lock_guard lock(alsa->mutex);
        alsa->probes[hda] = stereo();
    }
    FakeAlsaSystem::awaitLook(*alsa);
    const auto free = HeadphoneOutputInspection::capture(*hardware);
    EXPECT_EQ(free.decision, Decision::ready);
    for (const auto& device : free.devices) {
        EXPECT_FALSE(device.unavailableReason);
        EXPECT_EQ(writeJson(device.toJson()).find("unavailableReason"), std::string::npos);
    }
    const auto freeRoute = watch.afterInspection();
    EXPECT_EQ(freeRoute.decision, "ready");
    EXPECT_FALSE(freeRoute.unavailableReason);
    EXPECT_EQ(writeJson(freeRoute.toJson()).find("unavailableReason"), std::string::npos);
}

// A headphone PCM that playback cannot set up is not alive, and the inspection and the route say
// why, naming the device and its PCM: a refused setting, a PCM name alsa-lib does not know
// (-ENOENT) or a card it does not have (-ENODEV), and a card that did open here and is gone. A
// mono PCM is alive with the one channel it takes, which no headphone output has.
TEST(AlsaOutputDeviceTest, HeadphonePCMThatCannotPlayStereoIsNotReadyAndSaysWhy) {
    const std::string hda = "hw:CARD=PCH,DEV=0";
    const std::string absentCard = "hw:CARD=SorvantiGone,DEV=0";
    struct Row {
        const char* name;
        std::string pcm;
        // What the fake answers; absent: alsa-lib itself.
        std::optional<AlsaPCMProbe> probe;
        // The PCM opened at the first look and failed when an engine opened it later.
        bool openedBefore;
        bool alive;
        std::optional<std::uint32_t> channels;
        // What follows "<uid> (<pcm>): ".
        std::optional<std::string> failure;
    };
    const Row rows[] = {
        {"refuses interleaved access", hda, AlsaPCMProbe{-EINVAL, std::nullopt, AlsaPCMSetting::access}, false, false,
         std::nullopt, "refuses interleaved read/write access (Invalid argument)"},
        {"refuses the software parameters", hda, AlsaPCMProbe{-EIO, std::nullopt, AlsaPCMSetting::softwareParameters},
         false, false, std::nullopt, "refuses the software parameters (Input/output error)"},
        {"unknown PCM name", "sorvanti_no_such_pcm", std::nullopt, false, false, std::nullopt,
         R"(the sound device "sorvanti_no_such_pcm" does not exist)"},
        {"card that never was there", absentCard, std::nullopt, false, false, std::nullopt,
         R"(the sound device "hw:CARD=SorvantiGone,DEV=0" does not exist)"},
        {"card gone after it opened", absentCard, std::nullopt, true, false, std::nullopt, "the sound device is gone"},
        {"mono PCM", hda, AlsaPCMProbe{0, AlsaPCMParameters{1, 48000, AlsaSampleFormat::s16}}, false, true, 1u,
         std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto alsa = std::make_shared<FakeAlsaSystem::State>();
        alsa->cards = {alsaCard("PCH", "HDA-Intel", {row.pcm}, std::optional<bool>(true))};
        if (row.openedBefore) {
            alsa->probes[row.pcm] = stereo();
        } else if (row.probe) {
            alsa->probes[row.pcm] = *row.probe;
        }
        const auto hardware =
            AlsaAudioHardware::make(std::make_unique<FakeAlsaSystem>(alsa), SystemClock::sharedPointer());
        if (row.openedBefore) {
            {
                std::lock_guard lock(alsa->mutex);
                alsa->probes.erase(row.pcm);
            }
            EXPECT_EQ(testing::outcomeOf([&] { AudioEngine::make(hardware)->start(); }),
                      "AudioEngineError.deviceUnavailable");
            FakeAlsaSystem::awaitLook(*alsa);
        }
        const auto reason = [&](const std::string& uid) {
            return row.failure ? std::optional(uid + " (" + row.pcm + "): " + *row.failure) : std::nullopt;
        };

        const auto inspection = HeadphoneOutputInspection::capture(*hardware);
        EXPECT_EQ(inspection.decision, Decision::waitingForJack);
        ASSERT_EQ(inspection.devices.size(), 2u);
        const HeadphoneDeviceInspection& phones = inspection.devices[1];
        EXPECT_EQ(phones.device.uid, "BuiltInHeadphoneOutputDevice");
        EXPECT_EQ(phones.alive, row.alive);
        EXPECT_EQ(phones.outputChannelCount, row.channels);
        EXPECT_EQ(phones.unavailableReason, reason("BuiltInHeadphoneOutputDevice"));
        EXPECT_EQ(inspection.devices[0].unavailableReason, reason("BuiltInSpeakerDevice"));
        RouteWatch watch(hardware);
        const HeadphoneMonitorSnapshot route = watch.afterInspection();
        EXPECT_EQ(route.decision, "waitingForJack");
        EXPECT_EQ(route.unavailableReason, reason("BuiltInHeadphoneOutputDevice"));
    }
}

// A headphone session playing on a card whose jack is pulled, or that goes away, halts with the
// configuration change the recovering player starts over from.
TEST(AlsaOutputDeviceTest, JackPullAndCardRemovalReachTheSessionAsAConfigurationChange) {
    for (const bool cardStays : {true, false}) {
        SCOPED_TRACE(cardStays ? "jack pulled" : "card removed");
        testing::ScratchDirectory directory;
        const auto card = [&](bool jack) {
            return alsaCard("PCH", "HDA-Intel", {"file:'" + (directory / "out.raw").string() + "',raw"},
                            std::optional<bool>(jack));
        };
        auto alsa = std::make_shared<FakeAlsaSystem::State>();
        alsa->cards = {card(true)};
        // The device is paced on a clock that moves only here: it cannot render past the
        // session's prefill, however late this thread services it.
        const auto clock = std::make_shared<ManualClock>();
        const auto hardware = AlsaAudioHardware::make(std::make_unique<FakeAlsaSystem>(alsa), clock);
        BufferedAudioSession session(48000, PlaybackExtent::continuous(), BufferedAudioSession::Mode::headphoneDevice,
                                     testing::headphonesUID, 1.0f, testing::signalSource(), hardware);
        session.start();
        clock->advance(0.05);
        ASSERT_TRUE(testing::eventually([&] {
            session.service();
            return session.window().renderedFrames() > 0;
        }));

        FakeAlsaSystem::change(*alsa, cardStays ? std::vector{card(false)} : std::vector<AlsaCardFacts>{});
        // The look that read the change has stopped the engine and then posted the change.
        FakeAlsaSystem::awaitLook(*alsa);
        EXPECT_FALSE(session.engine().isRunning());
        EXPECT_EQ(testing::outcomeOf([&] { session.service(); }), "AudioSessionFailure.configurationChanged");
        EXPECT_EQ(session.state(), BufferedAudioSessionState::halted);
        EXPECT_EQ(HeadphoneOutputInspection::capture(*hardware).decision, Decision::waitingForJack);
    }
}

}  // namespace
}  // namespace sorvanti
