/*
 * Runs a table of wall time, uptime and frame triples through the PlaybackClockObservation
 * constructor: accepted rows must give back their frame and output epoch, and refused rows must
 * throw PlaybackClockError with invalidObservation.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "SorvantiCore/PlaybackClockObservation.h"

namespace sorvanti {
namespace {

TEST(PlaybackClockObservationTest, RefusesValuesThatAreNotFiniteOrNegative) {
    const auto epoch = UUID::random();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double wall, uptime;
        std::int64_t frame;
        bool valid;
    };
    // A negative wall time is accepted, while uptime and frame must be at least zero. A refused
    // row breaks just one value, so a failure points at one check.
    const Case cases[] = {
        {1.7e9, 0, 0, true},       {1.7e9, 100.5, 48000, true}, {-5, 1, 1, true},
        {inf, 1, 1, false},        {NAN, 1, 1, false},          {1.7e9, -0.001, 1, false},
        {1.7e9, inf, 1, false},    {1.7e9, NAN, 1, false},      {1.7e9, 1, -1, false},
    };
    for (const auto& c : cases) {
        if (c.valid) {
            const PlaybackClockObservation observation(c.wall, c.uptime, c.frame, epoch);
            EXPECT_EQ(observation.frame(), c.frame);
            EXPECT_EQ(observation.outputEpoch(), epoch);
        } else {
            try {
                PlaybackClockObservation(c.wall, c.uptime, c.frame, epoch);
                ADD_FAILURE() << c.wall << " " << c.uptime << " " << c.frame;
            } catch (const PlaybackClockError& error) {
                EXPECT_EQ(error.errorCase(), PlaybackClockError::Case::invalidObservation);
            }
        }
    }
}

}  // namespace
}  // namespace sorvanti
