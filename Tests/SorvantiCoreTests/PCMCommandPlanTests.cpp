/*
 * Exercises the rules by which PCMCommandPlan accepts and orders timed playback commands, and the
 * bookkeeping of PCMCommandCursor once commands are carried out. Small builders create chime,
 * switch, append and stop commands; validate hands them to the plan and reduces the result or the
 * thrown error to one Outcome. The commands themselves can be built with bad frames, fades or
 * rates, and it is the plan that rejects them. The cursor tests do not need a plan: they record
 * results directly, then check the counters, the bounded event log and its JSON form.
 */
#include <gtest/gtest.h>

#include <functional>

#include "PlaybackTestSources.h"
#include "SorvantiCore/PCMCommandPlan.h"
#include "SorvantiSupport/Text.h"

namespace sorvanti {
namespace {

using namespace sorvanti::testing;
using Command = PCMPlaybackCommand;

// Takes a string as its unit because a letter with a combining mark spans several bytes, which the
// fill constructor of std::string cannot repeat.
std::string repeated(const std::string& unit, int count) {
    std::string s;
    for (int i = 0; i < count; ++i) s += unit;
    return s;
}

// The command blocks others from its frame through fade-out, chime frames and resume. With frame
// 1000, fade-out 100, 500 frames and resume 200, the block ends at 1800, a number used by several
// cases below.
Command chimeAt(const std::string& id, std::int64_t frame, std::int64_t fadeOut = 0, std::int64_t frames = 10,
                std::int64_t resume = 0, std::int64_t rate = 48000) {
    return Command(id, frame, Command::Chime{constantClip("chime-" + id, frames, 0.5f, rate), fadeOut, resume});
}

PCMPlaylist list(const std::string& id = "p", std::int64_t rate = 48000) {
    return playlistOf(id, {constantClip(id + "-t", 10, 0.5f, rate)}, PlaylistOrder::inOrder, 0, 0, rate);
}

// The rate reaches only the playlist, since a command carries none of its own. Passing 44100
// therefore produces a switch that disagrees with the plan's rate.
Command switchAt(const std::string& id, std::int64_t frame, PlaybackSource lane, std::int64_t fadeOut = 0,
                 std::int64_t fadeIn = 0, std::int64_t rate = 48000) {
    return Command(id, frame, Command::SwitchPlaylist{list(id, rate), lane, fadeOut, fadeIn});
}

// Makes one append per entry in lanes, without removing duplicates, so listing a lane twice
// produces the invalid transaction one case needs. Each append goes from a playlist holding t1 to
// one holding t1 followed by t2 under the same id.
Command appendAt(const std::string& id, std::int64_t frame, std::vector<PlaybackSource> lanes, std::int64_t rate = 48000) {
    std::vector<PCMPlaylistAppend> appends;
    for (PlaybackSource lane : lanes) {
        auto t1 = constantClip("t1", 5, 0.5f, 48000);
        auto t2 = constantClip("t2", 5, 0.5f, rate);
        PCMPlaylist expected("p", 48000, {trackOf(t1)}, PlaylistOrder::inOrder, 0, 0);
        PCMPlaylist replacement("p", rate, {trackOf(t1), trackOf(t2)}, PlaylistOrder::inOrder, 0, 0);
        if (rate == 48000) {
            appends.emplace_back(lane, expected, replacement);
        } else {
            // Both playlists get the requested rate, so the pair agrees with itself and differs
            // only from the plan's 48000.
            PCMPlaylist expectedAtRate("p", rate, {trackOf(t1)}, PlaylistOrder::inOrder, 0, 0);
            appends.emplace_back(lane, expectedAtRate, replacement);
        }
    }
    return Command(id, frame, Command::AppendPlaylists{appends});
}

Command stopAt(const std::string& id, std::int64_t frame, std::int64_t fadeOut = 0) {
    return Command(id, frame, Command::Stop{fadeOut});
}

enum class Outcome { accepted, invalidPlan, overlapping, afterStop, invalidTransaction };

// Arguments are built before the try block is entered, so an exception from a command's
// constructor is not turned into an Outcome and fails the test instead. When order is given, ids
// are appended to it in the plan's order, and only if the plan was accepted.
Outcome validate(std::vector<Command> commands, PlaybackRoute route = PlaybackRoute::mix, std::int64_t rate = 48000,
                 std::optional<std::int64_t> upper = std::nullopt, std::vector<std::string>* order = nullptr) {
    try {
        PCMCommandPlan plan(std::move(commands), rate, route, upper);
        if (order) {
            for (const auto& c : plan.commands()) order->push_back(c.id);
        }
        return Outcome::accepted;
    } catch (const PCMCommandError& e) {
        switch (e.errorCase()) {
            case PCMCommandError::Case::invalidPlan: return Outcome::invalidPlan;
            case PCMCommandError::Case::overlappingTransitions: return Outcome::overlapping;
            case PCMCommandError::Case::commandAfterStop: return Outcome::afterStop;
            // Any other command error is unexpected from the constructor. The failure is recorded
            // first, since the returned invalidPlan could otherwise match what a case expects.
            default: ADD_FAILURE() << e.what(); return Outcome::invalidPlan;
        }
    } catch (const PCMPlaylistAppendError& e) {
        // The caller sees invalidTransaction for every append error, so this check is what catches
        // a different case hiding behind it.
        EXPECT_EQ(e, PCMPlaylistAppendError::Case::invalidTransaction);
        return Outcome::invalidTransaction;
    }
}

TEST(PCMCommandPlanTests, ValidationTable) {
    // One day is 4,147,200,000 frames at 48000, which does not fit in 32 bits, hence the LL
    // suffix. The last valid frame is day - 1.
    const std::int64_t day = 48000LL * 86400;
    const std::int64_t maxFade = 48000LL * 60;
    std::vector<Command> many;
    for (int i = 0; i < 1024; ++i) many.push_back(stopAt("s" + std::to_string(i), 0));
    struct Case {
        const char* name;
        // Stored as a callable so that the commands are built when the case runs, under its own
        // trace name, not while the table is being filled.
        std::function<Outcome()> run;
        Outcome expected;
    };
    // Most rules appear as a pair of rows on either side of a limit. The upper bound is exclusive:
    // bound 1 allows frame 0 but not 1. Ids are measured in characters, not bytes, so 256 letters
    // with a combining accent pass at 768 bytes. A chime blocks switches on both lanes until its
    // end frame, which is itself free again. A switch blocks its own lane for at least one frame,
    // even with no fade, but leaves the other lane open. Appends and a stop may fall inside a
    // chime, and nothing may follow a stop.
    const std::vector<Case> cases = {
        {"empty list", [] { return validate({}); }, Outcome::accepted},
        {"rate 8000", [] { return validate({}, PlaybackRoute::mix, 8000); }, Outcome::accepted},
        {"rate 192000", [] { return validate({}, PlaybackRoute::mix, 192000); }, Outcome::accepted},
        {"rate 7999", [] { return validate({}, PlaybackRoute::mix, 7999); }, Outcome::invalidPlan},
        {"rate 192001", [] { return validate({}, PlaybackRoute::mix, 192001); }, Outcome::invalidPlan},
        {"bound 0", [] { return validate({}, PlaybackRoute::mix, 48000, 0); }, Outcome::invalidPlan},
        {"bound 1, frame 0", [] { return validate({chimeAt("c", 0)}, PlaybackRoute::mix, 48000, 1); }, Outcome::accepted},
        {"bound 1, frame 1", [] { return validate({chimeAt("c", 1)}, PlaybackRoute::mix, 48000, 1); }, Outcome::invalidPlan},
        {"1024 commands", [] {
             std::vector<Command> c;
             // Appends suit the count limit because they neither block later commands nor end the
             // plan, so the number of commands is the only thing under test.
             for (int i = 0; i < 1024; ++i) c.push_back(appendAt("a" + std::to_string(i), i, {PlaybackSource::a}));
             return validate(c);
         }, Outcome::accepted},
        {"1025 commands", [] {
             std::vector<Command> c;
             for (int i = 0; i < 1025; ++i) c.push_back(appendAt("a" + std::to_string(i), i, {PlaybackSource::a}));
             return validate(c);
         }, Outcome::invalidPlan},
        {"id of 256 characters with combining marks",
         [] { return validate({chimeAt(repeated("e\xCC\x81", 256), 0)}); }, Outcome::accepted},
        {"id of 257 characters with combining marks",
         [] { return validate({chimeAt(repeated("e\xCC\x81", 257), 0)}); }, Outcome::invalidPlan},
        {"id of 256 ASCII characters", [] { return validate({chimeAt(std::string(256, 'x'), 0)}); }, Outcome::accepted},
        {"id of 257 ASCII characters", [] { return validate({chimeAt(std::string(257, 'x'), 0)}); }, Outcome::invalidPlan},
        {"empty id", [] { return validate({chimeAt("", 0)}); }, Outcome::invalidPlan},
        {"duplicate ids", [] { return validate({chimeAt("c", 0), chimeAt("c", 5000)}); }, Outcome::invalidPlan},
        {"last frame of the day", [&] { return validate({stopAt("s", day - 1)}); }, Outcome::accepted},
        {"frame one day", [&] { return validate({stopAt("s", day)}); }, Outcome::invalidPlan},
        {"frame -1", [] { return validate({stopAt("s", -1)}); }, Outcome::invalidPlan},
        {"chime ending at 1800, switch on a at 1799",
         [] { return validate({chimeAt("c", 1000, 100, 500, 200), switchAt("s", 1799, PlaybackSource::a)}); },
         Outcome::overlapping},
        {"chime ending at 1800, switch on b at 1799",
         [] { return validate({chimeAt("c", 1000, 100, 500, 200), switchAt("s", 1799, PlaybackSource::b)}); },
         Outcome::overlapping},
        {"chime ending at 1800, switch at 1800",
         [] { return validate({chimeAt("c", 1000, 100, 500, 200), switchAt("s", 1800, PlaybackSource::a)}); },
         Outcome::accepted},
        {"zero-fade switch on a blocks a until f + 1",
         [] { return validate({switchAt("s", 50, PlaybackSource::a), switchAt("t", 50, PlaybackSource::a)}); },
         Outcome::overlapping},
        {"switch on b at the same frame as one on a",
         [] { return validate({switchAt("s", 50, PlaybackSource::a), switchAt("t", 50, PlaybackSource::b)}); },
         Outcome::accepted},
        {"chime at the frame of a zero-fade switch",
         [] { return validate({switchAt("s", 50, PlaybackSource::a), chimeAt("c", 50)}); }, Outcome::overlapping},
        {"switch on b under stereoA",
         [] { return validate({switchAt("s", 0, PlaybackSource::b)}, PlaybackRoute::stereoA); }, Outcome::invalidPlan},
        {"switch on b under independentMono",
         [] { return validate({switchAt("s", 0, PlaybackSource::b)}, PlaybackRoute::independentMono); },
         Outcome::accepted},
        {"switch playlist at another rate",
         [] { return validate({switchAt("s", 0, PlaybackSource::a, 0, 0, 44100)}); }, Outcome::invalidPlan},
        {"fade of sixty seconds", [&] { return validate({switchAt("s", 0, PlaybackSource::a, maxFade)}); }, Outcome::accepted},
        {"fade one frame longer", [&] { return validate({switchAt("s", 0, PlaybackSource::a, maxFade + 1)}); }, Outcome::invalidPlan},
        {"negative fade", [] { return validate({switchAt("s", 0, PlaybackSource::a, 0, -1)}); }, Outcome::invalidPlan},
        {"negative stop fade", [] { return validate({stopAt("s", 0, -1)}); }, Outcome::invalidPlan},
        {"chime at another rate", [] { return validate({chimeAt("c", 0, 0, 10, 0, 44100)}); }, Outcome::invalidPlan},
        {"chime longer than a day", [&] {
             // PCMClip takes its frames as a vector, so a real clip this long would need more than
             // four billion entries. A scripted source only has to be given the length.
             auto longChime = std::make_shared<ScriptedSource>("long", day + 1);
             return validate({Command("c", 0, Command::Chime{longChime, 0, 0})});
         }, Outcome::invalidPlan},
        {"chime without frames", [] {
             // PCMClip refuses an empty frame list with its own error, so a scripted source is
             // used to get a chime without frames as far as the plan's check. The same holds for
             // the empty id in the next case.
             return validate({Command("c", 0, Command::Chime{std::make_shared<ScriptedSource>("e", 0), 0, 0})});
         }, Outcome::invalidPlan},
        {"chime source with empty id", [] {
             return validate({Command("c", 0, Command::Chime{std::make_shared<ScriptedSource>("", 5), 0, 0})});
         }, Outcome::invalidPlan},
        {"append inside a running chime",
         [] { return validate({chimeAt("c", 0, 100, 100), appendAt("a", 50, {PlaybackSource::a})}); }, Outcome::accepted},
        {"append for both lanes", [] { return validate({appendAt("a", 0, {PlaybackSource::a, PlaybackSource::b})}); },
         Outcome::accepted},
        {"two appends for one lane", [] { return validate({appendAt("a", 0, {PlaybackSource::a, PlaybackSource::a})}); },
         Outcome::invalidTransaction},
        {"append at another rate", [] { return validate({appendAt("a", 0, {PlaybackSource::a}, 44100)}); },
         Outcome::invalidTransaction},
        {"stop during a running chime", [] { return validate({chimeAt("c", 0, 100, 100), stopAt("s", 50)}); },
         Outcome::accepted},
        {"command after stop", [] { return validate({stopAt("s", 50), chimeAt("c", 60)}); }, Outcome::afterStop},
        {"stop earlier in the list at the same frame",
         [] { return validate({stopAt("s", 50), chimeAt("c", 50)}); }, Outcome::afterStop},
        {"stop later in the list at the same frame",
         [] { return validate({chimeAt("c", 50), stopAt("s", 50)}); }, Outcome::accepted},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.run(), c.expected);
    }
}

TEST(PCMCommandPlanTests, OrdersStablyByFrame) {
    std::vector<std::string> order;
    // ASSERT stops the test here, since order stays empty when the plan is rejected and the
    // comparison below would only add noise.
    ASSERT_EQ(validate({appendAt("x", 500, {PlaybackSource::a}), appendAt("y", 100, {PlaybackSource::a}),
                        appendAt("z", 100, {PlaybackSource::b})},
                       PlaybackRoute::mix, 48000, std::nullopt, &order),
              Outcome::accepted);
    // y and z share frame 100 and keep their list order, while x at 500 moves to the end. An
    // unstable sort could swap the first two, and with a stop at a shared frame that order decides
    // whether the plan is valid.
    EXPECT_EQ(order, (std::vector<std::string>{"y", "z", "x"}));
    EXPECT_EQ(chimeAt("c", 1000, 100, 500, 200).blockingEndFrame(), 1800);
    // A switch without fades still occupies one frame, so it ends at 7 + 1 = 8.
    EXPECT_EQ(switchAt("s", 7, PlaybackSource::a).blockingEndFrame(), 8);
    // Adding a fade of 1 to the largest int64 value would overflow, so the calculation must throw
    // and not wrap to a negative end frame.
    EXPECT_THROW(stopAt("s", std::numeric_limits<std::int64_t>::max(), 1).blockingEndFrame(), PCMCommandError);
}

TEST(PCMCommandPlanTests, CursorCountsAndCutsItsLog) {
    PCMCommandCursor cursor;
    const Command command = stopAt("s", 5);
    // Of the indexes 0 to 129, the 44 divisible by 3 are recorded as rejected and the other 86 as
    // applied. Both kinds advance next and consumed. The log keeps the latest 128 events, so two
    // are dropped while the counters still cover all 130.
    for (int i = 0; i < 130; ++i) {
        if (i % 3 == 0) {
            cursor.record(command, std::make_exception_ptr(PCMCommandError(PCMCommandError::Case::overlappingTransitions)));
        } else {
            cursor.record(command);
        }
    }
    EXPECT_EQ(cursor.next, 130);
    EXPECT_EQ(cursor.consumed, 130);
    EXPECT_EQ(cursor.rejected, 44);
    EXPECT_EQ(cursor.applied, 86);
    EXPECT_EQ(cursor.dropped, 2);
    const PCMCommandDiagnostics d = cursor.diagnostics();
    ASSERT_EQ(d.events.size(), 128u);
    // The last index, 129, is divisible by 3 and so was rejected; 128 is not, so the event before
    // it was applied. This shows that the oldest entries are dropped, not the newest.
    EXPECT_EQ(d.events.back(), (PCMCommandEvent{"s", 5, "rejected", "overlappingTransitions"}));
    EXPECT_EQ(d.events[d.events.size() - 2], (PCMCommandEvent{"s", 5, "applied", ""}));

    const PCMCommandEvent event{"c\u00e9/1", 7, "rejected", "invalidFrame"};
    // The accented letter and the slash are written as they are, without escapes, and the keys
    // come out sorted.
    EXPECT_EQ(writeJson(event.json()), "{\"detail\":\"invalidFrame\",\"frame\":7,\"id\":\"c\u00e9/1\",\"result\":\"rejected\"}");
    EXPECT_EQ(PCMCommandEvent::fromJson(JsonObjectReader::parse(writeJson(event.json()))), event);
    // The detail key is required even for an applied command, which carries an empty text there.
    EXPECT_THROW(PCMCommandEvent::fromJson(JsonObjectReader::parse(R"({"id":"c","frame":7,"result":"applied"})")),
                 JsonError);

    // A long foreign error text is cut to 512 characters without splitting a cluster.
    const std::string longText = repeated("a\xCC\x8A", 600);
    cursor.record(command, std::make_exception_ptr(std::runtime_error(longText)));
    const std::string detail = cursor.diagnostics().events.back().detail;
    EXPECT_EQ(text::characterCount(detail), 512u);
    // Each unit is a letter plus a combining ring, two code points seen as one character. Cutting
    // at 512 code points would leave only 256 units, and cutting by bytes could end between a
    // letter and its mark.
    EXPECT_EQ(detail, repeated("a\xCC\x8A", 512));
}

}  // namespace
}  // namespace sorvanti
