/*
 * Checks the drafts a replanner makes from a clock observation, an optional earlier mapping, the
 * first unprepared frame, the end of the window and a list of chimes. Inputs that break a rule
 * throw, while a playlist change or chime that cannot be placed stays in the draft with a
 * needsReview reason. The helpers share one baseline of 05:00 in Tokyo, uptime 1000 and frame 0 at
 * 48000 frames a second. An expected frame is therefore the number of seconds after 05:00 times
 * rate, unless a test sets its own anchor.
 */
#include "SorvantiCore/HotelPlaybackReplanner.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

namespace sorvanti {
namespace {

using R = HotelReplanReviewReason;
using Evidence = ChimeExecutionEvidence;
using RE = HotelReplanError::Case;

constexpr double tokyoMidnight = 1717945200.0;  // 2024-06-10T00:00:00+09:00
constexpr double hour = 3600;
constexpr std::int64_t rate = 48000;
// Made once and shared, so observations from now() belong to the same run by default. A test that
// wants a different run passes a new random UUID.
const UUID epoch = UUID::random();

// With the default entries p2 is in effect at 05:00, carried over from 18:00 the evening before,
// and p1 is the next change.
HotelSchedulePlanner schedule(std::vector<std::pair<const char*, const char*>> entries = {{"06:00", "p1"},
                                                                                          {"18:00", "p2"}}) {
    std::vector<ScheduleEntry> list;
    for (auto [time, playlist] : entries) list.emplace_back(TimeOfDay(time), playlist);
    return HotelSchedulePlanner("hotel-1", "r1", DailySchedule("Asia/Tokyo", std::move(list)));
}

HotelPlaybackReplanner replanner(HotelSchedulePlanner planner = schedule()) {
    // The tests of continued mappings build theirs with the same rate, 1.0 and 1.0. Changing a
    // value here would turn those results into settingsChanged.
    return HotelPlaybackReplanner(std::move(planner), rate, 1.0, 1.0);
}

// 05:00 local, uptime 1000, frame 0.
PlaybackClockObservation now(double wallOffset = 5 * hour, double uptime = 1000, std::int64_t frame = 0,
                             UUID run = epoch) {
    // The three clocks are in step when offset and uptime grow by the same seconds and the frame
    // by those seconds times rate. Moving one of them alone imitates a clock jump or drift.
    return PlaybackClockObservation(tokyoMidnight + wallOffset, uptime, frame, run);
}

// E appears only in the return type and the body, so callers must name it. An exception of another
// type passes through and fails the test.
template <typename E>
typename E::Case failureOf(const std::function<void()>& body) {
    try {
        body();
    } catch (const E& error) {
        return error.errorCase();
    }
    ADD_FAILURE() << "no error";
    // The failure is already recorded here, so a zero value that happens to equal the expected
    // case cannot make the test pass.
    return typename E::Case{};
}

// The defaults, no fade and known not to have started, leave the start time to decide how the
// chime is classified.
ChimeReplanRequest chime(std::string id, double startsAt, std::int64_t fade = 0, Evidence evidence = Evidence::knownNotStarted) {
    return ChimeReplanRequest{std::move(id), startsAt, fade, evidence};
}

TEST(HotelPlaybackReplannerTests, SettingsAreCheckedLikeAMapping) {
    EXPECT_NO_THROW(HotelPlaybackReplanner(schedule(), 44100, 0, 5));
    // An unsupported rate is reported under the same case as a tolerance that is too large, so the
    // case alone does not tell which setting was wrong.
    EXPECT_EQ(failureOf<PlaybackClockError>([] { HotelPlaybackReplanner(schedule(), 32000, 1, 1); }),
              PlaybackClockError::Case::invalidTolerance);
    EXPECT_EQ(failureOf<PlaybackClockError>([] { HotelPlaybackReplanner(schedule(), 48000, 5.5, 1); }),
              PlaybackClockError::Case::invalidTolerance);
}

TEST(HotelPlaybackReplannerTests, InitialDraftPlacesChangesAndCarriesItsInputs) {
    PlaybackClockObservation current = now();
    // A window from 05:00 to 23:00 takes in both changes, at 06:00 and at 18:00.
    HotelPlaybackReplanDraft draft = replanner().draft(current, std::nullopt, 0, tokyoMidnight + 23 * hour, {});
    EXPECT_EQ(draft.hotelID, "hotel-1");
    EXPECT_EQ(draft.revision, "r1");
    EXPECT_EQ(draft.observation, current);
    EXPECT_EQ(draft.mapping, PlaybackClockMapping(current, rate, 1.0, 1.0));
    EXPECT_EQ(draft.clockDisposition, HotelClockDisposition::initial());
    EXPECT_EQ(draft.firstUnpreparedFrame, 0);
    EXPECT_EQ(draft.through, tokyoMidnight + 23 * hour);
    EXPECT_EQ(draft.currentSelection, (HotelPlaylistSelection{"p2", std::nullopt}));
    ASSERT_EQ(draft.playlists.size(), 2u);
    EXPECT_EQ(draft.playlists[0].change.playlistID, "p1");
    EXPECT_EQ(draft.playlists[0].disposition, PlaylistReplanDisposition::ready(3600 * rate));
    // 18:00 is 13 hours on: 13 × 3600 × 48000 = 2,246,400,000 frames. That is more than a signed
    // 32-bit integer holds, so frames and rate must stay 64 bits wide.
    EXPECT_EQ(draft.playlists[1].disposition, PlaylistReplanDisposition::ready(13 * 3600 * rate));

    // A change below the first unprepared frame is held as already prepared.
    HotelPlaybackReplanDraft later = replanner().draft(current, std::nullopt, 3600 * rate + 1, tokyoMidnight + 23 * hour, {});
    // The boundary is 172,800,001, one past the 06:00 change at 3600 × 48000 = 172,800,000. The
    // change at 18:00 lies far beyond it and is unaffected.
    EXPECT_EQ(later.playlists[0].disposition, PlaylistReplanDisposition::needsReview(R::alreadyPrepared));
    EXPECT_EQ(later.playlists[1].disposition, PlaylistReplanDisposition::ready(13 * 3600 * rate));
}

TEST(HotelPlaybackReplannerTests, PreparedBoundary) {
    // The current frame is 1000 and not 0, to show that the lower bound follows the observation:
    // 1000 is accepted and 999 refused.
    PlaybackClockObservation current = now(5 * hour, 1000, 1000);
    const double through = tokyoMidnight + 6 * hour;
    EXPECT_NO_THROW(replanner().draft(current, std::nullopt, 1000, through, {}));
    EXPECT_EQ(failureOf<HotelReplanError>([&] { replanner().draft(current, std::nullopt, 999, through, {}); }),
              RE::invalidPreparedBoundary);
    // The upper bound is an absolute frame, 86400 × 48000 = 4,147,200,000, and is itself excluded.
    // It does not move up by the current frame of 1000.
    EXPECT_EQ(failureOf<HotelReplanError>([&] { replanner().draft(current, std::nullopt, rate * 86400, through, {}); }),
              RE::invalidPreparedBoundary);
    EXPECT_NO_THROW(replanner().draft(current, std::nullopt, rate * 86400 - 1, through, {}));
}

TEST(HotelPlaybackReplannerTests, ChimeRequestChecks) {
    PlaybackClockObservation current = now();
    const double through = tokyoMidnight + 6 * hour;
    const double at = tokyoMidnight + 5.5 * hour;
    auto refusal = [&](std::vector<ChimeReplanRequest> chimes) {
        return failureOf<HotelReplanError>([&] { replanner().draft(current, std::nullopt, 0, through, chimes); });
    };
    auto accepted = [&](std::vector<ChimeReplanRequest> chimes) {
        EXPECT_NO_THROW(replanner().draft(current, std::nullopt, 0, through, chimes));
    };
    // Accepted means here that draft does not throw; the chime may still end up marked for review.
    // An identifier may have up to 256 characters.
    accepted({chime(std::string(256, 'c'), at)});
    accepted({chime(" c ", at)});
    // 2,880,000 frames are 60 seconds at this rate, the longest fade allowed. One frame more is
    // refused below.
    accepted({chime("c", at, 2880000)});
    EXPECT_EQ(refusal({chime(std::string(257, 'c'), at)}), RE::invalidChime);
    EXPECT_EQ(refusal({chime(" \n", at)}), RE::invalidChime);
    EXPECT_EQ(refusal({chime("c", at, 2880001)}), RE::invalidChime);
    EXPECT_EQ(refusal({chime("c", at, -1)}), RE::invalidChime);
    // The first instant that is too late. One second earlier, 4102444799, is accepted for the
    // "lost" chime in ChimeOrderAndClassification.
    EXPECT_EQ(refusal({chime("c", 4102444800.0)}), RE::invalidChime);
    EXPECT_EQ(refusal({chime("c", -1)}), RE::invalidChime);
    // Comparisons with NaN are false, so a check written as "below the minimum or above the
    // maximum" would let it through.
    EXPECT_EQ(refusal({chime("c", NAN)}), RE::invalidChime);
    // Checks run request by request: a duplicate before a later invalid one is the duplicate.
    EXPECT_EQ(refusal({chime("a", at), chime("a", at + 1), chime("", at)}), RE::duplicateEventID);
    // The same faults in the other order: the empty identifier stands second and is reported
    // before the duplicate in third place.
    EXPECT_EQ(refusal({chime("a", at), chime("", at), chime("a", at + 1)}), RE::invalidChime);

    // A chime named like a schedule change of the window.
    HotelPlaybackReplanDraft plain = replanner().draft(current, std::nullopt, 0, through, {});
    // The window ends exactly at 06:00 and still contains that change, so its end is inclusive.
    ASSERT_EQ(plain.playlists.size(), 1u);
    // Chimes and playlist changes share one set of identifiers. The clashing one is taken from a
    // draft, so the test does not depend on how such identifiers are formed.
    EXPECT_EQ(refusal({chime(plain.playlists[0].change.id, at)}), RE::duplicateEventID);
}

TEST(HotelPlaybackReplannerTests, EventLimits) {
    PlaybackClockObservation current = now();
    auto requests = [](std::size_t count) {
        std::vector<ChimeReplanRequest> list;
        for (std::size_t i = 0; i < count; ++i) {
            // Completed chimes are classified without their times, so the count alone matters.
            // Numbered identifiers avoid a refusal as duplicates.
            list.push_back(chime("chime-" + std::to_string(i), tokyoMidnight, 0, Evidence::completed));
        }
        return list;
    };
    const double shortThrough = tokyoMidnight + 5.5 * hour;  // no changes
    EXPECT_EQ(replanner().draft(current, std::nullopt, 0, shortThrough, requests(1024)).chimes.size(), 1024u);
    EXPECT_EQ(failureOf<HotelReplanError>([&] { replanner().draft(current, std::nullopt, 0, shortThrough, requests(1025)); }),
              RE::tooManyEvents);

    // A schedule switching every hour gives 24 changes over a day.
    std::vector<std::pair<const char*, const char*>> hourly;
    static const char* const times[] = {"00:00", "01:00", "02:00", "03:00", "04:00", "05:00", "06:00", "07:00",
                                        "08:00", "09:00", "10:00", "11:00", "12:00", "13:00", "14:00", "15:00",
                                        "16:00", "17:00", "18:00", "19:00", "20:00", "21:00", "22:00", "23:00"};
    // Alternating two playlists makes neighbouring entries differ, also across midnight where 23
    // is odd and 0 is even, so that every hour brings a change.
    for (int h = 0; h < 24; ++h) hourly.emplace_back(times[h], h % 2 == 0 ? "even" : "odd");
    HotelPlaybackReplanner busy = replanner(schedule(hourly));
    const double dayLater = current.wallTime() + 86400;
    // The window runs from 05:00 to 05:00 the next day. The first 05:00 is already in effect and
    // the last is included, which gives 24 changes; with 1000 chimes that makes exactly 1024
    // events.
    EXPECT_EQ(busy.draft(current, std::nullopt, 0, dayLater, requests(1000)).playlists.size(), 24u);
    EXPECT_EQ(failureOf<HotelReplanError>([&] { busy.draft(current, std::nullopt, 0, dayLater, requests(1001)); }),
              RE::tooManyEvents);
    // The window is computed first: its own refusal wins.
    EXPECT_EQ(failureOf<HotelScheduleError>([&] { busy.draft(current, std::nullopt, 0, dayLater + 1, requests(1001)); }),
              HotelScheduleError::Case::invalidWindow);
}

TEST(HotelPlaybackReplannerTests, ClockDispositions) {
    PlaybackClockObservation anchor = now(5 * hour, 1000, 0);
    PlaybackClockMapping previous(anchor, rate, 1.0, 1.0);
    const double through = tokyoMidnight + 7 * hour;
    // Ten seconds later, all clocks in step.
    PlaybackClockObservation steady = now(5 * hour + 10, 1010, 10 * rate);
    HotelPlaybackReplanDraft continued = replanner().draft(steady, previous, 10 * rate, through, {});
    EXPECT_EQ(continued.clockDisposition, HotelClockDisposition::continued());
    // Anchoring anew at `steady` would put 06:00 on the same frame, 480,000 + 3590 × 48,000 =
    // 172,800,000. Comparing the mapping itself is what shows that the old one was kept.
    EXPECT_EQ(continued.mapping, previous);
    // The old anchor keeps mapping instants to the same frames.
    EXPECT_EQ(continued.playlists[0].disposition, PlaylistReplanDisposition::ready(3600 * rate));

    struct Case {
        PlaybackClockObservation current;
        HotelClockDisposition disposition;
    };
    // Each row upsets one thing against the steady state: the run is another one, the wall clock
    // has gained 5 seconds on uptime, or the audio has played 12 seconds of frames in 10. In all
    // three the replanner recovers by anchoring a new mapping at the current observation.
    for (const Case& c : std::vector<Case>{
             {now(5 * hour + 10, 1010, 10 * rate, UUID::random()),
              HotelClockDisposition::reanchored(PlaybackClockError::Case::differentOutputEpoch)},
             {now(5 * hour + 15, 1010, 10 * rate),
              HotelClockDisposition::reanchored(PlaybackClockError::Case::wallClockChanged)},
             {now(5 * hour + 10, 1010, 12 * rate),
              HotelClockDisposition::reanchored(PlaybackClockError::Case::audioClockDrift)},
         }) {
        // The observation's own frame serves as the boundary, because a boundary below the current
        // frame would be refused.
        HotelPlaybackReplanDraft draft = replanner().draft(c.current, previous, c.current.frame(), through, {});
        EXPECT_EQ(draft.clockDisposition, c.disposition);
        EXPECT_EQ(draft.mapping, PlaybackClockMapping(c.current, rate, 1.0, 1.0));
    }
    // Uptime falls from 1000 to 999 within the same run. This is thrown and not answered with a
    // new anchor, unlike the rows above.
    EXPECT_EQ(failureOf<PlaybackClockError>([&] { replanner().draft(now(5 * hour + 10, 999, 10 * rate), previous, 10 * rate, through, {}); }),
              PlaybackClockError::Case::backwardsClock);

    // The clocks are in step here, but one tolerance differs from the replanner's, so the old
    // mapping is given up all the same.
    PlaybackClockMapping otherSettings(anchor, rate, 0.5, 1.0);
    HotelPlaybackReplanDraft changed = replanner().draft(steady, otherSettings, 10 * rate, through, {});
    EXPECT_EQ(changed.clockDisposition, HotelClockDisposition::settingsChanged());
    EXPECT_EQ(changed.mapping, PlaybackClockMapping(steady, rate, 1.0, 1.0));
}

TEST(HotelPlaybackReplannerTests, ChimeOrderAndClassification) {
    PlaybackClockObservation current = now();
    const double nowWall = current.wallTime();
    const double through = nowWall + 2 * hour;
    // Order is by start time, then by identifier: c at 300 s comes first, and a and b tie at 600 s
    // and are sorted by name, whatever order they were given in.
    std::vector<ChimeReplanRequest> requests{
        chime("b", nowWall + 600),
        chime("a", nowWall + 600),
        chime("c", nowWall + 300),
    };
    HotelPlaybackReplanDraft ordered = replanner().draft(current, std::nullopt, 0, through, requests);
    std::vector<std::string> ids;
    for (const ChimeReplanItem& item : ordered.chimes) ids.push_back(item.request.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"c", "a", "b"}));

    struct Case {
        ChimeReplanRequest request;
        std::int64_t firstUnprepared;
        ChimeReplanDisposition disposition;
    };
    // ready holds the frame where the fade begins and the frame of the chime: 10 s with a fade of
    // 4 s gives 6 × rate and 10 × rate. A fade of 11 s would begin one second before the anchor,
    // hence insufficientPreroll. With audio prepared up to 7 s, a fade from 6 s is already too
    // late. The "done" and "lost" times lie far outside the window, so a check of time would show
    // up as another reason.
    for (const Case& c : std::vector<Case>{
             {chime("now", nowWall, 0), 0, ChimeReplanDisposition::ready(0, 0)},
             {chime("now-fade", nowWall, 1), 0, ChimeReplanDisposition::needsReview(R::insufficientPreroll)},
             {chime("past", nowWall - 1, 0), 0, ChimeReplanDisposition::needsReview(R::pastDue)},
             {chime("late", through + 1, 0), 0, ChimeReplanDisposition::needsReview(R::outsidePlanningWindow)},
             {chime("at-end", through, 0), 0, ChimeReplanDisposition::ready(7200 * rate, 7200 * rate)},
             {chime("faded", nowWall + 10, 4 * rate), 0, ChimeReplanDisposition::ready(6 * rate, 10 * rate)},
             {chime("preroll", nowWall + 10, 11 * rate), 0, ChimeReplanDisposition::needsReview(R::insufficientPreroll)},
             // The fade would start in prepared audio although the chime itself is not.
             {chime("prepared-fade", nowWall + 10, 4 * rate), 7 * rate,
              ChimeReplanDisposition::needsReview(R::alreadyPrepared)},
             {chime("prepared", nowWall + 10, 0), 11 * rate, ChimeReplanDisposition::needsReview(R::alreadyPrepared)},
             // Completed and unknown chimes are classified without their times.
             {chime("done", 0, 0, Evidence::completed), 0, ChimeReplanDisposition::completed()},
             {chime("lost", 4102444799.0, 0, Evidence::unknown), 0,
              ChimeReplanDisposition::needsReview(R::executionUnknown)},
         }) {
        // A draft of its own for each request keeps rows from affecting one another through order
        // or identifiers.
        HotelPlaybackReplanDraft draft = replanner().draft(current, std::nullopt, c.firstUnprepared, through, {c.request});
        ASSERT_EQ(draft.chimes.size(), 1u);
        EXPECT_EQ(draft.chimes[0].request, c.request);
        EXPECT_EQ(draft.chimes[0].disposition, c.disposition) << c.request.id;
    }
}

TEST(HotelPlaybackReplannerTests, AContinuedMappingReachesOneDayFromItsAnchor) {
    // The change at 23:00 falls within a day of the midnight anchor and the one at 00:30 the next
    // night falls beyond it.
    HotelPlaybackReplanner planner = replanner(schedule({{"00:30", "p1"}, {"23:00", "p2"}}));
    PlaybackClockObservation anchor = now(0, 1000, 0);
    PlaybackClockMapping previous(anchor, rate, 1.0, 1.0);
    const std::int64_t frame = 80000 * rate;
    // 80000 s after midnight on all three clocks (uptime 1000 + 80000 = 81000), so the old mapping
    // continues and the anchor stays at midnight.
    PlaybackClockObservation current = now(80000, 81000, frame);
    // 01:00 the next day. The window is just 10000 s long and valid in itself, yet it reaches 3600
    // s past the end of what the old anchor can map.
    const double through = tokyoMidnight + 90000;
    HotelPlaybackReplanDraft draft = planner.draft(current, previous, frame, through,
                                                   {chime("edge", tokyoMidnight + 86400), chime("inside", tokyoMidnight + 86399)});
    EXPECT_EQ(draft.clockDisposition, HotelClockDisposition::continued());
    ASSERT_EQ(draft.playlists.size(), 2u);
    EXPECT_EQ(draft.playlists[0].disposition, PlaylistReplanDisposition::ready(82800 * rate));
    // 00:30 the next day is 88200 s after the anchor.
    EXPECT_EQ(draft.playlists[1].disposition, PlaylistReplanDisposition::needsReview(R::outsideAudioTimeline));
    ASSERT_EQ(draft.chimes.size(), 2u);
    // "inside" was given second and comes first because it starts one second earlier.
    EXPECT_EQ(draft.chimes[0].request.id, "inside");
    EXPECT_EQ(draft.chimes[0].disposition, ChimeReplanDisposition::ready(86399 * rate, 86399 * rate));
    // Exactly one day after the anchor maps to the end of the timeline.
    EXPECT_EQ(draft.chimes[1].disposition, ChimeReplanDisposition::needsReview(R::outsideAudioTimeline));
}

}  // namespace
}  // namespace sorvanti
