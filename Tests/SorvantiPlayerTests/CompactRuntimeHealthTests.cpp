/*
 * Builds health records straight from their parts, without a runtime or files, and checks the JSON
 * that comes out. Each test fills in only some parts, so the checks cover both what a given part
 * adds and what its absence leaves as a default or omits. A stopped record carries a reason and a
 * drained flag, and a running one carries neither.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SorvantiPlayer/CompactRuntimeHealth.h"

namespace sorvanti {
namespace {

// Derived from a fixed text rather than drawn at random, so the records are the same on each run.
const UUID runID = UUID::derived(std::string_view("compact-health-run"));

// Leaves out journal, audio and output route for the tests to add. Drained is false on purpose:
// the flag must be written as false, not dropped.
CompactRuntimeHealthParts stoppedParts() {
    return {.phase = "stopped", .reason = "duration", .drained = false, .pid = 77, .runID = runID,
            .capturedAt = 1'700'000'000.75, .policy = PlayerOutputPolicy::headphoneJackMuted,
            .releaseID = std::string(64, 'a')};
}

TEST(CompactRuntimeHealth, ARecordBuiltBeforeThePlayerShowsTheJournalAlone) {
    CompactRuntimeHealthParts parts = stoppedParts();
    PlaybackJournalBridgeSnapshot journal;
    journal.saveState = PlaybackJournalSaveState::failed;
    journal.journal.savedBatches = 3;
    // Given out of order; the record lists them sorted by name, so its text does not depend on the
    // order in which they were raised.
    journal.issues = {PlaybackJournalIssue::staleFeed, PlaybackJournalIssue::closedInput,
                      PlaybackJournalIssue::invalidEpoch};
    parts.journal = journal;

    const JsonValue record = makeCompactRuntimeHealth(parts).toJson();
    EXPECT_EQ(record["audioState"], "notStarted");
    // Without an audio part the counters are present as zero, while lifecycle and outputRoute are
    // left out altogether.
    EXPECT_EQ(record["generation"], 0);
    EXPECT_EQ(record["observedThroughFrame"], 0);
    EXPECT_FALSE(record.contains("lifecycle"));
    EXPECT_FALSE(record.contains("outputRoute"));
    EXPECT_EQ(record["journalState"], "failed");
    EXPECT_EQ(record["journalSavedBatches"], 3);
    EXPECT_EQ(record["journalIssues"], JsonValue({"closedInput", "invalidEpoch", "staleFeed"}));
    // The time passed in ends in .75 and the record shows second 20: the fraction is cut off, as
    // rounding would give 21.
    EXPECT_EQ(record["capturedAtUTC"], "2023-11-14T22:13:20Z");
    EXPECT_EQ(record["runID"], runID.uppercaseString());
    EXPECT_EQ(record["pid"], 77);
    EXPECT_EQ(record["playbackAdopted"], false);
    EXPECT_EQ(record["reason"], "duration");
    EXPECT_EQ(record["workersDrained"], false);
    EXPECT_EQ(record["observationDiagnostics"]["schema"], "sorvanti.observation-diagnostics.v1");
    EXPECT_TRUE(record["observationDiagnostics"].contains("journal"));
    EXPECT_FALSE(record["observationDiagnostics"].contains("acquisition"));
    // The count catches a field added or lost that the checks above do not name.
    EXPECT_EQ(record.size(), 21U);  // all but auditionLevel, lifecycle, outputRoute and boundOutputUID
}

TEST(CompactRuntimeHealth, TheOutputModeFollowsThePolicyAndARunningRecordHasNoOutcome) {
    // Gives no reason or drained flag, as for a run still in progress; the policy is set in the
    // loop.
    CompactRuntimeHealthParts parts{.phase = "running", .runID = runID, .capturedAt = 1'700'000'000};
    for (const auto& [policy, mode] : std::vector<std::pair<PlayerOutputPolicy, std::string>>{
             {PlayerOutputPolicy::headphoneJackMuted, "muted"}, {PlayerOutputPolicy::headphoneJackTrial, "audio"}}) {
        parts.policy = policy;
        const JsonValue record = makeCompactRuntimeHealth(parts).toJson();
        EXPECT_EQ(record["outputMode"], mode);
        EXPECT_FALSE(record.contains("reason"));
        EXPECT_FALSE(record.contains("workersDrained"));
        // A missing journal reads as notStarted with an empty list of issues, so readers find both
        // keys either way.
        EXPECT_EQ(record["journalState"], "notStarted");
        EXPECT_EQ(record["journalIssues"], JsonValue::array());
    }
}

TEST(CompactRuntimeHealth, ThePlayerPartsFillTheCounters) {
    CompactRuntimeHealthParts parts = stoppedParts();
    AsyncPCMStatistics statistics;
    statistics.peakQueuedBlocks = 9;
    statistics.peakCheckpoints = 4;
    // The diagnostics are optional and have to be created before the next line can set a count in
    // them.
    statistics.lastProducedCommandDiagnostics = PCMCommandDiagnostics{};
    statistics.lastProducedCommandDiagnostics->rejectedCommands = 2;
    parts.audio = CompactAudioView{.state = AsyncRecoveryState::playing,
                                   .generation = 2,
                                   .lastObservedFrame = 96000,
                                   .successfulRecoveries = 1,
                                   .statistics = statistics,
                                   .evidence = AudioEvidenceDiagnostics{}};
    // The route's selected output and the bound output are separate parts, recorded under separate
    // keys even when they name the same one.
    parts.outputRoute = HeadphoneMonitorSnapshot{.decision = "ready", .selectedUID = "jack"};
    parts.boundOutputUID = "jack";
    const JsonValue record = makeCompactRuntimeHealth(parts).toJson();
    EXPECT_EQ(record["audioState"], "playing");
    EXPECT_EQ(record["generation"], 2);
    EXPECT_EQ(record["observedThroughFrame"], 96000);
    EXPECT_EQ(record["recoveries"], 1);
    EXPECT_EQ(record["peakQueuedBlocks"], 9);
    EXPECT_EQ(record["peakCheckpoints"], 4);
    EXPECT_EQ(record["rejectedPCMCommands"], 2);
    // Acquisition diagnostics come from the audio evidence and journal diagnostics from the
    // journal, so this record has the first without the second.
    EXPECT_TRUE(record["observationDiagnostics"].contains("acquisition"));
    EXPECT_FALSE(record["observationDiagnostics"].contains("journal"));
    EXPECT_EQ(record["outputRoute"]["selectedUID"], "jack");
    EXPECT_EQ(record["boundOutputUID"], "jack");
}

}  // namespace
}  // namespace sorvanti
