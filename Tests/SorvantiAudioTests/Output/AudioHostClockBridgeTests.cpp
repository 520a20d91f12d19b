/*
 * Checks the arithmetic that ties a host clock to wall time and a player position to program
 * frames. A bridge is built from one wall reading enclosed by two host readings; from that single
 * pair it schedules future starts, projects wall times and stamps observations of recent renders.
 * The position rules are tested separately and again through evidence readings, which combine
 * both. Most cases sit just inside and just outside a limit, and the expected failure case tells
 * which rule refused the input.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>

#include "SorvantiAudio/Output/AudioHostClockBridge.h"
#include "SorvantiAudio/Output/AudioPlaybackPosition.h"
#include "SorvantiPlatform/AudioHostTime.h"

namespace sorvanti {
namespace {

using F = AudioHostClockFailure;
// Host ticks are treated as nanoseconds here, so a second is 1,000,000,000 ticks.
constexpr std::uint64_t second = 1'000'000'000ULL;
constexpr std::uint64_t ms = 1'000'000ULL;
constexpr WallInstant wall = 1'700'000'000.0;
constexpr std::uint64_t host = 5'000 * second;

// Returns the failure case, or nothing when the call succeeds. Only AudioHostClockFailure is
// caught; another exception type leaves this helper and fails the test, so those are checked with
// EXPECT_THROW instead.
template <typename Fn>
std::optional<F::Case> failure(Fn&& fn) {
    try {
        fn();
    } catch (const AudioHostClockFailure& error) {
        return error.errorCase();
    }
    return std::nullopt;
}

// A host clock that moves by a fixed step on every read.
class SteppingClock final : public Clock {
public:
    explicit SteppingClock(std::uint64_t step) : step_(step) {}
    double uptime() const override { return 1; }
    // Advances before returning, so the first read is host plus one step and the second host plus
    // two. The difference between two successive reads is exactly one step.
    std::uint64_t hostTicks() const override { return next_ += step_; }
    WallInstant wallNow() const override { return wall; }

private:
    std::uint64_t step_;
    // Mutable because the clock's read is const but has to move the clock on.
    mutable std::uint64_t next_ = host;
};

TEST(AudioHostClockBridgeTest, CaptureSpanBounds) {
    // The bridge takes the middle of the two host readings as its time: 9 ms apart gives host plus
    // 4.5 ms.
    const AudioHostClockBridge bridge(wall, host, host + 9 * ms);
    EXPECT_EQ(bridge.hostTime(), host + 9 * ms / 2);
    EXPECT_DOUBLE_EQ(bridge.captureSpanSeconds(), 0.009);
    EXPECT_EQ(AudioHostClockBridge(wall, host, host + 3).hostTime(), host + 1);  // halved rounding down
    // Exactly 10 ms is still accepted, and 11 ms is too slow.
    EXPECT_FALSE(failure([] { AudioHostClockBridge(wall, host, host + 10 * ms); }));
    EXPECT_EQ(failure([] { AudioHostClockBridge(wall, host, host + 11 * ms); }), F::Case::slowCapture);
    // A second reading before the first is an invalid capture, not a slow one. Unsigned
    // subtraction would turn this into a huge span, so the order has to be tested first.
    EXPECT_EQ(failure([] { AudioHostClockBridge(wall, host, host - 1); }), F::Case::invalidCapture);
    EXPECT_EQ(failure([] { AudioHostClockBridge(NAN, host, host); }), F::Case::invalidCapture);
    EXPECT_EQ(failure([] { AudioHostClockBridge(INFINITY, host, host); }), F::Case::invalidCapture);
}

TEST(AudioHostClockBridgeTest, CaptureReadsHostWallHost) {
    ManualClock clock(100.0, host, wall);
    const auto bridge = AudioHostClockBridge::capture(clock);
    EXPECT_EQ(bridge.hostTime(), host);
    EXPECT_EQ(bridge.wallTime(), wall);

    SteppingClock slow(11 * ms);
    std::optional<double> span;
    // The span is handed out even though the capture throws, so a caller can report how slow it
    // was.
    EXPECT_EQ(failure([&] { AudioHostClockBridge::capture(slow, span); }), F::Case::slowCapture);
    ASSERT_TRUE(span);
    EXPECT_DOUBLE_EQ(*span, 0.011);
    SteppingClock quick(2 * ms);
    const auto fine = AudioHostClockBridge::capture(quick, span);
    EXPECT_DOUBLE_EQ(*span, 0.002);
    // The reads fall at host plus 2 ms and host plus 4 ms, so the middle is host plus 3 ms.
    EXPECT_EQ(fine.hostTime(), host + 3 * ms);
}

TEST(AudioHostClockBridgeTest, SignedSecondsBetweenHostTimes) {
    EXPECT_DOUBLE_EQ(AudioHostClockBridge::seconds(host, host + 2 * second), 2.0);
    EXPECT_DOUBLE_EQ(AudioHostClockBridge::seconds(host + 2 * second, host), -2.0);
    // This distance doesn't fit a signed 64-bit integer, where it would read as minus one. The
    // sign therefore can't come from a plain signed subtraction.
    EXPECT_DOUBLE_EQ(AudioHostClockBridge::seconds(0, std::numeric_limits<std::uint64_t>::max()),
                     AudioHostTime::secondsForHostTime(std::numeric_limits<std::uint64_t>::max()));
}

TEST(AudioHostClockBridgeTest, FutureHostTimeWindow) {
    const AudioHostClockBridge bridge(1000.0, host, host);
    // 40 ms ahead is too close, while 400 ms ahead is accepted.
    EXPECT_EQ(failure([&] { bridge.futureHostTime(1000.04); }), F::Case::invalidStartTime);
    // The expected value repeats the subtraction because 1000.4 has no exact double form; a
    // literal 0.4 could round to another tick.
    EXPECT_EQ(bridge.futureHostTime(1000.4), host + AudioHostTime::hostTimeForSeconds(1000.4 - 1000.0));
    EXPECT_NEAR(static_cast<double>(bridge.futureHostTime(1000.4) - host), 0.4e9, 1.0);
    // The far limit of 30 seconds is included, and 31 seconds is refused.
    EXPECT_EQ(bridge.futureHostTime(1030.0), host + 30 * second);
    EXPECT_EQ(failure([&] { bridge.futureHostTime(1031.0); }), F::Case::invalidStartTime);
    EXPECT_EQ(failure([&] { bridge.futureHostTime(NAN); }), F::Case::invalidStartTime);
    // The bridge's host time lies one second below the largest value, so a start two seconds ahead
    // would wrap around. It is refused as an invalid start time.
    const AudioHostClockBridge nearEnd(1000.0, std::numeric_limits<std::uint64_t>::max() - second,
                                       std::numeric_limits<std::uint64_t>::max() - second);
    EXPECT_EQ(failure([&] { nearEnd.futureHostTime(1002.0); }), F::Case::invalidStartTime);
}

TEST(AudioHostClockBridgeTest, StartDeadlines) {
    // The arguments are the deadline, the present host time and the optional last render. A lead
    // of 20 ms is too short, whereas 50 ms, checked at the end, is enough.
    EXPECT_EQ(failure([] { AudioHostClockBridge::validateStartDeadline(host + 20 * ms, host, std::nullopt); }),
              F::Case::missedStartDeadline);
    EXPECT_FALSE(failure([] { AudioHostClockBridge::validateStartDeadline(host + 500 * ms, host, std::nullopt); }));
    // A last render ahead of now becomes the reference: 500 minus 480 leaves 20 ms, so the same
    // deadline that passed above is now missed.
    EXPECT_EQ(failure([] { AudioHostClockBridge::validateStartDeadline(host + 500 * ms, host, host + 480 * ms); }),
              F::Case::missedStartDeadline);
    // A last render before now does not move the reference back.
    EXPECT_FALSE(failure([] { AudioHostClockBridge::validateStartDeadline(host + 500 * ms, host, host - second); }));
    EXPECT_EQ(failure([] { AudioHostClockBridge::validateStartDeadline(host - second, host, std::nullopt); }),
              F::Case::missedStartDeadline);
    // Too far ahead is a different failure from too late: 31 seconds gives invalidStartTime, while
    // 30 seconds passes.
    EXPECT_EQ(failure([] { AudioHostClockBridge::validateStartDeadline(host + 31 * second, host, std::nullopt); }),
              F::Case::invalidStartTime);
    EXPECT_FALSE(failure([] { AudioHostClockBridge::validateStartDeadline(host + 30 * second, host, std::nullopt); }));
    EXPECT_FALSE(failure([] { AudioHostClockBridge::validateStartDeadline(host + 50 * ms, host, std::nullopt); }));
}

TEST(AudioHostClockBridgeTest, ProjectionWithinOneMinute) {
    const AudioHostClockBridge bridge(wall, host, host);
    // The limit holds in both directions from the bridge's time, and exactly 60 seconds ahead is
    // still projected.
    EXPECT_EQ(failure([&] { bridge.projectedWallTime(host - 61 * second); }), F::Case::projectionTooFar);
    EXPECT_EQ(failure([&] { bridge.projectedWallTime(host + 61 * second); }), F::Case::projectionTooFar);
    EXPECT_DOUBLE_EQ(bridge.projectedWallTime(host - 59 * second), wall - 59);
    EXPECT_DOUBLE_EQ(bridge.projectedWallTime(host + 60 * second), wall + 60);
}

TEST(AudioHostClockBridgeTest, ObservationsOfRecentRenders) {
    const AudioHostClockBridge bridge(wall, host, host);
    const auto epoch = UUID::random();
    // Without a device buffer, 300 ms away is stale on either side, while the 200 ms used further
    // down is accepted.
    EXPECT_EQ(failure([&] { bridge.observation(host - 300 * ms, 100, epoch); }), F::Case::staleRenderTime);
    EXPECT_EQ(failure([&] { bridge.observation(host + 300 * ms, 100, epoch); }), F::Case::staleRenderTime);
    // A device's I/O buffer further away, either side: its render time stands still for a cycle
    // and ends where the cycle's frames end.
    EXPECT_FALSE(failure([&] { bridge.observation(host - 2290 * ms, 100, epoch, 2.048); }));
    EXPECT_FALSE(failure([&] { bridge.observation(host + 2290 * ms, 100, epoch, 2.048); }));
    // The buffer length widens the window: 2290 ms is 242 ms beyond the 2048 ms buffer and passes,
    // but 2310 ms is 262 ms beyond it and fails.
    EXPECT_EQ(failure([&] { bridge.observation(host + 2310 * ms, 100, epoch, 2.048); }), F::Case::staleRenderTime);
    // The same widening applies to evidence readings. A 40 ms buffer can't cover a render 300 ms
    // old, but the 341 ms buffer below can.
    EXPECT_EQ(failure([&] { bridge.evidenceReading(host - 300 * ms, 100, epoch, 4096, PlaybackExtent::continuous(),
                                                   std::nullopt, 0.04); }),
              F::Case::staleRenderTime);
    EXPECT_FALSE(failure([&] {
        bridge.evidenceReading(host - 300 * ms, 100, epoch, 4096, PlaybackExtent::continuous(), std::nullopt, 0.341);
    }));

    const auto observation = bridge.observation(host - 200 * ms, 100, epoch);
    EXPECT_DOUBLE_EQ(observation.wallTime(), wall - 0.2);
    // The uptime is the render's host time in seconds, 5000 minus 0.2, and not the moment of
    // capture.
    EXPECT_DOUBLE_EQ(observation.uptime(), 4999.8);
    EXPECT_EQ(observation.frame(), 100);
    EXPECT_EQ(observation.outputEpoch(), epoch);
    // A negative frame is refused by the observation itself, with its own error type.
    EXPECT_THROW(bridge.observation(host, -1, epoch), PlaybackClockError);

    // Frame 100 lies within the 4096 submitted frames, so it passes the coverage check and becomes
    // the program position unchanged.
    const auto reading =
        bridge.evidenceReading(host - 200 * ms, 100, epoch, 4096, PlaybackExtent::continuous(), 0.012);
    EXPECT_DOUBLE_EQ(reading.nativeClock.renderToCaptureSeconds, 0.2);
    EXPECT_EQ(reading.nativeClock.observation, observation);
    EXPECT_EQ(reading.nativeClock.capturedAt, wall);
    EXPECT_EQ(reading.nativeClock.renderHostTime, host - 200 * ms);
    EXPECT_EQ(reading.nativeClock.reportedOutputPresentationLatencySeconds, 0.012);
    EXPECT_EQ(reading.programThroughFrame, 100);
}

TEST(AudioHostClockBridgeTest, ReportedLatencyKeptOnlyWhenPositiveAndFinite) {
    const AudioHostClockBridge bridge(wall, host, host);
    const auto epoch = UUID::random();
    // Each of these latencies drops only the latency field; the reading itself still succeeds.
    for (const double latency : {0.0, -0.01, double(INFINITY), double(NAN)}) {
        const auto reading = bridge.evidenceReading(host, 0, epoch, 4096, 10000, latency);
        EXPECT_FALSE(reading.nativeClock.reportedOutputPresentationLatencySeconds) << latency;
    }
    EXPECT_FALSE(bridge.evidenceReading(host, 0, epoch, 4096, 10000, std::nullopt)
                     .nativeClock.reportedOutputPresentationLatencySeconds);
}

TEST(AudioHostClockBridgeTest, EvidenceReadingChecksCoverage) {
    const AudioHostClockBridge bridge(wall, host, host);
    const auto epoch = UUID::random();
    // Frame 5000 lies past the 4096 submitted frames while the program of 10000 is not fully
    // supplied, so the position can't be right.
    EXPECT_EQ(failure([&] { bridge.evidenceReading(host, 5000, epoch, 4096, 10000, std::nullopt); }),
              F::Case::invalidPlayerTime);
    // Once all 10000 frames are submitted, the player may run on, and its position is held at the
    // program's end.
    EXPECT_EQ(bridge.evidenceReading(host, 12000, epoch, 10000, 10000, std::nullopt).programThroughFrame, 10000);
}

TEST(AudioPlaybackPositionTest, CoverageRule) {
    struct Case {
        std::int64_t player, submitted;
        std::optional<std::int64_t> end;
        std::optional<std::int64_t> result;
    };
    // Columns are player frame, submitted frames, program end and result, with an empty result
    // meaning refusal. Player 12000 is clamped to 10000 only because submission has reached the
    // end. Submitting 12000 frames of a 10000 frame program is refused even for player frame 100,
    // and so is a program of zero frames.
    const Case cases[] = {
        {16384, 16384, std::nullopt, 16384}, {16385, 16384, std::nullopt, std::nullopt},
        {0, 0, std::nullopt, 0},             {-1, 10, std::nullopt, std::nullopt},
        {1, -1, std::nullopt, std::nullopt}, {12000, 10000, 10000, 10000},
        {9000, 10000, 10000, 9000},          {8193, 8192, 10000, std::nullopt},
        {8192, 8192, 10000, 8192},           {100, 12000, 10000, std::nullopt},
        {0, 0, 0, std::nullopt},
    };
    for (const auto& c : cases) {
        // The extent is built outside the failure helper, so for the zero-length row the refusal
        // must come from coverage.
        const auto extent = c.end ? PlaybackExtent::finite(*c.end) : PlaybackExtent::continuous();
        if (c.result) {
            EXPECT_EQ(AudioPlaybackPosition::coverage(c.player, c.submitted, extent), *c.result) << c.player;
        } else {
            EXPECT_EQ(failure([&] { AudioPlaybackPosition::coverage(c.player, c.submitted, extent); }),
                      F::Case::invalidPlayerTime)
                << c.player << " " << c.submitted;
        }
    }
}

TEST(AudioPlaybackPositionTest, AbsoluteFrame) {
    EXPECT_EQ(AudioPlaybackPosition::absoluteFrame(10, 48000), 48010);
    EXPECT_EQ(failure([] { AudioPlaybackPosition::absoluteFrame(-1, 0); }), F::Case::invalidPlayerTime);
    EXPECT_EQ(failure([] { AudioPlaybackPosition::absoluteFrame(0, -1); }), F::Case::invalidPlayerTime);
    // A sum beyond the 64-bit range raises the buffer window's error, not the clock failure that
    // negative inputs give.
    EXPECT_THROW(AudioPlaybackPosition::absoluteFrame(std::numeric_limits<std::int64_t>::max(), 1), BufferWindowError);
}

}  // namespace
}  // namespace sorvanti
