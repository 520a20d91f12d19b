/*
 * Checks how a request to append MP3 sources to one scheduled playlist is validated, planned
 * against a release and turned into a new programme definition. The constructor judges the request
 * alone, and plan() then judges it against a definition and returns the hashes it added with the
 * changed programme. The tests share a small programme of three playlists and number-based hashes,
 * so a test alters a copy of it and compares either the outcome text or the whole resulting
 * definition.
 */
#include "SorvantiAudio/Program/HotelPlaylistAddition.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>

#include "Fixtures/ErrorOutcome.h"
#include "SorvantiAudio/ReleaseStore/HotelReleaseError.h"
#include "SorvantiAudio/ReleaseStore/HotelReleaseFiles.h"

namespace sorvanti {
namespace {

// Pads the number to 64 lower-case hex digits, the form a source hash must have: hashOf(9) is 63
// zeros and a 9. The buffer holds 65 characters because snprintf also writes the terminator.
std::string hashOf(int n) {
    char text[65];
    std::snprintf(text, sizeof text, "%064x", n);
    return text;
}

// The source hash and the PCM hash come from different numbers, so they cannot be mistaken for
// each other. Changing lufs alone keeps both hashes, which gives a second record of the same
// source that disagrees with the first: loudnessOf(1) has -20 and loudnessOf(1, -21) has -21.
TrackLoudness loudnessOf(int n, double lufs = -20) {
    const std::string pcm = hashOf(100000 + n);
    return TrackLoudness{hashOf(n), pcm, "ebur128-v1", std::string(64, 'a'),
                         LoudnessMeasurement{pcm, AudioRepresentation::stereo, lufs, -3},
                         LoudnessMeasurement{pcm, AudioRepresentation::mono, lufs - 1, -4}};
}

ScheduleEntry slot(const char* time, const char* playlist) { return ScheduleEntry(TimeOfDay(time), playlist); }

// Lane a: 07:00 "morning" (normalised: hashes 1, 2), 12:00 "noon" (hash 3); lane b: 00:00
// "night" (hash 4).
LocalHotelProgramDefinition programme() {
    // Only "morning" carries a normalisation block, so tests that need measurements aim at it and
    // tests that do not use "noon" or "night". The four source hashes are distinct, and the size
    // limit test relies on that count.
    return LocalHotelProgramDefinition{
        .schemaVersion = 2,
        .deploymentStatus = "preparationOnly",
        .hotelID = "hotel-tokyo",
        .revision = "rev-1",
        .route = PlaybackRoute::mix,
        .a = DailySchedule("Asia/Tokyo", {slot("07:00", "morning"), slot("12:00", "noon")}),
        .b = DailySchedule("Asia/Tokyo", {slot("00:00", "night")}),
        .gainA = 1,
        .gainB = 0.5,
        .masterGain = 0.9,
        .startupFadeFrames = 4800,
        .changeFadeOutFrames = 9600,
        .changeFadeInFrames = 9600,
        .playlists = {{.id = "morning",
                       .sourceHashes = {hashOf(1), hashOf(2)},
                       .order = PlaylistOrder::shuffle,
                       .seed = 42,
                       .edgeFadeFrames = 4800,
                       .normalization = PlaylistNormalization{NormalizationPolicy{-16, -1, 6},
                                                              {loudnessOf(1), loudnessOf(2)}}},
                      {.id = "noon", .sourceHashes = {hashOf(3)}},
                      {.id = "night", .sourceHashes = {hashOf(4)}}}};
}

// The defaults address the normalised playlist at 07:00, where each new source needs a
// measurement. A caller that wants another slot has to pass time, playlist and lane so that they
// agree, unless the disagreement is what it tests.
HotelPlaylistAddition request(std::vector<std::string> hashes, std::vector<TrackLoudness> measurements = {},
                              const char* time = "07:00", const char* playlist = "morning",
                              PlaybackSource lane = PlaybackSource::a) {
    return HotelPlaylistAddition("hotel-tokyo", lane, TimeOfDay(time), playlist, std::move(hashes),
                                 std::move(measurements));
}

using testing::outcomeOf;

TEST(HotelPlaylistAddition, RequestValidationTable) {
    struct Case {
        const char* name;
        std::function<void()> make;
        bool valid;
    };
    // Returns a closure instead of a request, so the constructor runs inside outcomeOf and its
    // error becomes a text to compare. Built directly in the table, the first invalid row would
    // throw before any row was checked. The arguments are captured by copy because they are gone
    // when the closure runs.
    const auto make = [](std::string hotel, std::string playlist, std::vector<std::string> hashes,
                         std::vector<TrackLoudness> measurements) {
        return [=] {
            (void)HotelPlaylistAddition(hotel, PlaybackSource::a, TimeOfDay("07:00"), playlist, hashes, measurements);
        };
    };
    // The rows at 10000 and 10001 sources fix the limit from both sides. A repeated source hash is
    // allowed, but two measurements of one source are not, since they could disagree. A source
    // without a measurement passes here because only the definition tells whether one is needed.
    const std::vector<Case> cases = {
        {"plain", make("h", "p", {hashOf(1)}, {}), true},
        {"repeated hash", make("h", "p", {hashOf(1), hashOf(1)}, {loudnessOf(1)}), true},
        {"source without a measurement", make("h", "p", {hashOf(1), hashOf(2)}, {loudnessOf(1)}), true},
        {"blank hotel", make(" \t", "p", {hashOf(1)}, {}), false},
        {"hotel of 129 bytes", make(std::string(129, 'h'), "p", {hashOf(1)}, {}), false},
        {"playlist with a control character", make("h", "p\x01", {hashOf(1)}, {}), false},
        {"no sources", make("h", "p", {}, {}), false},
        {"10001 sources", make("h", "p", std::vector<std::string>(10001, hashOf(1)), {}), false},
        {"10000 sources", make("h", "p", std::vector<std::string>(10000, hashOf(1)), {}), true},
        {"upper-case hash", make("h", "p", {std::string(64, 'A')}, {}), false},
        {"63-digit hash", make("h", "p", {std::string(63, 'a')}, {}), false},
        {"two measurements of one source", make("h", "p", {hashOf(1)}, {loudnessOf(1), loudnessOf(1, -30)}), false},
        {"measurement of a foreign source", make("h", "p", {hashOf(1)}, {loudnessOf(2)}), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(outcomeOf(c.make), c.valid ? "ok" : "HotelPlaylistAdditionError.invalidRequest");
    }
}

TEST(HotelPlaylistAddition, PlanningTable) {
    // Each variant differs from the valid programme in one respect, so the expected error can be
    // traced to that change.
    LocalHotelProgramDefinition withoutB = programme();
    withoutB.b.reset();
    LocalHotelProgramDefinition shared = programme();
    // "morning" now plays at 07:00 and at 18:00, so appending to it for one slot would also change
    // the other. The next variant shares it between the lanes instead.
    shared.a = DailySchedule("Asia/Tokyo", {slot("07:00", "morning"), slot("12:00", "noon"), slot("18:00", "morning")});
    LocalHotelProgramDefinition sharedAcrossLanes = programme();
    sharedAcrossLanes.b = DailySchedule("Asia/Tokyo", {slot("00:00", "morning")});
    LocalHotelProgramDefinition ghost = programme();
    // The slot names a playlist that the definition does not contain. Slot and request agree on
    // "ghost", so the refusal comes from the missing playlist and not from a differing name.
    ghost.a = DailySchedule("Asia/Tokyo", {slot("07:00", "ghost")});
    LocalHotelProgramDefinition schemaOne = programme();
    schemaOne.schemaVersion = 1;
    LocalHotelProgramDefinition otherHotel = programme();
    otherHotel.hotelID = "hotel-osaka";

    struct Case {
        const char* name;
        LocalHotelProgramDefinition definition;
        HotelPlaylistAddition request;
        std::string expected;
    };
    // The requests are built while the table is, outside outcomeOf, so each must be valid on its
    // own. Measurements depend on the definition: for "noon", schema 1 refuses them while schema 2
    // accepts them although the playlist is not normalised. The contradicting row resends source 1
    // with -21 against the stored -20 and is refused, even though source 1 would not be added
    // again.
    const std::vector<Case> cases = {
        {"other hotel", otherHotel, request({hashOf(9)}, {loudnessOf(9)}), "HotelReleaseError.wrongHotel"},
        {"lane b missing", withoutB, request({hashOf(9)}, {}, "00:00", "night", PlaybackSource::b),
         "HotelPlaylistAdditionError.missingSlot"},
        {"07:01 instead of 07:00", programme(), request({hashOf(9)}, {loudnessOf(9)}, "07:01"),
         "HotelPlaylistAdditionError.missingSlot"},
        {"slot in the other lane", programme(), request({hashOf(9)}, {}, "12:00", "noon", PlaybackSource::b),
         "HotelPlaylistAdditionError.missingSlot"},
        {"slot plays another playlist", programme(), request({hashOf(9)}, {}, "12:00", "morning"),
         "HotelPlaylistAdditionError.playlistMismatch"},
        {"playlist not defined", ghost, request({hashOf(9)}, {}, "07:00", "ghost"),
         "HotelPlaylistAdditionError.playlistMismatch"},
        {"playlist in two slots of lane a", shared, request({hashOf(9)}, {loudnessOf(9)}),
         "HotelPlaylistAdditionError.sharedPlaylist"},
        {"playlist in both lanes", sharedAcrossLanes, request({hashOf(9)}, {loudnessOf(9)}),
         "HotelPlaylistAdditionError.sharedPlaylist"},
        {"measurements for schema 1", schemaOne, request({hashOf(9)}, {}, "12:00", "noon"), "ok"},
        {"measurements for schema 1 given", schemaOne, request({hashOf(9)}, {loudnessOf(9)}, "12:00", "noon"),
         "HotelPlaylistAdditionError.invalidRequest"},
        {"measurement contradicting the stored record", programme(), request({hashOf(1), hashOf(9)}, {loudnessOf(1, -21), loudnessOf(9)}),
         "PlaylistNormalizationError.contentMismatch"},
        {"new source of a normalised playlist without measurement", programme(),
         request({hashOf(9), hashOf(8)}, {loudnessOf(9)}), "PlaylistNormalizationError.missingMeasurement"},
        {"unnormalised playlist ignores measurements", programme(), request({hashOf(9)}, {loudnessOf(9)}, "12:00", "noon"),
         "ok"},
        {"lane b", programme(), request({hashOf(9)}, {}, "00:00", "night", PlaybackSource::b), "ok"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(outcomeOf([&] { (void)c.request.plan(c.definition); }), c.expected);
    }
}

TEST(HotelPlaylistAddition, AppendsNewSourcesOnceWithTheirRecordsUnderADerivedRevision) {
    const LocalHotelProgramDefinition before = programme();
    // Source 2 is already in the playlist, 9 is given twice, and the measurements are in another
    // order than the sources. This leaves 9 and 7 to add, in the order of their first appearance.
    const auto addition = request({hashOf(2), hashOf(9), hashOf(7), hashOf(9)}, {loudnessOf(7), loudnessOf(9), loudnessOf(2)});
    const HotelPlaylistAdditionPlan plan = addition.plan(before);

    EXPECT_EQ(plan.addedSourceHashes, (std::vector<std::string>{hashOf(9), hashOf(7)}));
    const LocalPlaylistDefinition& morning = plan.definition.playlists.at(0);
    EXPECT_EQ(morning.sourceHashes, (std::vector<std::string>{hashOf(1), hashOf(2), hashOf(9), hashOf(7)}));
    ASSERT_TRUE(morning.normalization.has_value());
    EXPECT_EQ(morning.normalization->policy, before.playlists.at(0).normalization->policy);
    // The records follow the order of sourceHashes, not that of the request's measurements, which
    // began with 7. The record for source 2 is not added a second time.
    EXPECT_EQ(morning.normalization->tracks,
              (std::vector<TrackLoudness>{loudnessOf(1), loudnessOf(2), loudnessOf(9), loudnessOf(7)}));
    EXPECT_EQ(morning.order, PlaylistOrder::shuffle);
    EXPECT_EQ(morning.seed, 42u);
    EXPECT_EQ(morning.edgeFadeFrames, 4800);

    // Everything else is the release's own.
    LocalHotelProgramDefinition expected = before;
    // The playlist was checked field by field above and the revision is checked below, so both are
    // copied over. The comparison then covers the remaining fields and the other playlists.
    expected.playlists.at(0) = morning;
    expected.revision = plan.definition.revision;
    EXPECT_EQ(plan.definition, expected);

    // Golden: the revision hashes the compact JSON of the new programme with the old revision.
    expected.revision = before.revision;
    EXPECT_EQ(plan.definition.revision,
              "append-v1-" + HotelReleaseFiles::hash(writeJson(expected.toJson(), JsonStyle::compact, JsonSlashes::raw)));
    // The check before this one uses the same JSON writer on both sides and would still pass if
    // its output changed. The fixed text catches a change in key order or number format, which
    // would give the same programme another revision.
    EXPECT_EQ(plan.definition.revision, "append-v1-1594870266daa1ba32c5b0e5f4413e2afae9f9576b72cb212d6a92f45ef33fc1");
    // The prefix has 10 characters and the SHA-256 has 64 hex digits.
    EXPECT_EQ(plan.definition.revision.size(), 74u);

    // The same request against the same release gives the same revision; other content another.
    EXPECT_EQ(addition.plan(before).definition.revision, plan.definition.revision);
    // Only the old revision differs here, which shows that it goes into the hash along with the
    // content.
    LocalHotelProgramDefinition otherRelease = before;
    otherRelease.revision = "rev-2";
    EXPECT_NE(addition.plan(otherRelease).definition.revision, plan.definition.revision);
}

TEST(HotelPlaylistAddition, NothingNewLeavesTheReleaseUnchanged) {
    const LocalHotelProgramDefinition before = programme();
    // All requested sources are present and the one measurement equals the stored record. The
    // equality below includes the revision, so a request that adds nothing must not derive a new
    // one.
    const HotelPlaylistAdditionPlan plan = request({hashOf(2), hashOf(1), hashOf(2)}, {loudnessOf(1)}).plan(before);
    EXPECT_TRUE(plan.addedSourceHashes.empty());
    EXPECT_EQ(plan.definition, before);
}

TEST(HotelPlaylistAddition, AProgrammeOf9999SourcesTakesOneMoreButNotTwo) {
    LocalHotelProgramDefinition big = programme();
    big.playlists.at(1).sourceHashes.clear();
    // The other two playlists hold 2 + 1 = 3 sources, so 9996 in "noon" make 9999 in total.
    // Starting at 1000 keeps these hashes apart from the small numbers used elsewhere.
    for (int i = 0; i < 9999 - 3; ++i) big.playlists.at(1).sourceHashes.push_back(hashOf(1000 + i));
    // The source goes to "night" while "noon" is the full one, so the limit is shown to count the
    // whole programme and not one playlist. One more source makes 10000, which is still allowed.
    EXPECT_EQ(outcomeOf([&] { (void)request({hashOf(8)}, {}, "00:00", "night", PlaybackSource::b).plan(big); }),
              "ok");
    // Two new sources would make 10001.
    EXPECT_EQ(outcomeOf([&] { (void)request({hashOf(8), hashOf(9)}, {}, "00:00", "night", PlaybackSource::b).plan(big); }),
              "HotelPlaylistAdditionError.limitExceeded");
    // Sources already present do not count again.
    EXPECT_EQ(outcomeOf([&] { (void)request({hashOf(4), hashOf(8)}, {}, "00:00", "night", PlaybackSource::b).plan(big); }),
              "ok");
}

}  // namespace
}  // namespace sorvanti
