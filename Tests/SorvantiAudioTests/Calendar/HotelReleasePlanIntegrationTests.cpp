// The release plan controller over the real PCM producer through the standalone transport: a
// long run that stays planned with renewals, and an append-only release taken over mid-run.
//
// The run lasts SORVANTI_PLAN_SOAK_SECONDS simulated seconds (default 180; 10800 gives three
// hours, which costs a few CPU minutes under the sanitizers).

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>

#include "CalendarTestSupport.h"
#include "Fixtures/ManualExecutor.h"

namespace sorvanti {
namespace {

using namespace testing;
using Coverage = HotelReleasePlanningCoverage;

constexpr std::int64_t block = 4096;
constexpr std::int64_t horizonFrames = 288000;  // the calendar player's rolling plan
constexpr std::int64_t leadFrames = 96000;
// 2023-11-14T09:59:00Z: the programme switches lane a to "late" at 10:00, one minute in.
constexpr WallInstant runStart = 1699955940.0;
constexpr std::int64_t switchFrame = 60 * planRate;

std::int64_t soakFrames() {
    std::int64_t seconds = 180;
    if (const char* text = std::getenv("SORVANTI_PLAN_SOAK_SECONDS")) seconds = std::max(90L, std::atol(text));
    return seconds * planRate / block * block;
}

// The standalone transport, recording the ids of every command list its builds return.
class RecordingTransport final : public HotelReleasePlanTransport {
public:
    struct Build {
        std::int64_t frame;
        std::vector<std::string> ids;
    };

    explicit RecordingTransport(std::shared_ptr<AsyncPCMBufferSource> source)
        : inner_(std::move(source)), log_(std::make_shared<Log>()) {}

    std::vector<Build> builds() const {
        std::lock_guard lock(log_->mutex);
        return log_->builds;
    }

    PlaybackExtent extent() const override { return inner_.extent(); }
    HotelReleasePlanTransportSnapshot releasePlanSnapshot() const override { return inner_.releasePlanSnapshot(); }
    std::optional<AsyncCommandUpdateReceipt> lastCommandUpdate() const override { return inner_.lastCommandUpdate(); }
    UUID submitReleasePlan(std::uint64_t generation, const std::optional<UUID>& epoch,
                           PCMCommandBuilder build) override {
        auto recorded = [build = std::move(build), log = log_](const PCMPlanningState& s) {
            std::vector<PCMPlaybackCommand> commands = build(s);
            Build record{s.frame, {}};
            for (const PCMPlaybackCommand& command : commands) record.ids.push_back(command.id);
            std::lock_guard lock(log->mutex);
            log->builds.push_back(std::move(record));
            return commands;
        };
        return inner_.submitReleasePlan(generation, epoch, std::move(recorded));
    }
    void invalidatePendingCommandUpdate() override { inner_.invalidatePendingCommandUpdate(); }
    void cancel() override { inner_.cancel(); }

private:
    struct Log {
        std::mutex mutex;
        std::vector<Build> builds;
    };
    StandaloneReleasePlanTransport inner_;
    std::shared_ptr<Log> log_;
};

TEST(HotelReleasePlanIntegration, StaysPlannedAndTakesOverAnAppendOnlyReleaseWithoutAGap) {
    // One-second pattern tracks: "main" plays 0, 1 (then 0, 1, 2 in the second release); "late"
    // plays 2 from 10:00.
    PlanReleases r(3, planRate);
    const auto programme = [&](const std::vector<int>& main) {
        return r.definition(main, "r1", [&](Definition& d) {
            d.a = fixtures::dailySchedule("UTC", {{"00:00", "main"}, {"10:00", "late"}});
            d.playlists.push_back({.id = "late", .sourceHashes = {r.fixture.hash(2)}});
        });
    };
    const SelectedHotelRelease first = r.selected(programme({0, 1}), 1);
    const SelectedHotelRelease grown = r.next(first, programme({0, 1, 2}));

    auto executor = std::make_shared<fixtures::ManualExecutor>();
    const LocalHotelProgram program = first.release.program();
    auto producer = std::make_shared<AsyncPCMBufferSource>(
        AsyncPCMBufferSource::Configuration{.sampleRate = planRate,
                                            .extent = PlaybackExtent::continuous(),
                                            .blockFrames = block,
                                            .capacity = 8,
                                            .recoveryEnabled = false,
                                            .eventBatchCapacity = 16},
        [program] { return program.makeMixer(runStart); }, executor);
    auto transport = std::make_shared<RecordingTransport>(producer);
    HotelReleasePlanController controller(first, transport, planSettings(horizonFrames, leadFrames, 8, 16777216));
    const PlanClock clock{.epoch = UUID::random(), .wallStart = runStart, .uptimeStart = 500};

    const std::int64_t total = soakFrames();
    const std::int64_t offerAt = 20 * planRate / block * block;
    const std::int64_t compareEnd = 50 * planRate;
    std::vector<StereoFrame> heard;
    heard.reserve(static_cast<std::size_t>(compareEnd));
    std::vector<PCMTrackEvent> events;
    std::vector<PlaybackPlanningHorizon> horizons;
    std::int64_t unplannedAfterStart = 0;
    for (std::int64_t delivered = 0; delivered < total;) {
        executor->runUntilIdle();
        const std::optional<std::vector<StereoFrame>> taken = producer->take(block, std::nullopt);
        ASSERT_TRUE(taken) << "the producer starved at " << delivered;
        if (delivered < compareEnd) heard.insert(heard.end(), taken->begin(), taken->end());
        for (const AsyncPCMEventBatch& batch : producer->drainRenderEvents(0).batches) {
            events.insert(events.end(), batch.render.events.begin(), batch.render.events.end());
        }
        delivered += block;
        controller.tick(clock.at(delivered), 0);
        if (delivered == offerAt) {
            controller.observeSelection(grown.selection);
            controller.offer(grown);
        }
        ASSERT_EQ(controller.failure(), std::nullopt) << *controller.failure();
        const Coverage coverage = controller.planningCoverage();
        ASSERT_NE(coverage, Coverage::overdue) << delivered;
        if (const auto& installed = controller.installedPlanningHorizon();
            installed && (horizons.empty() || horizons.back() != *installed)) {
            horizons.push_back(*installed);
        }
        // Unplanned only until the first plan and while the taken-over release's plan is on its way.
        if (coverage == Coverage::unplanned && delivered > 2 * block &&
            (delivered < offerAt || delivered > offerAt + 2 * block)) {
            ++unplannedAfterStart;
        }
    }
    EXPECT_EQ(unplannedAfterStart, 0);
    EXPECT_EQ(controller.state(), HotelReleasePlanState::scheduled);
    EXPECT_EQ(controller.installedPlanSelection(), grown.selection);
    EXPECT_EQ(producer->statistics().lastProducedCommandDiagnostics->rejectedCommands, 0);
    EXPECT_EQ(producer->statistics().lastProducedPlanningState->playlistA, "late");

    // Every renewal took effect between the refresh point and the end of the horizon before it
    // (the offer's plan came early, by design).
    ASSERT_GE(horizons.size(), static_cast<std::size_t>(total / horizonFrames));
    int renewals = 0;
    for (std::size_t i = 1; i < horizons.size(); ++i) {
        const std::int64_t from = horizons[i].firstUnpreparedFrame;
        if (from <= offerAt + 8 * block + 2 * block) continue;
        EXPECT_GE(from, horizons[i - 1].throughFrame - leadFrames) << i;
        EXPECT_LT(from, horizons[i - 1].throughFrame) << i;
        ++renewals;
    }
    EXPECT_GT(renewals, 0);

    // Exactly one build adopted the new release, with one "retained-append-" command.
    std::vector<RecordingTransport::Build> adopting;
    for (const RecordingTransport::Build& build : transport->builds()) {
        const auto appends = std::count_if(build.ids.begin(), build.ids.end(),
                                           [](const std::string& id) { return id.starts_with("retained-append-"); });
        if (appends > 0) {
            EXPECT_EQ(appends, 1);
            adopting.push_back(build);
        }
    }
    ASSERT_EQ(adopting.size(), 1U);
    const std::int64_t adoptedAt = adopting[0].frame;
    ASSERT_GT(adoptedAt, offerAt);
    ASSERT_LT(adoptedAt + 10 * planRate, compareEnd);

    // The lane played on: no interruption before the schedule's switch, the appended track
    // played after the adoption, and what was heard equals one uninterrupted mixer that had the
    // same append installed at that frame.
    for (const PCMTrackEvent& event : events) {
        if (event.frame < switchFrame - 4800) {
            EXPECT_NE(event.kind, PCMTrackEventKind::interrupted) << event.frame;
        }
    }
    EXPECT_TRUE(std::any_of(events.begin(), events.end(), [&](const PCMTrackEvent& e) {
        return e.kind == PCMTrackEventKind::started && e.assetID == r.fixture.hash(2) && e.frame > adoptedAt &&
               e.frame < compareEnd;
    }));
    const std::optional<PCMPlaybackCommand> append =
        RetainedReleasePlan(first).appending(grown).appendCommand(playingMain(first, adoptedAt));
    ASSERT_TRUE(append);
    // The programme's mixer at the run's start, built stopped so that it takes the command first.
    auto reference = std::make_unique<PCMPlaybackMixer>(program.playlist("main"), std::nullopt, PlaybackRoute::stereoA,
                                                   program.definition().gainA, program.definition().gainB,
                                                   program.definition().masterGain);
    reference->installCommands({*append});
    reference->start(program.definition().startupFadeFrames);
    std::vector<StereoFrame> expected;
    expected.reserve(heard.size());
    while (static_cast<std::int64_t>(expected.size()) < compareEnd) {
        const std::vector<StereoFrame> part = reference->render(block);
        expected.insert(expected.end(), part.begin(), part.end());
    }
    expected.resize(heard.size());
    std::size_t firstDifference = 0;
    while (firstDifference < heard.size() && heard[firstDifference] == expected[firstDifference]) ++firstDifference;
    EXPECT_EQ(firstDifference, heard.size()) << "heard differs from the uninterrupted reference at frame "
                                             << firstDifference;
}

}  // namespace
}  // namespace sorvanti
