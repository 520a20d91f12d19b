/*
 * Walks the session timeline through its states without an audio device. Filling asks a producer
 * for blocks and hands them to a scheduler, starting needs at least one block pending, and
 * observing a player frame frees the blocks already played so that filling can go on. A finite
 * program ends in finish, once its last frame was observed. Errors from the producer, the
 * scheduler or the clock position halt the timeline for good, while a call made in the wrong state
 * is refused and leaves the state as it was.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

#include "SorvantiAudio/Output/AudioHostClockBridge.h"
#include "SorvantiAudio/Output/AudioSessionFailure.h"
#include "SorvantiAudio/Output/AudioSessionTimeline.h"

namespace sorvanti {
namespace {

using State = BufferedAudioSessionState;
using Supply = BufferedAudioSupplyState;

// A source that always has a block of quiet samples, and a scheduler that records block sizes.
struct Output {
    // Block sizes in the order they were scheduled. The list keeps growing when one Output serves
    // several fills.
    std::vector<std::int64_t> scheduled;
    AudioSessionTimeline::Producer producer = [](std::int64_t n) {
        return std::vector<StereoFrame>(static_cast<std::size_t>(n), StereoFrame(0.25f, -0.25f));
    };
    AudioSessionTimeline::Scheduler schedule() {
        // The returned scheduler points back to this Output, which must outlive the fill that uses
        // it.
        return [this](const std::vector<StereoFrame>& block) {
            scheduled.push_back(static_cast<std::int64_t>(block.size()));
        };
    }
};

// Returns the failure case, or nothing on success. Other exception types pass through, which is
// why window errors are checked separately.
template <typename Fn>
std::optional<AudioSessionFailure::Case> sessionFailure(Fn&& fn) {
    try {
        fn();
    } catch (const AudioSessionFailure& error) {
        return error.errorCase();
    }
    return std::nullopt;
}

TEST(AudioSessionTimelineTest, StartsIdleWithTheSessionWindow) {
    const AudioSessionTimeline timeline(PlaybackExtent::continuous());
    EXPECT_EQ(timeline.state(), State::idle);
    EXPECT_EQ(timeline.supplyState(), Supply::notRequested);
    EXPECT_EQ(timeline.window().blockFrames(), 4096);
    // Four blocks of 4096 frames make a full window of 16384 frames.
    EXPECT_EQ(timeline.window().capacity(), 4);
    EXPECT_EQ(timeline.window().startFrame(), 0);
    // A program needs at least one frame; zero and negative lengths are refused at construction.
    EXPECT_THROW(AudioSessionTimeline(PlaybackExtent::finite(0)), BufferWindowError);
    EXPECT_THROW(AudioSessionTimeline(PlaybackExtent::finite(-5)), BufferWindowError);
}

TEST(AudioSessionTimelineTest, SampleValidation) {
    struct Case {
        const char* name;
        float sample;
        std::size_t index;
        bool accepted;
    };
    // Full scale itself is allowed. The literal 1.0000001f rounds to the next float above one, so
    // the smallest possible excess is tested. The indices reach from the first frame to the last,
    // 4095, to show that the whole block is scanned.
    const Case cases[] = {
        {"one", 1.0f, 0, true},
        {"minus one", -1.0f, 4095, true},
        {"just above one", 1.0000001f, 17, false},
        {"below minus one", -1.0000001f, 4095, false},
        {"infinity", std::numeric_limits<float>::infinity(), 100, false},
        {"not a number", std::numeric_limits<float>::quiet_NaN(), 2000, false},
    };
    for (const auto& c : cases) {
        // Both channels get the bad sample in turn, since a check of the left one alone would pass
        // half of the cases.
        for (const bool right : {false, true}) {
            // A fresh timeline is needed for each case, because a halted one can't be filled
            // again.
            AudioSessionTimeline timeline(PlaybackExtent::continuous());
            Output output;
            output.producer = [&](std::int64_t n) {
                std::vector<StereoFrame> block(static_cast<std::size_t>(n));
                (right ? block[c.index].right : block[c.index].left) = c.sample;
                return block;
            };
            const auto result = sessionFailure([&] { timeline.fill(output.producer, output.schedule()); });
            if (c.accepted) {
                EXPECT_FALSE(result) << c.name;
                // The producer puts the sample into each block it makes, so a full window means
                // that four such blocks were accepted.
                EXPECT_EQ(timeline.window().pendingBuffers(), 4) << c.name;
            } else {
                EXPECT_EQ(result, AudioSessionFailure::Case::invalidProducer) << c.name;
                EXPECT_EQ(timeline.state(), State::halted) << c.name;
                EXPECT_EQ(timeline.supplyState(), Supply::halted) << c.name;
                // Validation comes before scheduling: nothing of a bad block reaches the output.
                EXPECT_TRUE(output.scheduled.empty()) << c.name;
            }
        }
    }
}

TEST(AudioSessionTimelineTest, BlockOfTheWrongSizeIsRefused) {
    AudioSessionTimeline timeline(PlaybackExtent::continuous());
    Output output;
    // One frame short, 4095 for 4096, is already an invalid block; it is neither padded nor
    // accepted as an early end.
    output.producer = [](std::int64_t n) { return std::vector<StereoFrame>(static_cast<std::size_t>(n - 1)); };
    EXPECT_EQ(sessionFailure([&] { timeline.fill(output.producer, output.schedule()); }),
              AudioSessionFailure::Case::invalidProducer);
    EXPECT_EQ(timeline.state(), State::halted);
    // Halting the timeline also interrupts its window.
    EXPECT_TRUE(timeline.window().isInterrupted());
}

TEST(AudioSessionTimelineTest, FiniteExtentIsSuppliedToItsEnd) {
    AudioSessionTimeline timeline(PlaybackExtent::finite(10000));
    Output output;
    timeline.fill(output.producer, output.schedule());
    // The last request is cut to what remains: 10000 minus two blocks of 4096 leaves 1808.
    EXPECT_EQ(output.scheduled, (std::vector<std::int64_t>{4096, 4096, 1808}));
    // Supply counts as complete once the last frame is submitted, even though nothing has played
    // yet.
    EXPECT_EQ(timeline.supplyState(), Supply::fullySubmitted);
    EXPECT_EQ(timeline.window().submittedFrames(), 10000);
}

TEST(AudioSessionTimelineTest, FiniteSupplyStepByStep) {
    AudioSessionTimeline timeline(PlaybackExtent::finite(10000));
    Output output;
    int ready = 1;
    const AudioSessionTimeline::Producer limited = [&](std::int64_t n) -> std::optional<std::vector<StereoFrame>> {
        // An empty result means not ready yet. It isn't an error, so the timeline waits and a
        // later fill can continue.
        if (ready == 0) return std::nullopt;
        --ready;
        return std::vector<StereoFrame>(static_cast<std::size_t>(n));
    };
    // One block is allowed per fill, so the totals grow to 4096 and then 8192. Each fill asks
    // again after its block, gets nothing and ends up waiting.
    for (const std::int64_t expected : {4096, 8192}) {
        ready = 1;
        timeline.fill(limited, output.schedule());
        EXPECT_EQ(timeline.window().submittedFrames(), expected);
        EXPECT_EQ(timeline.supplyState(), Supply::waitingForProducer);
    }
    ready = 1;
    timeline.fill(limited, output.schedule());
    EXPECT_EQ(output.scheduled, (std::vector<std::int64_t>{4096, 4096, 1808}));
    // The state is fullySubmitted and not waitingForProducer, although the producer has nothing
    // left: with the program complete, no further block is requested.
    EXPECT_EQ(timeline.supplyState(), Supply::fullySubmitted);
}

TEST(AudioSessionTimelineTest, ContinuousFillStopsWhenTheWindowIsFull) {
    AudioSessionTimeline timeline(PlaybackExtent::continuous());
    Output output;
    timeline.fill(output.producer, output.schedule());
    // A full window ends the fill, not the producer, which would go on for ever. The supply is
    // therefore ready and not waiting.
    EXPECT_EQ(timeline.supplyState(), Supply::ready);
    EXPECT_EQ(timeline.window().pendingBuffers(), 4);
    EXPECT_EQ(output.scheduled.size(), 4u);
}

TEST(AudioSessionTimelineTest, SourceAndSchedulerErrorsHaltAndPassThrough) {
    {
        AudioSessionTimeline timeline(PlaybackExtent::continuous());
        Output output;
        const AudioSessionTimeline::Producer failing = [](std::int64_t) -> std::optional<std::vector<StereoFrame>> {
            throw std::runtime_error("source");
        };
        // The producer's own exception reaches the caller unchanged, but the timeline is halted
        // first.
        EXPECT_THROW(timeline.fill(failing, output.schedule()), std::runtime_error);
        EXPECT_EQ(timeline.state(), State::halted);
    }
    {
        AudioSessionTimeline timeline(PlaybackExtent::continuous());
        Output output;
        const AudioSessionTimeline::Scheduler failing = [](const std::vector<StereoFrame>&) {
            throw AudioSessionFailure(AudioSessionFailure::Case::engineStopped);
        };
        EXPECT_EQ(sessionFailure([&] { timeline.fill(output.producer, failing); }),
                  AudioSessionFailure::Case::engineStopped);
        EXPECT_EQ(timeline.state(), State::halted);
        // Frames count as submitted only after the scheduler has taken the block, so a failed
        // schedule leaves the count at 0.
        EXPECT_EQ(timeline.window().submittedFrames(), 0);
        // Nothing works on a halted timeline, and nothing changes.
        EXPECT_EQ(sessionFailure([&] { timeline.fill(output.producer, output.schedule()); }),
                  AudioSessionFailure::Case::invalidState);
        // Halted is final: neither filling nor starting brings the timeline back, so a caller has
        // to build a new one.
        EXPECT_EQ(sessionFailure([&] { timeline.start(); }), AudioSessionFailure::Case::invalidState);
        EXPECT_EQ(timeline.supplyState(), Supply::halted);
    }
}

TEST(AudioSessionTimelineTest, StartNeedsAPendingBuffer) {
    AudioSessionTimeline timeline(PlaybackExtent::continuous());
    // Starting too early is refused without halting, so the timeline stays idle and can start
    // after a fill.
    EXPECT_EQ(sessionFailure([&] { timeline.start(); }), AudioSessionFailure::Case::producerNotReady);
    EXPECT_EQ(timeline.state(), State::idle);
    // Positions have no meaning before the start, so both ways of reporting one are refused, even
    // for frame 0.
    EXPECT_EQ(sessionFailure([&] { timeline.observe(0); }), AudioSessionFailure::Case::invalidState);
    EXPECT_EQ(sessionFailure([&] { timeline.evidenceFrame(0); }), AudioSessionFailure::Case::invalidState);
    Output output;
    timeline.fill(output.producer, output.schedule());
    timeline.start();
    EXPECT_EQ(timeline.state(), State::running);
    // A second start is refused but does no harm to the running timeline.
    EXPECT_EQ(sessionFailure([&] { timeline.start(); }), AudioSessionFailure::Case::invalidState);
    EXPECT_EQ(timeline.state(), State::running);
}

TEST(AudioSessionTimelineTest, ObservingBackwardsHalts) {
    AudioSessionTimeline timeline(PlaybackExtent::continuous());
    Output output;
    timeline.fill(output.producer, output.schedule());
    timeline.start();
    timeline.observe(9000);
    // Frame 9000 is past two whole blocks (8192 frames), so two of the four are released. The
    // block being played still counts as pending.
    EXPECT_EQ(timeline.window().pendingBuffers(), 2);
    timeline.fill(output.producer, output.schedule());
    EXPECT_EQ(timeline.window().pendingBuffers(), 4);
    try {
        // Frame 8000 is below the 9000 already seen. A position may not go back, even though the
        // refill left enough audio in the window.
        timeline.observe(8000);
        FAIL();
    } catch (const BufferWindowError& error) {
        EXPECT_EQ(error.errorCase(), BufferWindowError::Case::clockMovedBackwards);
    }
    EXPECT_EQ(timeline.state(), State::halted);
    EXPECT_EQ(timeline.supplyState(), Supply::halted);
}

TEST(AudioSessionTimelineTest, UnderrunHalts) {
    AudioSessionTimeline timeline(PlaybackExtent::continuous());
    Output output;
    timeline.fill(output.producer, output.schedule());
    timeline.start();
    // Frame 16384 is the end of all submitted audio. For a continuous program, reaching it already
    // means that the output has run dry.
    EXPECT_THROW(timeline.observe(4 * 4096), BufferWindowError);
    EXPECT_EQ(timeline.state(), State::halted);
}

TEST(AudioSessionTimelineTest, EvidenceFrameCoverage) {
    AudioSessionTimeline continuous(PlaybackExtent::continuous());
    Output output;
    continuous.fill(output.producer, output.schedule());
    continuous.start();
    EXPECT_EQ(continuous.window().submittedFrames(), 16384);
    // The same frame that would be an underrun for observe is a valid evidence position: asking
    // for evidence doesn't require audio beyond it. One frame more was never submitted and is
    // refused.
    EXPECT_EQ(continuous.evidenceFrame(16384), 16384);
    try {
        continuous.evidenceFrame(16385);
        FAIL();
    } catch (const AudioHostClockFailure& error) {
        EXPECT_EQ(error.errorCase(), AudioHostClockFailure::Case::invalidPlayerTime);
    }

    AudioSessionTimeline finite(PlaybackExtent::finite(10000));
    finite.fill(output.producer, output.schedule());
    finite.start();
    // The player may run past a finite program, and evidence stops at its last frame.
    EXPECT_EQ(finite.evidenceFrame(12000), 10000);
}

TEST(AudioSessionTimelineTest, FinishOnlyAtTheEnd) {
    AudioSessionTimeline timeline(PlaybackExtent::finite(10000));
    Output output;
    timeline.fill(output.producer, output.schedule());
    timeline.start();
    timeline.observe(9999);
    // With one frame of the 10000 still to play, finishing is refused and the timeline keeps
    // running, so the caller can try again later.
    EXPECT_EQ(sessionFailure([&] { timeline.finish(); }), AudioSessionFailure::Case::invalidState);
    EXPECT_EQ(timeline.state(), State::running);
    // Overrunning the end by 500 frames is normal for a finite program and doesn't count as an
    // underrun.
    timeline.observe(10500);
    timeline.finish();
    EXPECT_EQ(timeline.state(), State::finished);
    EXPECT_EQ(sessionFailure([&] { timeline.finish(); }), AudioSessionFailure::Case::invalidState);
    // Halting after the finish changes nothing, so cleanup code can't turn a completed run into a
    // failed one.
    timeline.halt();
    EXPECT_EQ(timeline.state(), State::finished);
    EXPECT_TRUE(timeline.window().isFinished());

    AudioSessionTimeline continuous(PlaybackExtent::continuous());
    continuous.fill(output.producer, output.schedule());
    continuous.start();
    // A continuous program has no end to reach, so it can't finish.
    EXPECT_EQ(sessionFailure([&] { continuous.finish(); }), AudioSessionFailure::Case::invalidState);
}

TEST(AudioSessionTimelineTest, StateRawValues) {
    EXPECT_EQ(rawValue(State::halted), "halted");
    EXPECT_EQ(sessionStateFromRaw("running"), State::running);
    // Names that match no state give an empty result, and the comparison is case sensitive, as
    // "Ready" shows below.
    EXPECT_FALSE(sessionStateFromRaw("stopped"));
    EXPECT_EQ(rawValue(Supply::waitingForProducer), "waitingForProducer");
    EXPECT_EQ(supplyStateFromRaw("fullySubmitted"), Supply::fullySubmitted);
    EXPECT_FALSE(supplyStateFromRaw("Ready"));
}

}  // namespace
}  // namespace sorvanti
