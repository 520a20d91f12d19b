/*
 * Pins how the texts of a chime plan are read: clock times, bounded decimals, seconds turned into
 * frames at 48 kHz, and the digest of the hotel settings. The first three tests run from tables in
 * which a text either has an exact expected value or, without one, must be refused with the same
 * manifest error. The digest test hashes canonical bytes written by hand and compares them with
 * what the parsed settings give.
 */
#include "SorvantiAudio/Packages/CompactChimePlan.h"

#include <gtest/gtest.h>

#include <optional>

#include "Fixtures/ErrorOutcome.h"
#include "SorvantiSupport/Sha256.h"

namespace sorvanti {
namespace {

using testing::outcomeOf;

// Clock results are frames since midnight, so 07:30 is 27000 s or 1,296,000,000 frames. The last
// second of the day comes to 4,147,152,000, which needs more than 32 bits.
constexpr std::int64_t second = 48000;
const std::string chimeInvalid = "ChimeCandidateError.invalidManifest";

TEST(CompactChimePlanText, ClockTexts) {
    // Each field takes exactly two ASCII digits and the seconds may be left out. The hour ends at
    // 23, and nothing may follow the last digit, not even a space or a line feed.
    const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases = {
        {"00:00", 0},
        {"07:30", (7 * 3600 + 30 * 60) * second},
        {"07:30:00", (7 * 3600 + 30 * 60) * second},
        {"07:30:15", (7 * 3600 + 30 * 60 + 15) * second},
        {"23:59:59", 86399 * second},
        {"19:05", (19 * 3600 + 5 * 60) * second},
        {"24:00", std::nullopt},
        {"7:30", std::nullopt},
        {"07:60", std::nullopt},
        {"07:30:60", std::nullopt},
        {"07:30:", std::nullopt},
        {"07:30 ", std::nullopt},
        {"07:30\n", std::nullopt},
        {"07.30", std::nullopt},
        {"", std::nullopt},
        {"\xEF\xBC\x90\xEF\xBC\x97:30", std::nullopt},  // full-width 0 and 7
        {"\xD9\xA0\xD9\xA7:30", std::nullopt},          // Arabic-Indic 0 and 7
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        if (expected) {
            EXPECT_EQ(CompactChimePlan::clock(text), *expected);
        } else {
            EXPECT_EQ(outcomeOf([&] { CompactChimePlan::clock(text); }), chimeInvalid);
        }
    }
}

TEST(CompactChimePlanText, DecimalTexts) {
    const std::string digits64 = "0" + std::string(62, '0') + "1";  // 64 characters, value 1
    // The range is 0 to 12 for every row, with both ends included: 12.000 passes and 12.0001 does
    // not. A minus sign is legal in itself, so -0 passes while -0.5 falls below the range. Digits
    // on one side of the point are enough, but a point alone is not a number.
    const std::vector<std::pair<std::string, std::optional<double>>> cases = {
        {"12", 12},
        {"12.000", 12},
        {"12.", 12},
        {".5", 0.5},
        {"0", 0},
        {"-0", 0},
        {digits64, 1},
        {"0" + digits64, std::nullopt},  // 65 characters
        {"12.0001", std::nullopt},
        {"-0.5", std::nullopt},
        {"+1", std::nullopt},
        {"1e1", std::nullopt},
        {" 12", std::nullopt},
        {"12 ", std::nullopt},
        {"", std::nullopt},
        {"-", std::nullopt},
        {".", std::nullopt},
        {"-.", std::nullopt},
        {"1.2.3", std::nullopt},
        {"0x1", std::nullopt},
        {"nan", std::nullopt},
        {"inf", std::nullopt},
        {"\xEF\xBC\x91\xEF\xBC\x92", std::nullopt},  // full-width 12
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        if (expected) {
            EXPECT_EQ(CompactChimePlan::number(text, 0, 12), *expected);
        } else {
            EXPECT_EQ(outcomeOf([&] { CompactChimePlan::number(text, 0, 12); }), chimeInvalid);
        }
    }
    // Both ends of a negative range belong to it; -4.99 is refused because it lies above -5.
    EXPECT_EQ(CompactChimePlan::number("-70", -70, -5), -70);
    EXPECT_EQ(CompactChimePlan::number("-5.0", -70, -5), -5);
    EXPECT_EQ(outcomeOf([] { CompactChimePlan::number("-4.99", -70, -5); }), chimeInvalid);
    // Long texts parse completely, not to the first few digits.
    EXPECT_EQ(CompactChimePlan::number("0.1000000000000000055511151231257827", -1, 1), 0.1);
}

TEST(CompactChimePlanText, SecondsTexts) {
    struct Case {
        std::string text;
        // The limit is in whole seconds and is itself allowed: with 60, the text 60 passes and
        // 60.000001 does not.
        std::int64_t maximum;
        std::optional<std::int64_t> frames;
    };
    // A text must come to a whole number of frames: 0.0003125 × 48000 is exactly 15. Seven
    // fraction digits are enough for that, because a frame count with a finite decimal is a
    // multiple of 1/16000 s, which is 0.0000625. Unlike the decimal texts above, no sign is
    // accepted, so even -0 is refused.
    const std::vector<Case> cases = {
        {"1.5", 60, 72000},
        {"0.125", 60, 6000},
        {".5", 60, 24000},
        {"5.", 60, 240000},
        {"0", 60, 0},
        {"0.000", 60, 0},
        {"60", 60, 2880000},
        {"0060.000", 60, 2880000},
        {"1.50000000", 60, 72000},          // trailing zeros do not count as fraction digits
        {"0.0003125", 60, 15},              // seven fraction digits, 15 whole frames
        {"86400", 86400, 4147200000},
        {"0.00002", 60, std::nullopt},      // 0.96 of a frame
        {"0.0000125", 60, std::nullopt},    // 0.6 of a frame
        {"0.0000208333", 86400, std::nullopt},  // more than seven fraction digits
        {"1.00000005", 60, std::nullopt},
        {"60.000001", 60, std::nullopt},
        {"61", 60, std::nullopt},
        {"-0", 60, std::nullopt},
        {"-1", 60, std::nullopt},
        {"+1", 60, std::nullopt},
        {"1e1", 60, std::nullopt},
        {"", 60, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        if (c.frames) {
            EXPECT_EQ(CompactChimePlan::frames(c.text, c.maximum), *c.frames);
        } else {
            EXPECT_EQ(outcomeOf([&] { CompactChimePlan::frames(c.text, c.maximum); }), chimeInvalid);
        }
    }
}

// The digest is over the canonical form written out here by hand: a server must produce these
// bytes, whatever order, spacing and escapes its file uses.
TEST(CompactChimePlanDigest, CanonicalFormOfHotelSettings) {
    // Keys are sorted at both levels, no space stands between tokens, and the slash and the
    // non-ASCII letters stay unescaped as UTF-8.
    const std::string canonical =
        R"({"id":"hotel-tokyo","name":"Hôtel / 東京","revision":7,"route":"mix","slots":[)"
        R"({"lane":"A","playlistID":"day/1","startsAt":"00:00","timeZone":"Asia/Tokyo"},)"
        R"({"lane":"B","playlistID":"lobby","startsAt":"06:00","timeZone":"Asia/Tokyo"}]})";
    const std::string expected = Sha256::hex(canonical);
    // The second spelling changes key order, spacing and escapes but no value, so an equal digest
    // shows that the parsed settings are hashed and not the text.
    const std::vector<std::string> spellings = {
        canonical,
        R"({ "slots": [ {"timeZone": "Asia\/Tokyo", "startsAt": "00:00", "playlistID": "day\/1", "lane": "A"},
             {"lane": "B", "startsAt": "06:00", "timeZone": "Asia/Tokyo", "playlistID": "lobby"} ],
           "route": "mix", "revision": 7, "name": "H\u00f4tel / \u6771\u4eac", "id": "hotel-tokyo" })",
    };
    for (const std::string& text : spellings) EXPECT_EQ(CompactChimePlan::canonicalDigest(parseJson(text)), expected);

    // Slot order is content.
    const std::string swapped =
        R"({"id":"hotel-tokyo","name":"Hôtel / 東京","revision":7,"route":"mix","slots":[)"
        R"({"lane":"B","playlistID":"lobby","startsAt":"06:00","timeZone":"Asia/Tokyo"},)"
        R"({"lane":"A","playlistID":"day/1","startsAt":"00:00","timeZone":"Asia/Tokyo"}]})";
    EXPECT_NE(CompactChimePlan::canonicalDigest(parseJson(swapped)), expected);
}

}  // namespace
}  // namespace sorvanti
