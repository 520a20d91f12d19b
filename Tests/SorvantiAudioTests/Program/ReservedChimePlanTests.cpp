/*
 * Tests how a reserved chime plan becomes a playback command and which clips it refuses. planFor
 * builds one fixed plan, and the tests vary the clip its makeClip callback delivers or overwrite a
 * field afterwards. command() runs that callback and checks the clip against the reservation
 * before handing it on, while throughFrame() adds up the plan's frame counts. The last test covers
 * the text form of the plan state.
 */
#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>
#include <variant>
#include <vector>

#include "SorvantiAudio/Program/ReservedChimePlan.h"
#include "SorvantiCore/PCMClip.h"

namespace sorvanti {
namespace {

const UUID requestID = *UUID::parse("e621e1f8-c36c-495a-93fc-0c247a3e6e5f");

// The plan always reserves "chime-pcm" with 48000 frames; the arguments describe the clip that
// makeClip delivers, so a test can make the two disagree. makeCount is captured as a pointer, so
// the counter must outlive the plan.
ReservedChimePlan planFor(std::string clipID, std::int64_t clipRate, std::int64_t clipLength,
                          int* makeCount = nullptr) {
    return ReservedChimePlan{
        .requestID = requestID,
        .epoch = UUID::random(),
        .generation = 7,
        .hotelID = "hotel",
        .pcmID = "chime-pcm",
        .startsAt = 1'700'000'000.0,
        .frame = 1000,
        .fadeOutFrames = 4800,
        .clipFrames = 48000,
        .resumeFadeInFrames = 9600,
        .makeClip =
            [=]() {
                if (makeCount) ++*makeCount;
                return PCMClip::make(clipID, clipRate,
                                     std::vector<StereoFrame>(static_cast<std::size_t>(clipLength), {0.25f, -0.25f}));
            },
    };
}

TEST(ReservedChimePlan, CommandCarriesTheClipAtTheFrameUnderTheUpperCaseRequestID) {
    int makes = 0;
    const auto plan = planFor("chime-pcm", 48000, 48000, &makes);
    const auto first = plan.command();
    const auto second = plan.command();
    EXPECT_EQ(makes, 2);  // every command makes its own clip
    EXPECT_EQ(first.id, "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    EXPECT_EQ(first.frame, 1000);
    EXPECT_EQ(second.id, first.id);
    EXPECT_EQ(second.frame, first.frame);
    // The id names the request and stays the same, while the identity is new for each command.
    EXPECT_NE(first.identity, second.identity);
    const auto* chime = std::get_if<PCMPlaybackCommand::Chime>(&first.action);
    ASSERT_NE(chime, nullptr);
    EXPECT_EQ(chime->fadeOutFrames, 4800);
    EXPECT_EQ(chime->resumeFadeInFrames, 9600);
    ASSERT_NE(chime->source, nullptr);
    EXPECT_EQ(chime->source->id(), "chime-pcm");
    EXPECT_EQ(chime->source->frameCount(), 48000);
    // Frame 1000 + fade out 4800 + clip 48000 + resume fade in 9600 = 63400.
    EXPECT_EQ(plan.throughFrame(), 63400);
}

TEST(ReservedChimePlan, ClipThatIsNotTheReservedOneIsRefused) {
    struct Case {
        const char* name;
        std::string id;
        std::int64_t rate;
        std::int64_t frames;
    };
    // Each row departs from the reservation in one value, so a refusal cannot come from another
    // one.
    const std::vector<Case> cases = {
        {"id differs only in letter case", "Chime-PCM", 48000, 48000},
        {"other id", "other", 48000, 48000},
        {"44.1 kHz", "chime-pcm", 44100, 48000},
        {"one frame short", "chime-pcm", 48000, 47999},
        {"one frame long", "chime-pcm", 48000, 48001},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto plan = planFor(c.id, c.rate, c.frames);
        try {
            (void)plan.command();
            ADD_FAILURE() << "accepted";
        } catch (const ReservedChimePlanFailure& e) {
            EXPECT_EQ(e, ReservedChimePlanFailure::Case::wrongClip);
        }
    }
}

TEST(ReservedChimePlan, ClipMakerFailurePassesThroughUnchanged) {
    auto plan = planFor("chime-pcm", 48000, 48000);
    // The return type is spelled out because a lambda that only throws would deduce void, which
    // cannot stand in for a clip handle.
    plan.makeClip = []() -> PCMFrameSourceHandle { throw std::runtime_error("clip file gone"); };
    EXPECT_THROW((void)plan.command(), std::runtime_error);
}

TEST(ReservedChimePlan, ThroughFrameOverflowIsRefusedRatherThanWrapped) {
    auto plan = planFor("chime-pcm", 48000, 1);
    // Only 10 frames are left below the largest value, so adding the 4800 of the fade out already
    // overflows.
    plan.frame = std::numeric_limits<std::int64_t>::max() - 10;
    EXPECT_THROW((void)plan.throughFrame(), ReservedChimePlanFailure);
}

TEST(ReservedChimePlanState, ReadsExactlyItsThreeRawValues) {
    struct Case {
        const char* text;
        std::optional<ReservedChimePlanState> state;
    };
    // Matching is exact: letter case and a trailing space both count, and unknown text gives
    // nullopt instead of an error.
    const std::vector<Case> cases = {
        {"pending", ReservedChimePlanState::pending},
        {"installed", ReservedChimePlanState::installed},
        {"withdrawn", ReservedChimePlanState::withdrawn},
        {"Pending", std::nullopt},
        {"", std::nullopt},
        {"pending ", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(reservedChimePlanState(c.text), c.state);
        if (c.state) {
            EXPECT_EQ(rawValue(*c.state), c.text);
        }
    }
}

}  // namespace
}  // namespace sorvanti
