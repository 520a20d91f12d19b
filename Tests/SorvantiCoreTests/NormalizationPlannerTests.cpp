/*
 * Builds small loudness measurements and policies, passes them to NormalizationPlanner::makePlan,
 * and checks the plan that comes back or the error that is thrown. Nearly all cases start from one
 * shared digest, used both as the content hash and inside the measurement, so a test reaches the
 * gain arithmetic unless it breaks an input on purpose. The failure helper turns a thrown error
 * into a comparable case, while accepted inputs are checked on the plan itself. The last test
 * covers the JSON form of the measurement, the policy and the limit reasons.
 */
#include "SorvantiCore/NormalizationPlanner.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace sorvanti {
namespace {

using R = GainLimitReason;
using C = NormalizationError::Case;

// Exactly 64 hex digits, all letters in lower case, so that changed length, changed case and
// foreign characters can each be tested as a single departure from it.
const std::string digest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

LoudnessMeasurement measurement(double lufs, double peak, AudioRepresentation rep = AudioRepresentation::stereo) {
    return LoudnessMeasurement{digest, rep, lufs, peak};
}

C failure(std::string_view content, AudioRepresentation rep, const LoudnessMeasurement& m,
          const NormalizationPolicy& p) {
    // The plan is discarded because only the throw matters. An exception of another type is not
    // caught here and fails the test through GoogleTest.
    try {
        NormalizationPlanner::makePlan(content, rep, m, p);
    } catch (const NormalizationError& error) {
        return error.errorCase();
    }
    // ADD_FAILURE does not leave the function, so a value must still be returned. The test fails
    // even where the caller happens to expect invalidMeasurement.
    ADD_FAILURE() << "planned";
    return C::invalidMeasurement;
}

TEST(NormalizationPlannerTests, Examples) {
    struct Case {
        double lufs, peak, target, maxPeak, boost;
        double gain;
        std::vector<R> limits;
    };
    // The gain is the smallest of target minus loudness, peak ceiling minus peak, and maximum
    // boost. In the first row these are 7, 2 and 6, so the gain is 2 and only peakHeadroom is
    // listed, although the boost limit is also below 7. In the fourth row they are 7, 3 and 3, and
    // the tie lists both reasons, headroom first. The last row shows that attenuation passes a
    // maximum boost of 0.
    for (const Case& c : std::vector<Case>{
             {-23, -3, -16, -1, 6, 2, {R::peakHeadroom}},
             {-20, -10, -16, -1, 3, 3, {R::maximumBoost}},
             {-20, -5, -16, -1, 6, 4, {}},
             {-23, -4, -16, -1, 3, 3, {R::peakHeadroom, R::maximumBoost}},
             {-10, -0.5, -16, -1, 0, -6, {}},
         }) {
        NormalizationPlan plan = NormalizationPlanner::makePlan(digest, AudioRepresentation::stereo,
                                                                measurement(c.lufs, c.peak),
                                                                NormalizationPolicy{c.target, c.maxPeak, c.boost});
        EXPECT_EQ(plan, (NormalizationPlan{c.gain, c.lufs + c.gain, c.peak + c.gain, c.limits})) << c.lufs;
    }
    NormalizationPlan first = NormalizationPlanner::makePlan(digest, AudioRepresentation::stereo, measurement(-23, -3),
                                                             NormalizationPolicy{-16, -1, 6});
    EXPECT_EQ(first.predictedLUFS, -21);
    EXPECT_EQ(first.predictedTruePeakDBTP, -1);
}

TEST(NormalizationPlannerTests, LinearGain) {
    NormalizationPlan plan{-6, 0, 0, {}};
    // Decibels convert as amplitude, 10^(gain/20), so -6 dB gives about 0.501. The power form with
    // a divisor of 10 would give about 0.251.
    EXPECT_NEAR(plan.linearGain(), 0.501187, 1e-6);
    EXPECT_EQ((NormalizationPlan{0, 0, 0, {}}).linearGain(), 1.0);
}

TEST(NormalizationPlannerTests, DigestsCompareIgnoringCase) {
    std::string upper = "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF";
    LoudnessMeasurement m = measurement(-20, -5);
    m.contentSHA256 = upper;
    NormalizationPolicy policy{-16, -1, 6};
    EXPECT_NO_THROW(NormalizationPlanner::makePlan(digest, AudioRepresentation::stereo, m, policy));
    EXPECT_NO_THROW(NormalizationPlanner::makePlan(upper, AudioRepresentation::stereo, measurement(-20, -5), policy));

    std::string other = digest;
    // The changed string is still 64 valid hex digits, so it passes the format check and can fail
    // only on comparison.
    other[0] = '1';
    EXPECT_EQ(failure(other, AudioRepresentation::stereo, measurement(-20, -5), policy), C::contentMismatch);
    for (std::string bad : {digest.substr(1), digest + "0", std::string(64, 'g'), std::string(63, 'a') + " ", std::string()}) {
        EXPECT_EQ(failure(bad, AudioRepresentation::stereo, measurement(-20, -5), policy), C::invalidContentHash);
        LoudnessMeasurement badMeasurement = measurement(-20, -5);
        // The same malformed text now sits in the measurement while the content hash is valid. It
        // must be reported as a bad hash, not as a mismatch between the two.
        badMeasurement.contentSHA256 = bad;
        EXPECT_EQ(failure(digest, AudioRepresentation::stereo, badMeasurement, policy), C::invalidContentHash);
    }
}

// Each of the first five calls repairs the fault reported by the one before and leaves the later
// ones in place, so every result shows which check runs next. Reordering the checks in makePlan
// would change the error a caller sees.
TEST(NormalizationPlannerTests, CheckOrder) {
    NormalizationPolicy badPolicy{0, 0, 0};
    LoudnessMeasurement badMeasurement = measurement(50, 50);
    // Hash before everything, then content, representation, measurement, policy.
    EXPECT_EQ(failure("x", AudioRepresentation::mono, badMeasurement, badPolicy), C::invalidContentHash);
    std::string other(64, 'f');
    EXPECT_EQ(failure(other, AudioRepresentation::mono, badMeasurement, badPolicy), C::contentMismatch);
    EXPECT_EQ(failure(digest, AudioRepresentation::mono, badMeasurement, badPolicy), C::representationMismatch);
    EXPECT_EQ(failure(digest, AudioRepresentation::stereo, badMeasurement, badPolicy), C::invalidMeasurement);
    EXPECT_EQ(failure(digest, AudioRepresentation::stereo, measurement(-20, -5), badPolicy), C::invalidPolicy);
    // A stereo measurement offered for mono fails even with matching digests.
    EXPECT_EQ(failure(digest, AudioRepresentation::mono, measurement(-20, -5), {-16, -1, 6}), C::representationMismatch);
}

TEST(NormalizationPlannerTests, RangeBoundsIncludeBothEnds) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    NormalizationPolicy policy{-16, -1, 6};
    // Returns a bool instead of going through failure, which would record a test failure for each
    // input that is accepted.
    auto plans = [&](double lufs, double peak, NormalizationPolicy p) {
        try {
            NormalizationPlanner::makePlan(digest, AudioRepresentation::stereo, measurement(lufs, peak), p);
            return true;
        } catch (const NormalizationError&) {
            return false;
        }
    };
    for (double lufs : {-99.0, 5.0}) EXPECT_TRUE(plans(lufs, -3, policy)) << lufs;
    for (double peak : {-99.0, 12.0}) EXPECT_TRUE(plans(-20, peak, policy)) << peak;
    // NaN compares false with everything, so a check written only as "below minimum or above
    // maximum" would let it through. These values therefore guard more than the two ends.
    for (double lufs : {5.000001, -99.000001, nan, inf, -inf}) {
        EXPECT_EQ(failure(digest, AudioRepresentation::stereo, measurement(lufs, -3), policy), C::invalidMeasurement);
    }
    for (double peak : {12.000001, -99.5, nan, inf}) {
        EXPECT_EQ(failure(digest, AudioRepresentation::stereo, measurement(-20, peak), policy), C::invalidMeasurement);
    }
    // The two policies put all three fields at their lowest and then their highest allowed values:
    // target -70 to -5, peak ceiling -20 to 0, boost 0 to 12.
    for (NormalizationPolicy p : {NormalizationPolicy{-70, -20, 0}, NormalizationPolicy{-5, 0, 12}}) {
        EXPECT_TRUE(plans(-20, -5, p));
    }
    for (NormalizationPolicy p :
         {NormalizationPolicy{-70.1, -1, 6}, NormalizationPolicy{-4.9, -1, 6}, NormalizationPolicy{-16, -20.1, 6},
          NormalizationPolicy{-16, 0.1, 6}, NormalizationPolicy{-16, -1, -0.1}, NormalizationPolicy{-16, -1, 12.1},
          NormalizationPolicy{nan, -1, 6}, NormalizationPolicy{-16, nan, 6}, NormalizationPolicy{-16, -1, inf}}) {
        EXPECT_EQ(failure(digest, AudioRepresentation::stereo, measurement(-20, -5), p), C::invalidPolicy);
    }
}

TEST(NormalizationPlannerTests, RecordsJson) {
    LoudnessMeasurement m{digest, AudioRepresentation::mono, -23.5, -1};
    // Whole strings are compared, so key order and number format are part of the contract: keys
    // are sorted and -1 is written without a decimal point.
    EXPECT_EQ(writeJson(m.toJson()), R"({"contentSHA256":")" + digest +
                                         R"(","integratedLUFS":-23.5,"representation":"mono","truePeakDBTP":-1})");
    EXPECT_EQ(LoudnessMeasurement::fromJson(JsonObjectReader(m.toJson())), m);
    NormalizationPolicy p{-16, -1, 6};
    EXPECT_EQ(writeJson(p.toJson()), R"({"maximumBoostDB":6,"maximumTruePeakDBTP":-1,"targetLUFS":-16})");
    // An unknown key is ignored on reading, while the missing maximumTruePeakDBTP in the next
    // check is an error.
    EXPECT_EQ(NormalizationPolicy::fromJson(JsonObjectReader::parse(
                  R"({"maximumBoostDB":6,"maximumTruePeakDBTP":-1,"targetLUFS":-16,"other":true})")),
              p);
    EXPECT_THROW(NormalizationPolicy::fromJson(JsonObjectReader::parse(R"({"maximumBoostDB":6,"targetLUFS":-16})")),
                 JsonError);
    EXPECT_THROW(LoudnessMeasurement::fromJson(JsonObjectReader::parse(
                     R"({"contentSHA256":"x","integratedLUFS":-1,"representation":"Stereo","truePeakDBTP":-1})")),
                 JsonError);
    EXPECT_EQ(gainLimitReasonFromJson(JsonValueReader::parse("\"maximumBoost\"")), R::maximumBoost);
    EXPECT_EQ(writeJson(toJson(R::peakHeadroom)), "\"peakHeadroom\"");
}

}  // namespace
}  // namespace sorvanti
