/*
 * Checks playlists and the lane state that plays them: which configurations are accepted, how
 * content is identified, which appends are allowed and in which order tracks sound. A playlist is
 * the fixed description, while the lane state holds what moves, such as the random state, the
 * event log and the failed tracks. The caller keeps the clip and the cursor and passes both to
 * each read, which may replace them when a track ends or fails. The first clip comes from the lane
 * state's opening call, so that call precedes the reads.
 */
#include <gtest/gtest.h>

#include "PlaybackTestSources.h"
#include "SorvantiCore/PCMPlaybackError.h"
#include "SorvantiCore/PCMPlaylistAppend.h"
#include "SorvantiCore/PlaylistLaneState.h"

namespace sorvanti {
namespace {

using namespace sorvanti::testing;

// The opener copies the id, so the track does not depend on the caller's string. Leaving the
// revision out is different from passing an empty one, which a playlist refuses.
PlaylistTrack named(const std::string& id, std::optional<std::string> revision = std::nullopt) {
    return PlaylistTrack(id, std::move(revision), [id] { return constantClip(id, 10, 0.5f); });
}

std::vector<PlaylistTrack> namedTracks(int count) {
    std::vector<PlaylistTrack> tracks;
    for (int i = 0; i < count; ++i) tracks.push_back(named("t" + std::to_string(i)));
    return tracks;
}

TEST(PCMPlaylistTests, ValidationTable) {
    struct Case {
        const char* name;
        std::string id;
        std::int64_t rate;
        std::vector<PlaylistTrack> tracks;
        std::int64_t edge;
        bool accepted;
    };
    // Rates, track counts and edge fades are tried at the last accepted value and the first
    // refused one. Ten seconds of edge fade are 10 * 48000 = 480000 frames at this rate.
    std::vector<Case> cases;
    cases.push_back({"lowest rate", "p", 8000, namedTracks(1), 0, true});
    cases.push_back({"highest rate", "p", 192000, namedTracks(1), 0, true});
    cases.push_back({"rate 7999", "p", 7999, namedTracks(1), 0, false});
    cases.push_back({"rate 192001", "p", 192001, namedTracks(1), 0, false});
    cases.push_back({"10000 tracks", "p", 48000, namedTracks(10000), 0, true});
    cases.push_back({"10001 tracks", "p", 48000, namedTracks(10001), 0, false});
    cases.push_back({"no tracks", "p", 48000, {}, 0, false});
    cases.push_back({"ten seconds of edge fade", "p", 48000, namedTracks(2), 480000, true});
    cases.push_back({"edge fade one frame longer", "p", 48000, namedTracks(2), 480001, false});
    cases.push_back({"negative edge fade", "p", 48000, namedTracks(2), -1, false});
    cases.push_back({"empty playlist id", "", 48000, namedTracks(2), 0, false});
    cases.push_back({"duplicate track ids", "p", 48000, {named("x"), named("x")}, 0, false});
    cases.push_back({"empty track id", "p", 48000, {named("")}, 0, false});
    cases.push_back({"empty revision", "p", 48000, {named("x", std::string())}, 0, false});
    // The rows are not const because each one gives its tracks away to the constructor, so a row
    // can be run just once.
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            PCMPlaylist playlist(c.id, c.rate, std::move(c.tracks), PlaylistOrder::shuffle, 1, c.edge);
            EXPECT_TRUE(c.accepted);
        } catch (const PCMPlaylistError& e) {
            EXPECT_FALSE(c.accepted);
            EXPECT_EQ(e, PCMPlaylistError::Case::invalidConfiguration);
        }
    }
}

// The digests are compared with fixed values, so a change in what is hashed, or in which order,
// fails here even if the playlists still agree among themselves.
TEST(PCMPlaylistTests, ContentIdentityMatchesReferenceScript) {
    // Values printed by playlist_reference.py beside this test.
    PCMPlaylist shuffled("lobby", 48000, {named("t1", "r1"), named("t2"), named("t3", "r3")},
                         PlaylistOrder::shuffle, 42, 480);
    EXPECT_EQ(shuffled.contentID().sha256, "12630ace11986d63b661a5d0edb9700c6f26bfa2e7332c5a929461e255b2e65a");
    // The escapes put characters outside ASCII into the playlist id and a track id, so the digest
    // also depends on how they are encoded.
    PCMPlaylist ordered("bar-\u00e9vening \u03a9", 44100, {named("\u00f1and\u00fa", "sha:ab"), named("p")},
                        PlaylistOrder::inOrder, 0, 0);
    EXPECT_EQ(ordered.contentID().sha256, "aa9b8a84e81bc9d889e4ea0795774975b19a3b79ad96fc960e92a410196f890b");

    // A missing revision is the id; the same values give the same identity.
    PCMPlaylist explicitRevision("lobby", 48000, {named("t1", "r1"), named("t2", "t2"), named("t3", "r3")},
                                 PlaylistOrder::shuffle, 42, 480);
    EXPECT_EQ(explicitRevision.contentID(), shuffled.contentID());
    // Each call changes one thing: a revision, the seed, the order mode, or the sequence of the
    // same tracks. The playlist id stays the same, so it does not identify the content by itself.
    const auto differs = [&](PCMPlaylist other) { EXPECT_NE(other.contentID(), shuffled.contentID()); };
    differs(PCMPlaylist("lobby", 48000, {named("t1", "r1"), named("t2"), named("t3", "r4")}, PlaylistOrder::shuffle, 42, 480));
    differs(PCMPlaylist("lobby", 48000, {named("t1", "r1"), named("t2"), named("t3", "r3")}, PlaylistOrder::shuffle, 43, 480));
    differs(PCMPlaylist("lobby", 48000, {named("t1", "r1"), named("t2"), named("t3", "r3")}, PlaylistOrder::inOrder, 42, 480));
    differs(PCMPlaylist("lobby", 48000, {named("t2"), named("t1", "r1"), named("t3", "r3")}, PlaylistOrder::shuffle, 42, 480));
}

TEST(PCMPlaylistTests, AppendRules) {
    // The playlist id is fixed, so no row below can be refused because of it.
    const auto make = [](std::vector<PlaylistTrack> tracks, std::uint64_t seed = 1, std::int64_t edge = 0,
                         std::int64_t rate = 48000) {
        return PCMPlaylist("p", rate, std::move(tracks), PlaylistOrder::shuffle, seed, edge);
    };
    const PCMPlaylist expected = make({named("a"), named("b")});
    struct Case {
        const char* name;
        PCMPlaylist replacement;
        bool accepted;
    };
    // A replacement has to begin with the same tracks in the same order, revisions included, keep
    // the settings, and add at least one track. The refused rows that add c show that a longer
    // list alone is not enough.
    const std::vector<Case> cases = {
        {"extends", make({named("a"), named("b"), named("c")}), true},
        {"reorders", make({named("b"), named("a"), named("c")}), false},
        {"changes a revision", make({named("a", "r2"), named("b"), named("c")}), false},
        {"changes the seed", make({named("a"), named("b"), named("c")}, 2), false},
        {"changes the edge fade", make({named("a"), named("b"), named("c")}, 1, 5), false},
        {"adds nothing", make({named("a"), named("b")}), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            PCMPlaylistAppend append(PlaybackSource::a, expected, c.replacement);
            EXPECT_TRUE(c.accepted);
            // The append carries the identity of the list it extends, so that it can later be
            // matched against the content a lane holds by then.
            EXPECT_EQ(append.expectedContentID(), expected.contentID());
            EXPECT_EQ(append.playlistID(), "p");
        } catch (const PCMPlaylistAppendError& e) {
            EXPECT_FALSE(c.accepted);
            EXPECT_EQ(e, PCMPlaylistAppendError::Case::invalidReplacement);
        }
    }
    const PCMPlaylistAppend onA(PlaybackSource::a, expected, make({named("a"), named("b"), named("c")}));
    const PCMPlaylistAppend onB(PlaybackSource::b, expected, make({named("a"), named("b"), named("c")}));
    const auto transaction = [](std::vector<PCMPlaylistAppend> list, PlaybackRoute route, std::int64_t rate) {
        try {
            PCMPlaylistAppend::validate(list, rate, route);
            return true;
        } catch (const PCMPlaylistAppendError& e) {
            EXPECT_EQ(e, PCMPlaylistAppendError::Case::invalidTransaction);
            return false;
        }
    };
    // One append for each lane is accepted. Refused are an empty list, two appends for the same
    // lane, lane B under stereoA, where it is unused, and playlists at 48000 Hz in a transaction
    // at 44100.
    EXPECT_TRUE(transaction({onA, onB}, PlaybackRoute::mix, 48000));
    EXPECT_FALSE(transaction({}, PlaybackRoute::mix, 48000));
    EXPECT_FALSE(transaction({onA, onA}, PlaybackRoute::mix, 48000));
    EXPECT_FALSE(transaction({onB}, PlaybackRoute::stereoA, 48000));
    EXPECT_FALSE(transaction({onA}, PlaybackRoute::mix, 44100));
}

// Plays track after track by reading each track's last frame directly.
std::vector<std::string> playedTracks(PlaylistLaneState& state, int count) {
    PCMRenderEventCollector events;
    PCMTrackActivity activity;
    PCMFrameSourceHandle clip = state.initial(0);
    std::int64_t cursor = 0;
    std::vector<std::string> played;
    std::int64_t frame = 0;
    while (static_cast<int>(played.size()) < count) {
        // Has to be worked out before the read, which moves the cursor and may replace the clip.
        // The id is taken after the read, when the clip is the track that really began.
        const bool first = cursor == 0 || cursor == clip->frameCount();
        state.next(clip, cursor, frame++, PlaybackSource::a, activity, events);
        if (first) played.push_back(clip->id());
        if (cursor == 1 && clip->frameCount() > 1) cursor = clip->frameCount() - 1;
    }
    return played;
}

TEST(PCMPlaylistTests, SeededShuffleMatchesReferenceAndAvoidsRepeats) {
    std::vector<PCMFrameSourceHandle> sources;
    for (int i = 0; i < 5; ++i) sources.push_back(constantClip("t" + std::to_string(i), 4, 0.5f));
    const PCMPlaylist shuffled = playlistOf("s", sources, PlaylistOrder::shuffle, 7);
    // playlist_reference.py: shuffle_sequence(7, five tracks, 3 cycles).
    const std::vector<int> reference = {4, 1, 3, 0, 2, 0, 2, 3, 1, 4, 2, 4, 3, 1, 0};
    std::vector<std::string> expected;
    for (int i : reference) expected.push_back("t" + std::to_string(i));
    // Without the avoidance rule the second cycle would start with t2, the track that ended the first.
    for (std::size_t cycle = 5; cycle < expected.size(); cycle += 5) EXPECT_NE(expected[cycle], expected[cycle - 1]);
    // The second run starts from the same playlist and has to give the same sequence, so draws
    // must advance the lane state and leave the playlist as it was.
    for (int run = 0; run < 2; ++run) {
        PlaylistLaneState state(shuffled);
        EXPECT_EQ(playedTracks(state, 15), expected);
    }

    // Two tracks force the avoidance swap at most refills.
    const PCMPlaylist pair = playlistOf("x", {constantClip("x", 3), constantClip("y", 3)}, PlaylistOrder::shuffle, 1);
    // Each cycle plays both tracks, and a cycle may not open with the track that closed the one
    // before. Together these leave strict alternation as the only possible result.
    PlaylistLaneState pairState(pair);
    const std::vector<std::string> pairPlayed = playedTracks(pairState, 12);
    for (std::size_t i = 1; i < pairPlayed.size(); ++i) EXPECT_NE(pairPlayed[i], pairPlayed[i - 1]) << i;

    // One track repeats without draws.
    PlaylistLaneState single(playlistOf("one", {constantClip("only", 2)}, PlaylistOrder::shuffle, 9));
    EXPECT_EQ(playedTracks(single, 3), (std::vector<std::string>{"only", "only", "only"}));
    EXPECT_EQ(single.randomState(), 9u);
}

TEST(PCMPlaylistTests, InOrderSkipsTracksThatFailToOpen) {
    auto t0 = constantClip("t0", 3);
    auto t2 = constantClip("t2", 3);
    // The opener throws, so this track fails before a frame is read. Five played tracks pass its
    // place more than once, yet its id is listed as failed a single time.
    PlaylistTrack broken("t1", std::nullopt, []() -> PCMFrameSourceHandle { throw SourceReadFailure(); });
    PCMPlaylist playlist("p", 48000, {trackOf(t0), broken, trackOf(t2)}, PlaylistOrder::inOrder, 0, 0);
    PlaylistLaneState state(playlist);
    EXPECT_EQ(playedTracks(state, 5), (std::vector<std::string>{"t0", "t2", "t0", "t2", "t0"}));
    const PlaylistDiagnostics d = state.diagnostics();
    EXPECT_EQ(d.failedTrackIDs, std::vector<std::string>{"t1"});
    ASSERT_FALSE(d.events.empty());
    const auto skipped = std::find_if(d.events.begin(), d.events.end(),
                                      [](const PlaylistEvent& e) { return e.kind == "skipped"; });
    ASSERT_NE(skipped, d.events.end());
    EXPECT_EQ(skipped->trackID, "t1");
    EXPECT_EQ(skipped->detail, "read failed");
}

TEST(PCMPlaylistTests, OpenedSourcesAreChecked) {
    // Each bad source breaks one check made on opening: its id differs from the track's, its rate
    // from the playlist's, it is longer than a day at 48000 Hz, its first frame is out of range,
    // or it has no frames.
    auto wrongID = constantClip("other", 3);
    auto wrongRate = constantClip("rate", 3, 0.5f, 44100);
    auto tooLong = std::make_shared<ScriptedSource>("long", 48000LL * 86400 + 1);
    auto loud = std::make_shared<ScriptedSource>("loud", 3);
    loud->failAt = 0;
    loud->badFrame = StereoFrame(1.5f, 0);
    auto empty = std::make_shared<ScriptedSource>("empty", 0);
    auto good = constantClip("good", 3);
    std::vector<PlaylistTrack> tracks = {
        PlaylistTrack("wrong", std::nullopt, [wrongID] { return wrongID; }),
        trackOf(wrongRate), trackOf(tooLong), trackOf(loud), trackOf(empty), trackOf(good)};
    PlaylistLaneState state(PCMPlaylist("p", 48000, std::move(tracks), PlaylistOrder::inOrder, 0, 0));
    // A single call goes through the five unusable tracks until one opens, and logs the skips
    // under the output frame it was given.
    EXPECT_EQ(state.initial(7)->id(), "good");
    std::vector<std::pair<std::string, std::string>> skipped;
    for (const auto& e : state.events()) {
        EXPECT_EQ(e.outputFrame, 7);
        skipped.emplace_back(e.trackID, e.detail);
    }
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"wrong", "invalidClip"}, {"rate", "invalidClip"},  {"long", "invalidClip"},
        {"loud", "invalidFrame"}, {"empty", "invalidClip"}};
    EXPECT_EQ(skipped, expected);
    // The count also shows that failed tracks are not tried again: the search for the next track
    // goes round the list and opens just the good one.
    EXPECT_EQ(state.openAttempts(), 7);  // six to find "good", then "good" again as the prepared next
}

TEST(PCMPlaylistTests, EdgeFadesAndTrackBoundaries) {
    struct Case {
        std::int64_t frames;
        std::int64_t edge;
        std::vector<float> gains;
    };
    // The gain starts at 0 on the first frame and returns to 0 on the last; with an edge of 2,
    // frame 1 gets 1/2. A track too short for its edge gets a shorter one: three frames keep the
    // middle one at full gain, and a single frame is not faded at all.
    const std::vector<Case> cases = {
        {3, 10, {0, 1, 0}},
        {1, 10, {1}},
        {4, 0, {1, 1, 1, 1}},
        {6, 2, {0, 0.5f, 1, 1, 0.5f, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.frames);
        PlaylistLaneState state(playlistOf("p", {constantClip("t", c.frames, 1.0f)}, PlaylistOrder::inOrder, 0, c.edge));
        PCMRenderEventCollector events;
        PCMTrackActivity activity;
        PCMFrameSourceHandle clip = state.initial(0);
        std::int64_t cursor = 0;
        for (std::size_t i = 0; i < c.gains.size(); ++i) {
            const StereoFrame f =
                state.next(clip, cursor, static_cast<std::int64_t>(i), PlaybackSource::b, activity, events);
            EXPECT_EQ(f.left, c.gains[i]) << i;
        }
        // The next frame starts the track again; its `ended` and `started` share a frame.
        const auto f = static_cast<std::int64_t>(c.gains.size());
        // The end is reported on the read after the last frame, so one more read is needed before
        // the batch is finished.
        state.next(clip, cursor, f, PlaybackSource::b, activity, events);
        const PCMRenderEventBatch batch = events.finish(0, f + 1);
        std::vector<PCMTrackEvent> atBoundary;
        for (const auto& e : batch.events) {
            if (e.frame == f) atBoundary.push_back(e);
        }
        ASSERT_EQ(atBoundary.size(), 2u);
        EXPECT_EQ(atBoundary[0], (PCMTrackEvent{PCMTrackEventKind::ended, PlaybackSource::b, "t", f, {}}));
        EXPECT_EQ(atBoundary[1], (PCMTrackEvent{PCMTrackEventKind::started, PlaybackSource::b, "t", f, {}}));
        // Completion is counted as soon as the last frame is read, earlier than the ended event. A
        // one-frame track has therefore completed twice by now, while the longer ones have just
        // begun their second pass.
        EXPECT_EQ(state.completedTracks(), c.frames == 1 ? 2 : 1);
    }
}

TEST(PCMPlaylistTests, ReadFailureMidTrackMovesOnInTheSameFrame) {
    auto failing = std::make_shared<ScriptedSource>("bad", 10, 48000, 0.25f);
    failing->failAt = 4;
    auto other = std::make_shared<ScriptedSource>("other", 10, 48000, 0.75f);
    PlaylistLaneState state(playlistOf("p", {failing, other}));
    PCMRenderEventCollector events;
    PCMTrackActivity activity;
    PCMFrameSourceHandle clip = state.initial(0);
    std::int64_t cursor = 0;
    for (std::int64_t f = 0; f < 4; ++f) state.next(clip, cursor, f, PlaybackSource::a, activity, events);
    // The fifth read fails, and the same call goes on to the next track. Output frame 4 therefore
    // still gets a sample, and the cursor stands at 1, past the new track's first frame.
    const StereoFrame replaced = state.next(clip, cursor, 4, PlaybackSource::a, activity, events);
    EXPECT_EQ(replaced, StereoFrame(0.75f, 0.75f));
    EXPECT_EQ(clip->id(), "other");
    EXPECT_EQ(cursor, 1);
    const PCMRenderEventBatch batch = events.finish(0, 5);
    // The start at 0 comes first, followed by the interruption and the new start, both at 4.
    ASSERT_EQ(batch.events.size(), 3u);
    EXPECT_EQ(batch.events[1], (PCMTrackEvent{PCMTrackEventKind::interrupted, PlaybackSource::a, "bad", 4,
                                              PCMTrackEventReason::readFailure}));
    EXPECT_EQ(batch.events[2].assetID, "other");
    EXPECT_EQ(batch.events[2].frame, 4);

    // When every track fails, nothing can play.
    other->failAt = 1;
    for (std::int64_t f = 5; f < 6; ++f) {
        EXPECT_THROW(state.next(clip, cursor, f, PlaybackSource::a, activity, events), PCMPlaylistError);
    }
    EXPECT_EQ(state.diagnostics().failedTrackIDs, (std::vector<std::string>{"bad", "other"}));
}

TEST(PCMPlaylistTests, LogKeepsNewest128Events) {
    PlaylistLaneState state(playlistOf("p", {constantClip("t", 1)}));
    // Output frames 0 to 129 are recorded, so the two oldest entries go and 2 becomes the front.
    for (int i = 0; i < 130; ++i) state.record("started", "t", i);
    EXPECT_EQ(state.events().size(), 128u);
    EXPECT_EQ(state.events().front().outputFrame, 2);
    EXPECT_EQ(state.droppedEvents(), 2);
    const PlaylistEvent& event = state.events().back();
    // The keys come out in alphabetical order, and an empty detail is still written. Reading
    // depends on that, as the record below without a detail is refused.
    EXPECT_EQ(writeJson(event.json()), R"({"detail":"","kind":"started","outputFrame":129,"trackID":"t"})");
    EXPECT_EQ(PlaylistEvent::fromJson(JsonObjectReader::parse(writeJson(event.json()))), event);
    EXPECT_THROW(PlaylistEvent::fromJson(JsonObjectReader::parse(R"({"kind":"started","trackID":"t","outputFrame":1})")),
                 JsonError);
    // A copy keeps its own log when the original goes on.
    PlaylistLaneState copy = state;
    // Records into one of the two only; a log they shared would show 999 in both.
    state.record("started", "t", 999);
    EXPECT_EQ(copy.events().back().outputFrame, 129);
    EXPECT_EQ(state.events().back().outputFrame, 999);
}

}  // namespace
}  // namespace sorvanti
