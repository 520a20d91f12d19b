#include <gtest/gtest.h>

#include "SorvantiAudio/Program/ReservedChimePlan.h"
#include "SorvantiPlaybackLogging/ChimeReleasePlanBridge.h"
#include "SorvantiAudioTests/Output/PCMProducerTestSupport.h"
#include "SorvantiPlaybackLoggingTests/RollingChimeOwnerTestSupport.h"

namespace sorvanti {
namespace {

using namespace chimetest;
using State = RollingChimeState;

// The chime command the player builds from a reservation handed out by the owner.
ReservedChimePlan planOf(const ChimeLedgerRecord& record) {
    const ChimeOccurrence& occurrence = record.occurrence;
    return reservedChimePlanOf(record, [id = occurrence.pcmSHA256, frames = occurrence.clipFrames] {
        return PCMClip::make(id, 48000, std::vector<StereoFrame>(static_cast<std::size_t>(frames), {0.5f, 0.5f}));
    });
}

// Across the PCM producer and the owner: the reservation taken from the owner becomes the
// producer's chime command, the producer's mixer stamps the chime's events, and the owner proves
// them against the reservation and saves the completion.
class RollingChimeLedgerOwnerProducerTest : public RollingChimeOwnerTest {};

TEST_F(RollingChimeLedgerOwnerProducerTest, aChimeRenderedByTheProducerIsSaved) {
    testing::SteppedProducer producer(testing::configuration(PlaybackExtent::continuous(), false));
    const AudioEvidenceOutput output{producer->eventFeedStatistics().producerID, UUID::random(),
                                     producer.generation(), 0};
    owner_->evidenceBegan(output);
    const ChimeAdmissionRequest request{occurrence_, 0, UUID::random(), {output.epoch, output.generation, 20000}};
    const ChimeLedgerRecord record = admitAndTake(request);

    const ReservedChimePlan plan = planOf(record);
    producer->replaceFutureCommands(plan.frame, output.generation, [plan] { return std::vector{plan.command()}; });

    std::vector<PCMChimeEvent> stamped;
    std::int64_t played = 0;
    for (int block = 0; block < 100 && stateOf(request) == State::observing; ++block) {
        const auto frames = producer.next();
        played += static_cast<std::int64_t>(frames.size());
        AudioEvidenceUpdate update{.output = output, .feed = producer->drainRenderEvents(output.generation)};
        for (const auto& batch : update.feed->batches) {
            stamped.insert(stamped.end(), batch.render.chimeEvents.begin(), batch.render.chimeEvents.end());
        }
        update.observation = PlaybackClockObservation(fade_ - 3600 + static_cast<double>(played) / 48000,
                                                      static_cast<double>(played) / 48000, played, output.epoch);
        update.clockStatus = AudioEvidenceClockStatus::observed;
        owner_->evidenceUpdated(update);
    }
    settle();
    EXPECT_EQ(stateOf(request), State::saved) << owner_->failure().value_or("");
    EXPECT_EQ(owner_->failure(), std::nullopt);
    // The mixer stamped the clip exactly where the owner's bridge expects it.
    EXPECT_EQ(stamped, chimeEventsOf(record));
    EXPECT_EQ(stamped.at(0).frame, clipStart(request));
    EXPECT_EQ(stamped.at(1).frame, clipEnd(request));
    const auto stored = files_.snapshot(occurrence_).record;
    EXPECT_EQ(stored->state, ChimeLedgerState::completed);
    EXPECT_EQ(stored->requestID, request.requestID);
}

}  // namespace
}  // namespace sorvanti
