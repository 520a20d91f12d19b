/*
 * Feeds the watch over one player start with health documents at scripted times, so that seconds
 * of stalling are tested without waiting for them. The table test builds a list of checks for each
 * case, and run() plays it into a fresh watch and notes when a reason first becomes pending. The
 * stability test drives its watches directly, because there the question whether the attempt is
 * now stable follows each check. The last test reads the document from disk, where a missing, too
 * open or too large file counts as no health.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <vector>

#include "SorvantiStartup/AttemptWatch.h"
#include "SorvantiStartup/J.h"
#include "TemporaryDirectory.h"

namespace sorvanti {
namespace {

constexpr std::int32_t child = 4100;
// Startup grace, stall limit, stable after. The limits lie between the 0.05 s check steps, so
// "more than the limit" never hangs on rounding.
constexpr AttemptLimits limits{3.02, 1.02, 5};
// Not zero, so that a limit measured from anything but the start would show: 3.02 s of grace must
// end at the check at 13.05.
constexpr double start = 10;

// A health document as the player writes it; `captured` makes otherwise equal documents differ.
std::string health(const char* audioState, J frame, double captured, const char* runID = "R1",
                   std::int64_t pid = child, const char* phase = "running") {
    // The time is printed with six decimals, so checks 0.05 s apart give different texts, while a
    // fixed `captured` and frame repeat the same text.
    J document = J::object({{"pid", J::number(pid)},
                            {"phase", J::string(phase)},
                            {"audioState", J::string(audioState)},
                            {"observedThroughFrame", frame},
                            {"capturedAtUnix", J::number(std::to_string(captured))}});
    // A null runID leaves the key out altogether.
    if (runID) document.set("runID", J::string(runID));
    return document.text();
}

J frame(std::int64_t value) { return J::number(value); }

struct Check {
    double at;
    // No value means that this check found no health to read.
    std::optional<std::string> health;
};

// Checks every 0.05 s from `from` to `to` with the documents `make` gives for each time.
std::vector<Check> every(double from, double to, const std::function<std::optional<std::string>(double)>& make) {
    std::vector<Check> checks;
    // Each time is computed from the index, so rounding errors do not add up, and the 1e-9 keeps
    // the last step: 10 to 14 gives 81 checks.
    for (int i = 0; from + i * 0.05 <= to + 1e-9; ++i) checks.push_back({from + i * 0.05, make(from + i * 0.05)});
    return checks;
}

std::optional<std::string> run(const std::vector<Check>& checks, double* firstPendingAt = nullptr) {
    AttemptWatch watch(limits, child, start, start);
    for (const Check& check : checks) {
        watch.check(check.at, check.health);
        // Stops at the first reason to keep its time; without the pointer all checks are played.
        if (watch.pending() && firstPendingAt) {
            *firstPendingAt = check.at;
            break;
        }
    }
    return watch.pending();
}

TEST(AttemptWatch, ComesToTheStallReasons) {
    auto none = [](double) -> std::optional<std::string> { return std::nullopt; };
    auto frozen = [](double t) -> std::optional<std::string> { return health("playing", frame(48000), t); };
    const struct {
        const char* name;
        std::vector<Check> checks;
        std::optional<std::string> expected;
        double pendingAt;  // the first check that sees the reason
    } cases[] = {
        {"no health: startup stalled only after more than the grace", every(10, 14, none), "startupStalled", 13.05},
        {"another process's pid is no health",
         every(10, 14, [](double t) -> std::optional<std::string> { return health("playing", frame(1), t, "R1", 99); }),
         "startupStalled", 13.05},
        {"documents without the keys the supervisor needs are no health",
         every(10, 14,
               [](double t) -> std::optional<std::string> {
                   // t * 20 counts the checks (200 at 10.00, kind 0), so the four unusable
                   // documents take turns. Their text keeps changing, yet that must not end the
                   // startup grace.
                   int kind = static_cast<int>(t * 20) % 4;
                   if (kind == 0) return "{}";
                   if (kind == 1) return "[1]";
                   if (kind == 2) return "{\"pid\":4100,\"phase\":\"running\",\"audioState\":1}";
                   return "{\"pid\":4100.0,\"phase\":\"running\",\"audioState\":\"playing\"} x";
               }),
         "startupStalled", 13.05},
        {"a frozen frame while playing", every(10, 12, frozen), "outputStalled", 11.05},
        {"a frozen frame without a run identifier",
         every(10, 12, [](double t) -> std::optional<std::string> { return health("playing", frame(7), t, nullptr); }),
         "outputStalled", 11.05},
        {"a frozen frame while waiting is never output stalled",
         every(10, 30, [](double t) -> std::optional<std::string> { return health("waiting", frame(7), t); }),
         std::nullopt, 0},
        {"a frame that is not an integer is not playing",
         every(10, 30, [](double t) -> std::optional<std::string> { return health("playing", J::number("7.5"), t); }),
         std::nullopt, 0},
        {"a starting phase is not playing",
         every(10, 30,
               [](double t) -> std::optional<std::string> {
                   return health("playing", frame(7), t, "R1", child, "starting");
               }),
         std::nullopt, 0},
        {"a new run identifier is progress",
         every(10, 13,
               [](double t) -> std::optional<std::string> {
                   // The change to R2 at 10.9 is the last progress, so the limit is first exceeded
                   // at 11.95 although the frame never moved.
                   return health("playing", frame(7), t, t < 10.9 ? "R1" : "R2");
               }),
         "outputStalled", 11.95},
        {"advancing frames",
         every(10, 30,
               [](double t) -> std::optional<std::string> {
                   return health("playing", frame(static_cast<std::int64_t>(t * 20) * 2400), t);
               }),
         std::nullopt, 0},
        {"health that stops changing is health stalled, even with the output stalled",
         every(10, 12, [](double) -> std::optional<std::string> { return health("playing", frame(48000), 1.0); }),
         "healthStalled", 11.05},
        {"health stalls count from the last change, also when it becomes unreadable",
         every(10, 12, [](double t) -> std::optional<std::string> {
             // The last readable document comes at 10.45, and losing it at 10.5 does not count as
             // a change: 10.45 + 1.05 = 11.5.
             if (t < 10.5) return health("waiting", frame(1), t);
             return std::nullopt;
         }),
         "healthStalled", 11.5},
    };
    for (const auto& c : cases) {
        double pendingAt = 0;
        EXPECT_EQ(run(c.checks, &pendingAt), c.expected) << c.name;
        EXPECT_NEAR(pendingAt, c.pendingAt, 1e-6) << c.name;
    }
}

TEST(AttemptWatch, BecomesStableOnceAfterHealthyTime) {
    AttemptWatch watch(limits, child, start, start);
    // Steps of 0.5 s with a moving frame stay under the stall limit. The last one is 14.5, only
    // 4.5 s into the 5 s needed.
    for (double t = 10; t < 15 - 1e-9; t += 0.5) {
        watch.check(t, health("playing", frame(static_cast<std::int64_t>(t * 10)), t));
        EXPECT_FALSE(watch.becomesStable(t)) << t;
    }
    watch.check(15, health("playing", frame(150), 15));
    EXPECT_TRUE(watch.becomesStable(15));
    watch.check(15.5, health("playing", frame(155), 15.5));
    EXPECT_FALSE(watch.becomesStable(15.5));

    AttemptWatch neverHealthy(limits, child, start, start);
    // At 16 more than 5 s have passed, but time alone is not enough without health.
    neverHealthy.check(16, std::nullopt);
    EXPECT_FALSE(neverHealthy.becomesStable(16));

    AttemptWatch stalled(limits, child, start, start);
    // The same document twice, 5 s apart: long enough to be stable, but over the stall limit, and
    // the stall wins.
    stalled.check(10, health("waiting", frame(1), 1));
    stalled.check(15, health("waiting", frame(1), 1));
    ASSERT_EQ(stalled.pending(), "healthStalled");
    EXPECT_FALSE(stalled.becomesStable(15));
}

TEST(AttemptWatch, ReadsOnlyAPrivateHealthDocument) {
    testing::TemporaryDirectory root;
    EXPECT_EQ(readHealth(root.path()), std::nullopt);
    root.write("health.json", "{\"pid\":1}");
    EXPECT_EQ(readHealth(root.path()), "{\"pid\":1}");
    root.write("health.json", "{\"pid\":1}", 0644);
    EXPECT_EQ(readHealth(root.path()), std::nullopt);
    // One byte more than 64 KiB.
    root.write("health.json", std::string(65537, ' '));
    EXPECT_EQ(readHealth(root.path()), std::nullopt);
}

}  // namespace
}  // namespace sorvanti
