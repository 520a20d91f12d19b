#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ClassicPlayerSupport.h"
#include "CompactRuntimeSite.h"
#include "Fixtures/ChimeRecordingCheck.h"
#include "Fixtures/PacedAlsaSink.h"
#include "Fixtures/ProcessRun.h"
#include "Fixtures/ToneMeasurement.h"
#include "Fixtures/UserLeaseTurn.h"
#include "HealthCheckRun.h"
#include "SorvantiAudio/Output/HeadphoneOutputCheck.h"
#include "SorvantiPlatform/WavRecorder.h"
#include "SorvantiPlayer/PlayerInstanceLock.h"

// The real player on ALSA: a declared built-in card with a connected headphone jack whose PCM is
// a paced sink on a private PulseAudio daemon, no simulated hardware. What the sink received must
// be what the mixer renders for the same programme: the same run on the simulated headphone jack,
// which records exactly what the engine rendered.
namespace sorvanti {
namespace {

namespace fs = std::filesystem;
using fixtures::PacedAlsaSink;
using testing::ProcessOptions;
using testing::ProcessOutput;

constexpr std::int64_t rate = 48000;

// A card description with one built-in card, its jack connected (or not), playing to `pcm`; the
// machine's own cards are left out.
fs::path declareCard(const fs::path& directory, const std::string& pcm, bool jack = true) {
    const fs::path path = directory / "cards.json";
    testing::writeTestFile(path, R"({"realCards": false, "cards": [{"id": "SorvantiTest", "driver": "HDA-Intel", "pcm": ")" +
                                     pcm + R"(", "jack": )" + (jack ? "true" : "false") + "}]}");
    return path;
}

// Replaces the card description as a person would while the player reads it: whole or not at all.
void redeclareCard(const fs::path& cards, const std::string& pcm, bool jack = true) {
    const fs::path next = cards.parent_path() / "next";
    fs::create_directories(next);
    fs::rename(declareCard(next, pcm, jack), cards);
}

ProcessOptions alsaOptions(const PacedAlsaSink& sink, const fs::path& cards) {
    ProcessOptions options;
    options.environment = sink.environment();
    options.environment["SORVANTI_SIMULATED_AUDIO"] = std::nullopt;
    options.environment["SORVANTI_ALSA_CARDS"] = cards.string();
    options.environment[startupLockVariable] = std::nullopt;
    return options;
}

// The simulated speaker and headphone jack rendering in real time, the jack recording.
ProcessOptions simulatedOptions(const fs::path& directory, const fs::path& recording) {
    const fs::path topology = directory / "audio.json";
    testing::writeTestFile(topology, R"({"rendering": "realTime", "devices": [
        {"id": 41, "uid": "BuiltInSpeakerDevice"},
        {"id": 42, "uid": "BuiltInHeadphoneOutputDevice", "jack": true, "record": ")" +
                                         recording.string() + R"("}]})");
    ProcessOptions options;
    options.environment["SORVANTI_SIMULATED_AUDIO"] = topology.string();
    options.environment["SORVANTI_ALSA_CARDS"] = std::nullopt;
    options.environment[startupLockVariable] = std::nullopt;
    return options;
}

// What one run rendered: interleaved stereo and the sample index of output frame 0.
struct Rendering {
    std::vector<float> samples;
    std::int64_t frameZero = 0;
    std::int64_t frames() const { return static_cast<std::int64_t>(samples.size() / 2); }
};

Rendering simulatedRendering(const fs::path& recording) {
    Rendering rendering;
    rendering.samples = WavRecorder::read(recording).samples;
    std::ifstream starts(recording.string() + ".starts");
    starts >> rendering.frameZero;
    return rendering;
}

struct TrackStart {
    std::int64_t frame = 0;
    std::string assetID;
    friend bool operator==(const TrackStart&, const TrackStart&) = default;
};

std::vector<TrackStart> observedTrackStarts(const std::vector<JournalEvent>& events) {
    std::vector<TrackStart> starts;
    for (const JournalEvent& event : events) {
        if (event.kind == JournalEventKind::trackStarted && event.evidence == JournalEvidence::observedOutput &&
            event.frame) {
            starts.push_back({*event.frame, event.assetID.value_or("")});
        }
    }
    return starts;
}

// The first frame at or after `from` of `reference` that is not silent, or -1.
std::int64_t firstSound(const Rendering& reference, std::int64_t from) {
    for (std::int64_t frame = std::max<std::int64_t>(from, 0); reference.frameZero + frame < reference.frames(); ++frame) {
        const std::size_t index = static_cast<std::size_t>(2 * (reference.frameZero + frame));
        if (reference.samples[index] != 0 || reference.samples[index + 1] != 0) return frame;
    }
    return -1;
}

// What the sink received, set against the reference.
struct SinkComparison {
    std::string difference;        // "" when every compared sample is equal
    std::int64_t receivedFrames = 0;  // output frames up to the sink's last sound
    struct Gap {
        std::int64_t frame = 0;   // the output frame the sink played late
        std::int64_t length = 0;  // frames of silence the sink played before it
    };
    std::vector<Gap> gaps;
};

// When the output stops, the sink drops what it had buffered and not yet played (up to the
// device's 200 ms buffer), and a sink behind a sound server reports its delay to a few
// milliseconds: the last moments before the observed frontier are not compared.
constexpr std::int64_t stopTolerance = rate * 3 / 10;

// Compares the sink's samples with the reference from output frame `from` up to `through` less
// `stopTolerance`. The sink's output frame 0 is where its first sound lies, less the reference's
// first sound at or after `from`.
SinkComparison compareWithReference(const std::vector<float>& sink, const Rendering& reference, std::int64_t from,
                                    std::int64_t through) {
    SinkComparison result;
    const std::int64_t sound = firstSound(reference, from);
    const auto heard = std::find_if(sink.begin(), sink.end(), [](float sample) { return sample != 0; });
    if (sound < 0 || heard == sink.end()) {
        result.difference = sound < 0 ? "the reference is silent from frame " + std::to_string(from)
                                      : "the sink received only silence";
        return result;
    }
    const std::int64_t sinkZero = (heard - sink.begin()) / 2 - sound;
    const auto last = std::find_if(sink.rbegin(), sink.rend(), [](float sample) { return sample != 0; });
    result.receivedFrames = (sink.rend() - last - 1) / 2 + 1 - sinkZero;
    if (sinkZero + from < 0) {
        result.difference = "the sink's sound starts before the journal's first track";
        return result;
    }
    const std::int64_t sinkFrames = static_cast<std::int64_t>(sink.size() / 2);
    const std::int64_t end =
        std::min({through - stopTolerance, sinkFrames - sinkZero, reference.frames() - reference.frameZero});
    if (end - from < rate) {
        result.difference =
            "less than a second to compare (frames " + std::to_string(from) + " to " + std::to_string(end) + ")";
        return result;
    }
    const auto sample = [&](const std::vector<float>& samples, std::int64_t frame, int channel) {
        return samples[static_cast<std::size_t>(2 * frame + channel)];
    };
    const auto same = [&](std::int64_t frame, std::int64_t sinkFrame) {
        return sample(reference.samples, reference.frameZero + frame, 0) == sample(sink, sinkFrame, 0) &&
               sample(reference.samples, reference.frameZero + frame, 1) == sample(sink, sinkFrame, 1);
    };
    const auto silent = [&](std::int64_t sinkFrame) {
        return sample(sink, sinkFrame, 0) == 0 && sample(sink, sinkFrame, 1) == 0;
    };
    std::int64_t sinkFrame = sinkZero + from;
    for (std::int64_t frame = from; frame < end && sinkFrame < sinkFrames; ++frame, ++sinkFrame) {
        if (same(frame, sinkFrame)) continue;
        // A device that ran dry plays silence and then goes on with the next frame.
        const std::int64_t gapStart = sinkFrame;
        while (sinkFrame < sinkFrames && silent(sinkFrame)) ++sinkFrame;
        if (sinkFrame > gapStart && sinkFrame < sinkFrames && same(frame, sinkFrame)) {
            result.gaps.push_back({frame, sinkFrame - gapStart});
            continue;
        }
        std::ostringstream text;
        text << "output frame " << frame << ": rendered " << sample(reference.samples, reference.frameZero + frame, 0)
             << ", " << sample(reference.samples, reference.frameZero + frame, 1) << ", the sink received "
             << sample(sink, gapStart, 0) << ", " << sample(sink, gapStart, 1) << " (after " << result.gaps.size()
             << " gaps; compared from frame " << from << " to " << end << ")";
        result.difference = text.str();
        return result;
    }
    return result;
}

// The output clock is the sink's: the player observed no more than the sink received, and the
// clock moved with the host clock (no faster than the process ran, and for a good part of the run).
void expectOutputClockFollowsTheSink(std::int64_t observedThroughFrame, const SinkComparison& sink, double runSeconds,
                                     double processSeconds) {
    EXPECT_GT(observedThroughFrame, static_cast<std::int64_t>(runSeconds / 4 * rate));
    EXPECT_LE(observedThroughFrame, static_cast<std::int64_t>((processSeconds + 1) * rate));
    EXPECT_LE(observedThroughFrame, sink.receivedFrames + stopTolerance);
}

// The lengths in frames of the stretches of silence (both channels 0) in a stereo recording
// within `span`, in order.
std::vector<std::int64_t> silentStretches(const std::vector<float>& monitor, const fixtures::SoundSpan& span) {
    std::vector<std::int64_t> stretches;
    std::int64_t silent = 0;
    for (std::int64_t frame = span.first; frame <= span.last; ++frame) {
        const auto at = static_cast<std::size_t>(2 * frame);
        if (monitor[at] == 0 && monitor[at + 1] == 0) {
            ++silent;
            continue;
        }
        if (silent > 0) stretches.push_back(silent);
        silent = 0;
    }
    if (silent > 0) stretches.push_back(silent);
    return stretches;
}

// The classic runtime of `site` with `arguments` after its configuration for the audible trial.
ProcessOutput classicTrial(testing::ClassicSite& site, const std::vector<std::string>& arguments,
                           const ProcessOptions& options) {
    std::vector<std::string> all = {"--config",
                                    site.writeConfiguration(site.configuration(PlayerOutputPolicy::headphoneJackTrial))};
    all.insert(all.end(), arguments.begin(), arguments.end());
    return testing::runProcess(site.base, SORVANTI_PROGRAM, all, options);
}

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The classic audible trial, played once on the simulated jack and once on the declared card
// through alsa-lib's file plugin over the paced sink: the file holds every byte the player wrote.
TEST(AlsaOutputProgram, TheClassicAudibleTrialWritesWhatTheMixerRendered) {
    testing::UserLeaseTurn turn;
    ASSERT_TRUE(turn.leasesFree()) << "the player or service lock stays taken";
    PacedAlsaSink sink;
    constexpr double runSeconds = 8;
    const std::vector<std::string> arguments = {"--audible-headphones", "--run-seconds", "8"};

    testing::ClassicSite simulatedSite;
    const fs::path recording = simulatedSite.base / "headphones.wav";
    const ProcessOutput simulated =
        classicTrial(simulatedSite, arguments, simulatedOptions(simulatedSite.base, recording));
    ASSERT_EQ(simulated.exitStatus, 0) << simulated.err;

    testing::ClassicSite alsaSite;
    const auto started = std::chrono::steady_clock::now();
    const ProcessOutput played =
        classicTrial(alsaSite, arguments, alsaOptions(sink, declareCard(alsaSite.base, PacedAlsaSink::filePCM)));
    const double processSeconds = secondsSince(started);
    ASSERT_EQ(played.exitStatus, 0) << played.err;
    const PlayerHealth last = alsaSite.health("last-run.json");
    EXPECT_EQ(last.reason, "duration");
    EXPECT_EQ(last.journalState, "finished");

    const JournalIdentity identity{.hotelID = fixtures::ReleaseFixture::hotelID,
                                   .deviceID = fixtures::DownloadInboxFixture::deviceID};
    const std::vector<TrackStart> reference =
        observedTrackStarts(fixtures::readJournalEvents(simulatedSite.root / "journal", identity));
    const std::vector<TrackStart> heard =
        observedTrackStarts(fixtures::readJournalEvents(alsaSite.root / "journal", identity));
    ASSERT_FALSE(heard.empty());
    ASSERT_FALSE(reference.empty());
    // The same programme: the tracks both runs observed start at the same frames.
    const std::size_t common = std::min(heard.size(), reference.size());
    EXPECT_TRUE(std::equal(heard.begin(), heard.begin() + static_cast<std::ptrdiff_t>(common), reference.begin()));

    const std::vector<float> file = fixtures::readRawFloats(sink.fileCapture());
    const std::int64_t through =
        std::min(last.observedThroughFrame, simulatedSite.health("last-run.json").observedThroughFrame);
    const SinkComparison compared = compareWithReference(file, simulatedRendering(recording), heard.front().frame, through);
    EXPECT_EQ(compared.difference, "");
    // The file holds what was written, not what a device played: it never has a gap.
    EXPECT_TRUE(compared.gaps.empty());
    expectOutputClockFollowsTheSink(last.observedThroughFrame, compared, runSeconds, processSeconds);
}

// The compact runtime's audible trial on the declared card's paced sink, its monitor recorded:
// the recording holds the trial as the simulated jack rendered it. On a busy machine the sound
// server's stream may run dry for a few milliseconds and play silence before going on with the
// next frame (the output clock stalls with it); such gaps are allowed, lost or changed frames
// are not.
TEST(AlsaOutputProgram, TheCompactAudibleTrialReachesThePacedSinkAsTheMixerRenderedIt) {
    PacedAlsaSink sink;
    testing::CompactRuntimeSite alsaSite;
    testing::CompactRuntimeSite simulatedSite;
    constexpr double runSeconds = 10;
    const auto run = [](testing::CompactRuntimeSite& site, const ProcessOptions& options) {
        site.writeInbox();
        site.site.writeConfiguration(site.document(PlayerOutputPolicy::headphoneJackTrial));
        return testing::runProcess(site.site.base, SORVANTI_HELPER_SITEPLAYER,
                                   {site.site.lockPath.string(), "--config", site.site.configPath.string(),
                                    "--compact-audible-headphones", "--run-seconds", "10"},
                                   options);
    };

    const fs::path recording = simulatedSite.site.base / "headphones.wav";
    const ProcessOutput simulated = run(simulatedSite, simulatedOptions(simulatedSite.site.base, recording));
    ASSERT_EQ(simulated.exitStatus, 0) << simulated.err;

    sink.startRecording();
    const auto started = std::chrono::steady_clock::now();
    const ProcessOutput played =
        run(alsaSite, alsaOptions(sink, declareCard(alsaSite.site.base, PacedAlsaSink::pacedPCM)));
    const double processSeconds = secondsSince(started);
    const std::vector<float> monitor = sink.stopRecording();
    ASSERT_EQ(played.exitStatus, 0) << played.err;
    const JsonValue last = alsaSite.readDocument("last-run.json");
    EXPECT_EQ(last["outputMode"], "audio");
    EXPECT_EQ(last["boundOutputUID"], "BuiltInHeadphoneOutputDevice");

    const JournalIdentity identity{.hotelID = alsaSite.identity.hotelID, .deviceID = alsaSite.identity.deviceID};
    const std::vector<TrackStart> heard = observedTrackStarts(fixtures::readJournalEvents(alsaSite.site.root / "journal", identity));
    const std::vector<TrackStart> reference =
        observedTrackStarts(fixtures::readJournalEvents(simulatedSite.site.root / "journal", identity));
    ASSERT_FALSE(heard.empty());
    ASSERT_FALSE(reference.empty());
    EXPECT_EQ(heard.front(), reference.front());

    const std::int64_t observed = last["observedThroughFrame"].get<std::int64_t>();
    const std::int64_t through =
        std::min(observed, simulatedSite.readDocument("last-run.json")["observedThroughFrame"].get<std::int64_t>());
    const SinkComparison compared = compareWithReference(monitor, simulatedRendering(recording), heard.front().frame, through);
    EXPECT_EQ(compared.difference, "") << compared.gaps.size() << " gaps before";
    expectOutputClockFollowsTheSink(observed, compared, runSeconds, processSeconds);
}

// The classic audible trial on the headphones for up to 600 s, on the card `cards` declares.
std::unique_ptr<testing::ProcessRun> startHeadphoneTrial(testing::ClassicSite& site, const PacedAlsaSink& sink,
                                                         const fs::path& cards) {
    return std::make_unique<testing::ProcessRun>(
        site.base, SORVANTI_PROGRAM,
        std::vector<std::string>{"--config",
                                 site.writeConfiguration(site.configuration(PlayerOutputPolicy::headphoneJackTrial)),
                                 "--audible-headphones", "--run-seconds", "600"},
        alsaOptions(sink, cards));
}

// A running trial's "health.json", once written.
std::optional<PlayerHealth> runningHealth(const testing::ClassicSite& site) {
    if (!fs::exists(site.root / "health.json")) return std::nullopt;
    return site.health("health.json");
}

// The running trial's health once it says the headphone device is unavailable for `reason`;
// nullopt if it ended first.
std::optional<PlayerHealth> awaitUnavailable(const testing::ProcessRun& run, const testing::ClassicSite& site,
                                             const std::string& reason) {
    std::optional<PlayerHealth> health;
    const bool waiting = testing::waitWhileRunning(run, [&] {
        health = runningHealth(site);
        return health && health->outputRoute && health->outputRoute->unavailableReason == reason;
    });
    return waiting ? health : std::nullopt;
}

// The running trial's health once it plays on an output other than `epoch`, half a second past
// `frame`; nullopt if it ended first. The health is written every 5 s.
std::optional<PlayerHealth> awaitPlayingAgain(const testing::ProcessRun& run, const testing::ClassicSite& site,
                                              std::int64_t frame, const std::optional<UUID>& epoch) {
    std::optional<PlayerHealth> health;
    const bool playing = testing::waitWhileRunning(run, [&] {
        health = runningHealth(site);
        return health && health->audioState == "playing" && health->outputEpoch != epoch &&
               health->observedThroughFrame >= frame + rate / 2;
    });
    return playing ? health : std::nullopt;
}

// The running trial plays a second on the headphone device, with no reason left, and ends with
// status 0 on SIGTERM.
void expectPlaysThenStops(testing::ProcessRun& run, const testing::ClassicSite& site) {
    std::optional<PlayerHealth> playing;
    if (!testing::waitWhileRunning(run, [&] {
            playing = runningHealth(site);
            return playing && playing->observedThroughFrame >= rate;
        })) {
        ADD_FAILURE() << "it never played: " << run.killAndWait().err;
        return;
    }
    EXPECT_EQ(playing->boundOutputUID, "BuiltInHeadphoneOutputDevice");
    EXPECT_FALSE(playing->outputRoute && playing->outputRoute->unavailableReason);
    run.signal(SIGTERM);
    const ProcessOutput stopped = run.wait();
    EXPECT_EQ(stopped.exitStatus, 0) << stopped.err;
}

// A headphone PCM that refuses the setup playback uses (alsa-lib's a52 plugin takes no
// interleaved read/write access), or grants only periods longer than the output takes: the
// inspection lists it not alive, saying which setting or what it granted; the audible trial binds
// no output and waits, its health saying the same in the route, and plays as soon as the card
// file declares a PCM that takes the setup.
TEST(AlsaOutputProgram, TheAudibleTrialWaitsOnARefusedSetupAndPlaysOnceThePCMTakesIt) {
    testing::UserLeaseTurn turn;
    ASSERT_TRUE(turn.leasesFree()) << "the player or service lock stays taken";
    struct Row {
        std::string pcm;
        std::string refusal;
    };
    const Row rows[] = {
        {PacedAlsaSink::refusingPCM, "refuses interleaved read/write access (Invalid argument)"},
        {PacedAlsaSink::fixedPeriodPCM(rate, 32768),
         "grants only periods of 32768 frames (683 ms), beyond the 16384 frames and 2048 ms the output takes"},
    };
    PacedAlsaSink sink;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.pcm);
        testing::ClassicSite site;
        const fs::path cards = declareCard(site.base, row.pcm);
        const std::string reason = "BuiltInHeadphoneOutputDevice (" + row.pcm + "): " + row.refusal;

        const ProcessOutput inspected =
            testing::runProcess(site.base, SORVANTI_PROGRAM, {"--inspect-headphone-output"}, alsaOptions(sink, cards));
        ASSERT_EQ(inspected.exitStatus, 0) << inspected.err;
        const JsonObjectReader inspection = JsonObjectReader::parse(inspected.out);
        EXPECT_EQ(inspection.string("decision"), "waitingForJack");
        const auto devices = inspection.array("devices");
        ASSERT_EQ(devices.size(), 2u);
        const HeadphoneDeviceInspection phones = HeadphoneDeviceInspection::fromJson(devices[1].object());
        EXPECT_EQ(phones.device.uid, "BuiltInHeadphoneOutputDevice");
        EXPECT_EQ(phones.alive, false);
        EXPECT_EQ(phones.unavailableReason, reason);

        const auto run = startHeadphoneTrial(site, sink, cards);
        const std::optional<PlayerHealth> waiting = awaitUnavailable(*run, site, reason);
        ASSERT_TRUE(waiting) << run->killAndWait().err;
        EXPECT_EQ(waiting->outputRoute->decision, "waitingForJack");
        EXPECT_EQ(waiting->audioState, "waitingForOutput");
        EXPECT_FALSE(waiting->boundOutputUID);
        EXPECT_EQ(waiting->observedThroughFrame, 0);

        redeclareCard(cards, PacedAlsaSink::pacedPCM);
        ASSERT_NO_FATAL_FAILURE(expectPlaysThenStops(*run, site));
        const PlayerHealth last = site.health("last-run.json");
        EXPECT_EQ(last.reason, "signal");
        EXPECT_EQ(last.boundOutputUID, "BuiltInHeadphoneOutputDevice");
    }
}

// The audible trial waiting on a headphone PCM that ~/.asoundrc defines wrongly (as one that
// refuses the setup), not at all yet, or in a file that does not read: the technician mends or
// adds the definition, and the running trial plays on it, without a restart.
TEST(AlsaOutputProgram, TheAudibleTrialPlaysADefinitionMendedOrAddedWhileItWaits) {
    testing::UserLeaseTurn turn;
    ASSERT_TRUE(turn.leasesFree()) << "the player or service lock stays taken";
    const std::string pcm = "sorvanti_technician";
    const auto definition = [&](const std::string& target) { return "pcm." + pcm + " \"" + target + "\"\n"; };
    PacedAlsaSink sink;
    struct Case {
        const char* name;
        std::optional<std::string> before;  // ~/.asoundrc when the trial starts
        std::string reason;
    };
    const Case cases[] = {
        {"mended", definition(PacedAlsaSink::refusingPCM), "refuses interleaved read/write access (Invalid argument)"},
        {"added", std::nullopt, "the sound device \"" + pcm + "\" does not exist"},
        {"mended where it did not read", "pcm." + pcm + " { type null\n",
         "the ALSA configuration did not read: \"" + sink.userAlsaConfiguration().string() + "\" (Invalid argument)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(sink.userAlsaConfiguration());
        if (c.before) testing::writeTestFile(sink.userAlsaConfiguration(), *c.before);
        testing::ClassicSite site;
        const auto run = startHeadphoneTrial(site, sink, declareCard(site.base, pcm));
        const std::optional<PlayerHealth> waiting =
            awaitUnavailable(*run, site, "BuiltInHeadphoneOutputDevice (" + pcm + "): " + c.reason);
        ASSERT_TRUE(waiting) << run->killAndWait().err;
        EXPECT_EQ(waiting->audioState, "waitingForOutput");

        testing::writeTestFile(sink.userAlsaConfiguration(), definition(PacedAlsaSink::pacedPCM));
        expectPlaysThenStops(*run, site);
    }
}

// The classic audible trial on the headphones of a declared card, played while a test takes its
// output away and gives it back: it waits for the health to tell each step.
struct OutputLossTrial {
    PacedAlsaSink& sink;
    testing::ClassicSite site;
    fs::path cards = declareCard(site.base, PacedAlsaSink::pacedPCM);
    std::unique_ptr<testing::ProcessRun> run = startHeadphoneTrial(site, sink, cards);
    std::optional<PlayerHealth> health;

    explicit OutputLossTrial(PacedAlsaSink& sink) : sink(sink) {}

    // Half a second played past `frame` on an output other than `epoch`. The health is written
    // every 5 s, and each step waits for it.
    bool playsAgain(std::int64_t frame, const std::optional<UUID>& epoch) {
        health = awaitPlayingAgain(*run, site, frame, epoch);
        return health.has_value();
    }
    bool waitsForOutput() {
        return testing::waitWhileRunning(*run, [&] {
            health = runningHealth(site);
            return health && health->audioState == "waitingForOutput";
        });
    }
    // Stopped by SIGTERM, with status 0 and no recovery.
    void expectStopsUnrecovered() {
        run->signal(SIGTERM);
        const ProcessOutput stopped = run->wait();
        EXPECT_EQ(stopped.exitStatus, 0) << stopped.err;
        const PlayerHealth last = site.health("last-run.json");
        EXPECT_EQ(last.reason, "signal");
        EXPECT_EQ(last.recoveries, 0);
    }
};

// The classic audible trial on a declared card whose jack is pulled and put back, and whose PCM
// is changed, more often than its three retries last: the session fails as soon as the card's
// look finds the change, before the route's; each time the run waits for the output, spends no
// retry and plays on.
TEST(AlsaOutputLossProgram, TheClassicAudibleTrialWaitsThroughPulledJacksAndChangedPCMs) {
    testing::UserLeaseTurn turn;
    ASSERT_TRUE(turn.leasesFree()) << "the player or service lock stays taken";
    PacedAlsaSink sink;
    OutputLossTrial trial(sink);
    ASSERT_TRUE(trial.playsAgain(0, std::nullopt)) << trial.run->killAndWait().err;

    struct Loss {
        const char* name;
        std::string pcm;  // the card's PCM afterwards
        bool pulled;      // the jack is pulled, then put back once the run waits for it
    };
    const Loss losses[] = {
        {"jack pulled", PacedAlsaSink::pacedPCM, true},
        {"PCM changed", PacedAlsaSink::underrunPCM, false},
        {"jack pulled again", PacedAlsaSink::underrunPCM, true},
        {"PCM changed back", PacedAlsaSink::pacedPCM, false},
    };
    for (const Loss& loss : losses) {
        SCOPED_TRACE(loss.name);
        const std::int64_t played = trial.health->observedThroughFrame;
        const std::optional<UUID> epoch = trial.health->outputEpoch;
        redeclareCard(trial.cards, loss.pcm, !loss.pulled);
        if (loss.pulled) {
            ASSERT_TRUE(trial.waitsForOutput()) << trial.run->killAndWait().err;
            redeclareCard(trial.cards, loss.pcm);
        }
        ASSERT_TRUE(trial.playsAgain(played, epoch)) << trial.run->killAndWait().err;
        EXPECT_EQ(trial.health->recoveries, 0);
    }
    trial.expectStopsUnrecovered();
}

// The manual's health check on the same trial: "not healthy" while the jack is pulled; once the
// output plays again, without a retry spent, "healthy", naming the readings of the output's clock
// refused while it was gone, which the journal lists for the rest of the run.
TEST(AlsaOutputLossProgram, TheHealthCheckTellsAPullFromAnOutputThatPlaysAgain) {
    testing::UserLeaseTurn turn;
    ASSERT_TRUE(turn.leasesFree()) << "the player or service lock stays taken";
    PacedAlsaSink sink;
    OutputLossTrial trial(sink);
    ASSERT_TRUE(trial.playsAgain(0, std::nullopt)) << trial.run->killAndWait().err;
    const std::int64_t played = trial.health->observedThroughFrame;
    const std::optional<UUID> epoch = trial.health->outputEpoch;

    redeclareCard(trial.cards, PacedAlsaSink::pacedPCM, false);
    ASSERT_TRUE(trial.waitsForOutput()) << trial.run->killAndWait().err;
    testing::expectHealthVerdict(
        trial.site.root, 1,
        R"(not healthy: "audioState" is "waitingForOutput", not "playing"(; "journalIssues" is .*)?)");

    redeclareCard(trial.cards, PacedAlsaSink::pacedPCM);
    ASSERT_TRUE(trial.playsAgain(played, epoch)) << trial.run->killAndWait().err;
    // A later record of the same output: both readings come after the new start.
    const PlayerHealth started = *trial.health;
    ASSERT_TRUE(testing::waitWhileRunning(*trial.run, [&] {
        trial.health = runningHealth(trial.site);
        return trial.health && trial.health->uptimeSeconds > started.uptimeSeconds;
    })) << trial.run->killAndWait().err;
    EXPECT_EQ(trial.health->outputEpoch, started.outputEpoch);
    EXPECT_EQ(trial.health->recoveries, 0);
    testing::expectHealthVerdict(trial.site.root, 0,
                                 testing::healthyLine("classic", std::to_string(trial.run->pid())) +
                                     testing::earlierIssues(R"(\["invalidObservation"\])"));
    trial.expectStopsUnrecovered();
}

// The same trial with its card removed and put back, more often than its three retries last: the
// card description deleted, or written again without the card. Each time the run waits for the
// output, spends no retry and plays on once the card is back. Once had each removal spent a retry,
// and the fourth ended the run with audio_unavailable.
TEST(AlsaOutputLossProgram, TheClassicAudibleTrialWaitsThroughARemovedCard) {
    testing::UserLeaseTurn turn;
    ASSERT_TRUE(turn.leasesFree()) << "the player or service lock stays taken";
    PacedAlsaSink sink;
    OutputLossTrial trial(sink);
    ASSERT_TRUE(trial.playsAgain(0, std::nullopt)) << trial.run->killAndWait().err;

    const auto withoutCards = [&] {
        const fs::path next = trial.cards.parent_path() / "next";
        fs::create_directories(next);
        testing::writeTestFile(next / "cards.json", R"({"realCards": false, "cards": []})");
        fs::rename(next / "cards.json", trial.cards);
    };
    struct Removal {
        const char* name;
        bool deleted;  // the description deleted, else written without the card
    };
    const Removal removals[] = {
        {"description deleted", true},
        {"card left out", false},
        {"description deleted again", true},
        {"card left out again", false},
    };
    for (const Removal& removal : removals) {
        SCOPED_TRACE(removal.name);
        const std::int64_t played = trial.health->observedThroughFrame;
        const std::optional<UUID> epoch = trial.health->outputEpoch;
        if (removal.deleted) {
            fs::remove(trial.cards);
        } else {
            withoutCards();
        }
        ASSERT_TRUE(trial.waitsForOutput()) << trial.run->killAndWait().err;
        EXPECT_EQ(trial.health->recoveries, 0);
        redeclareCard(trial.cards, PacedAlsaSink::pacedPCM);
        ASSERT_TRUE(trial.playsAgain(played, epoch)) << trial.run->killAndWait().err;
        EXPECT_EQ(trial.health->recoveries, 0);
    }
    trial.expectStopsUnrecovered();
}

// The classic audible trial on a declared card with the player stopped (SIGSTOP) for 3 s, again
// and again: each stop runs the PCM dry, and its device is still there. Each is a failed output,
// not a wait: the run starts the output again and counts it, and the fourth in a row, before 30 s
// of steady playing renewed the retries, ends the run with "audio_unavailable". A start that the
// machine, busy catching up after a stop, made too late for its scheduled time is tried again
// without spending a retry, so only the fourth stop ends the run, and every stop before it was
// recovered from. Once a stop had the route's sample go stale, and the run waited for its output
// each time, counting nothing; once a missed start spent a retry, and a busy machine's run ended
// at its second or third stop.
TEST(AlsaOutputStallProgram, EveryStopThatRunsTheCardDryCountsAndTheFourthInARowEndsTheRun) {
    testing::UserLeaseTurn turn;
    ASSERT_TRUE(turn.leasesFree()) << "the player or service lock stays taken";
    PacedAlsaSink sink;
    // The plain null sink, whose sound server often lets the late writer go on without a word.
    OutputLossTrial trial(sink);
    ASSERT_TRUE(trial.playsAgain(0, std::nullopt)) << trial.run->killAndWait().err;
    EXPECT_EQ(trial.health->recoveries, 0);
    // Three times the 200 ms the card holds; each stop and the output's new start take well
    // under the 30 s of steady playing that would renew the retries.
    constexpr auto stop = std::chrono::seconds(3);
    testing::ProcessRun& run = *trial.run;
    int stops = 0;
    bool playing = true;
    while (run.running() && stops < 4) {
        const std::int64_t played = trial.health->observedThroughFrame;
        const std::optional<UUID> epoch = trial.health->outputEpoch;
        const std::int64_t recoveries = trial.health->recoveries;
        run.signal(SIGSTOP);
        std::this_thread::sleep_for(stop);
        run.signal(SIGCONT);
        ++stops;
        SCOPED_TRACE("stop " + std::to_string(stops));
        playing = trial.playsAgain(played, epoch);
        if (!playing) break;
        EXPECT_EQ(trial.health->recoveries, recoveries + 1);
        ASSERT_TRUE(trial.health->outputRoute);
        EXPECT_EQ(trial.health->outputRoute->decision, "ready");
    }
    if (run.running()) {
        const std::optional<PlayerHealth> now = runningHealth(trial.site);
        ADD_FAILURE() << (playing ? "it played on after the fourth stop" : "it did not play again after a stop")
                      << " (stop " << stops << ", \"audioState\" "
                      << (now ? now->audioState : std::string("unknown")) << "): " << run.killAndWait().err;
        return;
    }
    const ProcessOutput ended = run.wait();
    EXPECT_EQ(stops, 4) << "it ended before the fourth stop";
    EXPECT_EQ(ended.exitStatus, 1) << ended.err;
    const PlayerHealth last = trial.site.health("last-run.json");
    EXPECT_EQ(last.reason, "audio_unavailable");
    EXPECT_EQ(last.recoveries, 3);
}

// The classic audible trial on a declared card with the player stopped (SIGSTOP) for 1 s, four
// times, each before 30 s of steady playing could renew the retries. A card of long periods (five
// of 4096 frames at 11025 Hz, 1.86 s; of 16384 at 48 kHz, 1.71 s) still holds frames at each
// resume and rides the stop out: the same output plays on, nothing is counted, and the sink hears
// the programme without a gap. Once was each stop a failed output, 2 s of silence, and the fourth
// ended the run. So too for stops of 1.05 s at 48 kHz, which leave the card 0.3 to 0.65 s at the
// resume, mostly less than a period and a half (0.51 s): the player's other threads, held up as
// well, then catch up while the card plays down to its last 60 ms, and at least 0.25 s is left
// for that on a busy machine. Once was such a stop counted now and then, the player running out
// while the card still held 0.8 s. The default periods' 200 ms run dry at the first stop, which
// counts.
TEST(AlsaOutputStallProgram, AStopTheCardRidesOutPlaysOnAndOneThatRunsItDryCounts) {
    testing::UserLeaseTurn turn;
    ASSERT_TRUE(turn.leasesFree()) << "the player or service lock stays taken";
    struct Row {
        int rate;
        int period;  // 0: the paced sink's own PCM, with the periods the setup asks for
        bool ridesOut;
        std::chrono::milliseconds stop{1000};
    };
    const Row rows[] = {{11025, 4096, true},
                        {48000, 16384, true},
                        {48000, 16384, true, std::chrono::milliseconds(1050)},
                        {48000, 0, false}};
    for (const Row& row : rows) {
        const std::string pcm = row.period == 0 ? std::string(PacedAlsaSink::pacedPCM)
                                                : PacedAlsaSink::fixedPeriodPCM(row.rate, row.period);
        SCOPED_TRACE(pcm + " stopped for " + std::to_string(row.stop.count()) + " ms");
        PacedAlsaSink sink(row.rate);
        testing::ClassicSite site;
        sink.startRecording();
        const auto run = startHeadphoneTrial(site, sink, declareCard(site.base, pcm));
        std::optional<PlayerHealth> health = awaitPlayingAgain(*run, site, 0, std::nullopt);
        ASSERT_TRUE(health) << run->killAndWait().err;
        for (int stop = 1; stop <= (row.ridesOut ? 4 : 1); ++stop) {
            SCOPED_TRACE("stop " + std::to_string(stop));
            const std::int64_t played = health->observedThroughFrame;
            const std::optional<UUID> epoch = health->outputEpoch;
            run->signal(SIGSTOP);
            std::this_thread::sleep_for(row.stop);
            run->signal(SIGCONT);
            if (!row.ridesOut) {
                health = awaitPlayingAgain(*run, site, played, epoch);
                ASSERT_TRUE(health) << run->killAndWait().err;
                EXPECT_GT(health->recoveries, 0);
                continue;
            }
            // Played on past the stop, as a later health record tells.
            ASSERT_TRUE(testing::waitWhileRunning(*run, [&] {
                health = runningHealth(site);
                return health && health->observedThroughFrame >= played + 3 * rate;
            })) << run->killAndWait().err;
            EXPECT_EQ(health->audioState, "playing");
            EXPECT_EQ(health->outputEpoch, epoch);
            EXPECT_EQ(health->recoveries, 0);
        }
        run->signal(SIGTERM);
        const ProcessOutput stopped = run->wait();
        const std::vector<float> monitor = sink.stopRecording();
        EXPECT_EQ(stopped.exitStatus, 0) << stopped.err;
        const PlayerHealth last = site.health("last-run.json");
        EXPECT_EQ(last.reason, "signal");
        if (!row.ridesOut) continue;
        EXPECT_EQ(last.recoveries, 0);
        // From the programme's first sound to its last, no stretch of silence as a new output's
        // start would leave: a tenth of a second is far above any the programme has.
        const fixtures::SoundSpan sound = fixtures::soundSpan(monitor, 2, 0);
        ASSERT_GE(sound.first, 0);
        const std::vector<std::int64_t> silences = silentStretches(monitor, sound);
        const std::int64_t longest = silences.empty() ? 0 : *std::max_element(silences.begin(), silences.end());
        EXPECT_LT(longest, row.rate / 10) << "frames of silence at " << row.rate << " Hz";
    }
}

// The spans of a recording's upward zero crossings (one channel) in which consecutive crossings
// lie within 4% of one of `periods` frames apart, each with its mean period: a period tone of the
// programme measured where it plays.
struct PeriodRun {
    double expected = 0;
    double mean = 0;
    std::size_t cycles = 0;
};
std::vector<PeriodRun> periodRuns(const std::vector<double>& crossings, const std::vector<double>& periods) {
    std::vector<PeriodRun> runs;
    const auto near = [&](double interval) -> double {
        for (const double period : periods) {
            if (std::abs(interval / period - 1) < 0.04) return period;
        }
        return 0;
    };
    for (std::size_t at = 0; at + 1 < crossings.size();) {
        const double period = near(crossings[at + 1] - crossings[at]);
        std::size_t end = at + 1;
        while (period != 0 && end + 1 < crossings.size() && near(crossings[end + 1] - crossings[end]) == period) ++end;
        if (period != 0) {
            runs.push_back({period, (crossings[end] - crossings[at]) / static_cast<double>(end - at), end - at});
        }
        at = end;
    }
    return runs;
}

// The classic audible trial on a declared card whose PCM takes only 44.1 kHz (a test PCM type over
// the paced sink, which the player probes through alsa-lib like a card's): the player converts,
// so the sink hears the programme at its own speed, and the output clock and the journal stay on
// 48 kHz against the time the sink played.
TEST(AlsaOutputProgram, TheClassicAudibleTrialPlaysAtItsSpeedOnAPCMThatTakesOnly44kHz) {
    testing::UserLeaseTurn turn;
    ASSERT_TRUE(turn.leasesFree()) << "the player or service lock stays taken";
    constexpr double deviceRate = 44100;
    PacedAlsaSink sink(static_cast<int>(deviceRate));
    testing::ClassicSite site;
    sink.startRecording();
    const ProcessOutput played = testing::runProcess(
        site.base, SORVANTI_PROGRAM,
        {"--config", site.writeConfiguration(site.configuration(PlayerOutputPolicy::headphoneJackTrial)),
         "--audible-headphones", "--run-seconds", "8"},
        alsaOptions(sink, declareCard(site.base, PacedAlsaSink::fixedRatePCM)));
    const std::vector<float> monitor = sink.stopRecording();
    ASSERT_EQ(played.exitStatus, 0) << played.err;
    const PlayerHealth last = site.health("last-run.json");
    EXPECT_EQ(last.reason, "duration");

    const JournalIdentity identity{.hotelID = fixtures::ReleaseFixture::hotelID,
                                   .deviceID = fixtures::DownloadInboxFixture::deviceID};
    const std::vector<TrackStart> heard =
        observedTrackStarts(fixtures::readJournalEvents(site.root / "journal", identity));
    ASSERT_GE(heard.size(), 10u);
    // The journal counts the programme's own 48 kHz frames: each track starts one track (0.1 s)
    // after the one before.
    for (std::size_t i = 1; i < heard.size(); ++i) {
        EXPECT_EQ(heard[i].frame - heard[i - 1].frame, fixtures::ReleaseFixture::assetFrames) << i;
    }

    // Each track is a saw tooth of 60, 77 or 94 frames per cycle on the left (48 kHz): at the
    // sink's rate, 0.91875 times as many frames. Nearly all of the programme is heard at that
    // speed; a gap of the sound server's or a track change only ends a run.
    const fixtures::SoundSpan sound = fixtures::soundSpan(monitor, 2, 0);
    ASSERT_GE(sound.first, 0);
    const double scale = deviceRate / rate;
    const std::vector<PeriodRun> runs = periodRuns(fixtures::upwardCrossings(monitor, 2, 0, sound.first, sound.last),
                                                   {60 * scale, 77 * scale, 94 * scale});
    double cycles = 0;
    for (const PeriodRun& run : runs) {
        if (run.cycles < 20) continue;
        EXPECT_NEAR(run.mean, run.expected, run.expected * 0.001) << run.cycles << " cycles";
        cycles += static_cast<double>(run.cycles) * run.expected;
    }
    // The programme heard: from its first sound to its last, without the silence the sound server
    // played where its stream ran dry.
    std::int64_t gaps = 0;
    for (const std::int64_t silence : silentStretches(monitor, sound)) {
        if (silence >= 16) gaps += silence;
    }
    const double heardFrames = static_cast<double>(sound.last - sound.first + 1 - gaps);
    EXPECT_GT(cycles, 0.8 * heardFrames) << "frames heard in runs of the programme's tones";

    // The output clock is on 48 kHz: what it observed is what the sink played, in 48 kHz frames,
    // and ahead of it by no more than the device's buffer and the converter held when the output
    // stopped (the sink drops that). On the device's clock it would have fallen behind by 8%.
    const double observedAhead =
        static_cast<double>(last.observedThroughFrame - heard.front().frame) - heardFrames / scale;
    EXPECT_GT(observedAhead, -0.05 * rate);
    EXPECT_LT(observedAhead, static_cast<double>(stopTolerance) + 0.05 * rate);
}

// The classic audible trial on a declared card whose PCM grants only long periods, whatever the
// 40 ms the setup asks for, as fixed-period bridges and telephony codecs do (a test PCM type over
// the paced sink, at the sink's rate): it plays its whole run without a recovery, every clock
// reading good, the journal counting the programme's frames; at 48 kHz its monitor holds the
// trial as the simulated jack rendered it. Once had it exited with audio_unavailable after a few
// seconds and three recoveries.
TEST(AlsaOutputProgram, TheClassicAudibleTrialPlaysOnAPCMThatGrantsOnlyLongPeriods) {
    testing::UserLeaseTurn turn;
    ASSERT_TRUE(turn.leasesFree()) << "the player or service lock stays taken";
    struct Row {
        int rate;
        int period;
    };
    const Row rows[] = {{48000, 16384}, {11025, 4096}, {8000, 16384}};
    const std::vector<std::string> arguments = {"--audible-headphones", "--run-seconds", "8"};
    const JournalIdentity identity{.hotelID = fixtures::ReleaseFixture::hotelID,
                                   .deviceID = fixtures::DownloadInboxFixture::deviceID};

    testing::ClassicSite simulatedSite;
    const fs::path recording = simulatedSite.base / "headphones.wav";
    const ProcessOutput simulated =
        classicTrial(simulatedSite, arguments, simulatedOptions(simulatedSite.base, recording));
    ASSERT_EQ(simulated.exitStatus, 0) << simulated.err;

    for (const Row& row : rows) {
        const std::string pcm = PacedAlsaSink::fixedPeriodPCM(row.rate, row.period);
        SCOPED_TRACE(pcm);
        PacedAlsaSink sink(row.rate);
        testing::ClassicSite site;
        if (row.rate == rate) sink.startRecording();
        const ProcessOutput played = classicTrial(site, arguments, alsaOptions(sink, declareCard(site.base, pcm)));
        const std::vector<float> monitor = row.rate == rate ? sink.stopRecording() : std::vector<float>{};
        ASSERT_EQ(played.exitStatus, 0) << played.err;
        const PlayerHealth last = site.health("last-run.json");
        EXPECT_EQ(last.reason, "duration");
        EXPECT_EQ(last.recoveries, 0);
        ASSERT_TRUE(last.observationDiagnostics && last.observationDiagnostics->acquisition());
        const AudioEvidenceObservationDiagnostics& readings = *last.observationDiagnostics->acquisition();
        EXPECT_GT(readings.observedCaptures, 0u);
        EXPECT_EQ(readings.acquisitionRejections + readings.validationRejections, 0u);
        // Up to a cycle before the first sound, and the output's clock moved for most of the run.
        EXPECT_GT(last.observedThroughFrame, 4 * rate);

        const std::vector<TrackStart> heard =
            observedTrackStarts(fixtures::readJournalEvents(site.root / "journal", identity));
        ASSERT_GE(heard.size(), 10u);
        for (std::size_t i = 1; i < heard.size(); ++i) {
            EXPECT_EQ(heard[i].frame - heard[i - 1].frame, fixtures::ReleaseFixture::assetFrames) << i;
        }
        if (row.rate != rate) continue;
        // The sink drops what the device's buffer of five periods held when the output stopped.
        const std::int64_t through =
            std::min(last.observedThroughFrame, simulatedSite.health("last-run.json").observedThroughFrame) -
            5 * row.period;
        const SinkComparison compared =
            compareWithReference(monitor, simulatedRendering(recording), heard.front().frame, through);
        EXPECT_EQ(compared.difference, "") << compared.gaps.size() << " gaps before";
    }
}

}  // namespace
}  // namespace sorvanti
