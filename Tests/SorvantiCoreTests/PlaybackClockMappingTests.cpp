/*
 * Checks how wall-clock instants become audio frame numbers and how far ahead frames may be
 * planned. A mapping ties an anchor observation (wall time, uptime, frame, epoch) to a sample
 * rate, and validates a current observation before it converts an instant. A planned start does
 * the same conversion from a chosen wall time and frame, without observations, and can be
 * projected forward. The planning horizon limits block sizes to a frame range and leaves the
 * remaining rules to the extent.
 */
#include "SorvantiCore/PlaybackClockMapping.h"
#include "SorvantiCore/PlaybackPlanningHorizon.h"
#include "SorvantiCore/PlaybackPlannedStart.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

namespace sorvanti {
namespace {

using C = PlaybackClockError::Case;

// Doubles of this size are about 0.24 microseconds apart, roughly a hundredth of a frame at 48000
// Hz, so adding small offsets to W still selects the intended frame.
constexpr double W = 1717970400.0;
// Observations share this id by default and so belong to one output epoch; a test passes a fresh
// random id to break that link.
const UUID epoch = UUID::random();

PlaybackClockObservation observation(double wall, double uptime, std::int64_t frame, UUID run = epoch) {
    return PlaybackClockObservation(wall, uptime, frame, run);
}

template <typename E>
typename E::Case failureOf(const std::function<void()>& body) {
    try {
        body();
    } catch (const E& error) {
        return error.errorCase();
    }
    // The value returned below could equal the case a caller expects, so this recorded failure is
    // what makes a missing exception visible.
    ADD_FAILURE() << "no error";
    return typename E::Case{};
}

C clockFailure(const std::function<void()>& body) { return failureOf<PlaybackClockError>(body); }

TEST(PlaybackClockMappingTests, MapsInstantsToFrames) {
    PlaybackClockObservation anchor = observation(W, 100, 0);
    PlaybackClockMapping mapping(anchor, 48000, 1, 1);
    EXPECT_EQ(mapping.frame(W + 1.5, 0, anchor), 72000);
    // Half a frame after the anchor already gives frame 1, because a fraction of a frame is
    // rounded up.
    EXPECT_EQ(mapping.frame(W + 1.0 / 96000, 0, anchor), 1);
    EXPECT_EQ(mapping.frame(W, 0, anchor), 0);
    // The horizon includes its end: exactly 86400 s gives 86400 * 48000 = 4147200000, and half a
    // second more is refused.
    EXPECT_EQ(mapping.frame(W + 86400, 0, anchor), 4147200000);
    EXPECT_EQ(clockFailure([&] { mapping.frame(W + 86400.5, 0, anchor); }), C::horizonExceeded);
    EXPECT_EQ(clockFailure([&] { mapping.frame(W - 0.001, 0, anchor); }), C::eventBeforeAnchor);
    EXPECT_EQ(clockFailure([&] { mapping.frame(std::nan(""), 0, anchor); }), C::invalidObservation);

    PlaybackClockObservation later = observation(W + 1000.0 / 48000, 100 + 1000.0 / 48000, 1000);
    // The second argument is the frame up to which audio is already prepared. It may not lie
    // behind the current observation, so 999 against 1000 is invalid. With 1000 prepared, an
    // instant that maps to frame 500 comes too late.
    EXPECT_EQ(clockFailure([&] { mapping.frame(W + 1, 999, later); }), C::invalidObservation);
    EXPECT_EQ(clockFailure([&] { mapping.frame(W + 500.0 / 48000, 1000, later); }), C::alreadyPrepared);
    // The result is still counted from the anchor, not from the later observation: 1 s * 48000 =
    // 48000.
    EXPECT_EQ(mapping.frame(W + 1, 1000, later), 48000);
    // The current observation is validated first.
    EXPECT_EQ(clockFailure([&] { mapping.frame(W - 1, 0, observation(W, 100, 0, UUID::random())); }),
              C::differentOutputEpoch);

    // At 44100 Hz and from a non-zero anchor frame.
    PlaybackClockObservation anchor44 = observation(W, 5, 10);
    PlaybackClockMapping mapping44(anchor44, 44100, 0, 0);
    EXPECT_EQ(mapping44.frame(W + 2, 10, anchor44), 10 + 88200);
    EXPECT_EQ(mapping44.frame(W + 86400, 10, anchor44), 10 + 3810240000);
}

TEST(PlaybackClockMappingTests, MappingNearTheFrameLimitReportsHorizonExceeded) {
    const std::int64_t top = std::numeric_limits<std::int64_t>::max() - 10;
    PlaybackClockObservation anchor = observation(W, 0, top);
    PlaybackClockMapping mapping(anchor, 48000, 5, 5);
    EXPECT_EQ(mapping.frame(W, top, anchor), top);
    // One second needs 48000 more frames, but only 10 remain below the int64 maximum, so an error
    // is raised instead of an overflow.
    EXPECT_EQ(clockFailure([&] { mapping.frame(W + 1, top, anchor); }), C::horizonExceeded);
}

TEST(PlaybackClockMappingTests, Validation) {
    PlaybackClockObservation anchor = observation(W, 100, 48000);
    // The first tolerance limits wall time against uptime, the second limits audio time against
    // uptime, both in seconds since the anchor.
    PlaybackClockMapping strict(anchor, 48000, 1, 0.5);
    EXPECT_NO_THROW(strict.validate(anchor));
    EXPECT_EQ(clockFailure([&] { strict.validate(observation(W, 100, 48000, UUID::random())); }),
              C::differentOutputEpoch);
    EXPECT_EQ(clockFailure([&] { strict.validate(observation(W, 99.9, 48000)); }), C::backwardsClock);
    EXPECT_EQ(clockFailure([&] { strict.validate(observation(W, 100, 47999)); }), C::backwardsClock);
    // Epoch before direction.
    EXPECT_EQ(clockFailure([&] { strict.validate(observation(W, 0, 0, UUID::random())); }), C::differentOutputEpoch);
    // Wall +12 s over uptime +10 s.
    EXPECT_EQ(clockFailure([&] { strict.validate(observation(W + 12, 110, 48000 + 480000)); }), C::wallClockChanged);
    // Only the wall clock is off here: 480000 frames are 10 s and match the uptime, so the check
    // that ignores wall time passes.
    EXPECT_NO_THROW(strict.validateAudioProgress(observation(W + 12, 110, 48000 + 480000)));
    // 480000 frames over 11 s of uptime.
    PlaybackClockObservation drifted = observation(W + 11, 111, 48000 + 480000);
    // Wall time and uptime agree at 11 s, but the audio advanced only 10 s. The gap of 1 s exceeds
    // 0.5 and is still accepted by the loose mapping, whose limit of 1 is inclusive.
    EXPECT_EQ(clockFailure([&] { strict.validate(drifted); }), C::audioClockDrift);
    EXPECT_EQ(clockFailure([&] { strict.validateAudioProgress(drifted); }), C::audioClockDrift);
    PlaybackClockMapping loose(anchor, 48000, 1, 1);
    EXPECT_NO_THROW(loose.validate(drifted));
    // The wall test comes before the audio test.
    EXPECT_EQ(clockFailure([&] { strict.validate(observation(W + 20, 111, 48000 + 480000)); }), C::wallClockChanged);
}

TEST(PlaybackClockMappingTests, SettingsBounds) {
    PlaybackClockObservation anchor = observation(W, 0, 0);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    for (double tolerance : {0.0, 5.0}) {
        EXPECT_NO_THROW(PlaybackClockMapping(anchor, 48000, tolerance, tolerance));
    }
    // NaN is listed because it compares false with both bounds, so a check written only as "below
    // 0 or above 5" would let it in.
    for (double tolerance : {5.0001, -0.1, inf, nan}) {
        EXPECT_EQ(clockFailure([&] { PlaybackClockMapping(anchor, 48000, tolerance, 1); }), C::invalidTolerance);
        EXPECT_EQ(clockFailure([&] { PlaybackClockMapping(anchor, 48000, 1, tolerance); }), C::invalidTolerance);
    }
    EXPECT_NO_THROW(PlaybackClockMapping(anchor, 44100, 1, 1));
    // A rate of 32000 is refused by all three types, each with its own error: invalidTolerance
    // here, invalidHorizon and invalidObservation below.
    EXPECT_EQ(clockFailure([&] { PlaybackClockMapping(anchor, 32000, 1, 1); }), C::invalidTolerance);
    EXPECT_EQ(failureOf<PlaybackPlanningError>([] { PlaybackPlanningHorizon(0, 1000, 32000); }),
              PlaybackPlanningError::Case::invalidHorizon);
    EXPECT_EQ(clockFailure([] { PlaybackPlannedStart(W, 0, 32000); }), C::invalidObservation);
    EXPECT_EQ(clockFailure([] { PlaybackPlannedStart(W, 0, 32000, PlaybackExtent::continuous()); }),
              C::invalidObservation);
}

TEST(PlaybackPlanningHorizonTests, NextFrameCount) {
    using P = PlaybackPlanningError::Case;
    PlaybackPlanningHorizon horizon(0, 1000, 48000);
    PlaybackExtent continuous = PlaybackExtent::continuous();
    EXPECT_EQ(horizon.nextFrameCount(0, continuous, 128), 128);
    // The block must fit whole: 872 + 128 = 1000 just reaches the end, while 900 + 128 = 1028
    // gives 0 and is not shortened to 100.
    EXPECT_EQ(horizon.nextFrameCount(872, continuous, 128), 128);
    EXPECT_EQ(horizon.nextFrameCount(900, continuous, 128), 0);
    EXPECT_EQ(horizon.nextFrameCount(1000, continuous, 128), 0);
    EXPECT_EQ(failureOf<PlaybackPlanningError>([&] { horizon.nextFrameCount(1001, continuous, 128); }),
              P::outsideHorizon);
    PlaybackPlanningHorizon later(500, 100000, 48000);
    EXPECT_EQ(failureOf<PlaybackPlanningError>([&] { later.nextFrameCount(499, continuous, 128); }),
              P::outsideHorizon);
    // The extent's limits apply within the horizon; its errors pass through.
    EXPECT_EQ(later.nextFrameCount(900, PlaybackExtent::finite(1000), 512), 100);
    EXPECT_EQ(later.nextFrameCount(1000, PlaybackExtent::finite(1000), 512), 0);
    EXPECT_EQ(failureOf<BufferWindowError>([&] { later.nextFrameCount(1001, PlaybackExtent::finite(1000), 512); }),
              BufferWindowError::Case::invalidReservation);
    EXPECT_EQ(failureOf<BufferWindowError>([&] { later.nextFrameCount(600, continuous, 127); }),
              BufferWindowError::Case::invalidConfiguration);

    // A horizon may span at most 86400 s at its rate, measured from its first frame, which is why
    // the second one may end at 10 + 3810240000.
    EXPECT_NO_THROW(PlaybackPlanningHorizon(0, 4147200000, 48000));
    EXPECT_NO_THROW(PlaybackPlanningHorizon(10, 10 + 3810240000, 44100));
    for (auto [first, through] : std::vector<std::pair<std::int64_t, std::int64_t>>{
             {0, 4147200001}, {5, 5}, {-1, 100}, {100, 50}}) {
        EXPECT_EQ(failureOf<PlaybackPlanningError>([&] { PlaybackPlanningHorizon(first, through, 48000); }),
                  P::invalidHorizon);
    }
}

TEST(PlaybackPlannedStartTests, Construction) {
    PlaybackPlannedStart day(W, 0, 48000);
    // Without an extent argument, a start at frame 0 gets a finite one of 86400 s at the given
    // rate.
    EXPECT_EQ(day.extent(), PlaybackExtent::finite(4147200000));
    EXPECT_EQ(PlaybackPlannedStart(W, 0, 44100).extent(), PlaybackExtent::finite(3810240000));
    EXPECT_EQ(clockFailure([] { PlaybackPlannedStart(W, 0, 48000, PlaybackExtent::finite(0)); }), C::invalidObservation);
    // The start must lie before the end, since 1000 of 1000 leaves nothing to play; 999 leaves one
    // frame and is accepted below.
    EXPECT_EQ(clockFailure([] { PlaybackPlannedStart(W, 1000, 48000, PlaybackExtent::finite(1000)); }),
              C::invalidObservation);
    EXPECT_EQ(clockFailure([] { PlaybackPlannedStart(W, -1, 48000, PlaybackExtent::continuous()); }),
              C::invalidObservation);
    EXPECT_EQ(clockFailure([] { PlaybackPlannedStart(INFINITY, 0, 48000, PlaybackExtent::continuous()); }),
              C::invalidObservation);
    EXPECT_NO_THROW(PlaybackPlannedStart(W, 999, 48000, PlaybackExtent::finite(1000)));
    // Frame 48000 lies inside the extent, yet this finite start refuses projection; the next test
    // projects continuous ones.
    EXPECT_EQ(clockFailure([&] { day.projected(48000); }), C::invalidObservation);
}

TEST(PlaybackPlannedStartTests, ProjectionComputesFromTheReference) {
    PlaybackPlannedStart start(W, 0, 48000, PlaybackExtent::continuous());
    PlaybackPlannedStart at72000 = start.projected(72000);
    EXPECT_EQ(at72000.frame(), 72000);
    EXPECT_EQ(at72000.wallTime(), W + 1.5);
    PlaybackPlannedStart at96000 = at72000.projected(96000);
    EXPECT_EQ(at96000.wallTime(), W + 2);
    // Both routes compare equal, so a projected start still computes from the original reference
    // and not from the intermediate point.
    EXPECT_EQ(at96000, start.projected(96000));
    EXPECT_EQ(clockFailure([&] { at72000.projected(71999); }), C::invalidObservation);

    // Many small steps land where one step does.
    PlaybackPlannedStart stepped = start;
    // A step of 4096 / 48000 s has no exact binary form, so adding up 1000 steps would collect
    // rounding error and could fail the exact comparison below.
    for (int i = 1; i <= 1000; ++i) stepped = stepped.projected(i * 4096);
    EXPECT_EQ(stepped.wallTime(), start.projected(1000 * 4096).wallTime());

    EXPECT_EQ(at72000.frame(W + 1.5, 72000), 72000);
    // The offset from W counts, not the one from the projected start: 1.75 * 48000 = 84000.
    EXPECT_EQ(at72000.frame(W + 1.75, 72000), 84000);
    EXPECT_EQ(clockFailure([&] { at72000.frame(W + 1.75, 90000); }), C::alreadyPrepared);
    // Prepared frame 60000 lies before this start's own frame 72000, which makes the argument
    // invalid rather than the event late.
    EXPECT_EQ(clockFailure([&] { at72000.frame(W + 1.75, 60000); }), C::invalidObservation);
    EXPECT_EQ(clockFailure([&] { at72000.frame(W + 1.5, 72001); }), C::alreadyPrepared);
    EXPECT_EQ(clockFailure([&] { at72000.frame(W + 1.4, 72000); }), C::eventBeforeAnchor);
    // The 86400 s limit runs from the projected wall time W + 1.5, and its exact end is still
    // accepted on the next line.
    EXPECT_EQ(clockFailure([&] { at72000.frame(W + 1.5 + 86400.001, 72000); }), C::horizonExceeded);
    EXPECT_EQ(at72000.frame(W + 1.5 + 86400, 72000), 72000 + 4147200000);
    EXPECT_EQ(clockFailure([&] { at72000.frame(NAN, 72000); }), C::invalidObservation);
}

TEST(PlaybackPlannedStartTests, FiniteExtentEndsTheMapping) {
    PlaybackPlannedStart start(W, 0, 48000, PlaybackExtent::finite(96000));
    EXPECT_EQ(start.frame(W + 1.0 / 96000, 0), 1);
    // The product 1.9999 * 48000 is 95995.2, and rounding up gives 95996, so the frame does not
    // begin before the requested instant.
    EXPECT_EQ(start.frame(W + 1.9999, 0), 95996);
    // The end frame is exclusive: 2 s maps to 96000, which is no longer part of the extent.
    EXPECT_EQ(clockFailure([&] { start.frame(W + 2, 0); }), C::horizonExceeded);
    PlaybackPlannedStart day(W, 0, 48000);
    EXPECT_EQ(day.frame(W + 86399.5, 0), 4147176000);
    // Unlike the continuous start above, exactly 86400 s fails here, because it lands on the end
    // of the default extent.
    EXPECT_EQ(clockFailure([&] { day.frame(W + 86400, 0); }), C::horizonExceeded);
}

}  // namespace
}  // namespace sorvanti
