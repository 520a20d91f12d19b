/*
 * Runs the player against a recording sink and compares the calls it received, as words such as
 * "began" or "ended(interrupted)", with the exact order expected. Each test drives a rig by hand:
 * a step lets the producer render and then ticks the player, while play moves the device on. The
 * sink's calls therefore follow from the times and frame counts given in the test. The tests cover
 * an output that fails and is retried, the ways a run can end, frames played after the last tick,
 * and a player made without a sink.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "RecoveryTestSupport.h"

// What an evidence sink hears from the recovering audio player, call by call.
namespace sorvanti {
namespace {

using namespace testing;
using fixtures::RecordingEvidenceSink;
using Kind = RecordingEvidenceSink::Kind;
using State = AsyncRecoveryState;
using Words = std::vector<std::string>;

// Returns copies in the order they were heard, so index 0 is the first output's call and index 1
// the second's.
std::vector<RecordingEvidenceSink::Call> callsOf(const RecordingEvidenceSink& sink, Kind kind) {
    std::vector<RecordingEvidenceSink::Call> calls;
    for (const auto& call : sink.calls()) {
        if (call.kind == kind) calls.push_back(call);
    }
    return calls;
}

TEST(AsyncRecoveringAudioPlayerEvidenceTest, SinkHearsEachOutputAcrossAFailureAndItsRetry) {
    RecoveryRig rig;
    auto player = rig.make(playerSettings(PlaybackExtent::finite(20000)));
    player->start(1);
    rig.step(*player, 1);
    rig.play(4096);
    rig.step(*player, 1.1);
    rig.breakOutput();
    rig.step(*player, 1.2);
    rig.step(*player, 1.3);
    rig.step(*player, 1.4);  // the retry: preparing again
    rig.step(*player, 1.5);
    ASSERT_EQ(player->state(), State::playing);
    rig.play(8192);
    rig.step(*player, 1.6);
    // The remaining 7712 frames bring the second output to 15904 frames of its own, which with the
    // 4096 of the first make up the 20000 of the run.
    rig.play(20000 - 4096 - 8192);
    rig.step(*player, 1.7);
    ASSERT_EQ(player->state(), State::finished);
    player->cancel();
    EXPECT_EQ(player->state(), State::cancelled);

    EXPECT_EQ(rig.sink->sequence(), (Words{"began", "updated", "flush",     // 1: started
                                           "updated", "flush",             // 1.1
                                           "ended(interrupted)", "flush",  // 1.2: failed
                                           "flush", "flush",               // 1.3, 1.4: waiting, rewound
                                           "began", "updated", "flush",    // 1.5: recovered
                                           "updated", "flush",             // 1.6
                                           "ended(finished)", "runEnded(finished)", "flush",  // 1.7
                                           "flush"}));                     // cancel after the end

    // The copy has to stay alive in a named variable, because first and second below are
    // references into it.
    const auto began = callsOf(*rig.sink, Kind::began);
    const AudioEvidenceOutput& first = *began[0].output;
    const AudioEvidenceOutput& second = *began[1].output;
    EXPECT_EQ(second.producerID, first.producerID);
    // The producer carries on across the retry, but each output gets an epoch of its own, which is
    // how evidence from the failed output is told apart from that of its successor.
    EXPECT_NE(second.epoch, first.epoch);
    EXPECT_EQ(first.generation, 0u);
    EXPECT_EQ(second.generation, 1u);
    EXPECT_EQ(first.originFrame, 0);
    // The first output was heard for exactly one block of 4096 frames, so the whole of it is
    // confirmed and the second starts there with nothing replayed.
    EXPECT_EQ(second.originFrame, 4096);

    // Every update, final ones included, takes the next notification number.
    std::uint64_t sequence = 0;
    // The order is that of the ticks: 0 and 1 come from the first output at 1 and 1.1, 2 is its
    // end, 3 and 4 come from the second at 1.5 and 1.6, and 5 is the final end.
    std::vector<AudioEvidenceUpdate> updates;
    for (const auto& call : rig.sink->calls()) {
        if (!call.update) continue;
        EXPECT_EQ(call.update->correlation.notificationSequence, ++sequence);
        updates.push_back(*call.update);
    }
    const auto ended = callsOf(*rig.sink, Kind::ended);
    EXPECT_EQ(ended[0].update->output, first);
    EXPECT_EQ(ended[1].update->output, second);
    // The first output was seen through its 4096th frame; the second to the end of the run.
    ASSERT_TRUE(updates[1].observation);
    EXPECT_EQ(updates[1].observation->frame(), 4096);
    EXPECT_EQ(updates[1].nativeReading->nativeClock.observation.frame(), 4096);
    ASSERT_TRUE(ended[1].update->observation);
    EXPECT_EQ(ended[1].update->observation->frame(), 20000);
    // The native clock counts from the start of its own output, while the observation counts in
    // the programme: 15904 native frames plus the origin of 4096 give 20000.
    EXPECT_EQ(ended[1].update->nativeReading->nativeClock.observation.frame(), 20000 - 4096);
    // The render events of each output's own generation, through the frames it was given.
    EXPECT_EQ(updates[0].feed->batches.front().render.fromFrame, 0);
    EXPECT_EQ(updates[3].feed->batches.front().render.fromFrame, 4096);

    const auto diagnostics = *player->evidenceDiagnostics();
    EXPECT_EQ(diagnostics.begunOutputs, 2u);
    EXPECT_EQ(diagnostics.endedOutputs, 2u);
    EXPECT_TRUE(diagnostics.runEnded);
}

TEST(AsyncRecoveringAudioPlayerEvidenceTest, TheRunEndsOnceHoweverItEnds) {
    // The tail is the complete sequence the sink must hear, so a second "runEnded" or an "ended"
    // without an output would fail the row.
    struct Row {
        std::string name;
        std::function<void(RecoveryRig&, AsyncRecoveringAudioPlayer&)> run;
        Words tail;
    };
    const std::vector<Row> rows = {
        {"cancelled before any output",
         [](RecoveryRig&, AsyncRecoveringAudioPlayer& player) {
             player.start(1);
             player.cancel();
             // Cancelling again only flushes; the run's end is not reported twice.
             player.cancel();
         },
         {"runEnded(cancelled)", "flush", "flush"}},
        {"cancelled while playing",
         [](RecoveryRig& rig, AsyncRecoveringAudioPlayer& player) {
             player.start(1);
             rig.step(player, 1);
             player.cancel();
         },
         {"began", "updated", "flush", "ended(cancelled)", "runEnded(cancelled)", "flush"}},
        {"exhausted while preparing a retry",
         [](RecoveryRig& rig, AsyncRecoveringAudioPlayer& player) {
             // The preparation throws when the retry falls due at 2.2. The output was already
             // ended as interrupted at 2, so only the end of the run is left to report.
             player.configureRecoveryScheduling(nullptr, [](std::int64_t) -> AudioRecoveryPreparation {
                 throw AudioHostClockFailure(AudioHostClockFailure::Case::invalidStartTime);
             });
             player.start(1);
             rig.step(player, 1);
             rig.breakOutput();
             rig.step(player, 2);
             rig.step(player, 2.2);
             player.cancel();
         },
         {"began", "updated", "flush", "ended(interrupted)", "flush", "runEnded(exhausted)", "flush", "flush"}},
        {"exhausted while playing",
         [](RecoveryRig& rig, AsyncRecoveringAudioPlayer& player) {
             // With the availability gate set, a failed producer ends the run at the next tick
             // instead of letting the blocks already made play out.
             player.configureOutputAvailability([] { return true; });
             player.start(1);
             rig.step(player, 1);
             rig.step(player, 2);  // the producer fails rendering ahead
         },
         {"began", "updated", "flush", "ended(exhausted)", "runEnded(exhausted)", "flush"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        RecoveryRig rig;
        // The mixer lasts for the 16 blocks of the first fill, 65536 frames, and fails 100 frames
        // into the next, so the output can start before the producer breaks.
        auto player = rig.make(playerSettings(), failingMixerFactory(16 * 4096 + 100));
        row.run(rig, *player);
        EXPECT_EQ(rig.sink->sequence(), row.tail);
    }
}

// The device plays on between the last tick and the end of the run; the output's last clock
// reading sees those frames, and the frame the player reports as observed must not fall short of
// what its sink was told was heard.
TEST(AsyncRecoveringAudioPlayerEvidenceTest, TheObservedFrameReachesTheLastReadingTheSinkHeard) {
    struct Row {
        std::string name;
        std::function<void(RecoveryRig&, AsyncRecoveringAudioPlayer&)> end;
        AudioEvidenceOutputEnd reason;
    };
    const std::vector<Row> rows = {
        {"cancelled", [](RecoveryRig&, AsyncRecoveringAudioPlayer& player) { player.cancel(); },
         AudioEvidenceOutputEnd::cancelled},
        {"exhausted", [](RecoveryRig& rig, AsyncRecoveringAudioPlayer& player) { rig.step(player, 2); },
         AudioEvidenceOutputEnd::exhausted},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        RecoveryRig rig;
        auto player = rig.make(playerSettings(), failingMixerFactory(16 * 4096 + 100));
        player->configureOutputAvailability([] { return true; });
        player->start(1);
        rig.step(*player, 1);
        rig.play(4096);
        player->tick(1.1);  // the producer does not run: it fails only at the exhausting step
        ASSERT_EQ(player->lastObservedFrame(), 4096);
        // No tick follows these frames, so only the reading taken as the run ends can see them:
        // 4096 + 2000 = 6096.
        rig.play(2000);
        row.end(rig, *player);

        const auto ended = callsOf(*rig.sink, Kind::ended);
        ASSERT_EQ(ended.size(), 1u);
        EXPECT_EQ(ended[0].outputEnd, row.reason);
        ASSERT_TRUE(ended[0].update->observation);
        EXPECT_EQ(ended[0].update->observation->frame(), 6096);
        EXPECT_EQ(player->lastObservedFrame(), 6096);
    }
}

TEST(AsyncRecoveringAudioPlayerEvidenceTest, WithoutASinkThereIsNoEvidence) {
    RecoveryRig rig;
    // The rig still owns a sink but does not hand it to the player, so the check at the end shows
    // that nothing reached it.
    auto player = rig.make(playerSettings(), mixerFactory(), false);
    player->start(1);
    rig.step(*player, 1);
    EXPECT_EQ(player->state(), State::playing);
    EXPECT_FALSE(player->evidenceDiagnostics());
    player->cancel();
    EXPECT_TRUE(rig.sink->calls().empty());
}

}  // namespace
}  // namespace sorvanti
