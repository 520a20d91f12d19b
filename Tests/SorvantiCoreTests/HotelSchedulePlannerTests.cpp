/*
 * Checks how two daily playlist schedules, lane A and an optional lane B, become a window holding
 * the selection at its start and the dated changes that follow. Small helpers build a schedule
 * from clock texts, wrap it in a planner with a fixed identity, and reduce an expected exception
 * to its error case. Windows are given in Unix seconds and leave out their start but include their
 * end. The tests cover the hashed identifiers, the order of checks and of changes, and the limits
 * past which a window is refused.
 */
#include "SorvantiCore/HotelSchedulePlanner.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <set>

#include <unistd.h>
#include <cmath>

namespace sorvanti {
namespace {

using C = HotelScheduleError::Case;

constexpr double tokyoMidnight = 1717945200.0;  // 2024-06-10T00:00:00+09:00
// Tokyo times are written as midnight plus n hours, and n may pass 24 to reach the next day: 30 *
// hour is 06:00 tomorrow.
constexpr double hour = 3600;

// Turns clock texts and playlist names into entries in the order given; the zone defaults to
// Tokyo, so tests name one only when the zone matters.
DailySchedule schedule(std::vector<std::pair<const char*, const char*>> entries, std::string zone = "Asia/Tokyo") {
    std::vector<ScheduleEntry> list;
    for (auto [time, playlist] : entries) list.emplace_back(TimeOfDay(time), playlist);
    return DailySchedule(std::move(zone), std::move(list));
}

// The identity is fixed to "hotel-1" and "r1", which the expected hash input below repeats;
// changing it here breaks that test. Without a second schedule the planner has lane A alone.
HotelSchedulePlanner planner(DailySchedule a, std::optional<DailySchedule> b = std::nullopt) {
    return HotelSchedulePlanner("hotel-1", "r1", std::move(a), std::move(b));
}

// Runs the body and returns the case of the HotelScheduleError it throws. An exception of another
// type is not caught here and fails the test through GoogleTest.
C failure(const std::function<void()>& body) {
    try {
        body();
    } catch (const HotelScheduleError& error) {
        return error.errorCase();
    }
    ADD_FAILURE() << "no HotelScheduleError";
    // A value is needed to return, but ADD_FAILURE has already failed the test, so a caller that
    // expects invalidIdentity still cannot pass by accident.
    return C::invalidIdentity;
}

// Gets the digest from the system's sha256sum command instead of the library under test, so a
// mistake in the library's own hashing cannot hide in the expected value.
std::string sha256sumOf(const std::string& bytes) {
    // mkstemp replaces the six X characters in place, so this must be a writable array; the
    // resulting name is reused for the command and for unlink.
    char path[] = "/tmp/sorvanti-schedule-id-XXXXXX";
    int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    close(fd);
    std::string command = std::string("sha256sum ") + path;
    FILE* pipe = popen(command.c_str(), "r");
    // The command prints 64 hex digits before the file name. The zero-filled 65th byte ends the
    // string.
    char output[65] = {};
    EXPECT_NE(pipe, nullptr);
    EXPECT_EQ(std::fread(output, 1, 64, pipe), 64u);
    // pclose waits for the command to end, so the file is removed only after it has been read.
    pclose(pipe);
    unlink(path);
    return output;
}

TEST(HotelSchedulePlannerTests, ChangeIdentifierIsTheDigestOfTheEscapedArray) {
    // The exact text that is hashed: a JSON array of strings with the slash escaped as \/, the
    // lane as "A" and the date as whole seconds in quotes. Any change to this form gives different
    // identifiers for the same schedule.
    const std::string hashed = R"(["hotel-1","r1","Asia\/Tokyo","A","1717970400","morning"])";
    HotelSchedulePlanner plan = planner(schedule({{"07:00", "morning"}, {"19:00", "evening"}}));
    // The window runs from 06:00 to 08:00, so 07:00 is its one change: 1717945200 + 7 * 3600 =
    // 1717970400.
    HotelScheduleWindow window = plan.window(tokyoMidnight + 6 * hour, tokyoMidnight + 8 * hour);
    ASSERT_EQ(window.changes.size(), 1u);
    const HotelScheduleChange& change = window.changes[0];
    EXPECT_EQ(change.date, 1717970400.0);
    EXPECT_EQ(change.source, PlaybackSource::a);
    EXPECT_EQ(change.playlistID, "morning");
    EXPECT_EQ(change.id, "schedule-" + sha256sumOf(hashed));
    // Nine characters of "schedule-" plus 64 hex digits.
    EXPECT_EQ(change.id.size(), 73u);
    // At 06:00 the 19:00 entry of the day before is still in force; the second member is empty
    // because there is no lane B.
    EXPECT_EQ(window.initial, (HotelPlaylistSelection{"evening", std::nullopt}));
}

TEST(HotelSchedulePlannerTests, IdentifiersAreStableAndDependOnEveryInput) {
    const std::string base = HotelSchedulePlanner::changeID("hotel-1", "r1", "Asia/Tokyo", PlaybackSource::a,
                                                            1717970400, "morning");
    EXPECT_EQ(base, HotelSchedulePlanner::changeID("hotel-1", "r1", "Asia/Tokyo", PlaybackSource::a, 1717970400,
                                                   "morning"));
    // Each variant differs from the base in one argument. A set drops duplicates, so seven members
    // prove that no argument is left out of the hash. "Japan" counts as different though its clock
    // agrees with Tokyo's, and so does a trailing space in the playlist.
    std::set<std::string> variants{
        base,
        HotelSchedulePlanner::changeID("hotel-2", "r1", "Asia/Tokyo", PlaybackSource::a, 1717970400, "morning"),
        HotelSchedulePlanner::changeID("hotel-1", "r2", "Asia/Tokyo", PlaybackSource::a, 1717970400, "morning"),
        HotelSchedulePlanner::changeID("hotel-1", "r1", "Japan", PlaybackSource::a, 1717970400, "morning"),
        HotelSchedulePlanner::changeID("hotel-1", "r1", "Asia/Tokyo", PlaybackSource::b, 1717970400, "morning"),
        HotelSchedulePlanner::changeID("hotel-1", "r1", "Asia/Tokyo", PlaybackSource::a, 1717970460, "morning"),
        HotelSchedulePlanner::changeID("hotel-1", "r1", "Asia/Tokyo", PlaybackSource::a, 1717970400, "morning "),
    };
    EXPECT_EQ(variants.size(), 7u);
    HotelSchedulePlanner plan = planner(schedule({{"06:00", "p1"}, {"18:00", "p2"}}));
    // Two separate calls must agree in full, identifiers included, so nothing random or dependent
    // on call order may enter a window.
    EXPECT_EQ(plan.window(tokyoMidnight, tokyoMidnight + 86400), plan.window(tokyoMidnight, tokyoMidnight + 86400));
}

// Both parts of the identity follow the same length rule: 128 characters pass and 129 are refused.
// Blank text is refused, while spaces around real text are kept.
TEST(HotelSchedulePlannerTests, Identity) {
    DailySchedule a = schedule({{"06:00", "p1"}});
    EXPECT_NO_THROW(HotelSchedulePlanner(std::string(128, 'h'), "r", a));
    EXPECT_NO_THROW(HotelSchedulePlanner("h", std::string(128, 'r'), a));
    EXPECT_EQ(failure([&] { HotelSchedulePlanner(std::string(129, 'h'), "r", a); }), C::invalidIdentity);
    EXPECT_EQ(failure([&] { HotelSchedulePlanner("h", std::string(129, 'r'), a); }), C::invalidIdentity);
    EXPECT_EQ(failure([&] { HotelSchedulePlanner(" \n", "r", a); }), C::invalidIdentity);
    EXPECT_EQ(failure([&] { HotelSchedulePlanner("h", "", a); }), C::invalidIdentity);
    // The byte 0xFF never occurs in valid UTF-8, so this text is refused at construction, before
    // it can reach the JSON array that is hashed.
    EXPECT_EQ(failure([&] { HotelSchedulePlanner("h\xFF", "r", a); }), C::invalidIdentity);
    // Identity is checked before the zones.
    EXPECT_EQ(failure([&] { HotelSchedulePlanner("", "r", a, schedule({{"06:00", "p"}}, "Europe/Berlin")); }),
              C::invalidIdentity);
    EXPECT_EQ(failure([&] { HotelSchedulePlanner("h", "r", a, schedule({{"06:00", "p"}}, "Europe/Berlin")); }),
              C::differentTimeZones);
    // No alias resolution: the texts must be equal.
    EXPECT_EQ(failure([&] { HotelSchedulePlanner("h", "r", a, schedule({{"06:00", "p"}}, "Japan")); }),
              C::differentTimeZones);

    // Surrounding spaces are kept and hashed.
    HotelSchedulePlanner spaced(" hotel-1 ", "r1", schedule({{"07:00", "morning"}, {"19:00", "evening"}}));
    EXPECT_EQ(spaced.hotelID(), " hotel-1 ");
    HotelScheduleWindow window = spaced.window(tokyoMidnight + 6 * hour, tokyoMidnight + 8 * hour);
    ASSERT_EQ(window.changes.size(), 1u);
    EXPECT_EQ(window.changes[0].id, HotelSchedulePlanner::changeID(" hotel-1 ", "r1", "Asia/Tokyo", PlaybackSource::a,
                                                                   1717970400, "morning"));
    // The counterpart to the check above: if the identity were trimmed before hashing, these two
    // identifiers would be equal.
    EXPECT_NE(window.changes[0].id, HotelSchedulePlanner::changeID("hotel-1", "r1", "Asia/Tokyo", PlaybackSource::a,
                                                                   1717970400, "morning"));
}

TEST(HotelSchedulePlannerTests, ChangesAndInitialSelection) {
    HotelSchedulePlanner plan = planner(schedule({{"06:00", "p1"}, {"18:00", "p2"}}));
    // From 05:00 to 23:00. The start lies before the day's first entry, so the initial selection
    // has to come from yesterday's 18:00 entry, p2.
    HotelScheduleWindow window = plan.window(tokyoMidnight + 5 * hour, tokyoMidnight + 23 * hour);
    EXPECT_EQ(window.startsAt, tokyoMidnight + 5 * hour);
    EXPECT_EQ(window.endsAt, tokyoMidnight + 23 * hour);
    EXPECT_EQ(window.initial.a, "p2");
    ASSERT_EQ(window.changes.size(), 2u);
    EXPECT_EQ(window.changes[0].date, tokyoMidnight + 6 * hour);
    EXPECT_EQ(window.changes[0].playlistID, "p1");
    EXPECT_EQ(window.changes[1].date, tokyoMidnight + 18 * hour);
    EXPECT_EQ(window.changes[1].playlistID, "p2");

    // A change exactly at `from` is in the initial selection; one exactly at `through` is listed.
    HotelScheduleWindow atSix = plan.window(tokyoMidnight + 18 * hour, tokyoMidnight + 30 * hour);
    EXPECT_EQ(atSix.initial.a, "p2");
    ASSERT_EQ(atSix.changes.size(), 1u);
    EXPECT_EQ(atSix.changes[0].date, tokyoMidnight + 30 * hour);
    // One second earlier the 18:00 change moves from the initial selection into the list, so a
    // change is reported in one of the two places and not in both.
    HotelScheduleWindow before = plan.window(tokyoMidnight + 18 * hour - 1, tokyoMidnight + 20 * hour);
    EXPECT_EQ(before.initial.a, "p1");
    ASSERT_EQ(before.changes.size(), 1u);
    EXPECT_EQ(before.changes[0].date, tokyoMidnight + 18 * hour);
}

// The list holds real changes of playlist, not schedule entries. The comparison wraps around the
// day: 06:00 counts because p2 was playing since 22:00 yesterday, while 18:00 repeats p1 and is
// dropped.
TEST(HotelSchedulePlannerTests, AnEntryNamingThePreviousPlaylistStartsNoChange) {
    HotelSchedulePlanner plan = planner(schedule({{"06:00", "p1"}, {"18:00", "p1"}, {"22:00", "p2"}}));
    HotelScheduleWindow window = plan.window(tokyoMidnight + 1, tokyoMidnight + 86400);
    ASSERT_EQ(window.changes.size(), 2u);
    EXPECT_EQ(window.changes[0].date, tokyoMidnight + 6 * hour);
    EXPECT_EQ(window.changes[0].playlistID, "p1");
    EXPECT_EQ(window.changes[1].date, tokyoMidnight + 22 * hour);

    // A single entry is its own predecessor from the day before, so it never starts a change; two
    // entries with the same playlist behave alike.
    EXPECT_TRUE(planner(schedule({{"06:00", "p"}})).window(tokyoMidnight, tokyoMidnight + 86400).changes.empty());
    EXPECT_TRUE(planner(schedule({{"06:00", "p"}, {"12:00", "p"}}))
                    .window(tokyoMidnight, tokyoMidnight + 86400)
                    .changes.empty());
}

// Changes are ordered by date and then by lane, so a caller sees a fixed order when both lanes
// switch together at 07:00.
TEST(HotelSchedulePlannerTests, LaneAComesFirstAtTheSameInstant) {
    HotelSchedulePlanner plan =
        planner(schedule({{"07:00", "a1"}, {"20:00", "a2"}}), schedule({{"07:00", "b1"}, {"21:00", "b2"}}));
    HotelScheduleWindow window = plan.window(tokyoMidnight, tokyoMidnight + 86400);
    // Each lane looks back on its own: at midnight A still plays the entry from 20:00 yesterday
    // and B the one from 21:00.
    EXPECT_EQ(window.initial, (HotelPlaylistSelection{"a2", std::string("b2")}));
    std::vector<std::pair<double, PlaybackSource>> order;
    for (const HotelScheduleChange& change : window.changes) order.emplace_back(change.date, change.source);
    EXPECT_EQ(order, (std::vector<std::pair<double, PlaybackSource>>{{tokyoMidnight + 7 * hour, PlaybackSource::a},
                                                                    {tokyoMidnight + 7 * hour, PlaybackSource::b},
                                                                    {tokyoMidnight + 20 * hour, PlaybackSource::a},
                                                                    {tokyoMidnight + 21 * hour, PlaybackSource::b}}));
    // A window crossing midnight keeps date order across days.
    HotelScheduleWindow crossing = plan.window(tokyoMidnight + 20.5 * hour, tokyoMidnight + 31 * hour);
    ASSERT_EQ(crossing.changes.size(), 3u);
    EXPECT_EQ(crossing.changes[0].date, tokyoMidnight + 21 * hour);
    EXPECT_EQ(crossing.changes[1].source, PlaybackSource::a);
    EXPECT_EQ(crossing.changes[2].source, PlaybackSource::b);
    EXPECT_EQ(crossing.changes[2].date, tokyoMidnight + 31 * hour);
}

// A window must start at zero or later, end after it starts, last at most 86400 seconds and end
// before 4102444800. The accepted calls sit right on these limits.
TEST(HotelSchedulePlannerTests, WindowBounds) {
    HotelSchedulePlanner plan = planner(schedule({{"06:00", "p1"}, {"18:00", "p2"}}));
    const double nan = std::nan("");
    EXPECT_NO_THROW(plan.window(tokyoMidnight, tokyoMidnight + 86400));
    EXPECT_NO_THROW(plan.window(0, 86400));
    EXPECT_NO_THROW(plan.window(4102444799.0 - 86400, 4102444799.0));
    // The NaN rows matter because every ordered comparison with NaN is false: a check that only
    // asks whether the end is before the start would let them through.
    for (auto [from, through] : std::vector<std::pair<double, double>>{{tokyoMidnight, tokyoMidnight + 86400.001},
                                                                      {tokyoMidnight, tokyoMidnight},
                                                                      {tokyoMidnight, tokyoMidnight - 1},
                                                                      {-1, 100},
                                                                      {4102444800.0 - 10, 4102444800.0},
                                                                      {nan, tokyoMidnight},
                                                                      {tokyoMidnight, nan},
                                                                      {tokyoMidnight, INFINITY}}) {
        EXPECT_EQ(failure([&] { plan.window(from, through); }), C::invalidWindow) << from << " " << through;
    }
}

// A local day on which the clock changes is refused as a whole, not just the hours near the
// change. A zone without such days, like Tokyo in 2024, is never refused.
TEST(HotelSchedulePlannerTests, BerlinDaysWithAnOffsetChangeAreRefusedTokyoNever) {
    // Local midnights in Berlin. March 31 lasts 82800 seconds, or 23 hours, so April 1 cannot be
    // found by adding 86400.
    const double mar30 = 1711753200, mar31 = 1711839600, apr1 = 1711922400;
    // October 27 lasts 90000 seconds, or 25 hours.
    const double oct26 = 1729893600, oct27 = 1729980000, oct28 = 1730070000;
    HotelSchedulePlanner berlin = planner(schedule({{"06:00", "p1"}, {"18:00", "p2"}}, "Europe/Berlin"));
    // Touching the day is enough. Since the end of a window belongs to it, one ending at exactly
    // 00:00 of the changing day is refused too.
    for (auto [from, through] : std::vector<std::pair<double, double>>{
             {mar31 + 8 * hour, mar31 + 10 * hour},  // 10:00 to 12:00 local, after the change
             {mar31 - hour, mar31},                  // ends at exactly 00:00 of the day
             {mar30 + 20 * hour, mar31 + hour},      // before the change inside the day
             {mar31 + 20 * hour, apr1 + hour},
             {oct27 + 11 * hour, oct27 + 13 * hour},
             {oct27 - 2 * hour, oct27},
             {oct26 + 12 * hour, oct27 + 12 * hour}}) {
        EXPECT_EQ(failure([&] { berlin.window(from, through); }), C::timeZoneTransitionNeedsPolicy)
            << from << " " << through;
    }
    // The nearest accepted neighbours: ending one second before the changing day begins, or
    // starting at the very midnight that ends it.
    for (auto [from, through] : std::vector<std::pair<double, double>>{{mar30 + 10 * hour, mar30 + 12 * hour},
                                                                      {mar30, mar31 - 1},
                                                                      {apr1, apr1 + 12 * hour},
                                                                      {apr1 + 1, apr1 + 86400},
                                                                      {oct26, oct27 - 1},
                                                                      {oct28, oct28 + 86400}}) {
        EXPECT_NO_THROW(berlin.window(from, through)) << from << " " << through;
    }
    // The day after the spring change, in local time: 06:00 is at +2.
    HotelScheduleWindow april = berlin.window(apr1, apr1 + 12 * hour);
    ASSERT_EQ(april.changes.size(), 1u);
    EXPECT_EQ(april.changes[0].date, apr1 + 6 * hour);

    HotelSchedulePlanner tokyo = planner(schedule({{"06:00", "p1"}, {"18:00", "p2"}}));
    const double year2024 = 1704034800;  // 2024-01-01T00:00:00+09:00
    for (int day = 0; day < 366; ++day) {
        // Each window leaves out its first midnight and takes in the next, so the days join
        // without overlap and each has its 06:00 and 18:00 changes. 2024 is a leap year, hence 366
        // rounds.
        HotelScheduleWindow window = tokyo.window(year2024 + day * 86400.0, year2024 + (day + 1) * 86400.0);
        EXPECT_EQ(window.changes.size(), 2u) << day;
    }
}

// A window may list 1024 changes. One more makes the whole call fail; the list is not cut short.
TEST(HotelSchedulePlannerTests, TooManyChanges) {
    std::vector<ScheduleEntry> everyMinute;
    for (int m = 0; m < 1440; ++m) {
        char text[32];
        std::snprintf(text, sizeof text, "%02d:%02d", m / 60, m % 60);
        // Alternating names make each minute a real change, since a repeated playlist would be
        // dropped. This holds over midnight too: 23:59 is "odd" and 00:00 is "even".
        everyMinute.emplace_back(TimeOfDay(text), m % 2 == 0 ? "even" : "odd");
    }
    DailySchedule busy("Asia/Tokyo", everyMinute);
    HotelSchedulePlanner one = planner(busy);
    // Changes at 00:01 ... 17:04 local are 1024.
    EXPECT_EQ(one.window(tokyoMidnight, tokyoMidnight + 1024 * 60).changes.size(), 1024u);
    EXPECT_EQ(failure([&] { one.window(tokyoMidnight, tokyoMidnight + 1025 * 60); }), C::tooManyChanges);
    // Across midnight: the 1025th change falls on the second day.
    EXPECT_EQ(one.window(tokyoMidnight + 86400 - 500 * 60, tokyoMidnight + 86400 + 524 * 60).changes.size(), 1024u);
    EXPECT_EQ(failure([&] { one.window(tokyoMidnight + 86400 - 500 * 60, tokyoMidnight + 86400 + 525 * 60); }),
              C::tooManyChanges);
    HotelSchedulePlanner two = planner(busy, busy);
    // The limit counts both lanes together: 512 minutes give 2 * 512 = 1024 changes, and 513
    // minutes give 1026.
    EXPECT_EQ(two.window(tokyoMidnight, tokyoMidnight + 512 * 60).changes.size(), 1024u);
    EXPECT_EQ(failure([&] { two.window(tokyoMidnight, tokyoMidnight + 513 * 60); }), C::tooManyChanges);
}

}  // namespace
}  // namespace sorvanti
