/*
 * Checks how times of day are parsed, how a daily schedule is validated and sorted, and which
 * entry it names for a given instant. Refusals go through scheduleErrorOf, which hands back the
 * caught error so that its case and its payload can both be compared. The tokyo helper fixes the
 * zone, so instants can be written as seconds after tokyoMidnight. JSON is tested in both
 * directions, including which of two error types comes out.
 */
#include "SorvantiCore/DailySchedule.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

namespace sorvanti {
namespace {

// 2024-06-10T00:00:00+09:00.
constexpr double tokyoMidnight = 1717945200.0;

// Catches ScheduleError alone. An exception of another type passes through and fails the test in
// GoogleTest, so a caller cannot mistake it for the expected refusal.
ScheduleError scheduleErrorOf(const std::function<void()>& body) {
    try {
        body();
    } catch (const ScheduleError& error) {
        return error;
    }
    ADD_FAILURE() << "no ScheduleError";
    // Reached after the failure is recorded. The value lets the caller's comparison go on, and the
    // test fails even where noEntries is what the caller expects.
    return ScheduleError(ScheduleError::Case::noEntries, "none");
}

// Tokyo keeps one offset of nine hours with no summer time, so adding seconds to tokyoMidnight
// gives the local time directly.
DailySchedule tokyo(std::vector<ScheduleEntry> entries) { return DailySchedule("Asia/Tokyo", std::move(entries)); }

TEST(TimeOfDayTests, ParsesAndDescribes) {
    EXPECT_EQ(TimeOfDay("00:00").minutesSinceMidnight(), 0);
    // 23 × 60 + 59 = 1439, the largest value a time can have.
    EXPECT_EQ(TimeOfDay("23:59").minutesSinceMidnight(), 1439);
    EXPECT_EQ(TimeOfDay("01:05").description(), "01:05");
    EXPECT_EQ(TimeOfDay("00:00").description(), "00:00");
    EXPECT_LT(TimeOfDay("06:00"), TimeOfDay("06:01"));
    EXPECT_GE(TimeOfDay("06:00"), TimeOfDay("06:00"));
}

TEST(TimeOfDayTests, RefusesAnythingButTwoDigitsColonTwoDigitsCarryingTheText) {
    for (std::string text : {"24:00", "23:60", "7:05", "07:5", "0705", "07.05", " 07:05", "07:05 ",
                             "\xEF\xBC\x90\xEF\xBC\x97:05", "", "07:05:00", "-1:00"}) {
        // The braces matter: `TimeOfDay(text);` would declare a new variable called text instead
        // of parsing the string.
        ScheduleError error = scheduleErrorOf([&] { TimeOfDay{text}; });
        EXPECT_EQ(error.errorCase(), ScheduleError::Case::invalidTime) << text;
        // The payload is the input unchanged, with its spaces, so " 07:05" comes back untrimmed.
        EXPECT_EQ(error.payload(), text);
    }
}

TEST(TimeOfDayTests, JsonIsOneStringAndABadTimeIsAScheduleError) {
    EXPECT_EQ(writeJson(TimeOfDay("07:05").toJson()), "\"07:05\"");
    EXPECT_EQ(TimeOfDay::fromJson(JsonValueReader::parse("\"12:30\"")), TimeOfDay("12:30"));
    // A string that is no valid time gives a ScheduleError, whereas a JSON value of the wrong
    // kind, as in the object below, gives a JsonError.
    EXPECT_EQ(scheduleErrorOf([] { TimeOfDay::fromJson(JsonValueReader::parse("\"25:00\"")); }),
              ScheduleError(ScheduleError::Case::invalidTime, "25:00"));
    EXPECT_THROW(TimeOfDay::fromJson(JsonValueReader::parse("{\"h\":1}")), JsonError);
}

TEST(DailyScheduleTests, SortsEntriesAndWritesSortedJson) {
    // Given in reverse on purpose, so that the order seen below must come from the constructor.
    DailySchedule schedule = tokyo({{TimeOfDay("12:00"), "p2"}, {TimeOfDay("06:00"), "p1"}});
    ASSERT_EQ(schedule.entries().size(), 2u);
    EXPECT_EQ(schedule.entries()[0], ScheduleEntry(TimeOfDay("06:00"), "p1"));
    EXPECT_EQ(schedule.entries()[1], ScheduleEntry(TimeOfDay("12:00"), "p2"));
    // Object keys are written alphabetically, not in the order of the fields: "playlistID"
    // precedes "startsAt", and "entries" precedes "timeZoneIdentifier".
    EXPECT_EQ(writeJson(schedule.toJson()),
              R"({"entries":[{"playlistID":"p1","startsAt":"06:00"},{"playlistID":"p2","startsAt":"12:00"}],)"
              R"("timeZoneIdentifier":"Asia/Tokyo"})");
    EXPECT_EQ(DailySchedule::fromJson(JsonObjectReader(schedule.toJson())), schedule);
}

TEST(DailyScheduleTests, RefusalsInTheirOrder) {
    using C = ScheduleError::Case;
    // The zone is checked before anything else, even an empty list.
    EXPECT_EQ(scheduleErrorOf([] { DailySchedule("Mars/Base", {}); }),
              ScheduleError(C::invalidTimeZone, "Mars/Base"));
    // The entry here has a blank playlist as well, and the zone is still what gets reported.
    EXPECT_EQ(scheduleErrorOf([] { DailySchedule("Mars/Base", {{TimeOfDay("06:00"), ""}}); }),
              ScheduleError(C::invalidTimeZone, "Mars/Base"));
    EXPECT_EQ(scheduleErrorOf([] { DailySchedule("", {{TimeOfDay("06:00"), "p"}}); }).errorCase(),
              C::invalidTimeZone);
    EXPECT_EQ(scheduleErrorOf([] { tokyo({}); }).errorCase(), C::noEntries);
    // The last value lies outside ASCII, so a test for ASCII whitespace alone would not find it
    // blank. The valid first entry shows that later entries are examined too.
    for (std::string blank : {"", " ", "\n", "\xE3\x80\x80"}) {
        EXPECT_EQ(scheduleErrorOf([&] { tokyo({{TimeOfDay("06:00"), "p"}, {TimeOfDay("07:00"), blank}}); })
                      .errorCase(),
                  C::emptyPlaylistID);
    }
    // A blank identifier is reported before a duplicate time.
    EXPECT_EQ(scheduleErrorOf([] {
                  // The blank identifier stands after the duplicate pair, so the whole list must
                  // be searched for blanks before a duplicate time is reported.
                  tokyo({{TimeOfDay("06:00"), "p"}, {TimeOfDay("06:00"), "p"}, {TimeOfDay("08:00"), " "}});
              }).errorCase(),
              C::emptyPlaylistID);
    // Two entries at one time are refused even when they name the same playlist.
    EXPECT_EQ(scheduleErrorOf([] { tokyo({{TimeOfDay("06:00"), "p1"}, {TimeOfDay("06:00"), "p1"}}); }),
              ScheduleError(C::duplicateTime, "06:00"));
    EXPECT_EQ(scheduleErrorOf([] {
                  // The two 09:00 entries are apart as given and become neighbours once sorted
                  // (06:00, 09:00, 09:00), so comparing neighbours before sorting would miss them.
                  tokyo({{TimeOfDay("09:00"), "a"}, {TimeOfDay("06:00"), "b"}, {TimeOfDay("09:00"), "c"}});
              }),
              ScheduleError(C::duplicateTime, "09:00"));
}

TEST(DailyScheduleTests, KeepsPlaylistSpaces) {
    // Surrounding spaces count in the check for a blank identifier but are not stripped from one
    // that is kept.
    DailySchedule schedule = tokyo({{TimeOfDay("06:00"), " p1 "}});
    EXPECT_EQ(schedule.entries()[0].playlistID, " p1 ");
}

TEST(DailyScheduleTests, EntryInEffect) {
    DailySchedule schedule = tokyo({{TimeOfDay("06:00"), "p1"}, {TimeOfDay("18:00"), "p2"}});
    struct Case {
        double secondsAfterMidnight;
        const char* playlist;
    };
    // An entry applies from its own start, inclusive, until the next one, and the last runs on
    // past midnight. At 05:59 nothing has started that day, so p2 from the evening before still
    // holds. Fractions must not round up: 17:59:59.999 is still p1.
    for (Case c : std::initializer_list<Case>{{5 * 3600 + 59 * 60, "p2"},
                                             {5 * 3600 + 59 * 60 + 59.9, "p2"},
                                             {6 * 3600, "p1"},
                                             {17 * 3600 + 59 * 60 + 59, "p1"},
                                             {17 * 3600 + 59 * 60 + 59.999, "p1"},
                                             {18 * 3600, "p2"},
                                             {23 * 3600 + 59 * 60, "p2"},
                                             {0, "p2"}}) {
        EXPECT_EQ(schedule.entry(tokyoMidnight + c.secondsAfterMidnight).playlistID, c.playlist)
            << c.secondsAfterMidnight;
    }
    DailySchedule one = tokyo({{TimeOfDay("12:00"), "only"}});
    // A lone entry follows itself round the clock, so it holds before, at and after its own start
    // at noon (43200 s).
    for (double t : {0.0, tokyoMidnight, tokyoMidnight + 43200, 4102444799.0}) {
        EXPECT_EQ(one.entry(t).playlistID, "only");
    }
    // Never fails, even for an instant no calendar holds.
    for (double t : {std::nan(""), 1e300, -1e300}) {
        EXPECT_NO_THROW(schedule.entry(t));
    }
}

TEST(DailyScheduleTests, EntryInEffectFollowsTheZonesOffset) {
    // 2024-01-15T06:30:00Z is 07:30 in Berlin (winter, +1) and 15:30 in Tokyo.
    std::vector<ScheduleEntry> entries{{TimeOfDay("07:00"), "morning"}, {TimeOfDay("15:00"), "afternoon"}};
    // At 07:30 the 07:00 entry has begun and the 15:00 one has not. In Tokyo the same instant is
    // past 15:00, so the same list gives the other playlist.
    EXPECT_EQ(DailySchedule("Europe/Berlin", entries).entry(1705300200).playlistID, "morning");
    EXPECT_EQ(DailySchedule("Asia/Tokyo", entries).entry(1705300200).playlistID, "afternoon");
}

TEST(DailyScheduleTests, ReadingJson) {
    // Holds unknown members at both levels, which are ignored, and lists its entries out of order,
    // which the result must not show.
    std::string_view document =
        R"({"timeZoneIdentifier":"Asia/Tokyo","extra":1,"entries":[{"startsAt":"18:00","playlistID":"b"},)"
        R"({"startsAt":"06:00","playlistID":"a","note":"x"}]})";
    DailySchedule schedule = DailySchedule::fromJson(JsonObjectReader::parse(document));
    EXPECT_EQ(schedule, tokyo({{TimeOfDay("06:00"), "a"}, {TimeOfDay("18:00"), "b"}}));

    EXPECT_EQ(scheduleErrorOf([] {
                  DailySchedule::fromJson(JsonObjectReader::parse(
                      R"({"timeZoneIdentifier":"Asia/Tokyo","entries":[{"startsAt":"25:00","playlistID":"a"}]})"));
              }),
              ScheduleError(ScheduleError::Case::invalidTime, "25:00"));
    // scheduleErrorOf would let a JsonError escape, so this case is caught by hand.
    try {
        DailySchedule::fromJson(JsonObjectReader::parse(R"({"timeZoneIdentifier":"Asia/Tokyo"})"));
        ADD_FAILURE();
    } catch (const JsonError& error) {
        EXPECT_EQ(error.errorCase(), JsonError::Case::missingKey);
    }
    // The list is empty as well, so the rule that the zone comes first also holds for schedules
    // read from JSON.
    EXPECT_EQ(scheduleErrorOf([] {
                  DailySchedule::fromJson(JsonObjectReader::parse(R"({"timeZoneIdentifier":"Mars/Base","entries":[]})"));
              }),
              ScheduleError(ScheduleError::Case::invalidTimeZone, "Mars/Base"));
}

}  // namespace
}  // namespace sorvanti
