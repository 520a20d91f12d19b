/*
 * Tests a renderer that plays one chime through a mixer and keeps the ledger in step with it.
 * Construction checks its input, writes the reservation and installs the chime command; rendering
 * produces frames; observations of the output then allow the completion to be saved once. The
 * order is fixed: the ledger must hold a suitable record before construction, and only frames
 * already rendered can be observed. The tests count journal entries to show that a refused step
 * has written nothing.
 */
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <variant>

#include "SorvantiCore/PCMClip.h"
#include "SorvantiPlaybackLogging/ChimeExecutionReplanning.h"
#include "SorvantiPlaybackLogging/DurableChimeRenderer.h"
#include "SorvantiPlaybackLoggingTests/ChimeWorkerTestSupport.h"

namespace sorvanti {
namespace {

using namespace chimetest;
using State = ChimeLedgerState;
using Reservation = DurableChimeRenderer::Reservation;

const UUID outputEpoch = *UUID::parse("0E0E0E0E-0000-4000-8000-0000000000AA");
// Written in lower case on purpose for the checks: the mixer command must still carry the
// upper-case form.
const UUID renderRequest = *UUID::parse("cccccccc-0000-4000-8000-000000000001");
constexpr std::int64_t fadeStart = 1000;
// 1000 + 480 + 960 = 2440, the frame after the clip's last one. The fade-in that follows, up to
// 2920, does not count as part of the audible chime.
constexpr std::int64_t audibleEnd = fadeStart + 480 + 960;

// A constant background makes the output predictable: samples of 0.25 with the 0.5 passed last are
// expected to come out as 0.125.
std::shared_ptr<PCMPlaybackMixer> freshMixer(std::int64_t rate = 48000) {
    auto background = PCMClip::make("background", rate, std::vector<StereoFrame>(100, StereoFrame(0.25f, 0.25f)));
    return std::make_shared<PCMPlaybackMixer>(background, nullptr, PlaybackRoute::stereoA, 1, 1, 0.5);
}

// A short chime: a 10 ms fade-out, a 20 ms clip and a 10 ms fade-in.
ChimeOccurrence shortChime() {
    auto occurrence = sampleOccurrence();
    occurrence.fadeOutFrames = 480;
    occurrence.clipFrames = 960;
    occurrence.resumeFadeInFrames = 480;
    occurrence.validate();
    return occurrence;
}

// The clip takes its id from the occurrence because the renderer compares the two. Length and rate
// are parameters so that a test can spoil just one of them.
PCMFrameSourceHandle clipOf(const ChimeOccurrence& occurrence, std::int64_t frames, std::int64_t rate = 48000) {
    return PCMClip::make(occurrence.pcmSHA256, rate, std::vector<StereoFrame>(static_cast<std::size_t>(frames),
                                                                              StereoFrame(0.5f, 0.5f)));
}

class DurableChimeRendererTest : public ChimeWorkerTest {
protected:
    DurableChimeRendererTest() { occurrence_ = shortChime(); }

    // Must be declared before ledger_, which is built from it; members are created in declaration
    // order and destroyed in reverse.
    std::unique_ptr<EventJournal> journal_ = files_.open();
    ChimeExecutionLedger ledger_{*journal_};
    std::shared_ptr<PCMPlaybackMixer> mixer_ = freshMixer();
    // Generation 3 and this epoch are what later observations have to name to be accepted.
    ChimeOutputSpan span_{outputEpoch, 3, fadeStart};
    // Expects revision 1, the one a registered occurrence has, and gives no policies.
    Reservation reservation_{1, renderRequest, chimeRunID, 1700000000, std::nullopt, std::nullopt};

    // Brings the ledger record to `state`, with times set 3600 before fade_; an empty state leaves
    // the occurrence without a record.
    void reachState(std::optional<State> state) { bringTo(ledger_, occurrence_, state, fade_ - 3600); }
    std::unique_ptr<DurableChimeRenderer> makeRenderer(std::optional<ChimeOutputSpan> span = std::nullopt) {
        return std::make_unique<DurableChimeRenderer>(ledger_, occurrence_, mixer_, clipOf(occurrence_, 960),
                                                      span.value_or(span_), reservation_);
    }
    // A registered occurrence and a renderer reserved on it, rendered through frame `frames`.
    std::unique_ptr<DurableChimeRenderer> playing(std::int64_t frames) {
        reachState(State::registered);
        auto renderer = makeRenderer();
        renderer->render(frames);
        return renderer;
    }
    // Counts journal entries. One occurrence has 1 when registered, 2 when reserved and 3 when
    // completed, so an unchanged count proves that a call wrote nothing.
    std::int64_t stored() { return journal_->statistics().count; }
};

// Each row spoils one input of an otherwise valid construction. The mixer must be unused, without
// rendered blocks or commands, and mixer, clip and occurrence must agree on rate, length and clip
// id.
TEST_F(DurableChimeRendererTest, constructionRefusesInputThatDoesNotFitTheOccurrence) {
    struct Row {
        const char* name;
        std::function<void(std::shared_ptr<PCMPlaybackMixer>&, PCMFrameSourceHandle&, ChimeOutputSpan&)> change;
    };
    const std::vector<Row> rows{
        {"mixer rendered a block",
         [](auto& mixer, auto&, auto&) {
             mixer->start(0);
             mixer->render(16);
         }},
        {"mixer holds a command",
         [](auto& mixer, auto&, auto&) {
             std::vector<PCMPlaybackCommand> commands;
             commands.emplace_back("stop", 5, PCMPlaybackCommand::Stop{0});
             mixer->installCommands(std::move(commands));
         }},
        {"mixer at 44100 Hz", [](auto& mixer, auto&, auto&) { mixer = freshMixer(44100); }},
        {"no mixer", [](auto& mixer, auto&, auto&) { mixer = nullptr; }},
        {"clip at 44100 Hz", [](auto&, auto& clip, auto&) { clip = clipOf(shortChime(), 960, 44100); }},
        {"clip a frame short", [](auto&, auto& clip, auto&) { clip = clipOf(shortChime(), 959); }},
        {"clip a frame long", [](auto&, auto& clip, auto&) { clip = clipOf(shortChime(), 961); }},
        {"clip id in other letter case",
         [](auto&, auto& clip, auto&) { clip = PCMClip::make(std::string(64, 'B'), 48000, std::vector<StereoFrame>(960)); }},
        {"no clip", [](auto&, auto& clip, auto&) { clip = nullptr; }},
        {"fade start a day in", [](auto&, auto&, auto& span) { span.fadeStartFrame = 4147200000; }},
        {"negative fade start", [](auto&, auto&, auto& span) { span.fadeStartFrame = -1; }},
    };
    reachState(State::registered);
    for (const auto& row : rows) {
        // Mixer, clip and span are made anew for each row, so one row's damage does not reach the
        // next. The registration can be shared because no refused construction uses it up.
        mixer_ = freshMixer();
        auto clip = clipOf(occurrence_, 960);
        auto span = span_;
        row.change(mixer_, clip, span);
        EXPECT_EQ(errorCaseOf<DurableChimeError>([&] {
                      DurableChimeRenderer(ledger_, occurrence_, mixer_, clip, span, reservation_);
                  }),
                  DurableChimeError::Case::invalidInput)
            << row.name;
        // Only the registration is stored: the input is checked before the reservation is written.
        EXPECT_EQ(stored(), 1) << row.name;
    }
    mixer_ = freshMixer();
    // A day at 48 kHz has 86400 * 48000 = 4147200000 frames. That value is refused above, and one
    // frame less is accepted here.
    const auto lastFadeStart = makeRenderer(ChimeOutputSpan{outputEpoch, 3, 4147199999});
    EXPECT_EQ(mixer_->commands().front().frame, 4147199999);
    EXPECT_EQ(stored(), 2);
}

// What the construction writes, by what the ledger held and the policies given.
TEST_F(DurableChimeRendererTest, constructionReservesOrResolvesByLedgerState) {
    const UUID otherRequest = *UUID::parse("CCCCCCCC-0000-4000-8000-000000000002");
    using Expected = std::variant<std::pair<const char*, std::int64_t>, ChimeLedgerError::Case>;
    // `prior` is what the ledger holds beforehand, `expectedRevision` what the caller believes it
    // holds. A successful write takes the next revision: 1 becomes 2, 0 becomes 1, 2 becomes 3.
    struct Row {
        const char* name;
        std::optional<State> prior;
        UUID request;
        std::int64_t expectedRevision;
        std::optional<ChimeInterruptedPolicy> interrupted;
        Expected expected;  // decision and revision written, or the error
    };
    // This policy allows a new attempt after a reservation whose outcome is unknown, or with no
    // record at all. It does not help when the same request made that reservation, nor once the
    // occurrence is completed.
    const auto restart = ChimeInterruptedPolicy::restartFromBeginning;
    const std::vector<Row> rows{
        {"registered", State::registered, renderRequest, 1, std::nullopt, std::pair("onTime", 2)},
        {"no record", std::nullopt, renderRequest, 0, std::nullopt, ChimeLedgerError::Case::unregistered},
        {"no record, restart", std::nullopt, renderRequest, 0, restart, std::pair("explicitUnknownRestart", 1)},
        {"no record, restart, revision 1", std::nullopt, renderRequest, 1, restart,
         ChimeLedgerError::Case::staleRevision},
        {"reserved by this request, restart", State::reserved, firstRequestID, 2, restart,
         ChimeLedgerError::Case::executionUnknown},
        {"reserved by another request, restart", State::reserved, otherRequest, 2, restart,
         std::pair("explicitRestart", 3)},
        {"reserved by another request, skip", State::reserved, otherRequest, 2, ChimeInterruptedPolicy::skip,
         ChimeLedgerError::Case::executionUnknown},
        {"reserved by another request, no policy", State::reserved, otherRequest, 2, std::nullopt,
         ChimeLedgerError::Case::executionUnknown},
        {"completed", State::completed, renderRequest, 3, restart, ChimeLedgerError::Case::terminal},
    };
    std::int64_t day = 20300;
    for (const auto& row : rows) {
        // A new date makes a new occurrence, so the record one row leaves behind cannot affect the
        // next.
        occurrence_.localDate = localDateOfDay(day++);
        // Has to follow the date, because the ledger times and the reservation below are computed
        // from it.
        fade_ = occurrence_.fadeStartsAt();
        mixer_ = freshMixer();
        reachState(row.prior);
        // Taken after the prior state is set up, so that the comparison covers the construction
        // alone.
        const auto storedBefore = stored();
        reservation_ = Reservation{row.expectedRevision, row.request, chimeRunID, fade_ - 60, std::nullopt, row.interrupted};
        // A pair means that a reservation is expected to be written, an error case that the
        // construction must throw.
        if (const auto* written = std::get_if<std::pair<const char*, std::int64_t>>(&row.expected)) {
            const auto renderer = makeRenderer();
            const auto snapshot = ledger_.snapshot(occurrence_);
            EXPECT_EQ(snapshot.record->decision, std::string(written->first)) << row.name;
            EXPECT_EQ(snapshot.record->span, span_) << row.name;
            EXPECT_EQ(renderer->revision(), written->second) << row.name;
            EXPECT_EQ(snapshot.revision(), written->second) << row.name;
            // One chime command at the fade start, named by the request in uppercase, playing at once.
            ASSERT_EQ(mixer_->commands().size(), 1u) << row.name;
            const auto& command = mixer_->commands().front();
            EXPECT_EQ(command.id, row.request.uppercaseString()) << row.name;
            EXPECT_EQ(command.frame, fadeStart) << row.name;
            const auto* chime = std::get_if<PCMPlaybackCommand::Chime>(&command.action);
            ASSERT_TRUE(chime) << row.name;
            EXPECT_EQ(chime->fadeOutFrames, 480) << row.name;
            EXPECT_EQ(chime->resumeFadeInFrames, 480) << row.name;
            EXPECT_EQ(chime->source->id(), occurrence_.pcmSHA256) << row.name;
            EXPECT_EQ(renderer->playbackSnapshot().phase, PlaybackPhase::background) << row.name;
            // Frame 0 lies well before the fade start at 1000, so the background must be heard at
            // its full 0.25 * 0.5 = 0.125 from the first frame.
            EXPECT_EQ(renderer->render(1).front(), StereoFrame(0.125f, 0.125f)) << "no fade-in: " << row.name;
        } else {
            EXPECT_EQ(errorCaseOf<ChimeLedgerError>([&] { makeRenderer(); }), std::get<ChimeLedgerError::Case>(row.expected))
                << row.name;
            EXPECT_EQ(stored(), storedBefore) << row.name;
            // A refused reservation must not leave a chime in the mixer, or it could sound without
            // a record.
            EXPECT_EQ(mixer_->retainedCommandCount(), 0) << row.name;
        }
    }
}

TEST_F(DurableChimeRendererTest, theCompletionIsSavedOnceAtTheAudibleEnd) {
    // Renders past the audible end at 2440, so the observations below are not refused as running
    // ahead of the renderer.
    const auto renderer = playing(3000);
    EXPECT_EQ(renderer->audibleEndFrame(), audibleEnd);
    EXPECT_EQ(renderer->generatedThroughFrame(), 3000);
    // One frame short, at 2439, the observation is valid but saves nothing.
    EXPECT_FALSE(renderer->observe(outputEpoch, 3, audibleEnd - 1, 10, 1700000000));
    EXPECT_EQ(stored(), 2);
    EXPECT_FALSE(renderer->completionSaved());
    EXPECT_TRUE(renderer->observe(outputEpoch, 3, audibleEnd, 11, 1700000001.5));
    EXPECT_EQ(stored(), 3);
    EXPECT_TRUE(renderer->completionSaved());
    EXPECT_EQ(renderer->revision(), 3);
    const auto record = ledger_.snapshot(occurrence_).record;
    EXPECT_EQ(record->state, State::completed);
    EXPECT_EQ(record->requestID, renderRequest);
    EXPECT_EQ(record->span, span_);
    const auto event = journal_->event(ChimeExecutionLedger::recordID(occurrence_, 3));
    EXPECT_EQ(event->observedThroughFrame, audibleEnd);
    // The wall time is given in seconds and stored in milliseconds: 1700000001.5 becomes
    // 1700000001500.
    EXPECT_EQ(event->recordedAtUnixMilliseconds, 1700000001500);
    // Once saved, a further observation still answers true but adds no entry.
    EXPECT_TRUE(renderer->observe(outputEpoch, 3, 2900, 12, 1700000002));
    EXPECT_EQ(stored(), 3);
}

TEST_F(DurableChimeRendererTest, malformedAndForeignObservationsChangeNothing) {
    const auto renderer = playing(3000);
    // Sets the marks that the rows are measured against: frame 500 and uptime 10. Frame 499 and
    // uptime 9.5 then go back, and 3001 lies beyond the 3000 rendered frames.
    ASSERT_FALSE(renderer->observe(outputEpoch, 3, 500, 10, 1700000000));
    const UUID otherEpoch = *UUID::parse("0E0E0E0E-0000-4000-8000-0000000000BB");
    const double infinity = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Row {
        const char* name;
        UUID epoch;
        std::uint64_t generation;
        std::int64_t frame;
        double uptime;
        double wall;
        DurableChimeError::Case error;
    };
    // Several rows name the audible end, where a valid observation would save the completion;
    // there only the epoch, the generation or the wall time stands in the way.
    const std::vector<Row> rows{
        {"frame going back", outputEpoch, 3, 499, 11, 1700000000, DurableChimeError::Case::invalidObservation},
        {"negative uptime", outputEpoch, 3, 600, -1, 1700000000, DurableChimeError::Case::invalidObservation},
        {"infinite uptime", outputEpoch, 3, 600, infinity, 1700000000, DurableChimeError::Case::invalidObservation},
        {"uptime going back", outputEpoch, 3, 600, 9.5, 1700000000, DurableChimeError::Case::invalidObservation},
        {"beyond the rendered frames", outputEpoch, 3, 3001, 11, 1700000000,
         DurableChimeError::Case::invalidObservation},
        {"wall time not a number", outputEpoch, 3, audibleEnd, 11, nan, DurableChimeError::Case::invalidObservation},
        {"another epoch", otherEpoch, 3, audibleEnd, 11, 1700000000, DurableChimeError::Case::staleOutput},
        {"another generation", outputEpoch, 4, audibleEnd, 11, 1700000000, DurableChimeError::Case::staleOutput},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(errorCaseOf<DurableChimeError>(
                      [&] { renderer->observe(row.epoch, row.generation, row.frame, row.uptime, row.wall); }),
                  row.error)
            << row.name;
    }
    EXPECT_EQ(stored(), 2);
    // The last accepted observation still stands: the same frame and uptime are accepted again.
    EXPECT_FALSE(renderer->observe(outputEpoch, 3, 500, 10, 1700000000));
    // The upper limit is inclusive: frame 3000 is accepted when exactly 3000 are rendered, and an
    // equal uptime is no step back.
    EXPECT_TRUE(renderer->observe(outputEpoch, 3, 3000, 10, 1700000000));
}

TEST_F(DurableChimeRendererTest, aChimeTheMixerDidNotCompleteExactlyOnceIsNotGenerated) {
    // Stopped while the clip plays: the command was applied, no chime completed.
    auto stopped = playing(1600);
    mixer_->stop(10);
    // Brings the total to 3000, past the audible end. The observation is therefore in range, and
    // the error can only come from the chime that did not complete.
    stopped->render(1400);
    EXPECT_EQ(mixer_->snapshot().chimesCompleted, 0);
    EXPECT_EQ(errorCaseOf<DurableChimeError>([&] { stopped->observe(outputEpoch, 3, audibleEnd, 1, 1700000000); }),
              DurableChimeError::Case::notGenerated);
    EXPECT_EQ(stored(), 2);

    // A second chime played on the same mixer behind the renderer's back.
    occurrence_.localDate = "2025-01-05";
    // A new date and a new mixer keep the stopped chime out of this half.
    mixer_ = freshMixer();
    auto doubled = playing(3000);
    // The first chime is over by frame 2920. This one, without fades, takes 960 of the next 1000
    // frames, and the mixer then counts two.
    mixer_->playChime(clipOf(occurrence_, 960), 0, 0);
    doubled->render(1000);
    EXPECT_EQ(mixer_->snapshot().chimesCompleted, 2);
    // Frame 3900 is within the 4000 rendered, so the count of two is what refuses it.
    EXPECT_EQ(errorCaseOf<DurableChimeError>([&] { doubled->observe(outputEpoch, 3, 3900, 1, 1700000000); }),
              DurableChimeError::Case::notGenerated);
    EXPECT_FALSE(doubled->completionSaved());
    // Two entries for each of the two occurrences, registered and reserved, and no completion.
    EXPECT_EQ(stored(), 4);
}

// Frame 50 would be a valid observation after 100 rendered frames; it is refused because the
// renderer is finished. Finishing itself writes nothing to the ledger.
TEST_F(DurableChimeRendererTest, aFinishedRendererIsClosed) {
    const auto renderer = playing(100);
    renderer->finish();
    EXPECT_EQ(errorCaseOf<DurableChimeError>([&] { renderer->render(10); }), DurableChimeError::Case::closed);
    EXPECT_EQ(errorCaseOf<DurableChimeError>([&] { renderer->observe(outputEpoch, 3, 50, 1, 1700000000); }),
              DurableChimeError::Case::closed);
    EXPECT_EQ(stored(), 2);
}

// A reservation alone does not tell whether the chime was heard, so it counts as unknown, and so
// does a missing record. Only a registered occurrence is known not to have started, and a skipped
// one makes no request.
TEST_F(DurableChimeRendererTest, replanningRequestsFollowTheLedger) {
    const std::vector<std::pair<std::optional<State>, std::optional<ChimeExecutionEvidence>>> rows{
        {std::nullopt, ChimeExecutionEvidence::unknown},
        {State::registered, ChimeExecutionEvidence::knownNotStarted},
        {State::reserved, ChimeExecutionEvidence::unknown},
        {State::completed, ChimeExecutionEvidence::completed},
        {State::skipped, std::nullopt},
    };
    std::int64_t day = 20400;
    for (const auto& [state, evidence] : rows) {
        // One date per row again, so that each state is reached on an occurrence of its own.
        occurrence_.localDate = localDateOfDay(day++);
        reachState(state);
        const auto request = ChimeExecutionReplanning::request(occurrence_, ledger_);
        // Stops the test on a mismatch, which makes it safe to read `*evidence` below once a
        // request exists.
        ASSERT_EQ(request.has_value(), evidence.has_value());
        if (!request) continue;
        EXPECT_EQ(*request, (ChimeReplanRequest{occurrence_.id().uppercaseString(), occurrence_.startsAt(), 480, *evidence}));
    }
}

}  // namespace
}  // namespace sorvanti
