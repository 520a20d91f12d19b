/*
 * Runs the headphone output inspection against simulated audio devices and checks what it decides,
 * which UID it selects, what it records per device and how that reads as JSON. Tests of the
 * capture itself describe devices as plain values and pass them to inspect(), which builds the
 * simulated hardware, applies an optional fault and returns the captured result. Tests of ranking,
 * evidence and JSON build the records directly, so no hardware takes part. Each capture gets a
 * simulation of its own, so device IDs and UIDs can repeat from case to case.
 */
#include <gtest/gtest.h>

#include "Fixtures/SimulatedAudio.h"
#include "SorvantiAudio/Output/HeadphoneOutputCheck.h"

namespace sorvanti {
namespace {

using Decision = HeadphoneOutputInspection::Decision;
// With this UID a device without a jack property can still count as connected headphones; under
// another UID the same device does not.
constexpr const char* dedicated = "BuiltInHeadphoneOutputDevice";

// With connected set to false the device still has its jack property, which then reports that
// nothing is plugged in. That is a different state from a missing property or a failed read.
SimulatedAudioDevice jackHeadphones(AudioObjectID id, std::string uid, bool connected = true) {
    return AudioTopology::builtInHeadphones(id, std::move(uid), connected);
}

// The dedicated headphone device without a jack property, two mono streams of terminal 0x0302.
SimulatedAudioDevice dedicatedWithoutJack(AudioObjectID id, std::string uid = dedicated) {
    auto device = AudioTopology::builtInHeadphones(id, std::move(uid));
    // Both lines are needed: the flag says the property does not exist, the reset removes its
    // value. Resetting the value alone would describe a property that exists but cannot be read,
    // which gives no evidence of a connection.
    device.jackPropertySupported = false;
    device.jackConnected.reset();
    // The channel count is summed over the streams, 1 + 1 = 2, which is enough to qualify. A
    // single mono stream is not, as the "one channel" case shows.
    device.streams = std::vector{SimulatedOutputStream::make(audio::terminalUSBHeadphones, 1),
                                 SimulatedOutputStream::make(audio::terminalUSBHeadphones, 1)};
    return device;
}

// Captures one inspection of the given devices. The fault runs after the simulated hardware exists
// and before the capture, so it can change what the capture reads. An empty function means no
// fault; calling it would throw, hence the check before the call.
HeadphoneOutputInspection inspect(std::vector<SimulatedAudioDevice> devices,
                                  const std::function<void(SimulatedAudioHardware&)>& fault = {}) {
    AudioTopology topology;
    topology.devices = std::move(devices);
    // capture() takes no argument, so this object has to stay in scope until the capture has
    // returned.
    fixtures::SimulatedAudio audio(topology);
    if (fault) fault(audio.hardware());
    return HeadphoneOutputInspection::capture();
}

// Ready takes exactly one qualifying device. None gives waitingForJack and two give ambiguous,
// both without a selected UID. Two devices that share a UID are also ambiguous, even with only one
// of them connected, because the UID could not tell them apart.
TEST(HeadphoneOutputInspectionTest, Decisions) {
    struct Case {
        const char* name;
        std::vector<SimulatedAudioDevice> devices;
        Decision decision;
        std::optional<std::string> selected;
    };
    auto speaker = AudioTopology::builtInSpeaker(41);
    auto usb = AudioTopology::externalHeadphones(50, "usb", audio::transportUSB);
    auto bluetooth = AudioTopology::externalHeadphones(51, "bt", audio::transportBluetooth);
    auto lineOut = jackHeadphones(44, "line");
    lineOut.streams = std::vector{SimulatedOutputStream::make(audio::terminalLine, 2)};
    auto jackReadFails = jackHeadphones(42, "phones");
    // The property stays supported but has no value, which is how a failed jack read is described
    // here.
    jackReadFails.jackConnected.reset();
    auto tooManyChannels = jackHeadphones(42, "phones");
    // 2 + 31 = 33 channels, one more than the limit of 32, although neither stream exceeds it
    // alone.
    tooManyChannels.streams = std::vector{SimulatedOutputStream::make(audio::terminalHeadphones, 2),
                                          SimulatedOutputStream::make(audio::terminalHeadphones, 31)};
    auto noStreams = jackHeadphones(42, "phones");
    // The list is present but empty, so the device reports zero streams; this is not a failed read
    // of the list.
    noStreams.streams = std::vector<SimulatedOutputStream>{};
    auto aliveTwo = jackHeadphones(42, "phones");
    // Only 0 and 1 are accepted as flags. A 2 must not pass as true, so the device does not
    // qualify; the same holds for the jack value below.
    aliveTwo.alive = 2;
    auto jackTwo = jackHeadphones(42, "phones");
    jackTwo.jackConnected = 2;
    auto deadPhones = jackHeadphones(42, "phones");
    deadPhones.alive = 0;
    auto monoPhones = jackHeadphones(42, "phones");
    monoPhones.streams = std::vector{SimulatedOutputStream::make(audio::terminalHeadphones, 1)};

    const Case cases[] = {
        {"no devices", {}, Decision::waitingForJack, std::nullopt},
        {"speaker only", {speaker}, Decision::waitingForJack, std::nullopt},
        {"speaker and connected phones", {speaker, jackHeadphones(42, "phones")}, Decision::ready, "phones"},
        {"usb and bluetooth phones", {speaker, usb, bluetooth}, Decision::waitingForJack, std::nullopt},
        {"jack not connected", {jackHeadphones(42, "phones", false)}, Decision::waitingForJack, std::nullopt},
        {"dedicated without jack", {speaker, dedicatedWithoutJack(43)}, Decision::ready, dedicated},
        {"other UID without jack", {dedicatedWithoutJack(43, "other")}, Decision::waitingForJack, std::nullopt},
        {"jack read failed", {jackReadFails}, Decision::waitingForJack, std::nullopt},
        {"line output", {lineOut}, Decision::waitingForJack, std::nullopt},
        {"channels beyond 32", {tooManyChannels}, Decision::waitingForJack, std::nullopt},
        {"no streams", {noStreams}, Decision::waitingForJack, std::nullopt},
        {"alive value 2", {aliveTwo}, Decision::waitingForJack, std::nullopt},
        {"jack value 2", {jackTwo}, Decision::waitingForJack, std::nullopt},
        {"not alive", {deadPhones}, Decision::waitingForJack, std::nullopt},
        {"one channel", {monoPhones}, Decision::waitingForJack, std::nullopt},
        {"two qualify", {jackHeadphones(42, "a"), jackHeadphones(43, "b")}, Decision::ambiguous, std::nullopt},
        {"shared UID", {jackHeadphones(42, "a"), jackHeadphones(43, "a", false)}, Decision::ambiguous, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto inspection = inspect(c.devices);
        EXPECT_EQ(inspection.decision, c.decision) << c.name;
        EXPECT_EQ(inspection.selectedUID, c.selected) << c.name;
        EXPECT_EQ(inspection.schemaVersion, 1);
    }
}

// A device that cannot qualify is still listed if it is built in, with the values that could not
// be used left absent.
TEST(HeadphoneOutputInspectionTest, RecordsWhatTheDevicesReport) {
    auto usb = AudioTopology::externalHeadphones(50, "usb");
    auto aliveTwo = jackHeadphones(43, "odd");
    aliveTwo.alive = 2;
    aliveTwo.jackConnected = 2;
    auto channels = jackHeadphones(44, "wide");
    channels.streams = std::vector{SimulatedOutputStream::make(audio::terminalHeadphones, 2),
                                   SimulatedOutputStream::make(audio::terminalHeadphones, 31)};
    auto noStreams = jackHeadphones(45, "none");
    noStreams.streams = std::vector<SimulatedOutputStream>{};
    // The records keep the order of this list without the USB device: phones at 0, odd at 1, wide
    // at 2, none at 3. The checks below index by that order.
    const auto inspection = inspect({usb, jackHeadphones(42, "phones"), aliveTwo, channels, noStreams});

    ASSERT_EQ(inspection.devices.size(), 4u);  // the USB device is not listed
    const auto& phones = inspection.devices[0];
    EXPECT_EQ(phones.device, (OutputDeviceInfo{42, "phones", audio::transportBuiltIn}));
    EXPECT_EQ(phones.alive, true);
    EXPECT_EQ(phones.outputJackConnected, true);
    EXPECT_EQ(phones.outputJackPropertySupported, true);
    EXPECT_EQ(phones.outputTerminalTypes, std::vector<std::uint32_t>{audio::terminalHeadphones});
    EXPECT_EQ(phones.outputChannelCount, 2u);
    EXPECT_EQ(phones.outputSampleRate, 48000);
    EXPECT_EQ(phones.connectionEvidence(), "jackProperty");

    // These are optionals, so the check is for absence: a flag value of 2 is recorded as unknown,
    // and a recorded false would fail here.
    EXPECT_FALSE(inspection.devices[1].alive);
    EXPECT_FALSE(inspection.devices[1].outputJackConnected);
    // The 33 channels make the stream data unusable as a whole: terminal types, channel count and
    // sample rate are dropped together.
    EXPECT_FALSE(inspection.devices[2].outputTerminalTypes);
    EXPECT_FALSE(inspection.devices[2].outputChannelCount);
    EXPECT_FALSE(inspection.devices[2].outputSampleRate);
    // An empty stream list was read successfully, so it gives an empty list and a count of 0
    // rather than absent values. With no stream there is no sample rate to report.
    EXPECT_EQ(inspection.devices[3].outputTerminalTypes, std::vector<std::uint32_t>{});
    EXPECT_EQ(inspection.devices[3].outputChannelCount, 0u);
    EXPECT_FALSE(inspection.devices[3].outputSampleRate);
    // Only the first device qualifies; the unusable ones beside it neither block it nor make the
    // choice ambiguous.
    EXPECT_EQ(inspection.decision, Decision::ready);
}

// The simulation gives no reason unless a test sets one; a set one reaches the device's record
// and its document.
TEST(HeadphoneOutputInspectionTest, RecordsTheReasonADeviceIsUnavailable) {
    const auto plain = inspect({jackHeadphones(42, "phones")});
    ASSERT_EQ(plain.devices.size(), 1u);
    EXPECT_FALSE(plain.devices[0].unavailableReason);
    const auto held = inspect({jackHeadphones(42, "phones"), jackHeadphones(43, "other")}, [](auto& hardware) {
        hardware.setDeviceAlive("phones", false);
        hardware.setUnavailableReason("phones", "busy");
    });
    ASSERT_EQ(held.devices.size(), 2u);
    EXPECT_EQ(held.devices[0].unavailableReason, "busy");
    EXPECT_FALSE(held.devices[1].unavailableReason);
    // The unavailable device drops out of the choice, which leaves "other" as the single one that
    // qualifies.
    EXPECT_EQ(held.decision, Decision::ready);
    EXPECT_NE(writeJson(held.devices[0].toJson()).find(R"("unavailableReason":"busy")"), std::string::npos);
}

// The headphone route's reason is the headphone device's even where the speaker comes first: the
// one that would qualify if it were available, else one with a jack, else the first that has one.
TEST(HeadphoneOutputInspectionTest, TheRouteReasonIsTheHeadphoneDevicesOwn) {
    // Builds a record by hand: a device with a reason is not alive, and an empty jack stands for a
    // device without the jack property. The reason is tested for the alive flag before it is moved
    // into the record.
    const auto record = [](AudioObjectID id, std::string uid, std::optional<bool> jack,
                           std::optional<std::string> reason) {
        HeadphoneDeviceInspection device(OutputDeviceInfo{id, std::move(uid), audio::transportBuiltIn}, !reason, jack,
                                         std::nullopt, std::nullopt, jack.has_value());
        device.unavailableReason = std::move(reason);
        return device;
    };
    const auto speaker = record(41, "BuiltInSpeakerDevice", std::nullopt, "speaker busy");
    struct Row {
        const char* name;
        std::vector<HeadphoneDeviceInspection> devices;
        std::optional<std::string> reason;
    };
    // The speaker stands first in two rows and has a reason, so taking the first reason found
    // would fail them. In the third row both devices have a jack; device 42, whose jack is
    // connected, wins over the earlier 43. With the speaker alone, its reason is the fallback.
    const Row rows[] = {
        {"jack connected", {speaker, record(42, dedicated, true, "phones busy")}, "phones busy"},
        {"jack pulled", {speaker, record(42, dedicated, false, "phones busy")}, "phones busy"},
        {"another device with a jack qualifies first",
         {record(43, "line", false, "line busy"), record(42, dedicated, true, "phones busy")}, "phones busy"},
        {"no headphone device", {speaker}, "speaker busy"},
        {"no reasons", {record(41, "BuiltInSpeakerDevice", std::nullopt, std::nullopt)}, std::nullopt},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(HeadphoneOutputInspection(row.devices).headphoneUnavailableReason(), row.reason) << row.name;
    }
}

TEST(HeadphoneOutputInspectionTest, StreamReadFailuresLeaveBothStreamFieldsAbsent) {
    // Object 42 is the device and 1000 its stream. Failing any one of the three reads must clear
    // both fields, even where the other value could be read, so a record never holds half of the
    // stream data.
    const std::function<void(SimulatedAudioHardware&)> faults[] = {
        [](SimulatedAudioHardware& h) { h.failProperty(42, audio::streamsProperty, 3); },
        [](SimulatedAudioHardware& h) { h.failProperty(1000, audio::terminalTypeProperty, 3); },
        [](SimulatedAudioHardware& h) { h.failProperty(1000, audio::physicalFormatProperty, 3); },
    };
    for (const auto& fault : faults) {
        const auto inspection = inspect({jackHeadphones(42, "phones")}, fault);
        ASSERT_EQ(inspection.devices.size(), 1u);
        EXPECT_FALSE(inspection.devices[0].outputTerminalTypes);
        EXPECT_FALSE(inspection.devices[0].outputChannelCount);
        EXPECT_EQ(inspection.decision, Decision::waitingForJack);
    }
    // Core Audio's stream format structure, AudioStreamBasicDescription, is 40 bytes. A reply 4
    // bytes shorter or longer is refused rather than read in part.
    for (const std::uint32_t bytes : {36u, 44u}) {
        auto device = jackHeadphones(42, "phones");
        (*device.streams)[0].physicalFormatBytes = bytes;
        const auto inspection = inspect({device});
        EXPECT_FALSE(inspection.devices[0].outputChannelCount) << bytes;
    }
}

// Failures in listing or identifying devices void the capture, unlike stream failures, which cost
// one device its fields. Even the USB device counts: while its transport is unknown it cannot be
// ruled out as built in.
TEST(HeadphoneOutputInspectionTest, HardwareFailuresMakeTheWholeCaptureUnavailable) {
    struct Case {
        const char* name;
        std::vector<SimulatedAudioDevice> devices;
        std::function<void(SimulatedAudioHardware&)> fault;
    };
    std::vector<SimulatedAudioDevice> many;
    // IDs 100 to 164 make 65 devices, one over the limit. Each UID is made from the ID, so no
    // shared UID can affect the result.
    for (AudioObjectID id = 100; id < 165; ++id) many.push_back(AudioTopology::builtInSpeaker(id, std::to_string(id)));
    auto nullUID = AudioTopology::externalHeadphones(50, "usb");
    nullUID.uid.reset();
    const Case cases[] = {
        {"device list", {jackHeadphones(42, "phones")},
         [](SimulatedAudioHardware& h) { h.failProperty(audio::systemObject, audio::devicesProperty, 1); }},
        {"65 devices", many, {}},
        {"device 0", {AudioTopology::builtInSpeaker(0, "zero")}, {}},
        {"transport of a USB device", {jackHeadphones(42, "phones"), AudioTopology::externalHeadphones(50, "usb")},
         [](SimulatedAudioHardware& h) { h.failProperty(50, audio::transportTypeProperty, 1); }},
        {"UID read", {jackHeadphones(42, "phones")},
         [](SimulatedAudioHardware& h) { h.failProperty(42, audio::deviceUIDProperty, 1); }},
        {"null UID", {jackHeadphones(42, "phones"), nullUID}, {}},
    };
    for (const auto& c : cases) {
        const auto inspection = inspect(c.devices, c.fault);
        EXPECT_EQ(inspection.decision, Decision::inspectionUnavailable) << c.name;
        EXPECT_TRUE(inspection.devices.empty()) << c.name;
        EXPECT_FALSE(inspection.selectedUID) << c.name;
    }
    // With 64 devices the capture succeeds. They are all speakers, so the decision is
    // waitingForJack instead of inspectionUnavailable.
    many.pop_back();
    EXPECT_EQ(inspect(many).decision, Decision::waitingForJack);
}

// The second argument after the device is the jack state and the last says whether the jack
// property exists. A jack known to be disconnected outweighs the dedicated UID. Presence counts as
// evidence only where the property does not exist; where it exists but has no value, the state
// stays unknown.
TEST(HeadphoneOutputInspectionTest, ConnectionEvidence) {
    const OutputDeviceInfo phones{42, dedicated, audio::transportBuiltIn};
    EXPECT_EQ(HeadphoneDeviceInspection(phones, true, false, {}, {}, true).connectionEvidence(), std::nullopt);
    EXPECT_EQ(HeadphoneDeviceInspection(phones, true, std::nullopt, {}, {}, false).connectionEvidence(),
              "dedicatedHeadphoneDevicePresent");
    EXPECT_EQ(HeadphoneDeviceInspection(phones, true, std::nullopt, {}, {}, true).connectionEvidence(), std::nullopt);
    const OutputDeviceInfo other{42, "other", audio::transportBuiltIn};
    EXPECT_EQ(HeadphoneDeviceInspection(other, true, std::nullopt, {}, {}, false).connectionEvidence(), std::nullopt);
}

TEST(HeadphoneOutputInspectionTest, DocumentLeavesOutAbsentKeys) {
    const HeadphoneDeviceInspection sparse({7, "speaker", audio::transportBuiltIn}, std::nullopt, std::nullopt,
                                           std::nullopt, std::nullopt, false);
    const HeadphoneOutputInspection waiting({sparse});
    EXPECT_EQ(waiting.decision, Decision::waitingForJack);
    // The text is compared whole, so the alphabetical key order matters too. A jack support flag
    // of false is written because it is a known value, while the empty optionals leave no key.
    EXPECT_EQ(writeJson(waiting.toJson()),
              R"({"decision":"waitingForJack","devices":[{"device":{"id":7,"transportType":1651274862,)"
              R"("uid":"speaker"},"outputJackPropertySupported":false}],"schemaVersion":1})");

    HeadphoneDeviceInspection full({42, "phones", audio::transportBuiltIn}, true, true,
                                   std::vector<std::uint32_t>{audio::terminalHeadphones}, 2u, true);
    // The constructor does not take the sample rate. It has to be set before the inspection below
    // is built, since that holds its own copy of the record.
    full.outputSampleRate = 44100;
    const HeadphoneOutputInspection ready({full});
    EXPECT_EQ(writeJson(ready.toJson()),
              R"({"decision":"ready","devices":[{"alive":true,"device":{"id":42,"transportType":1651274862,)"
              R"("uid":"phones"},"outputChannelCount":2,"outputJackConnected":true,)"
              R"("outputJackPropertySupported":true,"outputSampleRate":44100,"outputTerminalTypes":[1751412840]}],)"
              R"("schemaVersion":1,"selectedUID":"phones"})");
    // The device list is written even when empty; only the selected UID is left out.
    EXPECT_EQ(writeJson(HeadphoneOutputInspection::unavailable().toJson()),
              R"({"decision":"inspectionUnavailable","devices":[],"schemaVersion":1})");
}

TEST(HeadphoneOutputInspectionTest, DeviceRecordsDecode) {
    HeadphoneDeviceInspection full({42, "phones", audio::transportBuiltIn}, true, true,
                                   std::vector<std::uint32_t>{audio::terminalHeadphones}, 2u, true);
    full.outputSampleRate = 44100;
    EXPECT_EQ(HeadphoneDeviceInspection::fromJson(JsonObjectReader::parse(writeJson(full.toJson()))), full);
    // An unknown key is ignored and missing optional keys decode as absent. That includes the jack
    // support flag, which must not turn into false.
    const auto sparse = HeadphoneDeviceInspection::fromJson(
        JsonObjectReader::parse(R"({"device":{"id":1,"uid":"u","transportType":2},"extra":true})"));
    EXPECT_EQ(sparse, HeadphoneDeviceInspection({1, "u", 2}, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                                std::nullopt));
    // The device is required, and so is each transport type within it: a record without them
    // throws instead of getting defaults.
    EXPECT_THROW(HeadphoneDeviceInspection::fromJson(JsonObjectReader::parse(R"({"alive":true})")), JsonError);
    EXPECT_THROW(HeadphoneDeviceInspection::fromJson(JsonObjectReader::parse(R"({"device":{"id":1,"uid":"u"}})")),
                 JsonError);
    // Names match by exact case. An unknown one gives an empty result, not an exception.
    EXPECT_EQ(HeadphoneOutputInspection::decisionFromRaw("ambiguous"), Decision::ambiguous);
    EXPECT_FALSE(HeadphoneOutputInspection::decisionFromRaw("Ready"));
}

}  // namespace
}  // namespace sorvanti
