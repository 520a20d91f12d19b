/*
 * Pins down two things that must agree between runs: the exact JSON text of a batch of track
 * boundaries, and the event IDs derived from that batch. One sample batch serves both tests. The
 * first compares its JSON with a fixed string, decodes it back and feeds malformed documents to
 * the decoder. The second takes the batch through a buffer in the order begin epoch, stage,
 * observe, ready, and compares the resulting IDs with fixed values, then with those of a replay
 * and of another run.
 */
#include <gtest/gtest.h>

#include "SorvantiJournal/ProducedBoundaryBatch.h"
#include "SorvantiJournalTests/EvidenceTestSupport.h"
#include "SorvantiSupport/Json.h"

namespace sorvanti {
namespace {

using namespace evidencetest;
using journaltest::identity;
using journaltest::uuid;

// One day of frames at 48000 Hz, crossed by the batch below.
constexpr std::int64_t oneDay = 48000LL * 86400;

// The window runs from frame 4147199900 to 4147200380, past what a signed 32-bit integer holds, so
// a narrowed frame number would show. Two boundaries share frame 4147200000, which makes their
// order in the list matter, and only the last has a reason, so the JSON shows the key left out as
// well as written.
ProducedBoundaryBatch vectorBatch() {
    return batch(0, oneDay - 100, oneDay + 380,
                 {boundary(TrackBoundaryKind::ended, oneDay, "asset/one"),
                  boundary(TrackBoundaryKind::started, oneDay, "asset-2", JournalLane::b),
                  boundary(TrackBoundaryKind::paused, oneDay + 240, "asset-2", JournalLane::b, JournalTrackReason::chime)},
                 epochA, 3);
}

// Hashed into every event ID: these bytes must never change.
TEST(ProducedBoundaryBatchTest, CanonicalJsonIsByteStableAndReadsBack) {
    const auto json = vectorBatch().json();
    // Output of playback_evidence_id_vector.py in this folder.
    EXPECT_EQ(json,
              R"({"boundaries":[{"assetID":"asset/one","frame":4147200000,"kind":"ended","lane":"a"},)"
              R"({"assetID":"asset-2","frame":4147200000,"kind":"started","lane":"b"},)"
              R"({"assetID":"asset-2","frame":4147200240,"kind":"paused","lane":"b","reason":"chime"}],)"
              R"("epoch":"0000000E-0000-4000-8000-00000000000E","fromFrame":4147199900,"generation":3,"sequence":0,)"
              R"("throughFrame":4147200380})");
    EXPECT_EQ(ProducedBoundaryBatch::decode(json), vectorBatch());
    EXPECT_EQ(ProducedBoundaryBatch::decode(batch(2, 0, 10).json()), batch(2, 0, 10));

    struct Case {
        std::string json;
        JsonError::Case error;
    };
    // Each document carries one fault, so the expected error has a single cause: no epoch, an
    // epoch that is no UUID, an unknown kind, an unknown reason, a negative generation.
    const std::vector<Case> cases = {
        {R"({"boundaries":[],"fromFrame":0,"generation":1,"sequence":0,"throughFrame":1})", JsonError::Case::missingKey},
        {R"({"boundaries":[],"epoch":"x","fromFrame":0,"generation":1,"sequence":0,"throughFrame":1})",
         JsonError::Case::wrongType},
        {R"({"boundaries":[{"assetID":"a","frame":0,"kind":"begun","lane":"a"}],"epoch":"0000000E-0000-4000-8000-00000000000E","fromFrame":0,"generation":1,"sequence":0,"throughFrame":1})",
         JsonError::Case::wrongType},
        {R"({"boundaries":[{"assetID":"a","frame":0,"kind":"paused","lane":"a","reason":"nap"}],"epoch":"0000000E-0000-4000-8000-00000000000E","fromFrame":0,"generation":1,"sequence":0,"throughFrame":1})",
         JsonError::Case::wrongType},
        {R"({"boundaries":[],"epoch":"0000000E-0000-4000-8000-00000000000E","fromFrame":0,"generation":-1,"sequence":0,"throughFrame":1})",
         JsonError::Case::outOfRange},
    };
    for (const Case& c : cases) {
        try {
            ProducedBoundaryBatch::decode(c.json);
            // Non-fatal, so the remaining cases still run.
            ADD_FAILURE() << "decoded " << c.json;
        } catch (const JsonError& error) {
            EXPECT_EQ(error.errorCase(), c.error) << c.json << " " << error.what();
        }
    }
}

// The event IDs match an independent computation (the script beside this test), and the batch
// crosses one day of frames: frames count from the start of a run, which lasts months.
TEST(ProducedBoundaryBatchTest, EventIDsMatchAnIndependentComputationPastOneDayOfFrames) {
    PlaybackEvidenceBuffer buffer(identity(), runID, 48000, playerLimits());
    // Epoch, generation and start frame equal the batch's own.
    buffer.beginEpoch(epochA, 3, oneDay - 100);
    ASSERT_TRUE(buffer.stage(vectorBatch()));
    // Observed up to the batch's last frame, which lies past the final boundary at 240 frames into
    // the new day.
    buffer.observe(epochA, 3, oneDay + 380, 1700000000000, 5.0);
    const auto events = buffer.ready(64);
    // Fatal on a mismatch, because the lines below index three events.
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].id, uuid("F5BD7BB6-0D05-83B0-BFE3-A84602586D34"));
    EXPECT_EQ(events[1].id, uuid("6D965A6E-7671-8AC1-A5C7-1E74023DEAE1"));
    EXPECT_EQ(events[2].id, uuid("C75012AC-69CE-8513-8691-060256E88126"));
    EXPECT_EQ(events[2].frame, oneDay + 240);
    EXPECT_EQ(events[2].observedThroughFrame, oneDay + 380);

    // A replay of the run gives the same IDs; another run other IDs.
    PlaybackEvidenceBuffer replay(identity(), runID, 48000, playerLimits());
    PlaybackEvidenceBuffer otherRun(identity(), uuid("11111111-2222-4333-8444-555555555556"), 48000, playerLimits());
    for (auto* other : {&replay, &otherRun}) {
        other->beginEpoch(epochA, 3, oneDay - 100);
        other->stage(vectorBatch());
        // The last two arguments differ from those given to the first buffer, so equal IDs show
        // that neither enters the hash.
        other->observe(epochA, 3, oneDay + 380, 1700000009999, 9.0);
    }
    EXPECT_EQ(replay.ready(1)[0].id, events[0].id);
    EXPECT_NE(otherRun.ready(1)[0].id, events[0].id);
}

}  // namespace
}  // namespace sorvanti
