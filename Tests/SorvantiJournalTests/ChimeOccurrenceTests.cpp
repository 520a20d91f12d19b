/*
 * Exercises a daily chime record: its derived identifier, its field limits, the moments it
 * occupies, its search by time window, and its JSON form. Most tests copy a sample occurrence,
 * alter one or more fields and compare the result with hand-computed numbers, so expectations rest
 * on the fixture's values: hotel-1, 2025-01-02, second 43200, a 96000-frame fade-out, and 48000
 * frames each for clip and resume fade. Times are seconds since the Unix epoch as doubles, dates
 * are local days nine hours ahead of UTC, and lengths are frames at 48000 per second. Failures are
 * checked by error case, not by message text.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "Fixtures/ChimeLedgerFixtures.h"
#include "SorvantiJournal/ChimeOccurrence.h"

namespace sorvanti {
namespace {

using fixtures::errorCaseOf;
using testing::sampleOccurrence;

// Midnight opens the local day nine hours ahead of UTC, so 15:00 UTC on the 1st plus 9 h is 00:00
// on the 2nd.
constexpr double localMidnight20250102 = 1735743600;  // 2025-01-01T15:00:00Z

// The text must be a well-formed UUID, because the parse result is dereferenced directly.
UUID uuid(const char* text) { return *UUID::parse(text); }

// Replaces the three fields that feed the identifier and leaves the rest at the sample's values.
// Nothing is validated here.
ChimeOccurrence exampleOccurrence(const std::string& hotel, const char* rule, const std::string& date) {
    auto occurrence = sampleOccurrence();
    occurrence.hotelID = hotel;
    occurrence.ruleID = uuid(rule);
    occurrence.localDate = date;
    return occurrence;
}

// Turns the throwing validate() into a yes or no answer for the table below. A ledger error with
// another case still returns false but records a test failure, and an exception of another type
// escapes to the test.
bool isValid(const ChimeOccurrence& occurrence) {
    try {
        occurrence.validate();
        return true;
    } catch (const ChimeLedgerError& error) {
        EXPECT_EQ(error.errorCase(), ChimeLedgerError::Case::invalidOccurrence);
        return false;
    }
}

// Pins the identifier to fixed outputs computed outside the C++ code. A change to the key's
// layout, the hash or the text's letter case breaks these literals, and would also give existing
// occurrences new identifiers.
TEST(ChimeOccurrenceTests, identifiersMatchTheIndependentDerivation) {
    // Expected values: output of chime_identifier_vectors.py in this folder (python3 hashlib).
    EXPECT_EQ(exampleOccurrence("abc", "00000000-0000-0000-0000-000000000001", "2025-01-02").id().uppercaseString(),
              "705C4EEC-404A-88B4-9069-F636F5E964D6");
    // The key uses the rule's uppercase text whatever case it was read in, and the hotel's bytes.
    EXPECT_EQ(exampleOccurrence("h\u00f4tel-\u6771\u4eac", "8d2f4c1a-77b3-4e09-a5c2-1f0e9d8c7b6a", "2099-12-31")
                  .id()
                  .uppercaseString(),
              "A2B48954-8AB0-80C7-A2C1-00A9F79018D6");
}

// Retiming a chime or swapping its audio keeps its identifier for that day, while operator== still
// sees the difference. Code that matches by id() therefore must not assume equal contents.
TEST(ChimeOccurrenceTests, theIdentifierDependsOnHotelRuleAndDayOnly) {
    const auto base = sampleOccurrence();
    auto other = base;
    other.startsAtSecond = 100;
    other.pcmSHA256 = std::string(64, 'c');
    other.clipFrames = 5;
    EXPECT_EQ(other.id(), base.id());
    EXPECT_NE(other, base);
    EXPECT_NE(sampleOccurrence("2025-01-03").id(), base.id());
    auto otherHotel = base;
    otherHotel.hotelID = "hotel-2";
    EXPECT_NE(otherHotel.id(), base.id());
}

TEST(ChimeOccurrenceTests, validationTable) {
    // One change to a valid sample and the verdict expected afterwards; the name is printed when
    // the row fails.
    struct Row {
        const char* name;
        std::function<void(ChimeOccurrence&)> change;
        bool valid;
    };
    // The returned lambda keeps the pointer, not a copy of the text, which works because the rows
    // pass string literals that live for the whole program.
    const auto date = [](const char* text) { return [text](ChimeOccurrence& o) { o.localDate = text; }; };
    const std::vector<Row> rows{
        {"leap day 2024", date("2024-02-29"), true},
        {"first day", date("2000-01-01"), true},
        {"last day", date("2099-12-31"), true},
        {"no leap day 2025", date("2025-02-29"), false},
        {"April 31", date("2025-04-31"), false},
        {"month 0", date("2025-00-10"), false},
        {"month 13", date("2025-13-01"), false},
        {"day 0", date("2025-01-00"), false},
        {"1999", date("1999-12-31"), false},
        {"2100", date("2100-01-01"), false},
        {"one-digit month", date("2025-1-02"), false},
        {"trailing space", date("2025-01-02 "), false},
        {"trailing line feed", date("2025-01-02\n"), false},
        {"slashes", date("2025/01/02"), false},
        {"empty date", date(""), false},
        {"start 0", [](ChimeOccurrence& o) { o.startsAtSecond = 0; }, true},
        {"start 86399", [](ChimeOccurrence& o) { o.startsAtSecond = 86399; }, true},
        {"start 86400", [](ChimeOccurrence& o) { o.startsAtSecond = 86400; }, false},
        {"start -1", [](ChimeOccurrence& o) { o.startsAtSecond = -1; }, false},
        {"fade-out 60 s", [](ChimeOccurrence& o) { o.fadeOutFrames = 2880000; }, true},
        {"fade-out over 60 s", [](ChimeOccurrence& o) { o.fadeOutFrames = 2880001; }, false},
        {"fade-out -1", [](ChimeOccurrence& o) { o.fadeOutFrames = -1; }, false},
        {"fade-in 60 s", [](ChimeOccurrence& o) { o.resumeFadeInFrames = 2880000; }, true},
        {"fade-in over 60 s", [](ChimeOccurrence& o) { o.resumeFadeInFrames = 2880001; }, false},
        {"fade-in -1", [](ChimeOccurrence& o) { o.resumeFadeInFrames = -1; }, false},
        {"clip 1", [](ChimeOccurrence& o) { o.clipFrames = 1; }, true},
        {"clip 0", [](ChimeOccurrence& o) { o.clipFrames = 0; }, false},
        {"clip huge negative", [](ChimeOccurrence& o) { o.clipFrames = std::numeric_limits<std::int64_t>::min(); },
         false},
        {"sum one below a day",
         [](ChimeOccurrence& o) {
             // The two 60 s fades take 5760000 frames. A day is 86400 * 48000 = 4147200000 frames,
             // so this total of 4147199999 is the largest accepted.
             o.fadeOutFrames = o.resumeFadeInFrames = 2880000;
             o.clipFrames = 4147199999 - 5760000;
         },
         true},
        {"sum a day",
         [](ChimeOccurrence& o) {
             // One frame more makes the total exactly one day, which is refused: the limit is
             // exclusive.
             o.fadeOutFrames = o.resumeFadeInFrames = 2880000;
             o.clipFrames = 4147200000 - 5760000;
         },
         false},
        {"clip alone a day",
         [](ChimeOccurrence& o) {
             // With both fades at zero the clip reaches the day limit by itself, so the bound
             // holds without help from the fades. The value does not fit in 32 bits.
             o.fadeOutFrames = o.resumeFadeInFrames = 0;
             o.clipFrames = 4147200000;
         },
         false},
        {"uppercase hash", [](ChimeOccurrence& o) { o.sourceSHA256 = std::string(64, 'A'); }, false},
        {"63 digits", [](ChimeOccurrence& o) { o.pcmSHA256 = std::string(63, 'a'); }, false},
        {"65 digits", [](ChimeOccurrence& o) { o.pcmSHA256 = std::string(65, 'a'); }, false},
        {"hash with g", [](ChimeOccurrence& o) { o.pcmSHA256 = std::string(63, 'a') + "g"; }, false},
        {"hotel 128 bytes", [](ChimeOccurrence& o) { o.hotelID = std::string(128, 'h'); }, true},
        {"hotel 129 bytes", [](ChimeOccurrence& o) { o.hotelID = std::string(129, 'h'); }, false},
        {"blank hotel", [](ChimeOccurrence& o) { o.hotelID = " \t"; }, false},
        {"hotel with a control", [](ChimeOccurrence& o) { o.hotelID = "ho\x01tel"; }, false},
        {"hotel with a format character", [](ChimeOccurrence& o) { o.hotelID = "ho\u200btel"; }, false},
        {"hotel not UTF-8", [](ChimeOccurrence& o) { o.hotelID = "ho\xfftel"; }, false},
    };
    for (const auto& row : rows) {
        // Each row starts from a fresh valid sample, so a refusal comes from that row's change and
        // not from an earlier one.
        auto occurrence = sampleOccurrence();
        row.change(occurrence);
        EXPECT_EQ(isValid(occurrence), row.valid) << row.name;
    }
    // The constructor validates its arguments too, so an impossible date is refused without a
    // separate validate() call.
    EXPECT_EQ(errorCaseOf<ChimeLedgerError>([] {
                  ChimeOccurrence("hotel", UUID(), "2025-02-29", 0, std::string(64, 'a'), std::string(64, 'a'), 0, 1, 0);
              }),
              ChimeLedgerError::Case::invalidOccurrence);
}

TEST(ChimeOccurrenceTests, derivedInstantsFollowTheFixedNineHourOffset) {
    const auto occurrence = sampleOccurrence("2025-01-02", 43200);
    EXPECT_EQ(occurrence.startsAt(), localMidnight20250102 + 43200);
    EXPECT_EQ(occurrence.startsAt(), 1735786800);
    // The fade-out ends where the clip starts, so it begins 96000 / 48000 = 2 s before startsAt().
    EXPECT_EQ(occurrence.fadeStartsAt(), 1735786798);  // 96000 frames earlier
    EXPECT_EQ(occurrence.resumesThrough(), 1735786802);  // clip and resume fade, 1 s each
    EXPECT_EQ(sampleOccurrence("2000-01-01", 0).startsAt(), 946684800 - 32400);
    // The difference is two days because 2024-02-29 lies between the dates.
    EXPECT_EQ(sampleOccurrence("2024-03-01", 0).startsAt() - sampleOccurrence("2024-02-28", 0).startsAt(), 2 * 86400);
    auto fractional = sampleOccurrence();
    fractional.fadeOutFrames = 24000;
    // 24000 frames are half a second, so frame lengths must not be rounded to whole seconds. The
    // half is exact in a double, which permits the equality check.
    EXPECT_EQ(fractional.fadeStartsAt(), 1735786799.5);
}

// The window includes both its ends, while the chime spans from its fade start up to, but not
// including, its resume end. A window ending exactly at the fade start finds it; one starting
// exactly at the resume end does not.
TEST(ChimeOccurrenceTests, windowEdgesMeetTheHalfOpenChimeInterval) {
    const auto occurrence = sampleOccurrence();  // fade 1735786798, resume end 1735786802
    const double fade = occurrence.fadeStartsAt();
    const double end = occurrence.resumesThrough();
    EXPECT_EQ(occurrence.occurrences(fade - 100, fade).size(), 1u);
    EXPECT_TRUE(occurrence.occurrences(fade - 100, fade - 0.001).empty());
    EXPECT_TRUE(occurrence.occurrences(end, end + 100).empty());
    EXPECT_EQ(occurrence.occurrences(end - 0.001, end + 100).size(), 1u);
    // A window of zero length is accepted and finds the chime that covers that instant.
    EXPECT_EQ(occurrence.occurrences(fade + 1, fade + 1).front(), occurrence);
}

// The template supplies time and audio, but its own date does not limit the search: a 2030
// template yields occurrences in 2025.
TEST(ChimeOccurrenceTests, windowsListOneOccurrencePerDayInOrder) {
    const auto template_ = sampleOccurrence("2030-06-15");
    const double from = sampleOccurrence("2025-01-02").fadeStartsAt() - 3600;
    // The window opens an hour before the fade on the 2nd and lasts 48 h, closing an hour before
    // the fade on the 4th, so the 2nd and 3rd are found.
    const auto found = template_.occurrences(from, from + 172800);
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].localDate, "2025-01-02");
    EXPECT_EQ(found[1].localDate, "2025-01-03");
    EXPECT_EQ(found[1].pcmSHA256, template_.pcmSHA256);
    // Overlapping windows agree on the same occurrence.
    const auto shifted = template_.occurrences(from + 86400, from + 86400 + 3600 * 2);
    ASSERT_EQ(shifted.size(), 1u);
    EXPECT_EQ(shifted[0].id(), found[1].id());
}

// The search must also consider the day before the window. This chime starts at second 86390,
// plays 15 s and fades for 1 s, ending 6 s after midnight, yet it keeps the date it started on.
TEST(ChimeOccurrenceTests, aChimeCrossingLocalMidnightIsFoundFromTheNextDay) {
    auto lateChime = sampleOccurrence("2025-01-02", 86390);  // 23:59:50 local
    lateChime.clipFrames = 48000 * 15;                        // ends at 00:00:05
    const double nextMidnight = localMidnight20250102 + 86400;
    const auto found = lateChime.occurrences(nextMidnight + 1, nextMidnight + 60);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].localDate, "2025-01-02");
    // Second 6 is the exclusive end of the resume fade, so nothing is left to find.
    EXPECT_TRUE(lateChime.occurrences(nextMidnight + 6, nextMidnight + 60).empty());
}

// A window may last at most 172800 s, must run forwards with finite ends, and must stay off the
// first and last supported local days. That leaves a valid date on either side of it, which
// matters because a chime can cross midnight.
TEST(ChimeOccurrenceTests, unacceptableWindowsAreRefused) {
    const auto occurrence = sampleOccurrence();
    const double from = 1735700000;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double infinity = std::numeric_limits<double>::infinity();
    // Local 2000-01-02 begins at 15:00 UTC on the 1st, hence 15 hours past the UTC midnight
    // 946684800.
    const double firstLocalDayEnd = 946684800 + 15 * 3600;  // 2000-01-02 00:00 local
    const double lastLocalDayStart = 4102444800 - 86400 - 32400;  // 2099-12-31 00:00 local
    struct Row {
        const char* name;
        double from;
        double through;
        bool accepted;
    };
    const std::vector<Row> rows{
        {"48 hours", from, from + 172800, true},
        {"longer", from, from + 172800.001, false},
        {"reversed", from, from - 1, false},
        {"NaN from", nan, from, false},
        {"NaN through", from, nan, false},
        {"infinite through", from, infinity, false},
        {"before 2000", 946684799, 946684900, false},
        {"in the first local day of 2000", 946684800, 946684900, false},
        {"just before that day ends", firstLocalDayEnd - 1, firstLocalDayEnd, false},
        {"the second local day", firstLocalDayEnd, firstLocalDayEnd + 10, true},
        {"up to the day before the last", lastLocalDayStart - 100, lastLocalDayStart - 1, true},
        {"into the last local day", lastLocalDayStart - 100, lastLocalDayStart, false},
        {"from 2100", 4102444800, 4102444800, false},
    };
    for (const auto& row : rows) {
        if (row.accepted) {
            // Accepted rows check that the call returns, not what it finds.
            EXPECT_NO_THROW(occurrence.occurrences(row.from, row.through)) << row.name;
        } else {
            EXPECT_EQ(errorCaseOf<ChimeLedgerError>([&] { occurrence.occurrences(row.from, row.through); }),
                      ChimeLedgerError::Case::invalidOccurrence)
                << row.name;
        }
    }
    // The template is validated as well, so a good window does not rescue a clip of zero frames.
    auto invalid = occurrence;
    invalid.clipFrames = 0;
    EXPECT_EQ(errorCaseOf<ChimeLedgerError>([&] { invalid.occurrences(from, from + 1); }),
              ChimeLedgerError::Case::invalidOccurrence);
}

TEST(ChimeOccurrenceTests, jsonFormsRoundTripAndDecodedOccurrencesAreValidated) {
    const auto occurrence = sampleOccurrence();
    const std::string text = writeJson(occurrence.json());
    // The text is compared whole, which fixes the key order as alphabetical and the rule's UUID as
    // uppercase.
    EXPECT_EQ(text, "{\"clipFrames\":48000,\"fadeOutFrames\":96000,\"hotelID\":\"hotel-1\",\"localDate\":\"2025-01-02\","
                    "\"pcmSHA256\":\"" + std::string(64, 'b') + "\",\"resumeFadeInFrames\":48000,"
                    "\"ruleID\":\"8D2F4C1A-77B3-4E09-A5C2-1F0E9D8C7B6A\",\"sourceSHA256\":\"" +
                        std::string(64, 'a') + "\",\"startsAtSecond\":43200}");
    EXPECT_EQ(ChimeOccurrence::fromJson(JsonObjectReader::parse(text)), occurrence);

    auto document = occurrence.json();
    // Decoding accepts a lowercase UUID and ignores unknown keys, and the result still equals the
    // original.
    document["ruleID"] = "8d2f4c1a-77b3-4e09-a5c2-1f0e9d8c7b6a";
    document["comment"] = "ignored";
    EXPECT_EQ(ChimeOccurrence::fromJson(JsonObjectReader(document)), occurrence);

    // Structural faults surface as JsonError: an absent key is missingKey, and text that is no
    // UUID is wrongType. A well-typed field with an unacceptable value passes that stage and fails
    // validation with ChimeLedgerError instead.
    auto missing = occurrence.json();
    missing.erase("clipFrames");
    EXPECT_EQ(errorCaseOf<JsonError>([&] { ChimeOccurrence::fromJson(JsonObjectReader(missing)); }),
              JsonError::Case::missingKey);
    auto badRule = occurrence.json();
    badRule["ruleID"] = "not-a-uuid";
    EXPECT_EQ(errorCaseOf<JsonError>([&] { ChimeOccurrence::fromJson(JsonObjectReader(badRule)); }),
              JsonError::Case::wrongType);
    auto invalid = occurrence.json();
    invalid["localDate"] = "2025-02-29";
    EXPECT_EQ(errorCaseOf<ChimeLedgerError>([&] { ChimeOccurrence::fromJson(JsonObjectReader(invalid)); }),
              ChimeLedgerError::Case::invalidOccurrence);

    // The generation is the largest unsigned 64-bit value. It would change if the writer or reader
    // passed it through a double or a signed integer.
    const ChimeOutputSpan span{uuid("0e0e0e0e-0000-4000-8000-000000000001"), 18446744073709551615ull, 42};
    const std::string spanText = writeJson(span.json());
    EXPECT_EQ(spanText,
              "{\"epoch\":\"0E0E0E0E-0000-4000-8000-000000000001\",\"fadeStartFrame\":42,"
              "\"generation\":18446744073709551615}");
    EXPECT_EQ(ChimeOutputSpan::fromJson(JsonObjectReader::parse(spanText)), span);
}

// Policy texts match exactly, including case; unknown text gives nullopt rather than an exception
// or a default policy, leaving the choice to the caller.
TEST(ChimeOccurrenceTests, policyTextsAreExact) {
    EXPECT_EQ(chimeMissedPolicyFromText("playWhenRecovered"), ChimeMissedPolicy::playWhenRecovered);
    EXPECT_EQ(chimeInterruptedPolicyFromText("restartFromBeginning"), ChimeInterruptedPolicy::restartFromBeginning);
    EXPECT_EQ(toText(ChimeInterruptedPolicy::skip), "skip");
    EXPECT_EQ(chimeMissedPolicyFromText("Skip"), std::nullopt);
    EXPECT_EQ(chimeInterruptedPolicyFromText("restart"), std::nullopt);
}

}  // namespace
}  // namespace sorvanti
