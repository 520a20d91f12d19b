/*
 * Checks, to the last bit, float arithmetic that rounds upward so that a peak estimate does not
 * fall below the real peak, and the audition gain built on it. The first test fixes the arithmetic
 * itself, the second derives gain and bound from a program peak, and the last two cover the JSON
 * form and the peaks that are refused. Many expected values are a float plus or minus a count of
 * its smallest steps, so an added or missing rounding shows up as a failure.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "SorvantiAudio/Output/AudioSessionFailure.h"
#include "SorvantiAudio/Output/CompactAuditionLevel.h"
#include "SorvantiAudio/Output/PCMAmplitudeBound.h"

namespace sorvanti {
namespace {

// Moves toward zero one representable float at a time. From 1.0, five steps give 1 - 5 × 2^-24,
// because floats just below 1 lie 2^-24 apart.
float stepsDown(float value, int steps) {
    for (int i = 0; i < steps; ++i) value = std::nextafter(value, 0.0f);
    return value;
}

TEST(PCMAmplitudeBoundTests, ScaleAndSum) {
    const double inf = std::numeric_limits<double>::infinity();
    // Zero wins even against infinity, where a plain product would be NaN.
    EXPECT_EQ(PCMAmplitudeBound::scale(0, inf), 0.0);
    EXPECT_EQ(PCMAmplitudeBound::scale(inf, 0), 0.0);
    EXPECT_EQ(PCMAmplitudeBound::scale(-0.0, 3), 0.0);
    // 1 × 1: each operand steps to 1 + 2^-23, the product rounds to 1 + 2^-22, then one more step.
    EXPECT_EQ(PCMAmplitudeBound::scale(1, 1), 1.0 + 3 * std::ldexp(1.0, -23));
    EXPECT_TRUE(std::isnan(PCMAmplitudeBound::scale(std::nan(""), 1)));
    EXPECT_EQ(PCMAmplitudeBound::scale(inf, 1), inf);

    // The zero cases return the other operand without rounding it to single precision.
    EXPECT_EQ(PCMAmplitudeBound::sum(0, 0.1), 0.1);
    EXPECT_EQ(PCMAmplitudeBound::sum(0.1, 0), 0.1);
    // The operands step up to 0.25 + 2^-25 and 0.5 + 2^-24. Their sum lies 1.5 float steps above
    // 0.75, the tie rounds to the even neighbour at 2 steps, and a final step makes 3 × 2^-24.
    EXPECT_EQ(PCMAmplitudeBound::sum(0.25, 0.5), 0.75 + 3 * std::ldexp(1.0, -24));
    EXPECT_EQ(PCMAmplitudeBound::up(-0.0f), std::numeric_limits<float>::denorm_min());
    EXPECT_EQ(PCMAmplitudeBound::up(std::numeric_limits<float>::infinity()),
              std::numeric_limits<float>::infinity());
}

TEST(PCMAmplitudeBoundTests, AuditionLevelWorkedValues) {
    const float ceilingStepDown = std::nextafter(static_cast<float>(0.025), 0.0f);
    struct Case {
        double peak;
        float gain;
        double trialBound;  // negative: check the single-step-below-ceiling rule instead
    };
    // For the nonzero peaks the gain is 0.025 / peak less five float steps. The step shrinks with
    // the gain: 2^-24 just below 1, 2^-28 near 0.05 and 2^-29 near 0.025.
    const std::vector<Case> cases = {
        {0, 1.0f, 0},
        {-0.0, 1.0f, 0},
        {0.025, static_cast<float>(1.0 - 5 * std::ldexp(1.0, -24)), ceilingStepDown},
        {0.5, static_cast<float>(static_cast<double>(static_cast<float>(0.05)) - 5 * std::ldexp(1.0, -28)),
         ceilingStepDown},
        {1, static_cast<float>(static_cast<double>(static_cast<float>(0.025)) - 5 * std::ldexp(1.0, -29)),
         ceilingStepDown},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.peak);
        CompactAuditionLevel level(c.peak);
        EXPECT_EQ(level.trialOutputGain, c.gain);
        EXPECT_EQ(level.trialSamplePeakUpperBound, c.trialBound);
        EXPECT_EQ(level.programSamplePeakUpperBound, c.peak);
    }
    EXPECT_EQ(CompactAuditionLevel(0.025).trialOutputGain, stepsDown(1.0f, 5));
    EXPECT_EQ(CompactAuditionLevel(1).trialOutputGain, stepsDown(static_cast<float>(0.025), 5));

    // 0.01 is under the ceiling at full gain, so the gain stays exactly 1, yet the bound still
    // ends slightly above the peak.
    CompactAuditionLevel quiet(0.01);
    EXPECT_EQ(quiet.trialOutputGain, 1.0f);
    EXPECT_GT(quiet.trialSamplePeakUpperBound, 0.01);
    EXPECT_LT(quiet.trialSamplePeakUpperBound, 0.0100001);
}

TEST(PCMAmplitudeBoundTests, AuditionLevelJsonRoundTripsExactly) {
    const CompactAuditionLevel level(0.5);
    const std::string text = writeJson(level.json());
    EXPECT_EQ(text.rfind("{\"programSamplePeakUpperBound\":0.5,\"trialOutputGain\":", 0), 0u) << text;
    EXPECT_EQ(CompactAuditionLevel::fromJson(JsonObjectReader::parse(text)), level);
    EXPECT_EQ(CompactAuditionLevel::fromJson(JsonObjectReader::parse(
                  R"({"programSamplePeakUpperBound":0,"trialOutputGain":1,"trialSamplePeakUpperBound":0,"x":1})")),
              CompactAuditionLevel(0));
    // The first text lacks a key; the second holds a gain that is finite as a double but too large
    // for a float.
    for (const char* bad : {R"({"programSamplePeakUpperBound":0,"trialOutputGain":1})",
                            R"({"programSamplePeakUpperBound":0,"trialOutputGain":1e300,"trialSamplePeakUpperBound":0})"}) {
        EXPECT_THROW(CompactAuditionLevel::fromJson(JsonObjectReader::parse(bad)), JsonError) << bad;
    }
}

TEST(PCMAmplitudeBoundTests, AuditionLevelRefusesUnusablePeaks) {
    for (double peak : {-0.1, std::numeric_limits<double>::infinity(), std::nan(""), 1e300}) {
        SCOPED_TRACE(peak);
        try {
            CompactAuditionLevel level(peak);
            ADD_FAILURE() << "accepted";
        } catch (const AudioSessionFailure& e) {
            EXPECT_EQ(e, AudioSessionFailure::Case::invalidState);
        }
    }
}

}  // namespace
}  // namespace sorvanti
