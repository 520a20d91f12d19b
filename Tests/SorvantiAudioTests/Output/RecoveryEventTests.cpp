/*
 * Checks that a recovery event is written as an exact JSON text and reads back equal, and that the
 * retry window returns its used retries only when both enough time and enough frames have passed.
 * The window rules run from a table: each row prepares a fresh window, observes one moment and
 * compares the answer and the state left behind.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "Fixtures/ErrorOutcome.h"
#include "SorvantiAudio/Output/RecoveryEvent.h"
#include "SorvantiAudio/Output/RecoveryRetryWindow.h"

namespace sorvanti {
namespace {

using testing::outcomeOf;

TEST(RecoveryEventTest, DocumentCarriesTheFiveKeysAndReadsBack) {
    const RecoveryEvent event{"interrupted", 12.5, 8192, 1, "stalled"};
    EXPECT_EQ(writeJson(event.toJson()),
              R"({"attempt":1,"detail":"stalled","frame":8192,"kind":"interrupted","monotonicTime":12.5})");
    // An unknown key such as x is ignored here, so an event written with more fields can still be
    // read.
    EXPECT_EQ(RecoveryEvent::fromJson(JsonObjectReader::parse(
                  R"({"kind":"interrupted","monotonicTime":12.5,"frame":8192,"attempt":1,"detail":"stalled","x":0})")),
              event);
    EXPECT_EQ(outcomeOf([] {
                  RecoveryEvent::fromJson(
                      JsonObjectReader::parse(R"({"kind":"started","monotonicTime":1,"frame":0,"attempt":0})"));
              }),
              "JsonError.missingKey");
    // A frame of 0.5 is refused as the wrong type instead of being cut to 0.
    EXPECT_EQ(outcomeOf([] {
                  RecoveryEvent::fromJson(JsonObjectReader::parse(
                      R"({"kind":"started","monotonicTime":1,"frame":0.5,"attempt":0,"detail":""})"));
              }),
              "JsonError.wrongType");
}

TEST(RecoveryRetryWindowTest, RenewsOnlyAfterARetryAndEnoughTimeAndFrames) {
    EXPECT_EQ(RecoveryRetryWindow(48000, 10).frames, 480000);
    // 44100 × 1.00001 is 44100.441, and the part of a frame counts as a whole one.
    EXPECT_EQ(RecoveryRetryWindow(44100, 1.00001).frames, 44101);  // rounded up
    EXPECT_EQ(RecoveryRetryWindow(48000, std::nullopt).frames, 0);
    // The rate 32000 is refused even without a reset period. The other rows keep a good rate and
    // break the period: too short, too long and not a number.
    for (const auto& [rate, seconds] : std::vector<std::pair<std::int64_t, std::optional<double>>>{
             {32000, std::nullopt}, {48000, 0.999}, {48000, 3600.5}, {48000, NAN}}) {
        EXPECT_EQ(outcomeOf([&] { RecoveryRetryWindow(rate, seconds); }), "RecoveryPlayerFailure.invalidConfiguration");
    }

    struct Row {
        std::string name;
        std::function<void(RecoveryRetryWindow&)> setUp;
        double now;
        std::int64_t frame;
        bool renews;
    };
    // The start is time 100 and frame 1000, so ten seconds and 480000 frames later the first
    // moment that renews is time 110 with frame 481000.
    const auto retried = [](RecoveryRetryWindow& w) {
        w.usedRetries = 2;
        w.begin(100, 1000);
    };
    const std::vector<Row> rows = {
        {"enough of both", retried, 110, 481000, true},
        {"no retry used", [](RecoveryRetryWindow& w) { w.begin(100, 1000); }, 200, 9'000'000, false},
        {"no start yet", [](RecoveryRetryWindow& w) { w.usedRetries = 1; }, 200, 9'000'000, false},
        {"a frame short", retried, 110, 480999, false},
        {"a moment short", retried, 109.999, 481000, false},
        {"time before the start", retried, 99, 481000, false},
        {"time not finite", retried, INFINITY, 481000, false},
        {"frame before the start", retried, 200, 999, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        RecoveryRetryWindow window(48000, 10);
        row.setUp(window);
        // The copy shows that a refused observation leaves both the count and the anchor
        // untouched.
        const RecoveryRetryWindow before = window;
        EXPECT_EQ(window.observe(row.now, row.frame), row.renews);
        if (row.renews) {
            EXPECT_EQ(window.usedRetries, 0);
            EXPECT_FALSE(window.anchor);
        } else {
            EXPECT_EQ(window.usedRetries, before.usedRetries);
            EXPECT_EQ(window.anchor, before.anchor);
        }
    }
    // Without a reset period the budget is never renewed.
    RecoveryRetryWindow never(48000, std::nullopt);
    // The window's frame count is 0 here, so the frame distance alone must not be taken as
    // permission to renew.
    never.usedRetries = 1;
    never.begin(0, 0);
    EXPECT_FALSE(never.observe(1e6, 1'000'000'000));
}

}  // namespace
}  // namespace sorvanti
