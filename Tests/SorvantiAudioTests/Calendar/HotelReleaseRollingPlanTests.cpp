/*
 * These tests pin down how a rolling plan turns a start frame into a planning horizon, and how the
 * coverage judgement tells whether the installed horizon still reaches far enough. Limits are
 * checked when the plan is constructed, so later horizon calls can fail only on the start frame.
 * The judgement works on values alone: the tests hand it an extent, a transport snapshot, the
 * expected generation and output, the installed horizon and the lead. The file runs from limits
 * through horizons to text values and finally the judgement.
 */
#include <gtest/gtest.h>

#include <limits>
#include <unordered_set>

#include "Fixtures/ErrorOutcome.h"
#include "SorvantiAudio/Calendar/HotelReleaseRollingPlan.h"

namespace sorvanti {
namespace {

using testing::outcomeOf;
using Coverage = HotelReleasePlanningCoverage;
constexpr std::int64_t maxFrame = std::numeric_limits<std::int64_t>::max();

// Construction is where bad limits throw, so a test of refusals has to call this inside outcomeOf.
HotelReleaseRollingPlan rolling(std::int64_t horizon, std::int64_t lead) {
    return HotelReleaseRollingPlan({.horizonFrames = horizon, .refreshLeadFrames = lead});
}

// A horizon may run from 2 to 4147200000 frames, and the lead from 1 to one less than the horizon.
// The smallest legal pair is therefore 2 and 1, while 1 and 1 fails because the lead would equal
// the horizon.
TEST(HotelReleaseRollingPlan, ConstructionRefusesEveryValueOutsideItsRange) {
    const struct {
        std::int64_t horizon;
        std::int64_t lead;
        std::string outcome;
    } cases[] = {
        {2, 1, "ok"},
        {4147200000, 4147199999, "ok"},
        {288000, 96000, "ok"},
        {1, 1, "HotelReleasePlanFailure.invalidLimits"},
        {4147200001, 1, "HotelReleasePlanFailure.invalidLimits"},
        {-288000, 1, "HotelReleasePlanFailure.invalidLimits"},
        {std::numeric_limits<std::int64_t>::min(), 1, "HotelReleasePlanFailure.invalidLimits"},
        {288000, 0, "HotelReleasePlanFailure.invalidLimits"},
        {288000, -1, "HotelReleasePlanFailure.invalidLimits"},
        {288000, 288000, "HotelReleasePlanFailure.invalidLimits"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(outcomeOf([&] { rolling(c.horizon, c.lead); }), c.outcome) << c.horizon << " / " << c.lead;
    }
    const HotelReleaseRollingPlan plan = rolling(288000, 96000);
    EXPECT_EQ(plan.horizonFrames(), 288000);
    EXPECT_EQ(plan.refreshLeadFrames(), 96000);
}

// A horizon that would pass the largest frame is refused, not shortened. The last usable start is
// maxFrame - h, which ends exactly on maxFrame; one frame later the sum no longer fits, and the
// error differs from the one for a negative start.
TEST(HotelReleaseRollingPlan, HorizonNeverClamps) {
    const std::int64_t h = 2880000;
    const HotelReleaseRollingPlan plan = rolling(h, 1);
    EXPECT_EQ(plan.horizon(0), PlaybackPlanningHorizon(0, h, 48000));
    EXPECT_EQ(plan.horizon(maxFrame - h), PlaybackPlanningHorizon(maxFrame - h, maxFrame, 48000));
    EXPECT_EQ(outcomeOf([&] { plan.horizon(-1); }), "PlaybackPlanningError.invalidHorizon");
    EXPECT_EQ(outcomeOf([&] { plan.horizon(maxFrame - h + 1); }), "BufferWindowError.positionLimitReached");
    EXPECT_EQ(outcomeOf([&] { plan.horizon(maxFrame); }), "BufferWindowError.positionLimitReached");
    // The longest plan spans exactly one day, which every horizon accepts.
    EXPECT_EQ(rolling(4147200000, 1).horizon(7).throughFrame, 4147200007);
}

TEST(HotelReleasePlanningCoverage, RawValuesAreExactAndHashByText) {
    // A new enumerator has to be added here and to the size check below, as nothing in the loop
    // notices one that is left out.
    const Coverage all[] = {Coverage::finite, Coverage::unplanned, Coverage::current, Coverage::renewalDue,
                            Coverage::overdue};
    std::unordered_set<Coverage> seen;
    for (const Coverage c : all) {
        EXPECT_EQ(hotelReleasePlanningCoverage(rawValue(c)), c);
        // The hash must equal that of the raw text, so a hash of the enumerator's number would
        // fail here.
        EXPECT_EQ(std::hash<Coverage>{}(c), std::hash<std::string_view>{}(rawValue(c)));
        seen.insert(c);
    }
    EXPECT_EQ(seen.size(), 5U);
    EXPECT_EQ(rawValue(Coverage::renewalDue), "renewalDue");
    for (const char* text : {"RenewalDue", "renewaldue", "renewalDue ", "", "due"}) {
        EXPECT_EQ(hotelReleasePlanningCoverage(text), std::nullopt) << text;
    }
}

// Identity is judged before distance. With the end at 1000000 and a lead of 96000, renewal falls
// due at 904000: 903999 produced frames are current, 904000 to 999999 are due, and 1000000 or more
// are overdue.
TEST(HotelReleasePlanningCoverage, JudgementOrderAndThresholds) {
    const std::int64_t through = 1000000;
    const std::int64_t lead = 96000;
    const UUID epoch = UUID::random();
    // The generation parameter goes into the statistics alone; the snapshot itself stays at 3, so
    // a row can make the two disagree.
    const auto snapshot = [&](std::int64_t produced, std::uint64_t generation = 3,
                              std::optional<HotelReleasePlanOutput> output = std::nullopt) {
        AsyncPCMStatistics statistics;
        statistics.generation = generation;
        statistics.producedFrames = produced;
        return HotelReleasePlanTransportSnapshot{
            .output = output.value_or(HotelReleasePlanOutput::active(epoch)), .generation = 3, .source = statistics};
    };
    HotelReleasePlanTransportSnapshot withoutStatistics = snapshot(0);
    withoutStatistics.source.reset();
    // Here the snapshot moves to 4 while its statistics stay at 3. Its zero produced frames would
    // count as current if the generation check were skipped.
    HotelReleasePlanTransportSnapshot otherGeneration = snapshot(0);
    otherGeneration.generation = 4;
    const PlaybackPlanningHorizon installed(through - 480000, through, 48000);
    const struct {
        std::string name;
        PlaybackExtent extent;
        HotelReleasePlanTransportSnapshot snapshot;
        std::optional<PlaybackPlanningHorizon> installed;
        Coverage expected;
    } cases[] = {
        {"finite, whatever else", PlaybackExtent::finite(48000), withoutStatistics, std::nullopt, Coverage::finite},
        {"snapshot of another generation", PlaybackExtent::continuous(), otherGeneration, installed,
         Coverage::unplanned},
        {"another output epoch", PlaybackExtent::continuous(),
         snapshot(0, 3, HotelReleasePlanOutput::active(UUID::random())), installed, Coverage::unplanned},
        {"no horizon installed", PlaybackExtent::continuous(), snapshot(0), std::nullopt, Coverage::unplanned},
        {"no statistics", PlaybackExtent::continuous(), withoutStatistics, installed, Coverage::unplanned},
        {"statistics of another generation", PlaybackExtent::continuous(), snapshot(0, 2), installed,
         Coverage::unplanned},
        {"one frame before the renewal point", PlaybackExtent::continuous(), snapshot(through - lead - 1), installed,
         Coverage::current},
        {"at the renewal point", PlaybackExtent::continuous(), snapshot(through - lead), installed,
         Coverage::renewalDue},
        {"one frame before the end", PlaybackExtent::continuous(), snapshot(through - 1), installed,
         Coverage::renewalDue},
        {"at the end", PlaybackExtent::continuous(), snapshot(through), installed, Coverage::overdue},
        {"beyond the end", PlaybackExtent::continuous(), snapshot(through + 4096), installed, Coverage::overdue},
    };
    // The expected generation 3, the epoch and the lead stay fixed, so a row's verdict depends on
    // its own extent, snapshot and horizon.
    for (const auto& c : cases) {
        EXPECT_EQ(judgePlanningCoverage(c.extent, c.snapshot, 3, HotelReleasePlanOutput::active(epoch), c.installed,
                                        lead),
                  c.expected)
            << c.name;
    }
}

}  // namespace
}  // namespace sorvanti
