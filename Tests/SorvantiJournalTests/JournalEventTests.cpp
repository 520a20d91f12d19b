/*
 * Pins down the journal event's JSON body, the rules an event must pass and the ranges of the
 * journal limits. Most tests start from one of two shared events, one with the optional fields set
 * and one without them, change a copy and look at the bytes or at the error. The two directions
 * fail differently: a body that cannot be read raises JsonError, while an event that breaks a rule
 * raises JournalError, both from validation and from encoding. The expected texts are written out
 * by hand, so a change of key order, escaping or letter case shows up here.
 */
#include "SorvantiJournal/JournalEvent.h"
#include "SorvantiSupport/Json.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "SorvantiJournalTests/JournalTestSupport.h"

namespace sorvanti {
namespace {

using journaltest::fullEvent;
using journaltest::minimalEvent;
using journaltest::text;

TEST(JournalEventTest, FullBodyHasExactBytes) {
    EXPECT_EQ(text(fullEvent().encoded()),
              R"({"assetID":"asset/one é","detail":"tab\there \"q\" \\ \u0001 /","evidence":"observedOutput",)"
              R"("frame":48000,"id":"0A1B2C3D-4E5F-4071-8293-A4B5C6D7E8F9",)"
              R"("identity":{"deviceID":"device-1","hotelID":"hotel-1"},"kind":"trackInterrupted","lane":"b",)"
              R"("observedThroughFrame":96000,"outputEpoch":"00000000-0000-4000-8000-00000000000E",)"
              R"("recordedAtUnixMilliseconds":1700000000123,"runID":"11111111-2222-4333-8444-555555555555",)"
              R"("trackReason":"readFailure"})");
}

// An absent optional field leaves no key at all, not even a null. An empty detail is still
// written, because the key is required.
TEST(JournalEventTest, MinimalBodyHasOnlyRequiredKeysInOrder) {
    EXPECT_EQ(text(minimalEvent().encoded()),
              R"({"detail":"","evidence":"systemState","id":"0A1B2C3D-4E5F-4071-8293-A4B5C6D7E8F9",)"
              R"("identity":{"deviceID":"device-1","hotelID":"hotel-1"},"kind":"runStarted",)"
              R"("recordedAtUnixMilliseconds":0,"runID":"11111111-2222-4333-8444-555555555555"})");
    // The count has to agree with the real encoding, since callers may size a body by it without
    // building the bytes themselves.
    EXPECT_EQ(minimalEvent().encodedByteCount(), static_cast<std::int64_t>(minimalEvent().encoded().size()));
}

TEST(JournalEventTest, DecodeReversesEncoding) {
    for (const auto& event : {fullEvent(), minimalEvent()}) {
        EXPECT_EQ(JournalEvent::decode(event.encoded()), event);
    }
    // Decoding is looser than encoding: keys may come in another order, an unknown key is ignored,
    // a null frame counts as absent and a lower-case id is accepted. The result still equals the
    // minimal event.
    const std::string reordered =
        R"({"runID":"11111111-2222-4333-8444-555555555555","unknown":[1],"frame":null,"detail":"",)"
        R"("evidence":"systemState","id":"0a1b2c3d-4e5f-4071-8293-a4b5c6d7e8f9","kind":"runStarted",)"
        R"("identity":{"hotelID":"hotel-1","deviceID":"device-1"},"recordedAtUnixMilliseconds":0})";
    EXPECT_EQ(JournalEvent::decode(journaltest::bytes(reordered)), minimalEvent());
}

TEST(JournalEventTest, DecodeRefusesWrongForms) {
    const std::string good = text(minimalEvent().encoded());
    // Each pair damages a valid body in one place: a kind in the wrong letter case, a time given
    // as 0.0 or as a string, an id in braces, the required detail missing, and
    // 9223372036854775808, which is 2^63 and so one more than a signed 64-bit integer can hold.
    const std::vector<std::pair<std::string, std::string>> replacements = {
        {R"("kind":"runStarted")", R"("kind":"RunStarted")"},
        {R"("recordedAtUnixMilliseconds":0)", R"("recordedAtUnixMilliseconds":0.0)"},
        {R"("recordedAtUnixMilliseconds":0)", R"("recordedAtUnixMilliseconds":"0")"},
        {R"("id":"0A1B2C3D-4E5F-4071-8293-A4B5C6D7E8F9")", R"("id":"{0A1B2C3D-4E5F-4071-8293-A4B5C6D7E8F9}")"},
        {R"("detail":"",)", ""},
        {R"("recordedAtUnixMilliseconds":0)", R"("recordedAtUnixMilliseconds":9223372036854775808)"},
    };
    for (const auto& [from, to] : replacements) {
        std::string body = good;
        // If the text to replace no longer occurs, find returns npos and replace throws
        // std::out_of_range. A row that has gone stale therefore fails the test instead of passing
        // with an undamaged body.
        body.replace(body.find(from), from.size(), to);
        EXPECT_THROW(JournalEvent::decode(journaltest::bytes(body)), JsonError) << body;
    }
    EXPECT_THROW(JournalEvent::decode(journaltest::bytes("[]")), JsonError);
    EXPECT_THROW(JournalEvent::decode(journaltest::bytes(good + "x")), JsonError);
    // The second detail key goes in right after the opening brace. Both copies hold the same empty
    // string, so it is the repetition itself that is refused, not a contradiction between values.
    std::string duplicate = good;
    duplicate.insert(1, R"("detail":"",)");
    EXPECT_THROW(JournalEvent::decode(journaltest::bytes(duplicate)), JsonError);
}

// One row of a validation table: the change is applied to a fresh copy of a valid event, and the
// name is printed when the outcome differs from the expected one.
struct ValidationCase {
    const char* name;
    std::function<void(JournalEvent&)> change;
    bool valid;
};

TEST(JournalEventTest, ValidationTable) {
    // The base event is a track interruption on lane b at frame 48000, observed through 96000,
    // with a read failure as its reason. Some rows clear further fields so that only the rule in
    // question is at stake: generated audio may carry neither an epoch nor an observed-through
    // frame, so the accepted row resets both and two refused rows leave one each. Text limits
    // count bytes, not characters: 2047 letters and a two-byte é make 2049, one over the limit.
    const std::vector<ValidationCase> cases = {
        {"recorded at last millisecond", [](auto& e) { e.recordedAtUnixMilliseconds = 4102444799999; }, true},
        {"recorded at 2100", [](auto& e) { e.recordedAtUnixMilliseconds = 4102444800000; }, false},
        {"recorded before 1970", [](auto& e) { e.recordedAtUnixMilliseconds = -1; }, false},
        {"detail 2048 bytes", [](auto& e) { e.detail = std::string(2048, 'd'); }, true},
        {"detail 2049 bytes", [](auto& e) { e.detail = std::string(2049, 'd'); }, false},
        {"detail straddling two-byte character", [](auto& e) { e.detail = std::string(2047, 'd') + "é"; }, false},
        {"detail with NUL", [](auto& e) { e.detail = std::string("a\0b", 3); }, false},
        {"detail invalid UTF-8", [](auto& e) { e.detail = "\xC3"; }, false},
        {"hotel 128 bytes", [](auto& e) { e.identity.hotelID = std::string(128, 'h'); }, true},
        {"hotel 129 bytes", [](auto& e) { e.identity.hotelID = std::string(129, 'h'); }, false},
        {"hotel padded with spaces", [](auto& e) { e.identity.hotelID = " hotel "; }, true},
        {"hotel of spaces only", [](auto& e) { e.identity.hotelID = "   "; }, false},
        {"hotel empty", [](auto& e) { e.identity.hotelID = ""; }, false},
        {"device with tab", [](auto& e) { e.identity.deviceID = "dev\tice"; }, false},
        {"device with line feed", [](auto& e) { e.identity.deviceID = "device\n"; }, false},
        {"device with zero-width space", [](auto& e) { e.identity.deviceID = "dev\u200Bice"; }, false},
        {"asset with format character", [](auto& e) { e.assetID = "asset\u200E"; }, false},
        {"frame 2^62-1", [](auto& e) { e.frame = journalFrameLimit - 1; e.observedThroughFrame = journalFrameLimit - 1; }, true},
        {"frame 2^62", [](auto& e) { e.frame = journalFrameLimit; e.observedThroughFrame.reset(); }, false},
        {"frame -1", [](auto& e) { e.frame = -1; e.observedThroughFrame.reset(); }, false},
        {"observed through equal to frame", [](auto& e) { e.observedThroughFrame = e.frame; }, true},
        {"observed through before frame", [](auto& e) { e.observedThroughFrame = *e.frame - 1; }, false},
        {"observed through 2^62", [](auto& e) { e.observedThroughFrame = journalFrameLimit; }, false},
        {"observed through on generated audio",
         [](auto& e) { e.evidence = JournalEvidence::generatedAudio; e.outputEpoch.reset(); }, false},
        {"generated audio with epoch",
         [](auto& e) { e.evidence = JournalEvidence::generatedAudio; e.observedThroughFrame.reset(); }, false},
        {"generated audio without epoch",
         [](auto& e) { e.evidence = JournalEvidence::generatedAudio; e.observedThroughFrame.reset(); e.outputEpoch.reset(); }, true},
        {"observed output without epoch", [](auto& e) { e.outputEpoch.reset(); }, false},
        {"observed output without frame", [](auto& e) { e.frame.reset(); e.observedThroughFrame.reset(); }, false},
        {"interrupted without reason", [](auto& e) { e.trackReason.reset(); }, false},
        {"interrupted for chime", [](auto& e) { e.trackReason = JournalTrackReason::chime; }, false},
        {"interrupted for stop", [](auto& e) { e.trackReason = JournalTrackReason::stop; }, true},
        {"paused for chime", [](auto& e) { e.kind = JournalEventKind::trackPaused; e.trackReason = JournalTrackReason::chime; }, true},
        {"paused for stop", [](auto& e) { e.kind = JournalEventKind::trackPaused; e.trackReason = JournalTrackReason::stop; }, false},
        {"started with reason", [](auto& e) { e.kind = JournalEventKind::trackStarted; }, false},
        {"started without reason", [](auto& e) { e.kind = JournalEventKind::trackStarted; e.trackReason.reset(); }, true},
        {"diagnostic with reason", [](auto& e) { e.kind = JournalEventKind::diagnostic; }, false},
        {"diagnostic with lane and asset", [](auto& e) { e.kind = JournalEventKind::diagnostic; e.trackReason.reset(); }, true},
        {"ended without asset", [](auto& e) { e.kind = JournalEventKind::trackEnded; e.trackReason.reset(); e.assetID.reset(); }, false},
        {"track without lane", [](auto& e) { e.lane.reset(); }, false},
        {"track as system state",
         [](auto& e) { e.evidence = JournalEvidence::systemState; e.frame.reset(); e.outputEpoch.reset(); e.observedThroughFrame.reset(); }, false},
    };
    for (const auto& c : cases) {
        // The event is built anew for each row, so one row's change cannot leak into the next.
        auto event = fullEvent();
        c.change(event);
        if (c.valid) {
            EXPECT_NO_THROW(event.validate()) << c.name;
        } else {
            EXPECT_THROW(event.validate(), JournalError) << c.name;
            // Encoding has to refuse what validation refuses, so that an invalid event never
            // becomes bytes that could be stored.
            EXPECT_THROW(event.encoded(), JournalError) << c.name;
        }
    }
    // These rows start from the minimal event, since run events follow other rules than track
    // events: a lane, an asset or a frame, which the track rows above carry, makes them invalid.
    const std::vector<ValidationCase> runCases = {
        {"run started", [](auto&) {}, true},
        {"run started with lane", [](auto& e) { e.lane = JournalLane::a; }, false},
        {"run ended with asset", [](auto& e) { e.kind = JournalEventKind::runEnded; e.assetID = "x"; }, false},
        {"run started with frame", [](auto& e) { e.frame = 1; }, false},
        {"run as generated audio", [](auto& e) { e.evidence = JournalEvidence::generatedAudio; e.frame = 1; }, false},
    };
    for (const auto& c : runCases) {
        auto event = minimalEvent();
        c.change(event);
        if (c.valid) {
            EXPECT_NO_THROW(event.validate()) << c.name;
        } else {
            EXPECT_THROW(event.validate(), JournalError) << c.name;
        }
    }
}

TEST(JournalEventTest, BodyLimitIsExactly8192Bytes) {
    // A control character escapes to six bytes, so a detail within its 2048 bytes can still
    // make the body exceed its limit.
    auto event = minimalEvent();
    event.kind = JournalEventKind::diagnostic;
    // The room left is measured with an empty detail, after the kind is set. The empty body takes
    // 235 bytes, so 7957 remain: 1326 control characters at six bytes each give 7956, and one
    // plain letter fills the last byte. That detail is only 1327 bytes long, well inside its own
    // limit.
    const std::size_t target = journalMaximumBodyBytes - event.encoded().size();
    event.detail = std::string(target / 6, '\x01') + std::string(target % 6, 'x');
    ASSERT_LE(event.detail.size(), journalMaximumDetailBytes);
    EXPECT_EQ(event.encoded().size(), journalMaximumBodyBytes);
    // One more letter brings the body to 8193 bytes. The detail is still short enough, so the body
    // limit alone causes the refusal, and the byte count must refuse it just as the encoding does.
    event.detail.push_back('y');
    EXPECT_THROW(event.encoded(), JournalError);
    EXPECT_THROW(event.encodedByteCount(), JournalError);
}

// The texts are matched by exact letter case. An unknown text gives an empty optional rather than
// an exception, which leaves it to the caller to decide what that means.
TEST(JournalEventTest, EnumerationTextsAreExact) {
    EXPECT_EQ(toText(JournalEventKind::trackResumed), "trackResumed");
    EXPECT_EQ(journalEventKindFromText("outputRecovered"), JournalEventKind::outputRecovered);
    EXPECT_EQ(journalEventKindFromText("OutputRecovered"), std::nullopt);
    EXPECT_EQ(journalEvidenceFromText("observedOutput"), JournalEvidence::observedOutput);
    EXPECT_EQ(journalLaneFromText("B"), std::nullopt);
    EXPECT_EQ(journalTrackReasonFromText("readFailure"), JournalTrackReason::readFailure);
}

TEST(JournalEventTest, LimitsRanges) {
    struct Case { std::int64_t events, encoded, database, reserve; bool valid; };
    // The rows sit on or next to the bounds: 1 to 1000000 events, 8192 to 2^30 encoded bytes,
    // 65536 to 2^31 database bytes and a reserve from 0 to one below the frame limit. A database
    // of 65537 bytes is refused although it lies inside its range, so not every size between the
    // bounds will do; 61440 and 2147487744 lie 4096 bytes outside them.
    const std::vector<Case> cases = {
        {1000000, 8192, 65536, 0, true},
        {0, 8192, 65536, 0, false},
        {1000001, 8192, 65536, 0, false},
        {1, 8191, 65536, 0, false},
        {1, 1073741824, 2147483648, 0, true},
        {1, 1073741825, 65536, 0, false},
        {1, 8192, 65537, 0, false},
        {1, 8192, 2147487744, 0, false},
        {1, 8192, 61440, 0, false},
        {1, 8192, 65536, -1, false},
        {1, 8192, 65536, journalFrameLimit - 1, true},
        {1, 8192, 65536, journalFrameLimit, false},
    };
    for (const auto& c : cases) {
        if (c.valid) {
            EXPECT_NO_THROW(JournalLimits(c.events, c.encoded, c.database, c.reserve));
        } else {
            // A plain try block is used because the error's case matters as well as its type. The
            // failure line is reached only if the constructor accepts the values.
            try {
                JournalLimits(c.events, c.encoded, c.database, c.reserve);
                ADD_FAILURE() << c.events << " " << c.encoded << " " << c.database << " " << c.reserve;
            } catch (const JournalError& error) {
                EXPECT_EQ(error, JournalError::Case::invalidLimits);
            }
        }
    }
}

}  // namespace
}  // namespace sorvanti
