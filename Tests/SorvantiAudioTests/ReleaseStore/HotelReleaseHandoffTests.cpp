/*
 * Checks how a change from the release that plays to a newly installed one is judged and, where
 * possible, turned into a playback command. Releases are registered in a real store and loaded
 * back, then paired in a draft that compares the two programmes. The draft first rejects
 * selections that do not fit together, then classifies the differences. From a planning state it
 * yields an append command, no command when the lanes already play the target content, or an
 * error. Reconciling adds a fresh look at both selections before it does the same.
 */
#include <functional>

#include <gtest/gtest.h>

#include "Fixtures/DownloadInboxFixtures.h"
#include "Fixtures/LocalProgramFixtures.h"
#include "ReleaseStoreTestSupport.h"
#include "SorvantiAudio/ReleaseStore/HotelReleaseHandoff.h"
#include "SorvantiCore/PCMPlaybackError.h"

namespace sorvanti {
namespace {

namespace fs = std::filesystem;
using testing::outcomeOf;
using testing::StoreWithFixture;
using Kind = HotelPlaylistContentChange::Kind;
using Definition = LocalHotelProgramDefinition;

// Frames in one second. The planning states stand at this frame, and the clock observation one
// second after the start uses it too.
constexpr std::int64_t rate = 48000;

// Without a third argument the selection has no previous release. That absence counts when
// selections are compared, as the "other previous" case shows.
HotelReleaseSelection selectionOf(std::int64_t generation, const std::string& current,
                                  std::optional<std::string> previous = std::nullopt) {
    return HotelReleaseSelection{.schemaVersion = 1,
                                 .hotelID = testing::ReleaseFixture::hotelID,
                                 .generation = generation,
                                 .currentReleaseID = current,
                                 .previousReleaseID = std::move(previous)};
}

// Asset `index` once more, as a new converter run might have made it: the same source with
// other PCM (that of asset `other`), in an asset store of its own.
fs::path reimportedStore(const fixtures::ReleaseFixture& fixture, int index, int other) {
    // The store lies inside the fixture's directory under a fixed name, so the function can serve
    // a given fixture once.
    const fs::path store = fixture.directory() / "reimported";
    fs::create_directory(store);
    // Replaces the mode given by the umask with access for the owner alone.
    fs::permissions(store, fs::perms::owner_all, fs::perm_options::replace);
    // The asset keeps its directory name, so the definition that refers to it needs no change.
    const fs::path directory = store / fixture.asset(index).directory.filename();
    fs::copy(fixture.asset(index).directory, directory, fs::copy_options::recursive);
    // copy_file reports an error when the destination exists, so the old PCM has to go first.
    fs::remove(directory / "playback.caf");
    fs::copy_file(fixture.asset(other).pcmURL(), directory / "playback.caf");
    // The manifest stays that of asset `index`, source included. The hash, size and peak of the
    // PCM are taken from the donor, so that the manifest agrees with the audio now beside it.
    AssetManifest manifest = fixture.asset(index).manifest;
    const AssetManifest& donor = fixture.asset(other).manifest;
    manifest.pcmSHA256 = donor.pcmSHA256;
    manifest.pcmBytes = donor.pcmBytes;
    manifest.samplePeak = donor.samplePeak;
    fs::remove(directory / "manifest.json");
    testing::writeTestFile(directory / "manifest.json", manifest.encoded());
    return store;
}

// Releases registered in one store; drafts between them at generations 1 and 2.
struct HandoffReleases {
    // One store and one fixture serve both sides of a draft, so the releases differ just where the
    // definitions or the asset stores do.
    StoreWithFixture s;

    // Registers the definition and loads it back, so the draft works on what the store returns and
    // not on the definition in memory. An empty `assets` means the fixture's own asset store.
    SelectedHotelRelease selected(const Definition& definition, std::int64_t generation, const fs::path& assets = {}) {
        const std::string id =
            s.store->registerRelease(definition, assets.empty() ? s.fixture.assetStore() : assets).releaseID;
        return SelectedHotelRelease{selectionOf(generation, id), s.store->load(id)};
    }
    // The third argument is the selection observed as installed. It equals the target's here, so
    // the selection checks pass and a test can look at the differences alone.
    HotelReleaseHandoffDraft draft(const Definition& playing, const Definition& target, const fs::path& assets = {}) {
        const SelectedHotelRelease from = selected(playing, 1);
        const SelectedHotelRelease to = selected(target, 2, assets);
        return HotelReleaseHandoffDraft(from, to, to.selection);
    }
    // The change is applied to a finished definition; an empty function leaves it as the fixture
    // made it.
    Definition definition(const std::vector<int>& assets, const std::function<void(Definition&)>& change = {}) {
        Definition definition = s.fixture.definition(assets);
        if (change) change(definition);
        return definition;
    }
    // A "mix" programme: lane a plays "main" (the given assets), lane b "night" (asset 2).
    Definition mix(const std::vector<int>& assets) {
        // "night" is tied to asset 2 and fills the whole day from 00:00. Two mixes with different
        // `assets` therefore differ in "main" and leave lane b's playlist alone.
        return definition(assets, [&](Definition& d) {
            d.route = PlaybackRoute::mix;
            d.b = fixtures::dailySchedule("UTC", {{"00:00", "night"}});
            d.playlists.push_back({.id = "night", .sourceHashes = {s.fixture.hash(2)}});
        });
    }
};

// Besides the two accepted selections, each case breaks one rule, so the error named is the one
// for that rule.
TEST(HotelReleaseHandoff, ConstructionChecksSelectionsInOrder) {
    HandoffReleases r;
    // Generation 5 plays and 6 is next, which leaves room for a lower number (4) and a newer one
    // (7).
    const SelectedHotelRelease playing = r.selected(r.definition({0}), 5);
    const SelectedHotelRelease next = r.selected(r.definition({0, 1}), 6);
    // Puts another selection on a loaded release. The release is taken by value, so the originals
    // stay as they are for the later cases.
    const auto at = [](SelectedHotelRelease release, HotelReleaseSelection selection) {
        release.selection = std::move(selection);
        return release;
    };
    const std::string playingID = playing.release.releaseID();
    const std::string nextID = next.release.releaseID();
    HotelReleaseSelection foreign = next.selection;
    foreign.hotelID = "hotel-osaka";
    // In the hotel and backwards cases the observed selection equals the target's, so it cannot
    // count as stale and the other rule has to answer. An equal generation is accepted just when
    // the whole selection is the one that plays: another release or another previous release under
    // generation 5 is a step backwards.
    const struct {
        std::string name;
        SelectedHotelRelease target;
        std::optional<HotelReleaseSelection> observed;
        std::string outcome;
    } cases[] = {
        {"next generation", next, next.selection, "ok"},
        {"the very selection that plays", playing, playing.selection, "ok"},
        {"another hotel", at(next, foreign), foreign, "HotelReleaseHandoffError.wrongHotel"},
        {"nothing observed", next, std::nullopt, "HotelReleaseHandoffError.staleInstalledSelection"},
        {"newer generation observed", next, selectionOf(7, playingID, nextID),
         "HotelReleaseHandoffError.staleInstalledSelection"},
        {"lower generation", at(next, selectionOf(4, nextID)), selectionOf(4, nextID),
         "HotelReleaseHandoffError.backwardsSelection"},
        {"same generation, other release", at(next, selectionOf(5, nextID)), selectionOf(5, nextID),
         "HotelReleaseHandoffError.backwardsSelection"},
        {"same generation, other previous", at(playing, selectionOf(5, playingID, nextID)),
         selectionOf(5, playingID, nextID), "HotelReleaseHandoffError.backwardsSelection"},
    };
    for (const auto& c : cases) {
        // Constructing the draft is the whole action, since the selections are checked there.
        EXPECT_EQ(outcomeOf([&] { HotelReleaseHandoffDraft draft(playing, c.target, c.observed); }), c.outcome)
            << c.name;
    }
    // Handing over to the very same selection is valid and has nothing to do. An empty list of
    // changes still counts as append-only.
    const HotelReleaseHandoffDraft same(playing, playing, playing.selection);
    EXPECT_FALSE(same.configurationChanged());
    EXPECT_TRUE(same.playlistChanges().empty());
    EXPECT_TRUE(same.isAppendOnly());
}

// Separates two kinds of difference: settings of the whole programme raise configurationChanged(),
// while differences in a playlist are listed per playlist. One case can show both.
TEST(HotelReleaseHandoff, ClassifiesEachDifference) {
    HandoffReleases r;
    // Builds on the same release fixture, so its assets have the hashes taken below.
    const fixtures::DownloadInboxFixture normalised(r.s.fixture, r.s.fixture.directory() / "inbox");
    const std::string h0 = r.s.fixture.hash(0);
    const std::string h1 = r.s.fixture.hash(1);
    const std::string h2 = r.s.fixture.hash(2);
    const auto with = [&](std::vector<int> assets, std::function<void(Definition&)> change) {
        return r.definition(std::move(assets), std::move(change));
    };
    // Adds a second playlist beside "main". Used on the target side it is an addition, on the
    // playing side a removal.
    const auto extra = [&](Definition& d) { d.playlists.push_back({.id = "extra", .sourceHashes = {h1}}); };
    // A replacement carries no appended hashes, even where the target also has more tracks.
    const HotelPlaylistContentChange replacedMain{.playlistID = "main", .kind = Kind::replaced};
    // An append requires the old tracks to stay in front: {0} to {0, 1, 2} appends h1 and h2,
    // while {1, 2, 0} replaces. A new seed, order or normalisation policy also replaces, because
    // more than the tail differs. The re-imported asset has an unchanged source hash and other
    // PCM, so a comparison of source hashes alone would miss it. A new revision by itself changes
    // nothing.
    const struct {
        std::string name;
        Definition playing;
        Definition target;
        // Empty for the fixture's own store; the re-imported case is the one that names another.
        fs::path targetAssets;
        bool configurationChanged;
        std::vector<HotelPlaylistContentChange> changes;
    } cases[] = {
        {"two tracks appended",
         r.definition({0}),
         r.definition({0, 1, 2}),
         {},
         false,
         {{.playlistID = "main", .kind = Kind::appended, .appendedSourceHashes = {h1, h2}}}},
        {"only the revision differs",
         r.definition({0}),
         with({0}, [](Definition& d) { d.revision = "r9"; }),
         {},
         false,
         {}},
        {"tracks inserted at the front", r.definition({0}), r.definition({1, 2, 0}), {}, false, {replacedMain}},
        {"a track removed", r.definition({0, 1}), r.definition({0}), {}, false, {replacedMain}},
        {"seed changed",
         r.definition({0}),
         with({0}, [](Definition& d) { d.playlists[0].seed = 7; }),
         {},
         false,
         {replacedMain}},
        {"order changed, tracks appended",
         r.definition({0}),
         with({0, 1}, [](Definition& d) { d.playlists[0].order = PlaylistOrder::shuffle; }),
         {},
         false,
         {replacedMain}},
        {"asset re-imported",
         r.definition({0}),
         r.definition({0}, {}),
         reimportedStore(r.s.fixture, 0, 1),
         false,
         {replacedMain}},
        {"master gain changed", r.definition({0}), with({0}, [](Definition& d) { d.masterGain = 0.25; }), {}, true, {}},
        {"fade changed, tracks appended",
         r.definition({0}),
         with({0, 1}, [](Definition& d) { d.changeFadeInFrames = 960; }),
         {},
         true,
         {{.playlistID = "main", .kind = Kind::appended, .appendedSourceHashes = {h1}}}},
        {"playlist added",
         r.definition({0}),
         with({0}, extra),
         {},
         false,
         {{.playlistID = "extra", .kind = Kind::added}}},
        {"playlist removed",
         with({0}, extra),
         r.definition({0}),
         {},
         false,
         {{.playlistID = "extra", .kind = Kind::removed}}},
        {"normalised tracks appended",
         normalised.definition({0}),
         normalised.definition({0, 2}),
         {},
         false,
         {{.playlistID = "main", .kind = Kind::appended, .appendedSourceHashes = {h2}}}},
        {"normalisation policy changed",
         normalised.definition({0}),
         [&] {
             // The target both appends a track and moves the loudness target. The policy change
             // wins, so the playlist is replaced and not appended to.
             Definition d = normalised.definition({0, 2});
             d.playlists[0].normalization->policy.targetLUFS = -18;
             return d;
         }(),
         {},
         false,
         {replacedMain}},
        {"normalisation on one side only", r.definition({0}), normalised.definition({0, 2}), {}, true, {replacedMain}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const HotelReleaseHandoffDraft draft = r.draft(c.playing, c.target, c.targetAssets);
        EXPECT_EQ(draft.configurationChanged(), c.configurationChanged);
        EXPECT_EQ(draft.playlistChanges(), c.changes);
        // The expected answer is derived from the row. With no changes all_of gives true, so the
        // row with just a new revision is append-only; a changed gain makes the answer false
        // although its list is empty.
        const bool appendOnly = !c.configurationChanged && std::all_of(c.changes.begin(), c.changes.end(), [](auto& x) {
            return x.kind == Kind::appended;
        });
        EXPECT_EQ(draft.isAppendOnly(), appendOnly);
    }
}

// The state of a player at frame 48000 with "main" on lane a. The content ids come from the
// programme passed in, so passing the draft's playing programme gives a state that agrees with the
// draft.
PCMPlanningState playingState(const LocalHotelProgram& program, std::optional<std::string> playlistB = std::nullopt) {
    PCMPlanningState state;
    state.frame = rate;
    state.playlistA = "main";
    state.playlistContentA = program.playlistContentID("main");
    // Playlist and content are set together. Without the argument lane b stays empty, which suits
    // a route with one lane.
    if (playlistB) {
        state.playlistB = playlistB;
        state.playlistContentB = program.playlistContentID(*playlistB);
    }
    return state;
}

// std::get throws if the command holds another action, which fails the test. The reference points
// into the command, so the command must outlive it.
const PCMPlaybackCommand::AppendPlaylists& appendsOf(const PCMPlaybackCommand& command) {
    return std::get<PCMPlaybackCommand::AppendPlaylists>(command.action);
}

// Goes through the one-lane case: the command's contents, then states that need no command, then
// states that are refused.
TEST(HotelReleaseHandoff, AppendCommandExtendsTheLanesStillPlayingTheOldContent) {
    HandoffReleases r;
    const HotelReleaseHandoffDraft draft = r.draft(r.definition({0}), r.definition({0, 1}));
    // Both references point into the draft, which has to stay alive while they are used.
    const LocalHotelProgram& playing = draft.playingProgram();
    const LocalHotelProgram& target = draft.target().release.program();
    const PCMPlanningState state = playingState(playing);

    const std::optional<PCMPlaybackCommand> command = draft.appendCommand("append-1", state);
    ASSERT_TRUE(command.has_value());
    EXPECT_EQ(command->id, "append-1");
    // The command takes the frame of the state it was made for.
    EXPECT_EQ(command->frame, rate);
    const auto& appends = appendsOf(*command).appends;
    ASSERT_EQ(appends.size(), 1u);
    EXPECT_EQ(appends[0].source, PlaybackSource::a);
    // The append names the content it expects to find as well as its replacement, which ties it to
    // one particular change of content.
    EXPECT_EQ(appends[0].expectedContentID(), playing.playlistContentID("main"));
    EXPECT_EQ(appends[0].replacementContentID(), target.playlistContentID("main"));
    // The caller's id and the state are the same in both calls, and still the identities differ.
    EXPECT_NE(draft.appendCommand("append-1", state)->identity, command->identity) << "a new identity each time";

    // Lane b is not looked at under "stereoA", whatever it names.
    PCMPlanningState strayB = state;
    // On lane a an unknown playlist is an error, as the table below shows; here a command is still
    // made.
    strayB.playlistB = "nowhere";
    EXPECT_TRUE(draft.appendCommand("x", strayB).has_value());

    // Lane a already plays the target's "main". That is a normal end state, so the result is empty
    // and not an error.
    PCMPlanningState adopted = state;
    adopted.playlistContentA = target.playlistContentID("main");
    EXPECT_FALSE(draft.appendCommand("x", adopted).has_value()) << "already on the target content";
    // The same flag gives transitionBusy below, where there is something to append.
    adopted.transitionInProgress = true;
    EXPECT_FALSE(draft.appendCommand("x", adopted).has_value()) << "nothing to append: no transition check";

    // Each change spoils one part of a state that would otherwise give a command. A lane without
    // playlist or content, or with one that the playing programme does not know, means the draft
    // no longer describes what is heard.
    const struct {
        std::string name;
        std::function<void(PCMPlanningState&)> change;
        std::string outcome;
    } refused[] = {
        {"transition in progress", [](auto& s) { s.transitionInProgress = true; }, "PCMPlaybackError.transitionBusy"},
        {"no lane a playlist", [](auto& s) { s.playlistA.reset(); }, "HotelReleaseHandoffError.stalePlayingSelection"},
        {"no lane a content", [](auto& s) { s.playlistContentA.reset(); },
         "HotelReleaseHandoffError.stalePlayingSelection"},
        {"unknown playlist", [](auto& s) { s.playlistA = "other"; }, "HotelReleaseHandoffError.stalePlayingSelection"},
        {"other content", [](auto& s) { s.playlistContentA = PCMPlaylistContentID{std::string(64, 'e')}; },
         "HotelReleaseHandoffError.stalePlayingSelection"},
    };
    for (const auto& c : refused) {
        // Starts again from the good state, so the changes do not add up.
        PCMPlanningState changed = state;
        c.change(changed);
        EXPECT_EQ(outcomeOf([&] { (void)draft.appendCommand("x", changed); }), c.outcome) << c.name;
    }
}

// A draft can be built for these changes, but they cannot be carried out by extending playlists.
TEST(HotelReleaseHandoff, AppendCommandRefusesWhatAnAppendCannotAdopt) {
    HandoffReleases r;
    // The added track alone could be appended; the changed gain makes the whole draft unsupported.
    const HotelReleaseHandoffDraft louder =
        r.draft(r.definition({0}), r.definition({0, 1}, [](Definition& d) { d.masterGain = 0.25; }));
    EXPECT_EQ(outcomeOf([&] { (void)louder.appendCommand("x", playingState(louder.playingProgram())); }),
              "HotelReleaseHandoffError.unsupportedChange");
    // The same two tracks in another order count as a replacement, and the tail offers nothing to
    // extend.
    const HotelReleaseHandoffDraft reordered = r.draft(r.definition({0, 1}), r.definition({1, 0}));
    EXPECT_EQ(outcomeOf([&] { (void)reordered.appendCommand("x", playingState(reordered.playingProgram())); }),
              "HotelReleaseHandoffError.unsupportedChange");
    // A lane on a playlist the target leaves as it is cannot be extended.
    const HotelReleaseHandoffDraft unchanged = r.draft(r.mix({0}), r.mix({0}));
    // Lane b is filled first so that its content id can be copied to lane a. Both lanes then play
    // "night", which is the same in the two releases: nothing is left to append, and the result is
    // empty.
    PCMPlanningState state = playingState(unchanged.playingProgram(), "night");
    state.playlistA = "night";
    state.playlistContentA = state.playlistContentB;
    EXPECT_FALSE(unchanged.appendCommand("x", state).has_value()) << "both lanes on target content";
}

// Under the mix route both lanes have to be known, in contrast to the one-lane route, which
// ignores lane b.
TEST(HotelReleaseHandoff, TwoLaneRoutesNeedLaneB) {
    HandoffReleases r;
    const HotelReleaseHandoffDraft draft = r.draft(r.mix({0}), r.mix({0, 1}));
    const LocalHotelProgram& playing = draft.playingProgram();
    // The state has no lane b, so what plays cannot be confirmed, even though lane a alone would
    // be fine.
    EXPECT_EQ(outcomeOf([&] { (void)draft.appendCommand("x", playingState(playing)); }),
              "HotelReleaseHandoffError.stalePlayingSelection");
    // Lane b on "night", which did not change, plays the target content already.
    const std::optional<PCMPlaybackCommand> command = draft.appendCommand("x", playingState(playing, "night"));
    ASSERT_TRUE(command.has_value());
    ASSERT_EQ(appendsOf(*command).appends.size(), 1u);
    EXPECT_EQ(appendsOf(*command).appends[0].source, PlaybackSource::a);
    // Lane b also on "main": both lanes are extended, a first.
    const std::optional<PCMPlaybackCommand> both = draft.appendCommand("x", playingState(playing, "main"));
    ASSERT_TRUE(both.has_value());
    const auto& appends = appendsOf(*both).appends;
    ASSERT_EQ(appends.size(), 2u);
    EXPECT_EQ(appends[0].source, PlaybackSource::a);
    EXPECT_EQ(appends[1].source, PlaybackSource::b);
}

// Reconciling takes the playing and installed selections as they are now and compares them with
// those the draft was built from, before it looks at the lanes.
TEST(HotelReleaseHandoff, ReconcileRevalidatesAndAdoptsTheAppend) {
    HandoffReleases r;
    const HotelReleaseHandoffDraft draft = r.draft(r.definition({0}), r.definition({0, 1}));
    const HotelReleaseSelection playing = draft.playingSelection();
    const HotelReleaseSelection target = draft.target().selection;
    // 12:00 UTC: the one daily change (00:00) is far away.
    const WallInstant noon = 1797508800;
    // Both observations carry this epoch, so they belong to the same run of the clock.
    const UUID epoch = UUID::random();
    const PlaybackClockMapping mapping(PlaybackClockObservation(noon, 100, 0, epoch), rate, 0.5, 0.5);
    // One second after the first observation on each scale: wall time, the second clock (100 to
    // 101) and frames (0 to 48000). The clocks agree, and the frame is the one the planning state
    // stands at.
    const PlaybackClockObservation current(noon + 1, 101, rate, epoch);
    const PCMPlanningState state = playingState(draft.playingProgram());

    const std::vector<PCMPlaybackCommand> commands =
        draft.reconcile(state, playing, target, mapping, current, 4 * rate);
    ASSERT_EQ(commands.size(), 1u);
    const std::string prefix = "release-append-";
    // A UUID is written with 36 characters, 32 hexadecimal digits and 4 hyphens. Checking the
    // length first makes sure the substrings below exist.
    ASSERT_EQ(commands[0].id.size(), prefix.size() + 36);
    EXPECT_EQ(commands[0].id.substr(0, prefix.size()), prefix);
    EXPECT_TRUE(UUID::parse(commands[0].id.substr(prefix.size()), UUID::LetterCase::requireUppercase));
    EXPECT_EQ(appendsOf(commands[0]).appends.size(), 1u);

    PCMPlanningState adopted = state;
    // After the append has been taken over, reconciling again asks for nothing, so it can be
    // repeated without adding the tracks twice.
    adopted.playlistContentA = draft.target().release.program().playlistContentID("main");
    EXPECT_TRUE(draft.reconcile(adopted, playing, target, mapping, current, 4 * rate).empty());

    // Generation 3, while the draft's target is 2: something newer has been installed since.
    HotelReleaseSelection newer = target;
    newer.generation += 1;
    // The target is passed as the playing selection, so the player is no longer on the release the
    // draft starts from.
    EXPECT_EQ(outcomeOf([&] { (void)draft.reconcile(state, target, target, mapping, current, 4 * rate); }),
              "HotelReleaseHandoffError.stalePlayingSelection");
    // No installed selection and a different one are both stale, the same rule as in construction.
    EXPECT_EQ(outcomeOf([&] { (void)draft.reconcile(state, playing, std::nullopt, mapping, current, 4 * rate); }),
              "HotelReleaseHandoffError.staleInstalledSelection");
    EXPECT_EQ(outcomeOf([&] { (void)draft.reconcile(state, playing, newer, mapping, current, 4 * rate); }),
              "HotelReleaseHandoffError.staleInstalledSelection");
}

// Each kind must survive the way to text and back. The text is matched exactly: "Appended" with a
// capital gives no kind instead of an error.
TEST(HotelReleaseHandoff, KindsHaveTheirRawValues) {
    for (Kind kind : {Kind::added, Kind::removed, Kind::appended, Kind::replaced}) {
        EXPECT_EQ(hotelPlaylistContentChangeKind(rawValue(kind)), kind);
    }
    EXPECT_EQ(rawValue(Kind::appended), "appended");
    EXPECT_EQ(hotelPlaylistContentChangeKind("Appended"), std::nullopt);
}

}  // namespace
}  // namespace sorvanti
