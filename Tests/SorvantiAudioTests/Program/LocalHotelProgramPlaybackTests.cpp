/*
 * Exercises a prepared LocalHotelProgram during playback: making a mixer, reconciling planned
 * commands with the state a mixer reports, and compiling a replan draft into switches. The tests
 * share two programmes, one with two lanes and one with lane A alone, each prepared once and then
 * only read. Frame 0 usually lies two seconds before a schedule change, which puts the switch from
 * "day" to "night" at frame 96000. In the mixer test the planning state goes into reconcile, and
 * the commands that come back are handed to the mixer before rendering continues.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <variant>

#include "ProgramTestStore.h"
#include "SorvantiCore/PCMPlaybackError.h"

namespace sorvanti {
namespace {

using testing::ProgramTestStore;
using testing::programDefinition;
using Commands = std::vector<PCMPlaybackCommand>;

constexpr std::int64_t rate = 48000;
// 2026-12-17 18:00 in Tokyo: lane A changes from "day" to "night".
constexpr WallInstant change = 1797498000;
// With frame 0 at this instant the change falls at 2 * 48000 = 96000, the 2 * rate that the
// expectations below use.
constexpr WallInstant before = change - 2;

// Prepared on the first call and shared by later ones. The object lives until the process ends, so
// Inputs can hold a pointer to it, and being const it carries nothing from one test to the next.
const LocalHotelProgram& mixProgram() {
    static const LocalHotelProgram program = LocalHotelProgram::prepare(
        programDefinition(ProgramTestStore::shared(), 2, PlaybackRoute::mix), ProgramTestStore::shared().store);
    return program;
}

// The one-lane counterpart: its schedule has no lane B, which is what the rows about an ignored or
// refused lane B rely on.
const LocalHotelProgram& stereoProgram() {
    static const LocalHotelProgram program = LocalHotelProgram::prepare(
        programDefinition(ProgramTestStore::shared(), 1, PlaybackRoute::stereoA), ProgramTestStore::shared().store);
    return program;
}

// Derives the expected identifier through the planner's own function. The hotel, revision and zone
// given here must match those of the test programme, or the comparisons fail. The instants passed
// in are whole seconds, so the cast loses nothing.
std::string changeID(const std::string& playlist, PlaybackSource source = PlaybackSource::a, WallInstant at = change) {
    return HotelSchedulePlanner::changeID("hotel-tokyo", "2026-12", "Asia/Tokyo", source,
                                          static_cast<std::int64_t>(at), playlist);
}

// std::get throws std::bad_variant_access for a command of another kind, so a wrong command cannot
// be read as a switch.
const PCMPlaybackCommand::SwitchPlaylist& switchOf(const PCMPlaybackCommand& command) {
    return std::get<PCMPlaybackCommand::SwitchPlaylist>(command.action);
}

TEST(LocalHotelProgramPlaybackTest, MixerSwitchesLaneAAtTheScheduleChange) {
    const LocalHotelProgram& program = mixProgram();
    const ProgramTestStore& store = ProgramTestStore::shared();
    std::unique_ptr<PCMPlaybackMixer> mixer = program.makeMixer(before);
    PCMPlanningState state = mixer->planningState();
    EXPECT_EQ(state.playlistA, "day");
    EXPECT_EQ(state.playlistB, "lobby");
    EXPECT_EQ(state.playlistContentA, program.playlistContentID("day"));
    EXPECT_EQ(mixer->retainedCommandCount(), 0);

    const PlaybackPlannedStart plannedStart(before, 0, rate, PlaybackExtent::continuous());
    // 192000 frames, which leaves two seconds of playback after the change.
    const std::int64_t end = 4 * rate;
    std::vector<PCMTrackEvent> events;
    // Renders in blocks of at most 4096 frames and shortens the last one to stop exactly at the
    // target, so 4800 becomes 4096 + 704. Events are copied after each block because the mixer is
    // asked for those of its last render. The loop ends only if render advances the planning
    // frame.
    const auto renderUntil = [&](std::int64_t frame) {
        while (mixer->planningState().frame < frame) {
            mixer->render(std::min<std::int64_t>(4096, frame - mixer->planningState().frame));
            for (const PCMTrackEvent& event : mixer->lastRenderEvents()->events) events.push_back(event);
        }
    };
    // The startup fade is a transition: nothing is reconciled during it.
    if (state.transitionInProgress) {
        EXPECT_THROW(program.reconcile(state, plannedStart, PlaybackPlanningHorizon(0, end, rate)), PCMPlaybackError);
        renderUntil(4800);
        state = mixer->planningState();
    }
    // The programme's startup fade must be over after 4800 frames. With a longer fade the
    // reconcile call below would throw.
    ASSERT_FALSE(state.transitionInProgress);

    // The horizon has to begin at the frame the mixer has reached; a horizon that starts elsewhere
    // is refused, as a later test shows.
    const PlaybackPlanningHorizon horizon(state.frame, end, rate);
    const Commands commands = program.reconcile(state, plannedStart, horizon);
    ASSERT_EQ(commands.size(), 1u);
    const std::int64_t changeFrame = 2 * rate;
    EXPECT_EQ(commands[0].frame, changeFrame);
    EXPECT_EQ(commands[0].id, changeID("night"));
    EXPECT_EQ(switchOf(commands[0]).playlist.id(), "night");
    EXPECT_EQ(switchOf(commands[0]).playlist.contentID(), program.playlistContentID("night"));
    EXPECT_EQ(switchOf(commands[0]).source, PlaybackSource::a);
    // Commands are installed directly while the mixer is still at frame 0. Once it has rendered,
    // the new list goes through prepare and commit, for the same frame and horizon that reconcile
    // was given.
    if (state.frame == 0) {
        mixer->installCommands(commands);
    } else {
        mixer->commitCommandUpdate(mixer->prepareCommandUpdate(state.frame, commands, horizon));
    }
    renderUntil(end);

    // Lane B and ordinary track changes at other frames also produce events, so the list is
    // narrowed to lane A at the change.
    std::vector<PCMTrackEvent> atChange;
    for (const PCMTrackEvent& event : events) {
        if (event.frame == changeFrame && event.source == PlaybackSource::a) atChange.push_back(event);
    }
    // The order matters: the old track is interrupted before the new one starts, both on the same
    // frame. A started event carries no reason.
    const std::vector<PCMTrackEvent> expected = {
        {PCMTrackEventKind::interrupted, PlaybackSource::a, store.hash(0), changeFrame, PCMTrackEventReason::replacement},
        {PCMTrackEventKind::started, PlaybackSource::a, store.hash(1), changeFrame, std::nullopt},
    };
    EXPECT_EQ(atChange, expected);
    const PCMCommandDiagnostics diagnostics = mixer->commandDiagnostics();
    ASSERT_EQ(diagnostics.events.size(), 1u);
    EXPECT_EQ(diagnostics.events[0].id, changeID("night"));
    EXPECT_EQ(diagnostics.events[0].frame, changeFrame);
    // One command was planned and one applied, so the switch ran exactly once.
    EXPECT_EQ(diagnostics.appliedCommands, 1);
    EXPECT_EQ(mixer->planningState().playlistA, "night");
    EXPECT_EQ(mixer->planningState().playlistContentA, program.playlistContentID("night"));
}

TEST(LocalHotelProgramPlaybackTest, MixerWithoutLaneBHasNoPlaylistBAndNoCommands) {
    // Starting a minute after the change selects "night" at once. No switch is needed to reach it,
    // hence no retained command.
    const std::unique_ptr<PCMPlaybackMixer> mixer = stereoProgram().makeMixer(change + 60);
    const PCMPlanningState state = mixer->planningState();
    EXPECT_EQ(state.playlistA, "night");
    EXPECT_FALSE(state.playlistB);
    EXPECT_EQ(mixer->retainedCommandCount(), 0);
    EXPECT_EQ(mixer->snapshot().phase, PlaybackPhase::background);
}

// ---- Reconciliation edge cases, one table ----

struct Inputs {
    const LocalHotelProgram* program = &mixProgram();
    // Filled by the loop from matchingState before a row's change runs.
    PCMPlanningState state;
    std::int64_t totalFrames = 4 * rate;
    PlaybackPlannedStart plannedStart{before, 0, rate, PlaybackExtent::continuous()};
    std::optional<PCMPlaybackCommand> adopt;
};

// A state in which both names and content identifiers agree with the programme at the default
// start, so reconcile has no lane to correct. Lane B is filled in only if the schedule has one.
PCMPlanningState matchingState(const LocalHotelProgram& program, std::int64_t frame = 0) {
    PCMPlanningState state;
    state.frame = frame;
    state.playlistA = "day";
    state.playlistContentA = program.playlistContentID("day");
    if (program.schedule().b()) {
        state.playlistB = "lobby";
        state.playlistContentB = program.playlistContentID("lobby");
    }
    return state;
}

// "day" with only its first track: what a lane played before the programme's "day" grew.
PCMPlaylist dayPrefix(const LocalHotelProgram& program) {
    // A copy, so shortening it leaves the programme's own definition as it was.
    LocalPlaylistDefinition prefix = program.playlists().at("day");
    prefix.sourceHashes.resize(1);
    const auto gains = program.normalizedTracks().find("day");
    return LocalHotelProgram::makePlaylist(prefix, program.assets(),
                                           gains == program.normalizedTracks().end() ? nullptr : &gains->second);
}

// The fixed identifier is enough because no row needs to tell two append commands apart.
PCMPlaybackCommand appendCommand(std::int64_t frame, std::vector<PCMPlaylistAppend> appends) {
    return PCMPlaybackCommand("append-1", frame, PCMPlaybackCommand::AppendPlaylists{std::move(appends)});
}

// Describes the growth of "day" from its first track to the programme's full list. It fits a lane
// only if that lane's content identifier is that of dayPrefix, which is why the accepting rows set
// the state to match.
PCMPlaylistAppend dayAppend(const LocalHotelProgram& program, PlaybackSource source = PlaybackSource::a) {
    return PCMPlaylistAppend(source, dayPrefix(program), program.playlist("day"));
}

// A row expects either an error or a successful call whose commands go to check. Error rows leave
// check empty.
struct ReconcileCase {
    std::string name;
    std::function<void(Inputs&)> change;
    std::optional<std::pair<std::string, std::string>> error;
    std::function<void(const Inputs&, const Commands&)> check;
};

TEST(LocalHotelProgramPlaybackTest, ReconcileEdgeCases) {
    const auto failure = [](std::string type, std::string name) { return std::optional(std::pair{type, name}); };
    const auto wrongDraft = failure("LocalHotelProgramError", "wrongDraft");
    const auto contentMismatch = failure("LocalHotelProgramError", "playlistContentMismatch");
    const auto empty = [](const Inputs&, const Commands& commands) { EXPECT_TRUE(commands.empty()); };
    // The identities are compared, so the adopted command must come back as the same command and
    // not as a similar one.
    const auto adoptedAlone = [](const Inputs& in, const Commands& commands) {
        ASSERT_EQ(commands.size(), 1u);
        EXPECT_EQ(commands[0].identity, in.adopt->identity);
    };
    const auto scheduleOnly = [](const Inputs&, const Commands& commands) {
        ASSERT_EQ(commands.size(), 1u);
        EXPECT_EQ(commands[0].id, changeID("night"));
        EXPECT_EQ(commands[0].frame, 2 * rate);
    };
    const std::vector<ReconcileCase> cases = {
        {"matching state: only the schedule change", [](Inputs&) {}, {}, scheduleOnly},
        {"state at the end, nothing adopted", [](Inputs& in) { in.state.frame = in.totalFrames; }, {}, empty},
        {"state at the end, adopting",
         [](Inputs& in) {
             // The append is placed on the state's own frame, so the missing remaining time is
             // what makes it invalid.
             in.state.frame = in.totalFrames;
             in.adopt = appendCommand(in.totalFrames, {dayAppend(*in.program)});
         },
         wrongDraft, {}},
        {"one frame left: no window, lanes not examined",
         [](Inputs& in) {
             // At frame 191999 the schedule has already moved to "night". The state names that
             // playlist but still carries the content identifier of "day", which would be a
             // mismatch if the lanes were examined.
             in.state.frame = in.totalFrames - 1;
             in.state.playlistA = "night";
         },
         {}, empty},
        {"one frame left with an adopted append",
         [](Inputs& in) {
             // The schedule wants "night" by now while the lane plays "day", yet no switch is
             // added: the adopted command comes back alone.
             in.state.frame = in.totalFrames - 1;
             in.state.playlistContentA = dayPrefix(*in.program).contentID();
             in.adopt = appendCommand(in.state.frame, {dayAppend(*in.program)});
         },
         {}, adoptedAlone},
        {"total frames 0", [](Inputs& in) { in.totalFrames = 0; }, wrongDraft, {}},
        {"total frames one day and one", [](Inputs& in) { in.totalFrames = 4147200001; }, wrongDraft, {}},
        {"total frames one day",
         [](Inputs& in) { in.totalFrames = 4147200000; }, {},
         [](const Inputs&, const Commands& commands) {
             // Tonight's change and tomorrow morning's.
             ASSERT_EQ(commands.size(), 2u);
             // One day is 86400 * 48000 = 4147200000 frames. The window runs from two seconds
             // before 18:00 to the same time on the next day, so it holds 18:00 and 06:00 but not
             // the second 18:00.
             EXPECT_EQ(commands[1].id, changeID("day", PlaybackSource::a, change + 12 * 3600));
         }},
        {"state before the planned start", [](Inputs& in) {
             in.plannedStart = PlaybackPlannedStart(before, 10, rate, PlaybackExtent::continuous());
             in.state.frame = 5;
         }, wrongDraft, {}},
        {"planned start at 44100",
         [](Inputs& in) { in.plannedStart = PlaybackPlannedStart(before, 0, 44100, PlaybackExtent::continuous()); },
         wrongDraft, {}},
        {"transition in progress", [](Inputs& in) { in.state.transitionInProgress = true; },
         failure("PCMPlaybackError", "transitionBusy"), {}},
        {"arguments are checked before the transition",
         [](Inputs& in) {
             // Both faults are present and wrongDraft is expected, so the arguments are tested
             // before the busy state.
             in.state.transitionInProgress = true;
             in.totalFrames = 0;
         },
         wrongDraft, {}},
        {"adopting an empty append", [](Inputs& in) { in.adopt = appendCommand(0, {}); }, wrongDraft, {}},
        {"adopting three appends",
         [](Inputs& in) {
             // Three entries are too many for a command meant for two lanes, so the shape is
             // refused as wrongDraft. Two entries for one lane pass that test and fail later as a
             // content mismatch.
             const PCMPlaylistAppend a = dayAppend(*in.program);
             in.adopt = appendCommand(0, {a, a, a});
         },
         wrongDraft, {}},
        {"adopting at another frame",
         [](Inputs& in) { in.adopt = appendCommand(1, {dayAppend(*in.program)}); }, wrongDraft, {}},
        {"adopting a stop",
         [](Inputs& in) { in.adopt = PCMPlaybackCommand("stop", 0, PCMPlaybackCommand::Stop{0}); }, wrongDraft, {}},
        {"two appends for lane a",
         [](Inputs& in) {
             // The lane holds the content the first append expects, so the second entry for the
             // same lane is the cause of the error.
             in.state.playlistContentA = dayPrefix(*in.program).contentID();
             in.adopt = appendCommand(0, {dayAppend(*in.program), dayAppend(*in.program)});
         },
         contentMismatch, {}},
        {"an append for lane b under stereoA",
         [](Inputs& in) {
             // The programme and its state are replaced together, since the default state belongs
             // to the two-lane programme. Lane B then gets the very content the append expects,
             // which leaves the programme's lack of a lane B as the reason for refusal.
             in.program = &stereoProgram();
             in.state = matchingState(stereoProgram());
             in.state.playlistB = "day";
             in.state.playlistContentB = dayPrefix(stereoProgram()).contentID();
             in.adopt = appendCommand(0, {dayAppend(stereoProgram(), PlaybackSource::b)});
         },
         contentMismatch, {}},
        {"an append for a playlist the lane is not playing",
         [](Inputs& in) {
             // The append extends "day", but the lane reports "night".
             in.state.playlistA = "night";
             in.adopt = appendCommand(0, {dayAppend(*in.program)});
         },
         contentMismatch, {}},
        {"an append whose expected content is not the lane's",
         [](Inputs& in) { in.adopt = appendCommand(0, {dayAppend(*in.program)}); }, contentMismatch, {}},
        {"an append to other content than the programme's",
         [](Inputs& in) {
             LocalPlaylistDefinition other = in.program->playlists().at("day");
             // The first track stays, so the replacement is still a proper extension of the
             // prefix. Its second track differs from the programme's, and that alone must be
             // caught.
             other.sourceHashes[1] = ProgramTestStore::shared().hash(2);
             const PCMPlaylist replacement = LocalHotelProgram::makePlaylist(
                 other, in.program->assets(), &in.program->normalizedTracks().at("day"));
             in.state.playlistContentA = dayPrefix(*in.program).contentID();
             in.adopt = appendCommand(0, {PCMPlaylistAppend(PlaybackSource::a, dayPrefix(*in.program), replacement)});
         },
         contentMismatch, {}},
        {"lane plays its playlist with other content",
         [](Inputs& in) { in.state.playlistContentA = dayPrefix(*in.program).contentID(); }, contentMismatch, {}},
        {"the adopted replacement is what must match",
         [](Inputs& in) {
             // Before the append the lane's content differs from the programme's "day", which the
             // row above treats as an error. Here the content after the append is compared, so
             // there is neither an error nor a corrective switch.
             in.state.playlistContentA = dayPrefix(*in.program).contentID();
             in.adopt = appendCommand(0, {dayAppend(*in.program)});
         },
         {},
         [](const Inputs& in, const Commands& commands) {
             ASSERT_EQ(commands.size(), 2u);
             EXPECT_EQ(commands[0].identity, in.adopt->identity);
             EXPECT_EQ(commands[1].id, changeID("night"));
         }},
        {"both lanes switched under one identifier",
         [](Inputs& in) {
             // At frame 100 the schedule wants "day" and "lobby". Lane A plays "night" with the
             // right content for that name and lane B plays nothing, so both lanes need a switch
             // now.
             in.state.playlistA = "night";
             in.state.playlistContentA = in.program->playlistContentID("night");
             in.state.playlistB.reset();
             in.state.playlistContentB.reset();
             in.state.frame = 100;
         },
         {},
         [](const Inputs&, const Commands& commands) {
             ASSERT_EQ(commands.size(), 3u);
             // The scheduled change comes first although its frame, 96000, is later than frame 100
             // of the two corrections. The list is grouped by origin and not sorted by frame.
             EXPECT_EQ(commands[0].id, changeID("night"));
             const std::string& a = commands[1].id;
             const std::string& b = commands[2].id;
             // 10 characters of prefix, 36 of UUID and 2 of lane suffix make 48. The length is
             // asserted first because the substr calls below rely on it.
             ASSERT_EQ(a.size(), std::string("reconcile-").size() + 36 + 2);
             EXPECT_EQ(a.substr(0, 10), "reconcile-");
             EXPECT_TRUE(UUID::parse(a.substr(10, 36), UUID::LetterCase::requireUppercase).has_value()) << a;
             EXPECT_EQ(a.substr(a.size() - 2), "-a");
             // Both lanes carry the same UUID and differ only in the suffix, which ties the two
             // switches to one reconciliation.
             EXPECT_EQ(b, a.substr(0, a.size() - 2) + "-b");
             EXPECT_EQ(commands[1].frame, 100);
             EXPECT_EQ(commands[2].frame, 100);
             EXPECT_EQ(switchOf(commands[1]).playlist.id(), "day");
             EXPECT_EQ(switchOf(commands[1]).source, PlaybackSource::a);
             EXPECT_EQ(switchOf(commands[2]).playlist.id(), "lobby");
             EXPECT_EQ(switchOf(commands[2]).source, PlaybackSource::b);
             // Lane B had no playlist to fade out, so its switch has a fade-out of 0 and only the
             // fade-in of 1200 frames.
             EXPECT_EQ(switchOf(commands[2]).fadeOutFrames, 0);
             EXPECT_EQ(switchOf(commands[2]).fadeInFrames, 1200);
         }},
        {"a selection without lane b leaves lane b alone",
         [](Inputs& in) {
             in.program = &stereoProgram();
             in.state = matchingState(stereoProgram());
             // The programme has no opinion about lane B, so even an unknown playlist there causes
             // neither an error nor a switch.
             in.state.playlistB = "unknown";
         },
         {}, scheduleOnly},
        {"adopted, then schedule, then lane commands",
         [](Inputs& in) {
             // Lane A needs its append and lane B needs a correction, so one call yields all three
             // groups. Their frames are 0, 96000 and 0, in that order.
             in.state.playlistContentA = dayPrefix(*in.program).contentID();
             in.state.playlistB.reset();
             in.state.playlistContentB.reset();
             in.adopt = appendCommand(0, {dayAppend(*in.program)});
         },
         {},
         [](const Inputs& in, const Commands& commands) {
             ASSERT_EQ(commands.size(), 3u);
             EXPECT_EQ(commands[0].identity, in.adopt->identity);
             EXPECT_EQ(commands[1].id, changeID("night"));
             EXPECT_EQ(commands[2].frame, 0);
             EXPECT_EQ(commands[2].id.substr(commands[2].id.size() - 2), "-b");
         }},
    };
    for (const ReconcileCase& c : cases) {
        // Fresh inputs for each row. The state is set before change runs, so a row that selects
        // the one-lane programme must replace the state as well.
        Inputs in;
        in.state = matchingState(mixProgram());
        c.change(in);
        try {
            const Commands commands = in.program->reconcile(in.state, in.plannedStart, in.totalFrames, in.adopt);
            ASSERT_FALSE(c.error) << c.name;
            // An ASSERT inside a check leaves only that check, so the loop still goes on to the
            // next row.
            if (c.check) c.check(in, commands);
        } catch (const Error& error) {
            ASSERT_TRUE(c.error) << c.name << ": " << error.what();
            EXPECT_EQ(error.typeName(), c.error->first) << c.name << ": " << error.what();
            EXPECT_EQ(error.caseName(), c.error->second) << c.name << ": " << error.what();
        }
    }
}

// ---- The clock-mapping and horizon forms ----

TEST(LocalHotelProgramPlaybackTest, MappingAndHorizonFormsCheckTheirArguments) {
    const LocalHotelProgram& program = mixProgram();
    const UUID epoch = UUID::random();
    const PlaybackClockObservation anchor(before, 100, 0, epoch);
    // One second later on both clocks and 48000 frames further on, so this observation agrees with
    // the anchor at 48000 frames per second.
    const PlaybackClockObservation current(before + 1, 101, rate, epoch);
    const PlaybackClockMapping mapping(anchor, rate, 0.5, 0.5);
    PCMPlanningState state = matchingState(program, rate);

    // Up to a total frame count through the mapping: the change lands 2 s after the anchor.
    Commands commands = program.reconcile(state, mapping, current, 4 * rate);
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0].frame, 2 * rate);
    // Through a horizon from the current frame.
    commands = program.reconcile(state, mapping, current, PlaybackPlanningHorizon(rate, 4 * rate, rate));
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0].id, changeID("night"));
    EXPECT_EQ(commands[0].frame, 2 * rate);
    // A horizon ending at the change leaves it out.
    EXPECT_TRUE(program.reconcile(state, mapping, current, PlaybackPlanningHorizon(rate, 2 * rate, rate)).empty());

    // Compares type and case by name through the common base, since the expected errors come from
    // several types.
    const auto expectCase = [](const std::function<void()>& run, const std::string& type, const std::string& name) {
        try {
            run();
            ADD_FAILURE() << type << "." << name;
        } catch (const Error& error) {
            EXPECT_EQ(error.typeName(), type) << error.what();
            EXPECT_EQ(error.caseName(), name) << error.what();
        }
    };
    const PlaybackClockMapping mapping44(PlaybackClockObservation(before, 100, 0, epoch), 44100, 0.5, 0.5);
    // 44100 frames in one second is consistent within this mapping, so the refusal comes from the
    // rate not being the 48000 that the programme works with.
    const PlaybackClockObservation current44(before + 1, 101, 44100, epoch);
    expectCase([&] { program.reconcile(state, mapping44, current44, 4 * rate); }, "LocalHotelProgramError", "wrongDraft");
    expectCase([&] { program.reconcile(state, mapping44, current44, PlaybackPlanningHorizon(rate, 4 * rate, rate)); },
               "LocalHotelProgramError", "wrongDraft");
    // Differs from current only in its epoch. Frame counts from different output runs cannot be
    // related to each other.
    const PlaybackClockObservation otherRun(before + 1, 101, rate, UUID::random());
    expectCase([&] { program.reconcile(state, mapping, otherRun, 4 * rate); }, "PlaybackClockError",
               "differentOutputEpoch");
    PCMPlanningState early = state;
    // The state is one frame behind the observation, which stands at frame 48000.
    early.frame = rate - 1;
    expectCase([&] { program.reconcile(early, mapping, current, 4 * rate); }, "LocalHotelProgramError", "wrongDraft");

    const PlaybackPlannedStart start(before, 0, rate, PlaybackExtent::continuous());
    // The same start as above, but without the continuous extent, is refused.
    expectCase([&] { program.reconcile(state, PlaybackPlannedStart(before, 0, rate), PlaybackPlanningHorizon(rate, 4 * rate, rate)); },
               "LocalHotelProgramError", "wrongDraft");
    // The state is at frame 48000 and the horizon begins one frame later. They must agree exactly.
    expectCase([&] { program.reconcile(state, start, PlaybackPlanningHorizon(rate + 1, 4 * rate, rate)); },
               "LocalHotelProgramError", "wrongDraft");
    expectCase([&] { program.reconcile(state, start, PlaybackPlanningHorizon(rate, 4 * rate, 44100)); },
               "LocalHotelProgramError", "wrongDraft");
    expectCase(
        [&] {
            // The planned start lies one frame after the state, so playback would be planned from
            // a point it has not reached.
            program.reconcile(state, PlaybackPlannedStart(before, rate + 1, rate, PlaybackExtent::continuous()),
                              PlaybackPlanningHorizon(rate, 4 * rate, rate));
        },
        "LocalHotelProgramError", "wrongDraft");
    PCMPlanningState far = state;
    // One frame more than a day. The horizon starts at the state's frame and has the right rate,
    // so the distance itself is what gets refused.
    far.frame = 4147200001;
    expectCase([&] { program.reconcile(far, start, PlaybackPlanningHorizon(far.frame, far.frame + rate, rate)); },
               "LocalHotelProgramError", "wrongDraft");
    PCMPlanningState busy = state;
    busy.transitionInProgress = true;
    expectCase([&] { program.reconcile(busy, start, PlaybackPlanningHorizon(rate, 4 * rate, rate)); },
               "PCMPlaybackError", "transitionBusy");
    // Wrong horizon and busy state together: the argument error wins here too, as in the table
    // above.
    expectCase([&] { program.reconcile(busy, start, PlaybackPlanningHorizon(rate + 1, 4 * rate, rate)); },
               "LocalHotelProgramError", "wrongDraft");
    EXPECT_THROW(program.playlistContentID("spare"), LocalHotelProgramError);
}

TEST(LocalHotelProgramPlaybackTest, CompileTurnsAReadyDraftIntoSwitches) {
    const LocalHotelProgram& program = mixProgram();
    const HotelPlaybackReplanner replanner(program.schedule(), rate, 0.5, 0.5);
    const PlaybackClockObservation current(before, 100, 0, UUID::random());
    // The draft covers ten seconds from the current observation, and the change two seconds in is
    // the one entry it produces.
    const HotelPlaybackReplanDraft draft = replanner.draft(current, std::nullopt, 0, before + 10, {});
    const Commands commands = program.compile(draft);
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0].id, changeID("night"));
    EXPECT_EQ(commands[0].frame, 2 * rate);
    EXPECT_EQ(switchOf(commands[0]).playlist.contentID(), program.playlistContentID("night"));

    // Takes the draft by value, so each case spoils its own copy and leaves the valid draft
    // intact.
    const auto expectCase = [&](HotelPlaybackReplanDraft changed, LocalHotelProgramError::Case expected) {
        try {
            program.compile(changed);
            ADD_FAILURE();
        } catch (const LocalHotelProgramError& error) {
            EXPECT_EQ(error, expected) << error.what();
        }
    };
    HotelPlaybackReplanDraft otherRevision = draft;
    otherRevision.revision = "2027-01";
    expectCase(otherRevision, LocalHotelProgramError::Case::wrongDraft);
    HotelPlaybackReplanDraft otherSelection = draft;
    // Two seconds before the change lane A is still on "day", so this selection contradicts the
    // schedule.
    otherSelection.currentSelection.a = "night";
    expectCase(otherSelection, LocalHotelProgramError::Case::wrongDraft);
    HotelPlaybackReplanDraft withChime =
        replanner.draft(current, std::nullopt, 0, before + 10, {ChimeReplanRequest{"chime-1", before + 5, 0}});
    expectCase(withChime, LocalHotelProgramError::Case::chimesNotSupported);
    HotelPlaybackReplanDraft review = draft;
    // playlists[0] is the change to "night" that compiled above. One entry still waiting for
    // review is enough to refuse the draft.
    review.playlists[0].disposition = PlaylistReplanDisposition::needsReview(HotelReplanReviewReason::pastDue);
    expectCase(review, LocalHotelProgramError::Case::unresolvedDraft);
}

}  // namespace
}  // namespace sorvanti
