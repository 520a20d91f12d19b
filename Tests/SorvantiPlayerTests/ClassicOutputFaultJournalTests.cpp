// The song journal of a classic run whose output misbehaves: a render thread held back while the
// device keeps its clock, the runtime's thread held back for seconds (its clock samples come
// late), a clock reading held up for seconds after it took the render time, a device that stops
// its clock for a second at a time, and a stall on a machine too busy to prepare the output's
// audio in time, on stepped simulated audio; and a whole program whose render thread the
// simulation file holds back. The clock samples of those moments are refused; the journal still
// holds every boundary the output played, once and in order, and what it lacks against the run's
// length was never played.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <thread>
#include <map>
#include <tuple>

#include "ClassicPlayerSupport.h"
#include "Fixtures/ProcessRun.h"
#include "Fixtures/UserLeaseTurn.h"
#include "JournalRunCheck.h"

namespace sorvanti {
namespace {

namespace fs = std::filesystem;
using testing::ClassicSite;
using testing::SteppedAudio;
using CaptureGap = fixtures::SimulatedAudio::CaptureGap;

constexpr std::int64_t trackFrames = 48000;  // one-second tracks: two boundaries a second
constexpr double runSeconds = 30;

struct OutputFault {
    const char* name;
    // At every sleep of the running runtime, with the seconds since its loop began.
    std::function<void(SteppedAudio&, double elapsed)> apply;
    bool startedAgain;  // the output had to be started again
    double playedSeconds;  // about what the output played of the run
};

// The render thread is held back over [from, from + seconds).
OutputFault heldRender(const char* name, double seconds, bool startedAgain) {
    return {name,
            [seconds](SteppedAudio& audio, double elapsed) {
                audio.audio.hardware().setRenderHeld(audio.device, elapsed >= 10 && elapsed < 10 + seconds);
            },
            startedAgain, runSeconds - seconds};
}

// The first clock reading after 10 s is held up for 2 s at `gap`.
OutputFault lateReading(const char* name, CaptureGap gap) {
    return {name,
            [gap, armed = std::make_shared<bool>(false)](SteppedAudio& audio, double elapsed) {
                if (elapsed < 10 || *armed) return;
                *armed = true;
                audio.audio.delayNextClockReading(audio.device, 2, gap);
            },
            true, runSeconds - 2.5};
}

const OutputFault outputFaults[] = {
    // Within what the output has buffered: the catch-up plays it, nothing starts again.
    heldRender("render thread held for 0.3 s", 0.3, false),
    // Longer than the output's buffers: they run dry, the output starts again.
    heldRender("render thread held for 1 s", 1, true),
    {"runtime held back for 2 s",
     [held = std::make_shared<bool>(false)](SteppedAudio& audio, double elapsed) {
         if (elapsed < 10 || *held) return;
         *held = true;
         audio.holdRuntime(2);
     },
     true, runSeconds - 2},
    // Under the stall limit each time: nothing is started again, the output falls behind.
    {"device clock stopped for 1 s, five times",
     [](SteppedAudio& audio, double elapsed) {
         const double into = elapsed - 5;
         audio.audio.hardware().setRenderStalled(audio.device, into >= 0 && into < 20 && std::fmod(into, 4) < 1);
     },
     false, runSeconds - 5},
    // Held up after it read the render time, or inside its capture: refused as stale or slow,
    // and the device played on meanwhile until it ran dry, so the output starts again.
    lateReading("a clock reading held up 2 s before its capture", CaptureGap::beforeCapture),
    lateReading("a clock reading held up 2 s inside its capture", CaptureGap::insideCapture),
    // On a machine so busy that every preparation of the output takes 0.6 s, a stall's first
    // retry misses the start it scheduled 0.4 s ahead; the next is scheduled to cover that.
    {"device clock stopped for 4 s on a busy machine",
     [](SteppedAudio& audio, double elapsed) {
         audio.producerLag = 0.6;
         audio.audio.hardware().setRenderStalled(audio.device, elapsed >= 10 && elapsed < 14);
     },
     true, runSeconds - 6},
};

std::vector<JournalEvent> storedEvents(const ClassicSite& site) {
    return testing::storedTrackEvents(site.root / "journal", {.hotelID = fixtures::ReleaseFixture::hotelID,
                                                              .deviceID = fixtures::DownloadInboxFixture::deviceID});
}

// Every boundary the output played, once: track k starts at k seconds where track k - 1 ended,
// the release's three assets in turn, each boundary up to the last observed frame (less a margin)
// there and none beyond it. An output started again plays on from the last frame the player
// confirmed, so its first boundaries may repeat the previous output's last ones: those count
// once.
void expectEveryPlayedBoundaryOnce(const std::vector<JournalEvent>& events, const ClassicSite& site,
                                   const PlayerHealth& last) {
    std::vector<JournalEvent> heard;
    std::map<std::tuple<JournalEventKind, std::int64_t, std::string>, UUID> seen;
    for (const JournalEvent& event : events) {
        const auto key = std::make_tuple(event.kind, event.frame.value_or(-1), event.assetID.value_or(""));
        if (const auto found = seen.find(key); found != seen.end()) {
            EXPECT_NE(found->second, event.outputEpoch.value_or(UUID())) << "written twice by one output";
            continue;
        }
        seen.emplace(key, event.outputEpoch.value_or(UUID()));
        heard.push_back(event);
    }
    testing::expectTracksInTurn(heard, site.playlist(), trackFrames, last.observedThroughFrame);
}

TEST(ClassicOutputFaults, TheJournalHoldsEveryBoundaryTheOutputPlayed) {
    for (const OutputFault& fault : outputFaults) {
        SCOPED_TRACE(fault.name);
        ClassicSite site(trackFrames);
        SteppedAudio audio;
        PlayerSignals signals{PlayerSignals::Watching::none};
        std::string code;
        {
            ContinuousPlayer player(site.configuration(), signals, audio.environment());
            std::optional<double> begin;
            audio.onSleep = [&](double) {
                if (!player.controller()) return;
                if (!begin) begin = audio.audio.clock().uptime();
                fault.apply(audio, audio.audio.clock().uptime() - *begin);
            };
            code = testing::codeOf([&] { player.run(runSeconds, false); });
        }
        ASSERT_EQ(code, "ok");
        const PlayerHealth last = site.health("last-run.json");
        EXPECT_EQ(last.workersDrained, true);
        EXPECT_EQ(last.journalState, "finished");
        EXPECT_EQ(last.recoveries > 0, fault.startedAgain) << last.recoveries;
        // The refused samples show as the one issue, and in the acquisition counts.
        EXPECT_EQ(last.journalIssues, std::vector<std::string>{"invalidObservation"});
        ASSERT_TRUE(last.observationDiagnostics && last.observationDiagnostics->acquisition());
        EXPECT_GT(last.observationDiagnostics->acquisition()->acquisitionRejections, 0u);
        EXPECT_NEAR(static_cast<double>(last.observedThroughFrame) / 48000, fault.playedSeconds, 1.5);
        expectEveryPlayedBoundaryOnce(storedEvents(site), site, last);
    }
}

// A muted classic run on the real-time simulated speaker whose render thread the simulation
// file's "hold" path holds back for a second while the device's clock runs on: the output runs
// dry and is started again, and the journal holds every boundary it played.
TEST(ClassicOutputFaultProgram, ARenderThreadHeldBackCostsNoPlayedBoundary) {
    testing::UserLeaseTurn turn;
    ASSERT_TRUE(turn.leasesFree()) << "the player or service lock stays taken";
    ClassicSite site(trackFrames);
    const std::string config = site.writeConfiguration(site.configuration());
    const fs::path hold = site.base / "hold";
    testing::writeTestFile(site.base / "audio.json", R"({"devices": [{"id": 41, "uid": "BuiltInSpeakerDevice", "hold": ")" +
                                                         hold.string() + R"("}]})");
    testing::ProcessOptions options;
    options.environment["SORVANTI_STARTUP_LOCK_FD"] = std::nullopt;
    options.environment["SORVANTI_SIMULATED_AUDIO"] = (site.base / "audio.json").string();
    testing::ProcessRun run(site.base, SORVANTI_PROGRAM, {"--config", config, "--muted", "--run-seconds", "12"}, options);
    ASSERT_TRUE(testing::waitWhileRunning(run, [&] {
        try {
            return site.health("health.json").observedThroughFrame >= 48000;
        } catch (...) {
            return false;  // not written yet
        }
    })) << run.killAndWait().err;

    testing::writeTestFile(hold, "");
    std::this_thread::sleep_for(std::chrono::seconds(1));
    fs::remove(hold);
    const testing::ProcessOutput output = run.wait();
    ASSERT_EQ(output.exitStatus, 0) << output.err;
    const PlayerHealth last = site.health("last-run.json");
    EXPECT_EQ(last.workersDrained, true);
    EXPECT_EQ(last.journalState, "finished");
    EXPECT_GE(last.recoveries, 1);  // the device kept its clock: the catch-up outran the buffers
    for (const std::string& issue : last.journalIssues) EXPECT_EQ(issue, "invalidObservation");
    expectEveryPlayedBoundaryOnce(storedEvents(site), site, last);
}

}  // namespace
}  // namespace sorvanti
