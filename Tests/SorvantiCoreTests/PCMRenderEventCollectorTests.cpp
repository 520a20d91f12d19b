/*
 * Feeds track and chime events into a collector, closes it with finish, and checks the order, the
 * size limit and the accepted identifiers in the returned batch. Refusals are read from that
 * batch: a refused event raises omittedEvents, and the batch then stops being complete. A chime
 * with no command id is the exception and leaves no trace.
 */
#include <gtest/gtest.h>

#include "SorvantiCore/PCMRenderEventCollector.h"

namespace sorvanti {
namespace {

using Kind = PCMTrackEventKind;

TEST(PCMRenderEventCollectorTests, OrdersByFrameThenRankThenRecording) {
    PCMRenderEventCollector c;
    // Frames 10 and 30 are recorded in the opposite order to the expected one, so ended must be
    // moved ahead of started and paused ahead of resumed. At frame 20 both kinds are equal, and
    // the order of recording decides.
    c.record(Kind::started, PlaybackSource::b, "x", 10);
    c.record(Kind::ended, PlaybackSource::a, "y", 10);
    c.record(Kind::interrupted, PlaybackSource::a, "z", 5);
    c.record(Kind::started, PlaybackSource::a, "s1", 20);
    c.record(Kind::started, PlaybackSource::b, "s2", 20);
    c.record(Kind::resumed, PlaybackSource::a, "r", 30, PCMTrackEventReason::chime);
    c.record(Kind::paused, PlaybackSource::b, "p", 30, PCMTrackEventReason::chime);
    PCMRenderEventBatch batch = c.finish(0, 1024);
    std::vector<std::pair<Kind, std::string>> got;
    for (const auto& e : batch.events) got.emplace_back(e.kind, e.assetID);
    const std::vector<std::pair<Kind, std::string>> want = {
        {Kind::interrupted, "z"}, {Kind::ended, "y"}, {Kind::started, "x"}, {Kind::started, "s1"},
        {Kind::started, "s2"},    {Kind::paused, "p"}, {Kind::resumed, "r"}};
    EXPECT_EQ(got, want);
    EXPECT_EQ(batch.fromFrame, 0);
    EXPECT_EQ(batch.throughFrame, 1024);
    EXPECT_TRUE(batch.isComplete());
    EXPECT_EQ(batch.events[5].reason, PCMTrackEventReason::chime);
}

TEST(PCMRenderEventCollectorTests, SixtyFifthEventIsOmitted) {
    for (bool lastIsChime : {false, true}) {
        SCOPED_TRACE(lastIsChime);
        PCMRenderEventCollector c;
        // The limit is shared: 32 track events and 32 chimes fill all 64 places, so the next event
        // of either kind is dropped.
        for (int i = 0; i < 32; ++i) c.record(Kind::started, PlaybackSource::a, "t", i);
        for (int i = 0; i < 32; ++i) c.chime(PCMChimeEventKind::started, "cmd", "chime", i);
        if (lastIsChime) {
            c.chime(PCMChimeEventKind::completed, "cmd", "chime", 99);
        } else {
            c.record(Kind::ended, PlaybackSource::a, "t", 99);
        }
        // A chime without a command id is not even counted when the collector is full.
        c.chime(PCMChimeEventKind::completed, std::nullopt, "chime", 99);
        PCMRenderEventBatch batch = c.finish(0, 100);
        EXPECT_EQ(batch.events.size(), 32u);
        EXPECT_EQ(batch.chimeEvents.size(), 32u);
        EXPECT_EQ(batch.omittedEvents, 1);
        EXPECT_FALSE(batch.isComplete());
    }
}

TEST(PCMRenderEventCollectorTests, IdentifierRules) {
    const std::string bytes128(128, 'x');
    std::string threeByte43;
    for (int i = 0; i < 43; ++i) threeByte43 += "\xE2\x82\xAC";  // 129 bytes
    struct Case {
        const char* name;
        std::string id;
        bool trackRecorded;
        bool chimeRecorded;  // used as both command id and asset id
    };
    // Length is counted in bytes: 43 three-byte characters are refused although 43 is well below
    // 128. Ids made only of spaces are refused for tracks but accepted for chimes. The literal
    // before "b" is split because the hex escape would otherwise swallow that letter.
    const std::vector<Case> cases = {
        {"spaces only", "   ", false, true},
        {"empty", "", false, false},
        {"129 bytes of three-byte characters", threeByte43, false, false},
        {"128 bytes", bytes128, true, true},
        {"tab", "a\tb", false, false},
        {"line feed", "a\nb", false, false},
        {"zero width space (Cf)", "a\xE2\x80\x8B" "b", false, false},
        {"padded", "  track  ", true, true},
        {"ideographic space only", "\xE3\x80\x80", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PCMRenderEventCollector collector;
        collector.record(Kind::started, PlaybackSource::a, c.id, 1);
        collector.chime(PCMChimeEventKind::started, c.id, "asset", 1);
        collector.chime(PCMChimeEventKind::started, "cmd", c.id, 1);
        PCMRenderEventBatch batch = collector.finish(0, 2);
        EXPECT_EQ(batch.events.size(), c.trackRecorded ? 1u : 0u);
        if (c.trackRecorded) {
            // Outer spaces are kept, so the padded id comes back unchanged.
            EXPECT_EQ(batch.events[0].assetID, c.id);
        }
        EXPECT_EQ(batch.chimeEvents.size(), c.chimeRecorded ? 2u : 0u);
        // The id is used in one record call and two chime calls, so spaces only gives 1 omitted
        // and a tab gives 1 + 2 = 3.
        const std::int64_t omitted = (c.trackRecorded ? 0 : 1) + (c.chimeRecorded ? 0 : 2);
        EXPECT_EQ(batch.omittedEvents, omitted);
    }
    // An absent command id differs from an empty one: the empty string above adds to the omitted
    // count, while std::nullopt leaves it at 0.
    PCMRenderEventCollector none;
    none.chime(PCMChimeEventKind::started, std::nullopt, "asset", 1);
    EXPECT_EQ(none.finish(0, 1), PCMRenderEventBatch(0, 1, {}, {}, 0));
}

}  // namespace
}  // namespace sorvanti
