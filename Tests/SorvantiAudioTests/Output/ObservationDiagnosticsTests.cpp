/*
 * Tests how rejected observations are recorded, counted and written as JSON. A snapshot describes
 * one rejection; a log numbers the snapshots, keeps a bounded set of them and counts every reason;
 * a report joins an acquisition part and a journal part, either of which may be absent. The tests
 * follow that path from filling a snapshot, through appending it, to encoding and decoding the
 * result. Two rules recur: counters stop at their maximum instead of wrapping, and numbers that
 * are not finite never reach the JSON.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "Fixtures/ErrorCase.h"
#include "SorvantiAudio/Output/ObservationDiagnosticsReport.h"

namespace sorvanti {
namespace {

using R = ObservationRejectReason;
using Step = NativeEvidenceReadProbe::Step;
// The largest counter value, used to show both saturation and exact encoding. A double cannot hold
// it, so any detour through floating point would change its digits.
constexpr auto u64max = std::numeric_limits<std::uint64_t>::max();
constexpr double inf = std::numeric_limits<double>::infinity();

// Derives the stage from the reason so that the two agree. Tests that need them to differ call the
// constructor directly. The ordinal stays 0 until the log assigns one.
ObservationRejectionSnapshot snapshot(R reason) { return {observation::stage(reason), reason}; }

// Reduces snapshots to their ordinals, which is enough to tell which ones the log kept and in what
// order.
std::vector<std::uint64_t> ordinals(const std::vector<ObservationRejectionSnapshot>& snapshots) {
    std::vector<std::uint64_t> values;
    for (const auto& s : snapshots) values.push_back(s.ordinal);
    return values;
}

std::string encoded(const JsonValue& value) { return writeJson(value); }

// Every optional field set, with the extremes of its type where it has them.
ObservationRejectionSnapshot fullSnapshot() {
    // The values are mostly distinct, so two fields swapped in the encoder or decoder would break
    // the round trip. A new optional field should be set here too, and the key count in the round
    // trip test raised with it.
    ObservationRejectionSnapshot s(ObservationStage::journal, R::upstreamRejected);
    s.ordinal = u64max;
    s.captureID = u64max;
    s.notificationSequence = 2;
    s.captureInNotification = 3;
    s.repeatedNotification = true;
    s.upstreamReason = R::beyondDelivered;
    s.acquisitionStep = Step::configurationAfterConversion;
    s.epochMatches = false;
    s.outputGeneration = 4;
    s.observedGeneration = 5;
    s.originFrame = std::numeric_limits<std::int64_t>::min();
    s.deliveredFrames = std::numeric_limits<std::int64_t>::max();
    s.submittedFrames = 8;
    s.producedThroughFrame = 9;
    s.candidateFrame = -10;
    s.candidateUptime = 11.25;
    // The half millisecond, like the other fractions here, shows that the value is stored as a
    // double and not cut to an integer.
    s.candidateWallMilliseconds = 1.7e12 + 0.5;
    s.candidateNonFinite = true;
    s.previousValidFrame = 13;
    s.previousValidUptime = 0.1;
    s.previousValidCaptureID = 15;
    s.previousValidRenderHostTime = 16;
    s.previousValidCaptureHostTime = 17;
    s.previousValidPlayerSampleTime = 18;
    s.playerSampleTime = 19;
    s.playerSampleRate = 48000;
    s.formatSampleRate = 44100;
    s.renderHostTime = 22;
    s.captureHostTime = 23;
    s.captureSpanSeconds = 1e-7;
    s.renderToCaptureSeconds = -0.25;
    s.discardedUnobservedEvents = 26;
    s.incompleteSourceEpochs = 27;
    s.discardedFeedBatches = 28;
    s.rejectedInputs = 29;
    return s;
}

// The log has room for eight snapshots: four from the start that are never replaced, and four that
// move along with the newest. After nine appends the fifth has been pushed out, so 9 - 8 = 1 is
// omitted.
TEST(ObservationRejectionLogTest, KeepsTheFirstFourAndTheMostRecentFour) {
    ObservationRejectionLog log;
    for (int i = 0; i < 9; ++i) log.append(snapshot(R::slowCapture));
    EXPECT_EQ(log.recorded, 9u);
    EXPECT_EQ(ordinals(log.first()), (std::vector<std::uint64_t>{1, 2, 3, 4}));
    EXPECT_EQ(ordinals(log.last()), (std::vector<std::uint64_t>{6, 7, 8, 9}));
    EXPECT_EQ(log.omittedSnapshots(), 1u);

    // Three more appends make twelve. The early four stay as they were, the recent four move on to
    // 9 through 12, and 5 through 8 are gone, which gives 12 - 8 = 4 omitted.
    for (int i = 0; i < 3; ++i) log.append(snapshot(R::slowCapture));
    EXPECT_EQ(ordinals(log.first()), (std::vector<std::uint64_t>{1, 2, 3, 4}));
    EXPECT_EQ(ordinals(log.last()), (std::vector<std::uint64_t>{9, 10, 11, 12}));
    EXPECT_EQ(log.omittedSnapshots(), 4u);
}

TEST(ObservationRejectionLogTest, CountsReasonsInOrderOfFirstAppearanceUnderTheReasonsOwnStage) {
    ObservationRejectionLog log;
    log.append(snapshot(R::frameRegression));
    // A journal-side relay of a validation refusal: counted under the reason's stage.
    log.append(ObservationRejectionSnapshot(ObservationStage::journal, R::staleRenderTime));
    // With the first append this makes five for frameRegression. The later ones raise the existing
    // entry, so it keeps its place ahead of staleRenderTime.
    for (int i = 0; i < 4; ++i) log.append(snapshot(R::frameRegression));

    ASSERT_EQ(log.counts().size(), 2u);
    EXPECT_EQ(log.counts()[0], (ObservationReasonCount{ObservationStage::validation, R::frameRegression, 5}));
    // The snapshot was made with the journal stage, but the count is filed under acquisition, the
    // stage that belongs to staleRenderTime.
    EXPECT_EQ(log.counts()[1], (ObservationReasonCount{ObservationStage::acquisition, R::staleRenderTime, 1}));
    EXPECT_EQ(log.count(R::frameRegression), 5u);
    // A reason that was never appended counts as zero and needs no entry in the list.
    EXPECT_EQ(log.count(R::journalWrongEpoch), 0u);
    // The snapshot itself keeps the stage it was made with.
    EXPECT_EQ(log.first()[1].stage, ObservationStage::journal);
}

TEST(ObservationRejectionLogTest, RecordedCounterSaturates) {
    ObservationRejectionLog log;
    // Sets the counter directly, as reaching this value by appending is not practical. The first
    // append brings it to the maximum and the second leaves it there.
    log.recorded = u64max - 1;
    log.append(snapshot(R::slowCapture));
    log.append(snapshot(R::slowCapture));
    EXPECT_EQ(log.recorded, u64max);
    // Ordinals come from the saturated counter, so both snapshots carry the same one. Beyond this
    // point an ordinal no longer identifies a snapshot.
    EXPECT_EQ(ordinals(log.first()), (std::vector<std::uint64_t>{u64max, u64max}));

    std::uint64_t counter = u64max;
    saturatingIncrement(counter);
    EXPECT_EQ(counter, u64max);
}

// Uptime and wall time are judged separately: one bad value is dropped while the good one beside
// it is kept. A value that was not given is not a bad value and raises no flag.
TEST(ObservationRejectionSnapshotTest, CandidateValuesThatAreNotFiniteAreLeftOutAndFlagged) {
    struct Row {
        std::string name;
        // The flag as it stands before the call. setCandidate may raise it but does not clear it,
        // so a true from an earlier step survives two finite values. When nothing was wrong it
        // stays unset and does not become false.
        std::optional<bool> flagBefore;
        std::optional<double> uptime;
        std::optional<double> wall;
        std::optional<double> expectedUptime;
        std::optional<double> expectedWall;
        std::optional<bool> expectedFlag;
    };
    const double nan = std::nan("");
    const std::vector<Row> rows = {
        {"infinite uptime", std::nullopt, inf, 1000, std::nullopt, 1000, true},
        {"nan wall time", std::nullopt, 5, nan, 5, std::nullopt, true},
        {"both finite", std::nullopt, 5, 1000, 5, 1000, std::nullopt},
        {"finite values keep an earlier flag", true, 5, 1000, 5, 1000, true},
        {"nothing given", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto s = snapshot(R::invalidWallTime);
        s.candidateNonFinite = row.flagBefore;
        s.setCandidate(10, row.uptime, row.wall);
        EXPECT_EQ(s.candidateFrame, 10);
        EXPECT_EQ(s.candidateUptime, row.expectedUptime);
        EXPECT_EQ(s.candidateWallMilliseconds, row.expectedWall);
        EXPECT_EQ(s.candidateNonFinite, row.expectedFlag);
    }
}

// apply copies the whole probe over the snapshot. Values that are not finite arrive as absent, and
// the rest keep their sign and size, such as the negative renderToCaptureSeconds of -0.5.
TEST(ObservationRejectionSnapshotTest, ApplyTakesTheProbesStepAndFiniteValues) {
    NativeEvidenceReadProbe probe(Step::conversion);
    probe.renderHostTime = 100;
    probe.playerSampleTime = 200;
    probe.playerSampleRate = 48000;
    // This NaN and the infinity below are the two probe values that must end up absent.
    probe.formatSampleRate = std::nan("");
    probe.submittedFrames = 300;
    probe.captureHostTime = 400;
    probe.captureSpanSeconds = inf;
    probe.renderToCaptureSeconds = -0.5;

    auto s = snapshot(R::coverageOutsideSubmitted);
    // Raised beforehand to show that apply leaves the candidate's flag alone.
    s.candidateNonFinite = true;
    s.formatSampleRate = 44100;  // replaced by the probe's (absent) value
    s.apply(probe);
    EXPECT_EQ(s.acquisitionStep, Step::conversion);
    EXPECT_EQ(s.renderHostTime, 100u);
    EXPECT_EQ(s.playerSampleTime, 200);
    EXPECT_EQ(s.playerSampleRate, 48000);
    EXPECT_EQ(s.formatSampleRate, std::nullopt);
    EXPECT_EQ(s.submittedFrames, 300);
    EXPECT_EQ(s.captureHostTime, 400u);
    EXPECT_EQ(s.captureSpanSeconds, std::nullopt);
    EXPECT_EQ(s.renderToCaptureSeconds, -0.5);
    EXPECT_EQ(s.candidateNonFinite, true);
}

// Unset optionals are left out rather than written as null, so only ordinal, reason and stage
// remain. The comparison is on the exact text and therefore also fixes the order of the keys.
TEST(ObservationRejectionSnapshotTest, MinimalSnapshotEncodesThreeKeys) {
    auto s = snapshot(R::generationMismatch);
    s.ordinal = 7;
    EXPECT_EQ(encoded(s.toJson()), R"({"ordinal":7,"reason":"generationMismatch","stage":"validation"})");
}

TEST(ObservationRejectionSnapshotTest, EveryFieldSurvivesARoundTrip) {
    const auto s = fullSnapshot();
    const auto json = s.toJson();
    // The 37 keys are the 35 fields assigned in fullSnapshot plus the stage and reason given to
    // its constructor. The count catches a field that the encoder skips.
    EXPECT_EQ(json.size(), 37u);
    const auto text = encoded(json);
    // Looks at the text itself, because the maximum must appear with all its digits and not as a
    // rounded floating point number.
    EXPECT_NE(text.find(R"("captureID":18446744073709551615)"), std::string::npos);
    EXPECT_EQ(ObservationRejectionSnapshot::fromJson(JsonObjectReader::parse(text)), s);
}

// Assigning a field directly bypasses the filtering in setCandidate and apply, so toJson has to
// filter once more. JSON has no form for NaN or infinity.
TEST(ObservationRejectionSnapshotTest, ANonFiniteValueStoredByHandIsLeftOutRatherThanFailingTheDocument) {
    auto s = snapshot(R::slowCapture);
    s.captureSpanSeconds = std::nan("");
    s.previousValidUptime = -inf;
    EXPECT_EQ(encoded(s.toJson()), R"({"ordinal":0,"reason":"slowCapture","stage":"acquisition"})");
}

TEST(ObservationRejectionSnapshotTest, DecodingRefusesWordsOutsideTheVocabulary) {
    using C = JsonError::Case;
    // The words are matched exactly, so "Complete" with a capital is refused. An unknown word and
    // a negative ordinal both give outOfRange, while an absent ordinal gives missingKey, which
    // keeps a wrong value apart from a lacking one.
    const std::vector<std::pair<std::string, C>> rows = {
        {R"({"stage":"validation","reason":"noSuchReason","ordinal":1})", C::outOfRange},
        {R"({"stage":"decoding","reason":"beforeOrigin","ordinal":1})", C::outOfRange},
        {R"({"stage":"journal","reason":"upstreamRejected","ordinal":1,"upstreamReason":"x"})", C::outOfRange},
        {R"({"stage":"acquisition","reason":"slowCapture","ordinal":1,"acquisitionStep":"Complete"})",
         C::outOfRange},
        {R"({"stage":"acquisition","reason":"slowCapture"})", C::missingKey},
        {R"({"stage":"acquisition","reason":"slowCapture","ordinal":-1})", C::outOfRange},
    };
    for (const auto& [text, expected] : rows) {
        SCOPED_TRACE(text);
        EXPECT_EQ(fixtures::errorCaseOf<JsonError>(
                      [&] { ObservationRejectionSnapshot::fromJson(JsonObjectReader::parse(text)); }),
                  expected);
    }
    // Null optionals and unknown keys are accepted.
    const auto s = ObservationRejectionSnapshot::fromJson(JsonObjectReader::parse(
        R"({"stage":"acquisition","reason":"slowCapture","ordinal":1,"captureID":null,"later":[1]})"));
    // An explicit null reads the same as an absent key. The unknown "later" key did not stop the
    // decoding, so documents with added keys can still be read.
    EXPECT_EQ(s.captureID, std::nullopt);
}

// Absent parts are left out of the JSON altogether, and they add nothing to the retained count.
TEST(ObservationDiagnosticsReportTest, EmptyReportIsOnlyItsSchema) {
    const ObservationDiagnosticsReport report(std::nullopt, std::nullopt);
    EXPECT_EQ(encoded(report.toJson()), R"({"schema":"sorvanti.observation-diagnostics.v1"})");
    EXPECT_EQ(report.retainedSnapshots(), 0);
}

TEST(ObservationDiagnosticsReportTest, BothPartsRoundTripAndCountRetainedSnapshots) {
    AudioEvidenceObservationDiagnostics acquisition;
    acquisition.captureAttempts = u64max;
    acquisition.rejectedNotifications = 3;
    // Six snapshots fit into the log's eight places, so none is omitted and each is counted once.
    for (int i = 0; i < 6; ++i) acquisition.log.append(snapshot(R::staleRenderTime));
    JournalObservationDiagnostics journal;
    journal.incompleteSourceEpochs = 2;
    journal.log.append(fullSnapshot());

    const ObservationDiagnosticsReport report(acquisition, journal);
    // Six from the acquisition log and one from the journal log. What counts is the snapshots
    // still held, not the number ever recorded.
    EXPECT_EQ(report.retainedSnapshots(), 6 + 1);
    const auto back = ObservationDiagnosticsReport::fromJson(JsonObjectReader::parse(encoded(report.toJson())));
    EXPECT_EQ(back, report);
    EXPECT_EQ(back.acquisition()->captureAttempts, u64max);

    EXPECT_EQ(ObservationDiagnosticsReport(acquisition, std::nullopt).retainedSnapshots(), 6);
}

// The schema string must be present but its value is not checked; it is kept as read. A null part
// and an absent part both come back empty.
TEST(ObservationDiagnosticsReportTest, DecodingTakesAnySchemaAndNullPartsButNotMissingCounters) {
    const auto other = ObservationDiagnosticsReport::fromJson(
        JsonObjectReader::parse(R"({"schema":"sorvanti.observation-diagnostics.v9","acquisition":null})"));
    EXPECT_EQ(other.schema(), "sorvanti.observation-diagnostics.v9");
    EXPECT_FALSE(other.acquisition());
    EXPECT_FALSE(other.journal());

    auto journal = JournalObservationDiagnostics().toJson();
    // A part may be missing as a whole, but once present it needs its counters. Reading a lost
    // counter as zero would hide that the document is incomplete.
    journal.erase("rejectedInputs");
    JsonValue document = JsonValue::object();
    document["schema"] = "x";
    document["journal"] = journal;
    EXPECT_EQ(fixtures::errorCaseOf<JsonError>(
                  [&] { ObservationDiagnosticsReport::fromJson(JsonObjectReader(document)); }),
              JsonError::Case::missingKey);
    // The key missing here is the schema.
    EXPECT_EQ(fixtures::errorCaseOf<JsonError>(
                  [&] { ObservationDiagnosticsReport::fromJson(JsonObjectReader::parse(R"({"journal":null})")); }),
              JsonError::Case::missingKey);
}

}  // namespace
}  // namespace sorvanti
