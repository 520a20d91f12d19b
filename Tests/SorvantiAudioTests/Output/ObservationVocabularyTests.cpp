/*
 * Pins down the words and numbers used for reject reasons, stages, clock statuses and probe steps.
 * Each enum value is turned into its raw string and strings are looked up in the other direction,
 * where an unknown word gives an empty result instead of an error. The diagnostics JSON is built
 * from these words, so renaming one makes documents already written unreadable.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "SorvantiAudio/Output/NativeEvidenceReadProbe.h"
#include "SorvantiAudio/Output/ObservationRejectReason.h"

namespace sorvanti {
namespace {

TEST(ObservationRejectReasonTest, RawValuesAndStages) {
    const auto reason = observation::reasonFromRaw("journalBeyondProduced");
    ASSERT_TRUE(reason);
    // Fixes the position of one late case, so that inserting a reason before it shows up here.
    EXPECT_EQ(static_cast<int>(*reason), 33);
    EXPECT_EQ(observation::stage(*reason), ObservationStage::journal);
    // The lookup is case sensitive, and the empty string is no reason either.
    EXPECT_FALSE(observation::reasonFromRaw("journalbeyondproduced"));
    EXPECT_FALSE(observation::reasonFromRaw(""));

    // Samples from each of the three stages; the totals per stage are checked in the next test.
    EXPECT_EQ(observation::stage(ObservationRejectReason::sessionNotRunning), ObservationStage::acquisition);
    EXPECT_EQ(observation::stage(ObservationRejectReason::unclassifiedAcquisition), ObservationStage::acquisition);
    EXPECT_EQ(observation::stage(ObservationRejectReason::epochMismatch), ObservationStage::validation);
    EXPECT_EQ(observation::stage(ObservationRejectReason::uptimeRegression), ObservationStage::validation);
    EXPECT_EQ(observation::stage(ObservationRejectReason::upstreamRejected), ObservationStage::journal);
}

TEST(ObservationRejectReasonTest, AllCasesInOrderWithDistinctRawValues) {
    const auto& all = observation::allReasons();
    ASSERT_EQ(all.size(), 35u);
    std::set<std::string> seen;
    std::size_t acquisition = 0, validation = 0, journal = 0;
    for (std::size_t i = 0; i < all.size(); ++i) {
        // The list must follow the enum's own numbering without gaps, so a reason can serve as an
        // index into it.
        EXPECT_EQ(static_cast<std::size_t>(all[i]), i);
        const auto raw = std::string(observation::rawValue(all[i]));
        // insert reports false for a string already in the set, which exposes two reasons sharing
        // one word. Such a pair could not be told apart when decoding.
        EXPECT_TRUE(seen.insert(raw).second) << raw;
        EXPECT_EQ(observation::reasonFromRaw(raw), all[i]);
        switch (observation::stage(all[i])) {
        case ObservationStage::acquisition: ++acquisition; break;
        case ObservationStage::validation: ++validation; break;
        case ObservationStage::journal: ++journal; break;
        }
    }
    // The three totals add up to the 35 reasons, 18 + 7 + 10. A new reason changes the size above
    // and exactly one of these.
    EXPECT_EQ(acquisition, 18u);
    EXPECT_EQ(validation, 7u);
    EXPECT_EQ(journal, 10u);
}

TEST(ObservationRejectReasonTest, StageAndClockStatusRawValues) {
    EXPECT_EQ(observation::rawValue(ObservationStage::validation), "validation");
    EXPECT_EQ(observation::stageFromRaw("journal"), ObservationStage::journal);
    EXPECT_FALSE(observation::stageFromRaw("Journal"));
    EXPECT_EQ(observation::rawValue(AudioEvidenceClockStatus::unavailable), "unavailable");
    EXPECT_EQ(observation::clockStatusFromRaw("rejected"), AudioEvidenceClockStatus::rejected);
    EXPECT_FALSE(observation::clockStatusFromRaw("missing"));
}

TEST(NativeEvidenceReadProbeTest, StepProbeHasNoValues) {
    const NativeEvidenceReadProbe probe(NativeEvidenceReadProbe::Step::renderTime);
    EXPECT_EQ(probe.step, NativeEvidenceReadProbe::Step::renderTime);
    // Each operand tests whether the optional holds something, not what it holds, so a field
    // preset to 0 would fail here as well.
    EXPECT_FALSE(probe.renderHostTime || probe.playerSampleTime || probe.playerSampleRate || probe.formatSampleRate ||
                 probe.submittedFrames || probe.captureHostTime || probe.captureSpanSeconds ||
                 probe.renderToCaptureSeconds);
    EXPECT_EQ(NativeEvidenceReadProbe::rawValue(NativeEvidenceReadProbe::Step::configurationAfterConversion),
              "configurationAfterConversion");
    EXPECT_EQ(NativeEvidenceReadProbe::stepFromRaw("scheduledStart"), NativeEvidenceReadProbe::Step::scheduledStart);
    EXPECT_FALSE(NativeEvidenceReadProbe::stepFromRaw("done"));
}

}  // namespace
}  // namespace sorvanti
