/*
 * Tests finding, describing and binding audio output devices on simulated hardware, and the budget
 * that limits how often latency is read. The OutputDeviceInfo functions take no hardware argument,
 * so a SimulatedAudio fixture must be alive while they run, and faults are injected through it.
 * The failure types are kept apart: OutputDeviceFailure for a device that cannot be used or is the
 * wrong one, OSStatusError for a failed property read, and AudioSessionFailure where there is no
 * device or output unit to ask.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "Fixtures/SimulatedAudio.h"
#include "SorvantiAudio/Output/AudioSessionFailure.h"
#include "SorvantiAudio/Output/OutputDeviceInfo.h"
#include "SorvantiAudio/Output/OutputLatencySamplingBudget.h"
#include "SorvantiPlatform/AudioEngine.h"

namespace sorvanti {
namespace {

using F = OutputDeviceFailure;

// Returns the case of an OutputDeviceFailure, or nothing if the call succeeds. Other exception
// types are not caught here, so they fail the test instead of passing for a device failure.
template <typename Fn>
std::optional<F::Case> deviceFailure(Fn&& fn) {
    try {
        fn();
    } catch (const OutputDeviceFailure& error) {
        return error.errorCase();
    }
    return std::nullopt;
}

// Starts from a built-in speaker and replaces its transport, by default with USB. alive is the raw
// property number, not a bool, so that values such as 2 can be tried.
SimulatedAudioDevice device(AudioObjectID id, std::string uid, std::uint32_t alive = 1,
                            std::uint32_t transport = audio::transportUSB) {
    auto d = AudioTopology::builtInSpeaker(id, std::move(uid));
    d.transportType = transport;
    d.alive = alive;
    return d;
}

AudioTopology topologyOf(std::vector<SimulatedAudioDevice> devices) {
    AudioTopology topology;
    topology.devices = std::move(devices);
    // Reads the first element, so the list must not be empty.
    topology.defaultOutput = topology.devices.front().id;
    return topology;
}

TEST(OutputDeviceInfoTest, FindScansTheDeviceList) {
    struct Case {
        const char* name;
        std::vector<SimulatedAudioDevice> devices;
        // Object and property pairs whose reads fail. During a search such a device is passed
        // over, and the search goes on with the next one.
        std::vector<std::pair<AudioObjectID, std::uint32_t>> failingReads;
        std::optional<AudioObjectID> found;
    };
    // A device matches only if its UID, transport and alive properties can all be read, the UID is
    // exactly the same and alive is exactly 1. With several matches the first in list order wins,
    // so 11 is found before 12. Finding none is an empty result, not an exception.
    const Case cases[] = {
        {"first alive match", {device(10, "a"), device(11, "x"), device(12, "x")}, {}, 11},
        {"first not alive", {device(10, "x", 0), device(11, "x")}, {}, 11},
        {"alive value 2 is not alive", {device(10, "x", 2), device(11, "x")}, {}, 11},
        {"only a dead one", {device(10, "a"), device(11, "x", 0)}, {}, std::nullopt},
        {"unreadable UID skipped", {device(10, "x"), device(11, "x")}, {{10, audio::deviceUIDProperty}}, 11},
        {"unreadable transport skipped", {device(10, "x"), device(11, "x")}, {{10, audio::transportTypeProperty}}, 11},
        {"unreadable alive skipped", {device(10, "x"), device(11, "x")}, {{10, audio::deviceIsAliveProperty}}, 11},
        {"no match", {device(10, "a"), device(11, "b")}, {}, std::nullopt},
        {"case differs", {device(10, "X")}, {}, std::nullopt},
    };
    for (const auto& c : cases) {
        // A new fixture for each case keeps the failing reads of one from reaching the next.
        fixtures::SimulatedAudio audio(topologyOf(c.devices));
        for (const auto& [object, selector] : c.failingReads) audio.hardware().failProperty(object, selector, 5);
        const auto result = OutputDeviceInfo::find("x");
        EXPECT_EQ(result ? std::optional(result->id) : std::nullopt, c.found) << c.name;
        if (result) {
            EXPECT_EQ(result->uid, "x");
            EXPECT_EQ(result->transportType, audio::transportUSB);
        }
    }
}

TEST(OutputDeviceInfoTest, FindRefusesEmptyUIDAndUnreadableList) {
    fixtures::SimulatedAudio audio;
    EXPECT_EQ(deviceFailure([] { OutputDeviceInfo::find(""); }), F::Case::unavailable);
    // One unreadable device is skipped, but without the list there is nothing to search, so this
    // throws instead of returning an empty result.
    audio.hardware().failProperty(audio::systemObject, audio::devicesProperty, 9);
    EXPECT_EQ(deviceFailure([] { OutputDeviceInfo::find("BuiltInSpeakerDevice"); }), F::Case::unavailable);
}

TEST(OutputDeviceInfoTest, FindConsidersAtMost1024Devices) {
    std::vector<SimulatedAudioDevice> devices;
    // The ids run from 10 to 1033, which makes exactly 1024 devices. The last one must still be
    // found.
    for (AudioObjectID id = 10; id < 10 + 1024; ++id) devices.push_back(device(id, "d" + std::to_string(id)));
    fixtures::SimulatedAudio audio(topologyOf(devices));
    EXPECT_EQ(OutputDeviceInfo::find("d1033")->id, 1033u);
    // The 1025th device makes the whole list unacceptable. Even d10, which stands at its very
    // start, is no longer found, so the list is refused and not cut to the first 1024.
    audio.hardware().addDevice(device(5000, "late"));
    EXPECT_EQ(deviceFailure([] { OutputDeviceInfo::find("d10"); }), F::Case::unavailable);
}

TEST(OutputDeviceInfoTest, EmptyDeviceListIsUnavailable) {
    fixtures::SimulatedAudio audio(topologyOf({device(10, "a")}));
    // The device is removed afterwards because topologyOf cannot build an empty topology.
    audio.hardware().removeDevice("a");
    EXPECT_EQ(deviceFailure([] { OutputDeviceInfo::find("a"); }), F::Case::unavailable);
}

TEST(OutputDeviceInfoTest, SystemDefaultAndInfo) {
    fixtures::SimulatedAudio audio(AudioTopology::speakerAndHeadphones());
    const auto speaker = OutputDeviceInfo::systemDefault();
    EXPECT_EQ(speaker, (OutputDeviceInfo{41, "BuiltInSpeakerDevice", audio::transportBuiltIn}));
    EXPECT_TRUE(speaker.isBuiltIn());
    // Id 0 is refused as a session failure, not reported as a failed read.
    EXPECT_THROW(OutputDeviceInfo::info(0), AudioSessionFailure);

    audio.hardware().failProperty(42, audio::transportTypeProperty, 1234);
    try {
        OutputDeviceInfo::info(42);
        FAIL();
    } catch (const OSStatusError& error) {
        // Unlike find, info does not skip an unreadable property: the status of the failed read
        // reaches the caller unchanged.
        EXPECT_EQ(error.code(), 1234);
    }
    audio.hardware().failProperty(audio::systemObject, audio::defaultOutputDeviceProperty, 77);
    EXPECT_THROW(OutputDeviceInfo::systemDefault(), OSStatusError);
}

TEST(OutputDeviceInfoTest, NullUIDIsStatusZero) {
    auto topology = AudioTopology::defaultTopology();
    // The read itself succeeds but delivers no string. There is no error status to pass on, so the
    // exception carries 0, and a caller must not take code 0 for success.
    topology.devices[0].uid.reset();
    fixtures::SimulatedAudio audio(topology);
    try {
        OutputDeviceInfo::info(41);
        FAIL();
    } catch (const OSStatusError& error) {
        EXPECT_EQ(error.code(), 0);
    }
}

TEST(OutputDeviceInfoTest, IsBuiltInOnlyForBltn) {
    EXPECT_TRUE((OutputDeviceInfo{1, "a", 0x626C746E}).isBuiltIn());
    // The second value is just one above the accepted one, so nothing short of exact equality
    // passes.
    for (const std::uint32_t other : {0u, 0x626C746Fu, audio::transportUSB, audio::transportBluetooth}) {
        EXPECT_FALSE((OutputDeviceInfo{1, "a", other}).isBuiltIn()) << other;
    }
}

TEST(OutputDeviceInfoTest, BindAndActualOutput) {
    fixtures::SimulatedAudio audio(AudioTopology::speakerAndHeadphones());
    const auto engine = AudioEngine::make();
    EXPECT_EQ(OutputDeviceInfo::actualOutput(*engine).id, 41u);  // follows the default
    // Binding replaces the default that the engine followed until now. The calls that fail further
    // down must not be read as unbinding it.
    OutputDeviceInfo::bind(*engine, "BuiltInHeadphoneOutputDevice");
    EXPECT_EQ(OutputDeviceInfo::actualOutput(*engine).uid, "BuiltInHeadphoneOutputDevice");
    EXPECT_EQ(deviceFailure([&] { OutputDeviceInfo::bind(*engine, "missing"); }), F::Case::unavailable);

    audio.hardware().setDeviceAlive("BuiltInHeadphoneOutputDevice", false);
    // The device is still listed but not alive, and the caller gets the same case as for an
    // unknown UID.
    EXPECT_EQ(deviceFailure([&] { OutputDeviceInfo::bind(*engine, "BuiltInHeadphoneOutputDevice"); }),
              F::Case::unavailable);
    audio.hardware().setDeviceAlive("BuiltInHeadphoneOutputDevice", true);

    // The output unit ends up on the speaker, 41, although the headphones were asked for. bind
    // must report this as differentDevice, or playback would go to the wrong output unnoticed.
    audio.hardware().setOutputUnitFaults({.available = true, .redirect = 41, .readStatus = audio::noError});
    EXPECT_EQ(deviceFailure([&] { OutputDeviceInfo::bind(*engine, "BuiltInHeadphoneOutputDevice"); }),
              F::Case::differentDevice);

    audio.hardware().setOutputUnitFaults({.available = true, .redirect = {}, .readStatus = 31});
    // A failing read of the unit's current device surfaces as the status error itself.
    EXPECT_THROW(OutputDeviceInfo::actualOutput(*engine), OSStatusError);

    audio.hardware().setOutputUnitFaults({.available = false, .redirect = {}, .readStatus = audio::noError});
    // Made after the fault is set, so this engine has no output unit. actualOutput then throws a
    // session failure, while bind reports the device as unavailable.
    const auto withoutUnit = AudioEngine::make();
    EXPECT_THROW(OutputDeviceInfo::actualOutput(*withoutUnit), AudioSessionFailure);
    EXPECT_EQ(deviceFailure([&] { OutputDeviceInfo::bind(*withoutUnit, "BuiltInSpeakerDevice"); }),
              F::Case::unavailable);
}

TEST(OutputLatencySamplingBudgetTest, ReadsAtMostOncePerInterval) {
    OutputLatencySamplingBudget budget;
    EXPECT_EQ(budget.interval, 1'000'000'000u);
    EXPECT_FALSE(budget.lastRead);
    int reads = 0;
    // Builds a reader that counts its calls. reads is shared by reference, while value is copied
    // because the returned lambda outlives the parameter.
    auto reader = [&](double value) {
        return [&reads, value] {
            ++reads;
            return value;
        };
    };
    const std::uint64_t t = 7'000'000'000ULL;
    EXPECT_EQ(budget.sample(t, reader(0.01)), 0.01);
    EXPECT_EQ(budget.lastRead, t);
    // One short of the interval gives no value; the full interval further down does.
    EXPECT_FALSE(budget.sample(t + budget.interval - 1, reader(0.02)));
    // A time before the last read must be refused as well. In unsigned arithmetic the difference
    // would wrap to a huge number and look like a long wait.
    EXPECT_FALSE(budget.sample(t - 1, reader(0.02)));
    // The refused samples did not call their reader at all; the budget saves the read and does not
    // merely drop its result.
    EXPECT_EQ(reads, 1);
    EXPECT_EQ(budget.sample(t + budget.interval, reader(0.02)), 0.02);
    EXPECT_EQ(reads, 2);

    std::uint64_t at = t + budget.interval;
    // A latency must be finite and greater than zero. These four are read and then discarded.
    for (const double bad : {0.0, -0.5, double(INFINITY), double(NAN)}) {
        at += budget.interval;
        EXPECT_FALSE(budget.sample(at, reader(bad))) << bad;
        // If a bad value left lastRead alone, a device that keeps returning them would be read
        // again on every call.
        EXPECT_EQ(budget.lastRead, at);  // the read still counts
    }
    // Two good reads and four bad ones.
    EXPECT_EQ(reads, 6);
}

}  // namespace
}  // namespace sorvanti
