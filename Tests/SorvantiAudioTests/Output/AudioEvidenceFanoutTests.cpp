/*
 * Checks that a fan-out accepts only a valid list of sinks and then passes its calls on to them
 * unchanged and in list order. Recording sinks that write to one common journal make the order
 * across sinks visible, while their own call lists show the payloads. The last test pins the text
 * form of the output and run end reasons in both directions.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Fixtures/RecordingEvidenceSink.h"
#include "Fixtures/ErrorCase.h"
#include "SorvantiAudio/Output/AudioEvidenceFanout.h"

namespace sorvanti {
namespace {

using fixtures::RecordingEvidenceSink;
using Sinks = std::vector<std::shared_ptr<AudioPlaybackEvidenceSink>>;

// Each pass allocates a new sink, so the list holds no repeats and only its length can decide
// whether it is accepted.
Sinks distinctSinks(std::size_t count) {
    Sinks sinks;
    for (std::size_t i = 0; i < count; ++i) sinks.push_back(std::make_shared<RecordingEvidenceSink>());
    return sinks;
}

TEST(AudioEvidenceFanoutTest, RefusesWrongCountsAndRepeatedSinks) {
    const auto a = std::make_shared<RecordingEvidenceSink>();
    const auto b = std::make_shared<RecordingEvidenceSink>();
    using C = AudioEvidenceFanoutError::Case;
    struct Row {
        std::string name;
        Sinks sinks;
        std::optional<C> expected;
    };
    auto eight = distinctSinks(8);
    auto nine = distinctSinks(9);
    auto eightWithRepeat = distinctSinks(7);
    // Seven sinks plus the first one again make eight, a count that is allowed, so only the repeat
    // can cause the refusal. The two equal entries sit at opposite ends, which a check of
    // neighbours alone would miss.
    eightWithRepeat.push_back(eightWithRepeat.front());
    // The accepted range is one to eight. A null entry is reported as a wrong count, although the
    // list {a, nullptr} has two entries and no repeat.
    const std::vector<Row> rows = {
        {"none", {}, C::invalidCount},
        {"one", {a}, std::nullopt},
        {"eight", eight, std::nullopt},
        {"nine", nine, C::invalidCount},
        {"same object twice", {a, a}, C::duplicateSink},
        {"repeat at the end of eight", eightWithRepeat, C::duplicateSink},
        {"a null entry", {a, nullptr}, C::invalidCount},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.expected) {
            // The refusal comes from the constructor, so a fan-out with a bad list never exists.
            EXPECT_EQ(fixtures::errorCaseOf<AudioEvidenceFanoutError>([&] { AudioEvidenceFanout{row.sinks}; }),
                      row.expected);
        } else {
            EXPECT_EQ(AudioEvidenceFanout(row.sinks).sinks().size(), row.sinks.size());
        }
    }
    // Two sinks of equal content are still two objects.
    EXPECT_NO_THROW(AudioEvidenceFanout({a, b}));
}

TEST(AudioEvidenceFanoutTest, ForwardsEveryCallToEachSinkInListOrder) {
    // Both sinks append to this one list. Separate lists could show each sink's own order, but not
    // that A is called before B.
    auto journal = std::make_shared<std::vector<std::string>>();
    const auto a = std::make_shared<RecordingEvidenceSink>("A", journal);
    const auto b = std::make_shared<RecordingEvidenceSink>("B", journal);
    AudioEvidenceFanout fanout({a, b});

    const AudioEvidenceOutput output{.producerID = UUID::random(), .epoch = UUID::random(), .generation = 3,
                                     .originFrame = 48000};
    // The update carries an observation, a rejected clock status and a correlation with a reason,
    // so the equality checks below would notice a field lost on the way.
    AudioEvidenceUpdate update{.output = output};
    update.observation.emplace(1'700'000'000.0, 12.5, 49000, output.epoch);
    update.clockStatus = AudioEvidenceClockStatus::rejected;
    update.correlation = {.captureID = 7,
                          .notificationSequence = 4,
                          .capturesSinceLastNotification = 2,
                          .rejectReason = ObservationRejectReason::frameRegression};

    fanout.evidenceBegan(output);
    fanout.evidenceUpdated(update);
    fanout.evidenceEnded(update, AudioEvidenceOutputEnd::interrupted);
    fanout.evidenceRunEnded(AudioEvidenceRunEnd::exhausted);
    fanout.flush();

    // Each call reaches both sinks before the next call starts: A then B for began, A then B for
    // updated, and so on through flush.
    EXPECT_EQ(*journal, (std::vector<std::string>{"A:began", "B:began", "A:updated", "B:updated",
                                                  "A:ended(interrupted)", "B:ended(interrupted)",
                                                  "A:runEnded(exhausted)", "B:runEnded(exhausted)", "A:flush",
                                                  "B:flush"}));
    for (const auto& sink : {a, b}) {
        // Five calls were made, and flush is recorded like the other four.
        ASSERT_EQ(sink->calls().size(), 5u);
        EXPECT_EQ(sink->calls()[0].output, output);
        EXPECT_EQ(sink->calls()[1].update, update);
        // The ended call carries the same update as the updated call before it.
        EXPECT_EQ(sink->calls()[2].update, update);
    }
}

TEST(AudioEvidenceEndTest, RawValuesAreTheCaseNames) {
    const std::vector<std::pair<AudioEvidenceOutputEnd, std::string>> outputEnds = {
        {AudioEvidenceOutputEnd::finished, "finished"},   {AudioEvidenceOutputEnd::interrupted, "interrupted"},
        {AudioEvidenceOutputEnd::startFailed, "startFailed"}, {AudioEvidenceOutputEnd::cancelled, "cancelled"},
        {AudioEvidenceOutputEnd::exhausted, "exhausted"},
    };
    for (const auto& [end, raw] : outputEnds) {
        EXPECT_EQ(rawValue(end), raw);
        // Both directions are checked, so a renamed case that still prints would fail here if it
        // could not be read back.
        EXPECT_EQ(outputEndFromRaw(raw), end);
    }
    const std::vector<std::pair<AudioEvidenceRunEnd, std::string>> runEnds = {
        {AudioEvidenceRunEnd::finished, "finished"},
        {AudioEvidenceRunEnd::cancelled, "cancelled"},
        {AudioEvidenceRunEnd::exhausted, "exhausted"},
    };
    for (const auto& [end, raw] : runEnds) {
        EXPECT_EQ(rawValue(end), raw);
        EXPECT_EQ(runEndFromRaw(raw), end);
    }
    // The two enums don't share their names: interrupted is valid for an output but not for a run.
    EXPECT_FALSE(runEndFromRaw("interrupted"));
    // Reading is case sensitive, and an unknown name gives an empty result.
    EXPECT_FALSE(outputEndFromRaw("Finished"));
}

}  // namespace
}  // namespace sorvanti
