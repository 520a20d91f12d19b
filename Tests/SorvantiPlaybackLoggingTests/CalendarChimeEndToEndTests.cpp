// A local release rendered offline through the calendar player for a stretch of a day (five
// minutes by default, which costs some seconds under the sanitizers; SORVANTI_CALENDAR_RUN_SECONDS
// asks for another length of at least 120 s, 3600 for the full hour), with one
// chime of a chime candidate admitted through the chime release plan bridge: the chime starts
// at the exact frame the clock mapping gives its start, and the chime journal records it
// completed.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>

#include "Fixtures/ChimeCandidateFixtures.h"
#include "SorvantiAudioTests/Calendar/CalendarPlayerRig.h"
#include "SorvantiPlaybackLogging/ChimeReleasePlanBridge.h"
#include "SorvantiPlaybackLogging/CompactChimeCompatibility.h"
#include "SorvantiPlaybackLoggingTests/ChimeEvidenceTestSupport.h"

namespace sorvanti {
namespace {

using namespace testing;
using fixtures::ChimeCandidateFixture;

std::int64_t runSeconds() {
    std::int64_t seconds = 300;
    if (const char* text = std::getenv("SORVANTI_CALENDAR_RUN_SECONDS")) seconds = std::max(120L, std::atol(text));
    return seconds;
}

// The player's evidence sink: made before the player, joined to the chime bridge once the
// player's controller exists. Keeps the chime events it sees on the way. It holds the bridge
// weakly: the bridge holds the controller, whose transport holds the audio player, which holds
// this sink.
class ChimeTap final : public AudioPlaybackEvidenceSink {
public:
    std::weak_ptr<ChimeReleasePlanBridge> bridge;
    std::vector<PCMChimeEvent> chimes;

    void evidenceBegan(const AudioEvidenceOutput& output) override {
        if (auto b = bridge.lock()) b->evidenceBegan(output);
    }
    void evidenceUpdated(const AudioEvidenceUpdate& update) override {
        if (update.feed) {
            for (const AsyncPCMEventBatch& batch : update.feed->batches) {
                chimes.insert(chimes.end(), batch.render.chimeEvents.begin(), batch.render.chimeEvents.end());
            }
        }
        if (auto b = bridge.lock()) b->evidenceUpdated(update);
    }
    void evidenceEnded(const AudioEvidenceUpdate& finalUpdate, AudioEvidenceOutputEnd reason) override {
        if (auto b = bridge.lock()) b->evidenceEnded(finalUpdate, reason);
    }
    void evidenceRunEnded(AudioEvidenceRunEnd reason) override {
        if (auto b = bridge.lock()) b->evidenceRunEnded(reason);
    }
    void flush() override {
        if (auto b = bridge.lock()) b->flush();
    }
};

TEST(CalendarChimeEndToEnd, ChimeOfAnOfflineRunStartsAtItsFrameAndIsCompletedInTheJournal) {
    const std::int64_t seconds = runSeconds();
    const std::int64_t totalFrames = seconds * planRate;
    ChimeCandidateFixture candidateFiles;
    const PreparedChimeCandidate candidate = candidateFiles.load();
    // Rule A, 09:00 at UTC+09:00 on the day: the chime's clip starts one minute into the run.
    const ChimeOccurrence occurrence = chimeCandidateOccurrence(candidate, ChimeCandidateFixture::ruleA, "2025-01-02");
    const std::int64_t clipFrame = 60 * planRate;
    const std::int64_t fadeFrame = clipFrame - occurrence.fadeOutFrames;

    PlanReleases releases(1, planRate);
    const SelectedHotelRelease release = releases.selected(releases.definition({0}), 1);
    CalendarRig rig;
    rig.wallStart = occurrence.startsAt() - 60;
    auto rendered = std::make_shared<std::atomic<std::int64_t>>(0);

    ChimeJournalFixture journal(ChimeCandidateFixture::hotel);
    auto queue = std::make_shared<SerialQueue>("sorvanti.test");
    auto ledger = std::make_shared<RollingChimeLedgerOwner>(
        journal.directory(), journal.identity(), chimeRunID, ChimeObservationMode::offlineTest, 4, journal.limits(),
        [&rig, rendered] { return rig.wallStart + static_cast<double>(rendered->load()) / planRate; }, queue);
    auto tap = std::make_shared<ChimeTap>();
    HotelCalendarPlayer player(release, planWallStart, totalFrames, rig.output(tap),
                               HotelReleasePlanLimits({.maximumReleases = 4, .maximumMetadataBytes = 1 << 20}),
                               rig.finiteSessions());
    const auto bridge = std::make_shared<ChimeReleasePlanBridge>(player.releasePlanController(), ledger);
    tap->bridge = bridge;

    player.start(0);
    ASSERT_TRUE(rig.passUntil(player, [&] { return player.state() == HotelCalendarState::scheduled; }));
    const UUID epoch = player.audio().session()->outputEpoch();
    const ChimeAdmissionRequest request{occurrence, 0, UUID::random(), ChimeOutputSpan{epoch, player.audio().generation(), fadeFrame}};
    bridge->request(request, candidate, AudioRepresentation::stereo);

    // Passes of 8192 frames: two producer blocks, half of what the session schedules ahead.
    constexpr std::int64_t passFrames = 8192;
    bool handedOver = false;
    rendered->store(player.audio().lastObservedFrame());
    while (player.state() != HotelCalendarState::finished && player.audio().state() == AsyncRecoveryState::playing) {
        queue->sync([] {});
        rig.pass(player, std::min(passFrames, totalFrames - rendered->load()));
        rendered->store(player.audio().lastObservedFrame());
        if (!handedOver && player.releasePlanController()->reservedChimeState(request.requestID)) handedOver = true;
        ASSERT_NE(player.state(), HotelCalendarState::needsAttention) << player.events().back().detail;
    }
    ASSERT_EQ(player.state(), HotelCalendarState::finished);
    EXPECT_TRUE(handedOver);
    EXPECT_EQ(rendered->load(), totalFrames);
    EXPECT_EQ(player.audio().attempts(), 0);

    // The controller took the chime only with the mapping putting its start at the clip's frame,
    // and that is where it played.
    const std::string id = request.requestID.uppercaseString();
    EXPECT_EQ(tap->chimes, (std::vector<PCMChimeEvent>{
                               {PCMChimeEventKind::started, id, occurrence.pcmSHA256, clipFrame},
                               {PCMChimeEventKind::completed, id, occurrence.pcmSHA256, clipFrame + occurrence.clipFrames}}));

    queue->sync([] {});
    bridge->flush();
    EXPECT_EQ(ledger->failure(), std::nullopt);
    const ChimeLedgerSnapshot stored = journal.snapshot(occurrence);
    ASSERT_TRUE(stored.record);
    EXPECT_EQ(stored.record->state, ChimeLedgerState::completed);
    EXPECT_EQ(stored.record->requestID, request.requestID);
    EXPECT_EQ(stored.record->span, request.span);
}

}  // namespace
}  // namespace sorvanti
