/*
 * Checks simulated audio devices at three levels: the objects and properties the hardware answers
 * for, the JSON topology that describes the devices, and the process-wide hardware built from the
 * file SORVANTI_SIMULATED_AUDIO names. The first tests build a topology in code, sometimes with
 * values knocked out, and query the hardware by object id and property address. The parsing tests
 * need no hardware and compare either the parsed fields or the exact refusal text. The last group
 * shares two pieces of process-wide state, the variable and the shared hardware: the old hardware
 * has to be dropped and the variable set before shared() is asked for a new one.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <utility>
#include <vector>

#include "Fixtures/ScopedEnvironmentVariable.h"
#include "Fixtures/SimulatedAudio.h"

namespace sorvanti {
namespace {

// Asks for the size first, then reads that many bytes as 32-bit numbers: three device ids are 12
// bytes and give three values. A failed size query returns an empty vector at once. A failed read
// still returns a vector, so callers that expect a fault look at status, which holds the result of
// the last call made.
std::vector<std::uint32_t> readNumbers(const AudioHardware& hardware, AudioObjectID object,
                                       AudioObjectPropertyAddress address, AudioStatus& status) {
    std::uint32_t size = 0;
    status = hardware.getPropertyDataSize(object, address, size);
    if (status != audio::noError) return {};
    std::vector<std::uint32_t> values(size / 4);
    status = hardware.getPropertyData(object, address, size, values.data());
    // Sized again from what size holds after the read, so that a read reporting fewer bytes than
    // asked for leaves no zeros at the end.
    values.resize(size / 4);
    return values;
}

TEST(SimulatedAudioHardwareTest, PropertyModelOfSpeakerAndHeadphones) {
    auto topology = AudioTopology::speakerAndHeadphones();
    // The built-in pair already has ids 41 and 42, so the added device takes 43. The list below
    // comes back in the topology's order.
    topology.devices.push_back(AudioTopology::externalHeadphones(43, "usb-phones"));
    fixtures::SimulatedAudio audio(topology);
    const auto& hw = audio.hardware();
    AudioStatus status = 0;

    EXPECT_EQ(readNumbers(hw, audio::systemObject, {audio::devicesProperty}, status),
              (std::vector<std::uint32_t>{41, 42, 43}));
    // A further device in the list leaves the default output where it was.
    EXPECT_EQ(readNumbers(hw, audio::systemObject, {audio::defaultOutputDeviceProperty}, status),
              (std::vector<std::uint32_t>{41}));
    EXPECT_EQ(readNumbers(hw, 43, {audio::transportTypeProperty}, status),
              (std::vector<std::uint32_t>{audio::transportUSB}));
    EXPECT_EQ(readNumbers(hw, 42, {audio::deviceIsAliveProperty}, status), (std::vector<std::uint32_t>{1}));

    std::optional<std::string> uid;
    EXPECT_EQ(hw.getStringProperty(42, {audio::deviceUIDProperty}, uid), audio::noError);
    EXPECT_EQ(uid, "BuiltInHeadphoneOutputDevice");

    // Whether the jack property exists and what it holds are separate questions: the speaker lacks
    // it altogether, while the headphones have it and report 1 for plugged in.
    const AudioObjectPropertyAddress jack{audio::jackIsConnectedProperty, audio::outputScope};
    EXPECT_FALSE(hw.hasProperty(41, jack));
    EXPECT_TRUE(hw.hasProperty(42, jack));
    EXPECT_EQ(readNumbers(hw, 42, jack, status), (std::vector<std::uint32_t>{1}));

    // A stream is an object with its own id. The device only hands out the ids, and terminal type
    // and format are then asked of the stream, not of the device.
    const auto streams = readNumbers(hw, 42, {audio::streamsProperty, audio::outputScope}, status);
    ASSERT_EQ(streams.size(), 1u);
    EXPECT_EQ(readNumbers(hw, streams[0], {audio::terminalTypeProperty}, status),
              (std::vector<std::uint32_t>{audio::terminalHeadphones}));
    AudioStreamBasicDescription format;
    // Goes in as the buffer's capacity. 40 bytes is the well-known Core Audio layout of this
    // struct: an 8-byte sample rate and eight 32-bit fields.
    std::uint32_t size = sizeof format;
    EXPECT_EQ(hw.getPropertyData(streams[0], {audio::physicalFormatProperty}, size, &format), audio::noError);
    EXPECT_EQ(size, 40u);
    EXPECT_EQ(format.channelsPerFrame, 2u);
    EXPECT_EQ(format.sampleRate, 48000);

    // A fixed-size value does not fit a smaller buffer.
    std::uint16_t small = 0;
    // Two bytes are offered for a four-byte transport type.
    size = sizeof small;
    EXPECT_EQ(hw.getPropertyData(42, {audio::transportTypeProperty}, size, &small), audio::badPropertySizeError);
    // No device or stream has id 99, so readNumbers already stops at the size query and returns
    // nothing.
    EXPECT_EQ(readNumbers(hw, 99, {audio::transportTypeProperty}, status), std::vector<std::uint32_t>{});
    EXPECT_EQ(status, audio::badObjectError);
}

// Entry 1 of the topology is the headphones, id 42. Each optional emptied here gives a different
// fault, and the three must not be mixed up: the UID read succeeds with no string, the alive read
// fails, and the jack property is there but can't be read.
TEST(SimulatedAudioHardwareTest, InjectedPropertyFaults) {
    auto topology = AudioTopology::speakerAndHeadphones();
    topology.devices[1].uid.reset();                  // null UID reference
    topology.devices[1].alive.reset();                // alive read fails
    topology.devices[1].jackConnected.reset();        // jack exists, read fails
    fixtures::SimulatedAudio audio(topology);
    auto& hw = audio.hardware();
    AudioStatus status = 0;

    // Starts out filled, so the check below can tell a call that clears it from one that leaves it
    // alone.
    std::optional<std::string> uid = "x";
    EXPECT_EQ(hw.getStringProperty(42, {audio::deviceUIDProperty}, uid), audio::noError);
    EXPECT_FALSE(uid);
    readNumbers(hw, 42, {audio::deviceIsAliveProperty}, status);
    EXPECT_NE(status, audio::noError);
    EXPECT_TRUE(hw.hasProperty(42, {audio::jackIsConnectedProperty, audio::outputScope}));
    readNumbers(hw, 42, {audio::jackIsConnectedProperty, audio::outputScope}, status);
    EXPECT_NE(status, audio::noError);

    // The fault is set for one object and one property, and the chosen status must reach the
    // caller unchanged.
    hw.failProperty(audio::systemObject, audio::devicesProperty, 77);
    readNumbers(hw, audio::systemObject, {audio::devicesProperty}, status);
    EXPECT_EQ(status, 77);
    // The fault has to go first, since the device list is read again below.
    hw.clearPropertyFailures();
    // Removal goes by UID, not by id. The speaker was the default output, so the default moves to
    // the headphones, and id 41 then answers like an id that never existed.
    hw.removeDevice("BuiltInSpeakerDevice");
    EXPECT_EQ(readNumbers(hw, audio::systemObject, {audio::devicesProperty}, status),
              (std::vector<std::uint32_t>{42}));
    EXPECT_EQ(hw.defaultOutputDevice(), 42u);
    readNumbers(hw, 41, {audio::transportTypeProperty}, status);
    EXPECT_EQ(status, audio::badObjectError);
}

TEST(AudioTopologyTest, SimulationFileDescribesDevices) {
    const auto topology = AudioTopology::parse(R"({
        "rendering": "stepped",
        "defaultOutput": "phones",
        "devices": [
            {"id": 50, "uid": "speaker", "freeze": "/run/s/freeze", "hold": "/run/s/hold"},
            {"id": 51, "uid": "phones", "jack": true, "latency": 0.02,
             "streams": [{"terminal": "hdph", "channels": 2}]},
            {"id": 52, "uid": "usb", "transport": "usb ", "alive": false,
             "streams": [{"terminal": 770, "channels": 2}]}
        ]})");
    EXPECT_EQ(topology.rendering, AudioTopology::Rendering::stepped);
    ASSERT_EQ(topology.devices.size(), 3u);
    // The file names the default by UID, the topology keeps the id: "phones" becomes 51.
    EXPECT_EQ(topology.defaultOutput, 51u);
    // Device 50 gives neither transport nor streams. It is taken as built in, with one stream that
    // ends in a speaker.
    EXPECT_EQ(topology.devices[0].transportType, audio::transportBuiltIn);
    EXPECT_EQ(topology.devices[0].freezePath, "/run/s/freeze");
    EXPECT_EQ(topology.devices[0].holdPath, "/run/s/hold");
    EXPECT_EQ((*topology.devices[0].streams)[0].terminalType, audio::terminalSpeaker);
    // The single key "jack" fills two fields: that the property exists, and that something is
    // plugged in.
    EXPECT_TRUE(topology.devices[1].jackPropertySupported);
    EXPECT_EQ(topology.devices[1].jackConnected, 1u);
    EXPECT_EQ(topology.devices[1].outputPresentationLatency, 0.02);
    // A transport code is exactly four characters, so "usb " needs its trailing space. Without it
    // the file is refused, as a case in the next test shows.
    EXPECT_EQ(topology.devices[2].transportType, audio::transportUSB);
    EXPECT_EQ(topology.devices[2].alive, 0u);
    // A terminal may be written as four characters, like "hdph" above, or as a plain number, like
    // 770 here.
    EXPECT_EQ((*topology.devices[2].streams)[0].terminalType, audio::terminalUSBHeadphones);
}

// The refusal says what to mend, naming the place in the file. A place is quoted as a JSON
// string: its keys are the file's own text, and none may break the refusal's line or pass for
// its words.
TEST(AudioTopologyTest, InvalidSimulationFilesAreRefusedWithWhatIsWrong) {
    // 128 arrays below the top object: the deepest one is refused, where it stands.
    std::string deep = R"({"devices": [], "\u001b":)";
    std::string deepest = R"("\u001b)";
    for (int i = 0; i < 128; ++i) deep += '[';
    // The first array is the key's own value and takes no index, so the 128th lies 127 steps of
    // [0] down. The text ends there with no bracket closed, so the depth must be noticed on the
    // way in, before the missing end is.
    for (int i = 0; i < 127; ++i) deepest += "[0]";
    struct Case {
        std::string text;
        std::string why;
    };
    // Each reason is compared whole. Bytes are counted from 1: in "not json" the n could still
    // begin null, so the o at byte 2 is the first wrong one. Among the odd keys, quotes,
    // backslashes and control characters come back escaped while a slash stays as it is, and a key
    // with a NUL in it is not cut short there.
    const Case cases[] = {
        {"not json", "not JSON at byte 2"},
        {"[]", "not a JSON object"},
        {"{}", "missing key \"devices\""},
        {R"({"devices": [{"uid": "a"}]})", "missing key \"devices[0].id\""},
        {R"({"devices": [{"id": 5, "uid": "a"}, {"id": 5, "uid": "b"}]})", "\"devices[1].id\" is another device's too"},
        {R"({"devices": [{"id": 5, "uid": "a", "transport": "usb"}]})", "\"devices[0].transport\" is not four characters"},
        {R"({"devices": [{"id": 5, "uid": "a"}], "defaultOutput": "b"})", "\"defaultOutput\" names no device"},
        {R"({"devices": [], "rendering": "fast"})", "\"rendering\" is neither \"realTime\" nor \"stepped\""},
        {R"({"devices": [{"id": 5, "uid": "a", "streams": [{"terminal": "hdph", "channels": 33}]}]})",
         "\"devices[0].streams[0].channels\" is out of range"},
        {R"({"devices": [{"id": 1, "uid": "a"}]})", "\"devices[0].id\" is out of range"},  // the system object
        {R"({"devices": [{"id": 5, "uid": "a", "colour": "red"}]})", "unknown key \"devices[0].colour\""},
        {R"({"devices": [], "foo": 1})", "unknown key \"foo\""},
        {R"({"devices": [{"id": 5, "uid": "a", "uid": "b"}]})", "key \"devices[0].uid\" given twice"},
        {R"({"devices": [{"id": 5, "uid": "a", "sampleRate": 0}]})", "\"devices[0].sampleRate\" is not above 0"},
        {R"({"devices": [{"id": 5, "uid": 7}]})", "\"devices[0].uid\" has the wrong type"},
        {R"({"devices":[],"a\nFAKE: second line\u001b[31m":1})", R"(unknown key "a\nFAKE: second line\u001b[31m")"},
        {R"({"devices": [{"id": 5, "uid": "a", "x\"y\\z/": 1}]})", R"(unknown key "devices[0].x\"y\\z/")"},
        {R"({"devices": [{"id": 5, "uid": "a", "streams": [{"terminal": "hdph", "\t\r": 1}]}]})",
         R"(unknown key "devices[0].streams[0].\t\r")"},
        {R"({"devices": [], "k\u0000": 1, "k\u0000": 2})", R"(key "k\u0000" given twice)"},
        {deep, "nested too deeply at " + deepest + "\""},
    };
    for (const Case& c : cases) {
        try {
            AudioTopology::parse(c.text);
            // Reached only if parse returns. ADD_FAILURE doesn't end the test, so the remaining
            // cases still run.
            ADD_FAILURE() << "accepted: " << c.text;
        } catch (const AudioTopologyError& error) {
            EXPECT_EQ(error.errorCase(), AudioTopologyError::Case::invalid) << c.text;
            EXPECT_EQ(error.payload(), c.why) << c.text;
        }
    }
    // A file that can't be read is a different case from one with wrong content, and carries the
    // system's own error text. On Linux a directory can be opened for reading and fails only at
    // the read, so "/" checks that later failure too.
    for (const auto& [path, why] : std::vector<std::pair<std::string, std::string>>{
             {"/nonexistent/sorvanti-topology.json", "No such file or directory"}, {"/", "Is a directory"}}) {
        try {
            AudioTopology::load(path);
            ADD_FAILURE() << "read: " << path;
        } catch (const AudioTopologyError& error) {
            EXPECT_EQ(error.errorCase(), AudioTopologyError::Case::unreadable) << path;
            EXPECT_EQ(error.payload(), why) << path;
        }
    }
}

TEST(AudioTopologyTest, DefaultIsOneBuiltInSpeaker) {
    const auto topology = AudioTopology::defaultTopology();
    ASSERT_EQ(topology.devices.size(), 1u);
    EXPECT_EQ(topology.devices[0].transportType, audio::transportBuiltIn);
    EXPECT_EQ(topology.defaultOutput, topology.devices[0].id);
}

}  // namespace
}  // namespace sorvanti

namespace sorvanti {
namespace {

// Points SORVANTI_SIMULATED_AUDIO at a file for one test and rebuilds the process-wide hardware.
class SimulationFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "sorvanti-topology-XXXXXX").string();
        // mkdtemp writes the final name over the X's, so it needs the string's own writable
        // buffer.
        directory_ = mkdtemp(pattern.data());
        // Hands back the hardware in use, kept for TearDown, and leaves none, so the next shared()
        // builds its own.
        previous_ = AudioHardware::replaceShared(nullptr);
    }
    void TearDown() override {
        // Put back before the directory goes, so the test's hardware is replaced while its files
        // are still there.
        AudioHardware::replaceShared(previous_);
        std::filesystem::remove_all(directory_);
    }
    std::shared_ptr<AudioHardware> sharedFrom(const std::string& contents) {
        const auto file = directory_ / "audio.json";
        // The stream is a temporary and closes at the end of this statement, so the file is
        // complete before shared() reads it.
        std::ofstream(file) << contents;
        variable_.set(file.string());
        AudioHardware::replaceShared(nullptr);
        return AudioHardware::shared();
    }
    std::filesystem::path directory_;
    std::shared_ptr<AudioHardware> previous_;
    testing::ScopedEnvironmentVariable variable_{"SORVANTI_SIMULATED_AUDIO"};
};

TEST_F(SimulationFileTest, WholeProgramRunsReadTheNamedTopology) {
    const auto hardware = sharedFrom(
        R"({"rendering": "stepped", "devices": [{"id": 7, "uid": "phones", "jack": true}]})");
    std::uint32_t size = 0;
    ASSERT_EQ(hardware->getPropertyDataSize(audio::systemObject, {audio::devicesProperty}, size), audio::noError);
    // One device, so one 32-bit id.
    EXPECT_EQ(size, 4u);
    // The file names no default output, and the only device becomes it.
    EXPECT_EQ(hardware->defaultOutputDevice(), 7u);
    EXPECT_TRUE(hardware->hasProperty(7, {audio::jackIsConnectedProperty, audio::outputScope}));
    EXPECT_EQ(hardware->setupFailureReason(), std::nullopt);
}

TEST_F(SimulationFileTest, BrokenFileGivesUnreadableHardwareThatSaysWhy) {
    // The text is 13 bytes long and stops inside the array, so the reason names byte 13. Nothing
    // is thrown to the caller: shared() still returns hardware, whose reads fail.
    const auto hardware = sharedFrom("{\"devices\": [");
    std::uint32_t size = 0;
    EXPECT_NE(hardware->getPropertyDataSize(audio::systemObject, {audio::devicesProperty}, size), audio::noError);
    EXPECT_EQ(hardware->setupFailureReason(),
              "simulated audio file \"" + (directory_ / "audio.json").string() + "\": not JSON at byte 13");
}

// The player asks before anything is built: the answer opens and starts nothing, and the
// hardware built afterwards is the one that was judged, even if the file changed meanwhile.
TEST_F(SimulationFileTest, ASetupFailureIsFoundWithoutSettingUp) {
    const auto file = directory_ / "audio.json";
    const auto recording = directory_ / "played.wav";
    std::ofstream(file) << R"({"rendering": "stepped", "devices": [{"id": 7, "uid": "phones", "record": ")" +
                               recording.string() + R"("}]})";
    variable_.set(file.string());
    AudioHardware::replaceShared(nullptr);
    EXPECT_EQ(AudioHardware::sharedSetupFailureReason(), std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(recording));
    // This content would be refused for its missing "devices". Device 7 below shows that shared()
    // used what the question above had already read.
    std::ofstream(file) << "{}";
    EXPECT_EQ(AudioHardware::shared()->defaultOutputDevice(), 7u);

    std::ofstream(file) << R"({"devices": [], "foo": 1})";
    // Dropping the shared hardware also drops what was read for it, so the changed file counts
    // from here on.
    AudioHardware::replaceShared(nullptr);
    const std::string why = "simulated audio file \"" + file.string() + "\": unknown key \"foo\"";
    EXPECT_EQ(AudioHardware::sharedSetupFailureReason(), why);
    EXPECT_EQ(AudioHardware::shared()->setupFailureReason(), why);
    EXPECT_EQ(AudioHardware::shared()->defaultOutputDevice(), std::nullopt);
}

// The variable's path is the environment's text: it is quoted as a JSON string, so the failure
// stays one line whatever the path holds.
TEST_F(SimulationFileTest, TheFailureQuotesThePathAsAJsonString) {
    const std::string directory = directory_.string();
    // This one exists and opens, so its case fails on the content, while the other two fail on
    // opening.
    std::ofstream(directory_ / "say \"hi\" \\.json") << R"({"devices": [], "foo": 1})";
    struct Case {
        std::string name;
        std::string failure;
    };
    // A newline and an escape character come out as JSON escapes. The byte FF is not valid UTF-8,
    // so it is replaced by U+FFFD, whose UTF-8 bytes are EF BF BD.
    const Case cases[] = {
        {"no\nsuch\x1b[31m.json", "\"" + directory + "/no\\nsuch\\u001b[31m.json\": No such file or directory"},
        {"say \"hi\" \\.json", "\"" + directory + "/say \\\"hi\\\" \\\\.json\": unknown key \"foo\""},
        {"caf\xFF.json", "\"" + directory + "/caf\xEF\xBF\xBD.json\": No such file or directory"},
    };
    for (const Case& c : cases) {
        // Called directly with a path, so neither the variable nor the shared hardware plays a
        // part here.
        const SimulatedAudioHardware::Simulation simulation =
            SimulatedAudioHardware::readSimulation((directory_ / c.name).string());
        EXPECT_FALSE(simulation.topology) << c.name;
        EXPECT_EQ(simulation.failure, "simulated audio file " + c.failure) << c.name;
    }
}

TEST_F(SimulationFileTest, EmptyVariableIsOneBuiltInSpeaker) {
    // SetUp has already dropped the shared hardware, so setting the variable is enough before
    // shared() builds it.
    variable_.set("");
    const auto hardware = AudioHardware::shared();
    std::uint32_t transport = 0;
    std::uint32_t size = sizeof transport;
    EXPECT_EQ(AudioHardware::sharedSetupFailureReason(), std::nullopt);
    // An ASSERT, because the optional is dereferenced just below.
    ASSERT_TRUE(hardware->defaultOutputDevice());
    EXPECT_EQ(hardware->getPropertyData(*hardware->defaultOutputDevice(), {audio::transportTypeProperty}, size,
                                        &transport),
              audio::noError);
    EXPECT_EQ(transport, audio::transportBuiltIn);
    EXPECT_EQ(hardware->setupFailureReason(), std::nullopt);
}

}  // namespace
}  // namespace sorvanti
