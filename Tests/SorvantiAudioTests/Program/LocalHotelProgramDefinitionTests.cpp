/*
 * Checks which hotel programme definitions are accepted, which error a rejected one raises, and
 * that a definition survives a trip through JSON. Small helpers make hashes, playlists and
 * loudness records, and valid() joins them into one acceptable definition. The tests take fresh
 * copies of it and change a detail or two, so an outcome can be traced to that change. The rule
 * table drives LocalHotelProgram::validateDefinition, the next test reads what validation returns,
 * and the JSON test writes, decodes and validates again. No test leaves state behind for another,
 * so their order does not matter.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "Fixtures/LocalProgramFixtures.h"
#include "SorvantiAudio/Program/LocalHotelProgram.h"

namespace sorvanti {
namespace {

// Writes i as four lower-case hex digits after 60 zeros, which gives the 64-character form the
// library rules accept. The shift is 12 for k = 0 and 0 for k = 3, so hash(100) ends in "0064" and
// hash(5000) in "1388". Values from 0 to 65535 stay distinct; a larger one would lose its high
// bits and repeat a smaller one's text.
std::string hash(int i) {
    static const char* digits = "0123456789abcdef";
    std::string text(64, '0');
    for (int k = 0; k < 4; ++k) text[60 + k] = digits[(i >> (4 * (3 - k))) & 15];
    return text;
}

// Consecutive numbers keep the hashes within one list distinct, which matters because a repeat
// inside a playlist is rejected. Two lists may still overlap.
std::vector<std::string> hashes(int from, int count) {
    std::vector<std::string> list;
    for (int i = 0; i < count; ++i) list.push_back(hash(from + i));
    return list;
}

// Order and normalization keep their defaults, so the result suits schema version 1. A version 2
// definition also needs the records from normalizationFor on its playlists.
LocalPlaylistDefinition playlist(const std::string& id, std::vector<std::string> sourceHashes) {
    return LocalPlaylistDefinition{.id = id, .sourceHashes = std::move(sourceHashes), .seed = 7, .edgeFadeFrames = 4800};
}

// Makes one record per hash in the order of the input. That order is part of the contract:
// swapping two records or dropping the last one is an error in the table below. The strings of 'c'
// and 'd' are filler with the shape of a hash.
PlaylistNormalization normalizationFor(const std::vector<std::string>& sourceHashes) {
    PlaylistNormalization normalization{NormalizationPolicy{-16, -1, 6}, {}};
    for (const std::string& h : sourceHashes) {
        const LoudnessMeasurement stereo{std::string(64, 'd'), AudioRepresentation::stereo, -18, -3};
        const LoudnessMeasurement mono{std::string(64, 'd'), AudioRepresentation::mono, -19, -4};
        normalization.tracks.push_back(TrackLoudness{h, std::string(64, 'd'), "v1", std::string(64, 'c'), stereo, mono});
    }
    return normalization;
}

// Version 1, route "mix": lane A plays "day"/"night", lane B plays "lobby"; "spare" is unused.
LocalHotelProgramDefinition valid() {
    // "lobby" shares hash(1) with "day", so the playlists hold seven hash entries but six distinct
    // values, four of them in scheduled playlists. The result test depends on these numbers. The
    // master gain sits exactly on its upper limit of 0.5.
    return LocalHotelProgramDefinition{
        .schemaVersion = 1,
        .deploymentStatus = "developmentOnly",
        .hotelID = "hotel-1",
        .revision = "rev-1",
        .route = PlaybackRoute::mix,
        .a = fixtures::dailySchedule("Asia/Tokyo", {{"06:00", "day"}, {"20:00", "night"}}),
        .b = fixtures::dailySchedule("Asia/Tokyo", {{"00:00", "lobby"}}),
        .gainA = 1,
        .gainB = 0.5,
        .masterGain = 0.5,
        .startupFadeFrames = 48000,
        .changeFadeOutFrames = 24000,
        .changeFadeInFrames = 24000,
        .playlists = {playlist("day", hashes(1, 2)), playlist("night", hashes(3, 2)), playlist("lobby", {hash(1)}),
                      playlist("spare", hashes(9, 2))}};
}

// One row of the rule table: change edits a fresh valid(), and an empty error means the result
// must be accepted. The error is held as two strings because the expected errors belong to three
// different types.
struct DefinitionCase {
    std::string name;
    std::function<void(LocalHotelProgramDefinition&)> change;
    std::optional<std::pair<std::string, std::string>> error;  // type name, case name
};

// Limits are tested on both sides where the boundary matters, such as 2880000 and 2880001 frames.
// Rows with two faults expect the error of the rule that is checked first: gains before chimes,
// identity before the library, and the library before the names used by schedules.
TEST(LocalHotelProgramDefinitionTest, EachRuleGivesItsErrorInOrderOfPrecedence) {
    using Def = LocalHotelProgramDefinition;
    const auto program = [](std::string name) { return std::optional(std::pair{std::string("LocalHotelProgramError"), name}); };
    const auto invalidDefinition = program("invalidDefinition");
    const auto invalidLibrary = program("invalidLibrary");
    const auto schedule = [](std::string name) { return std::optional(std::pair{std::string("HotelScheduleError"), name}); };
    const auto normalization = [](std::string name) {
        return std::optional(std::pair{std::string("PlaylistNormalizationError"), name});
    };
    // Repeated n times this gives n characters but 2n bytes, which tells a byte limit from a
    // character limit.
    const std::string twoByte = "\xC3\xA9";  // é, two UTF-8 bytes
    // Rows pick playlists by their position in valid(): 0 is "day", 1 "night", 2 "lobby" and 3
    // "spare". Faults put into 3 show that the library rules also reach a playlist no schedule
    // uses. Reordering valid() would silently change what these rows test.
    const std::vector<DefinitionCase> cases = {
        {"valid", [](Def&) {}, {}},
        {"schema 3", [](Def& d) { d.schemaVersion = 3; }, invalidDefinition},
        {"schema 0", [](Def& d) { d.schemaVersion = 0; }, invalidDefinition},
        {"preparation only", [](Def& d) { d.deploymentStatus = "preparationOnly"; }, invalidDefinition},
        {"status in other case", [](Def& d) { d.deploymentStatus = "DevelopmentOnly"; }, invalidDefinition},
        {"mix without b", [](Def& d) { d.b.reset(); }, invalidDefinition},
        {"independent mono without b",
         [](Def& d) {
             d.route = PlaybackRoute::independentMono;
             d.b.reset();
         },
         invalidDefinition},
        {"stereoA with a b naming an undefined playlist",
         [](Def& d) {
             // This lane has both another zone and an unknown playlist. Under mix either one is an
             // error, but stereoA does not use lane B, so the definition passes.
             d.route = PlaybackRoute::stereoA;
             d.b = fixtures::dailySchedule("Europe/Paris", {{"00:00", "nowhere"}});
         },
         {}},
        {"master gain 0.5000001", [](Def& d) { d.masterGain = 0.5000001; }, invalidDefinition},
        {"gain A 0", [](Def& d) { d.gainA = 0; }, {}},
        {"gain B above 1 under stereoA",
         [](Def& d) {
             // The gain of lane B is held to its limit of 1 even on a route that ignores the
             // schedule of lane B.
             d.route = PlaybackRoute::stereoA;
             d.gainB = 1.01;
         },
         invalidDefinition},
        {"gain A NaN", [](Def& d) { d.gainA = std::nan(""); }, invalidDefinition},
        {"negative master gain", [](Def& d) { d.masterGain = -0.1; }, invalidDefinition},
        {"fade of 2880000", [](Def& d) { d.changeFadeInFrames = 2880000; }, {}},
        {"fade of 2880001", [](Def& d) { d.changeFadeOutFrames = 2880001; }, invalidDefinition},
        {"negative startup fade", [](Def& d) { d.startupFadeFrames = -1; }, invalidDefinition},
        {"chimes enabled", [](Def& d) { d.chimesEnabled = true; }, program("chimesNotSupported")},
        {"chimes enabled and a bad gain: the gain wins",
         [](Def& d) {
             // Each fault has its own error when it stands alone, so this row fixes which check
             // runs first.
             d.chimesEnabled = true;
             d.gainA = 2;
         },
         invalidDefinition},
        {"blank hotel", [](Def& d) { d.hotelID = "   "; }, schedule("invalidIdentity")},
        {"revision of 129 bytes", [](Def& d) { d.revision = std::string(129, 'r'); }, schedule("invalidIdentity")},
        {"b in another zone under mix", [](Def& d) { d.b = fixtures::dailySchedule("Europe/Paris", {{"00:00", "lobby"}}); },
         schedule("differentTimeZones")},
        {"b in another zone under independentMono",
         [](Def& d) {
             d.route = PlaybackRoute::independentMono;
             d.b = fixtures::dailySchedule("Europe/Paris", {{"00:00", "lobby"}});
         },
         schedule("differentTimeZones")},
        {"identity before the library", [](Def& d) {
             d.hotelID = "";
             d.playlists.clear();
         }, schedule("invalidIdentity")},
        {"no playlists", [](Def& d) { d.playlists.clear(); }, invalidLibrary},
        {"257 playlists",
         [](Def& d) {
             // valid() already has four playlists, so 4 + 253 = 257, one more than allowed.
             for (int i = 0; i < 253; ++i) d.playlists.push_back(playlist("p" + std::to_string(i), {hash(100 + i)}));
         },
         invalidLibrary},
        {"256 playlists",
         [](Def& d) {
             // 4 + 252 = 256, the largest accepted number.
             for (int i = 0; i < 252; ++i) d.playlists.push_back(playlist("p" + std::to_string(i), {hash(100 + i)}));
         },
         {}},
        {"id of three spaces", [](Def& d) { d.playlists[3].id = "   "; }, invalidLibrary},
        {"id of 128 bytes in 64 characters",
         [&](Def& d) {
             // 64 * 2 = 128 bytes, exactly at the limit.
             std::string id;
             for (int i = 0; i < 64; ++i) id += twoByte;
             d.playlists[3].id = id;
         },
         {}},
        {"id of 130 bytes in 65 characters",
         [&](Def& d) {
             // 65 * 2 = 130 bytes. Counted as 65 characters this would pass a limit of 128, so the
             // rejection shows that bytes are counted.
             std::string id;
             for (int i = 0; i < 65; ++i) id += twoByte;
             d.playlists[3].id = id;
         },
         invalidLibrary},
        {"duplicate id", [](Def& d) { d.playlists[3].id = "day"; }, invalidLibrary},
        {"upper-case hash", [](Def& d) { d.playlists[0].sourceHashes[0] = std::string(64, 'A'); }, invalidLibrary},
        {"hash of 63 characters", [](Def& d) { d.playlists[0].sourceHashes[0] = std::string(63, 'a'); }, invalidLibrary},
        {"hash repeated in a playlist", [](Def& d) { d.playlists[0].sourceHashes = {hash(1), hash(1)}; }, invalidLibrary},
        {"no hashes", [](Def& d) { d.playlists[3].sourceHashes.clear(); }, invalidLibrary},
        {"edge fade 480000", [](Def& d) { d.playlists[0].edgeFadeFrames = 480000; }, {}},
        {"edge fade 480001", [](Def& d) { d.playlists[0].edgeFadeFrames = 480001; }, invalidLibrary},
        {"two playlists of 5000 hashes",
         [](Def& d) {
             // 5000 + 5000 = 10000 entries, the largest accepted total, although both lists hold
             // the same 5000 hashes.
             d.playlists = {playlist("day", hashes(1, 5000)), playlist("night", hashes(1, 5000))};
             // Lane B normally names "lobby", which the new list leaves out. Without this line the
             // row would fail with missingPlaylist.
             d.b = fixtures::dailySchedule("Asia/Tokyo", {{"00:00", "night"}});
         },
         {}},
        {"and a third playlist of one hash",
         [](Def& d) {
             // The extra hash is already in both other lists, yet the total of 10001 is rejected:
             // the limit counts entries, not distinct hashes.
             d.playlists = {playlist("day", hashes(1, 5000)), playlist("night", hashes(1, 5000)), playlist("lobby", {hash(1)})};
         },
         invalidLibrary},
        {"version 1 with normalisation",
         [](Def& d) { d.playlists[3].normalization = normalizationFor(d.playlists[3].sourceHashes); },
         normalization("missingMeasurement")},
        {"version 2 without normalisation", [](Def& d) { d.schemaVersion = 2; }, normalization("missingMeasurement")},
        {"version 2 with records in another order",
         [](Def& d) {
             d.schemaVersion = 2;
             for (auto& p : d.playlists) p.normalization = normalizationFor(p.sourceHashes);
             // "day" keeps the same two records and only their positions change, so the error
             // comes from the order alone.
             std::swap(d.playlists[0].normalization->tracks[0], d.playlists[0].normalization->tracks[1]);
         },
         normalization("unexpectedMeasurement")},
        {"version 2 with a record short",
         [](Def& d) {
             d.schemaVersion = 2;
             for (auto& p : d.playlists) p.normalization = normalizationFor(p.sourceHashes);
             // "night" is left with one record for its two hashes.
             d.playlists[1].normalization->tracks.pop_back();
         },
         normalization("unexpectedMeasurement")},
        {"playlist rule before a missing playlist",
         [](Def& d) {
             // The negative fade breaks a library rule, and the renamed playlist leaves lane A
             // without its "night". The library error must win.
             d.playlists[0].edgeFadeFrames = -1;
             d.playlists[1].id = "Night";
         },
         invalidLibrary},
        {"schedule names a playlist in other letter case", [](Def& d) { d.playlists[1].id = "Night"; },
         program("missingPlaylist")},
        {"lane B names a missing playlist", [](Def& d) { d.playlists[2].id = "lounge"; }, program("missingPlaylist")},
    };
    for (const DefinitionCase& c : cases) {
        LocalHotelProgramDefinition definition = valid();
        c.change(definition);
        try {
            LocalHotelProgram::validateDefinition(definition, false);
            // Reached only when validation did not throw, so a row that expects an error fails
            // here.
            EXPECT_FALSE(c.error) << c.name;
        } catch (const Error& error) {
            // Protects the two dereferences of c.error below. A failed ASSERT leaves the whole
            // test, so later rows would not run.
            ASSERT_TRUE(c.error) << c.name << ": " << error.what();
            EXPECT_EQ(error.typeName(), c.error->first) << c.name << ": " << error.what();
            EXPECT_EQ(error.caseName(), c.error->second) << c.name << ": " << error.what();
        }
    }
}

TEST(LocalHotelProgramDefinitionTest, ResultsKeepUsedPlaylistsAndNameTheHashesToVerify) {
    const auto result = LocalHotelProgram::validateDefinition(valid(), false);
    EXPECT_EQ(result.planner.hotelID(), "hotel-1");
    ASSERT_TRUE(result.planner.b());
    std::vector<std::string> used;
    for (const auto& [id, p] : result.playlists) used.push_back(id);
    // The ids come out in alphabetical order, not in the definition's order of day, night, lobby.
    // "spare" is missing because neither lane names it.
    EXPECT_EQ(used, (std::vector<std::string>{"day", "lobby", "night"}));
    // The used playlists have five hash entries, but hash(1) belongs to both "day" and "lobby", so
    // four remain.
    EXPECT_EQ(result.hashesToVerify, (std::set<std::string>{hash(1), hash(2), hash(3), hash(4)}));
    // Asked for every playlist, the unused one's hashes join the set.
    EXPECT_EQ(LocalHotelProgram::validateDefinition(valid(), true).hashesToVerify.size(), 6u);

    // Version 2 always verifies every playlist.
    LocalHotelProgramDefinition version2 = valid();
    version2.schemaVersion = 2;
    for (auto& p : version2.playlists) p.normalization = normalizationFor(p.sourceHashes);
    const auto result2 = LocalHotelProgram::validateDefinition(version2, false);
    // Version 2 widens the set of hashes, not the set of playlists: "spare" adds hash(9) and
    // hash(10) to the four others but is still left out of the result.
    EXPECT_EQ(result2.playlists.size(), 3u);
    EXPECT_EQ(result2.hashesToVerify.size(), 6u);

    // Under stereoA lane B is dropped from the planner, whatever the document holds.
    LocalHotelProgramDefinition stereo = valid();
    stereo.route = PlaybackRoute::stereoA;
    const auto result3 = LocalHotelProgram::validateDefinition(stereo, false);
    EXPECT_FALSE(result3.planner.b());
    // The hash set cannot show that "lobby" is gone, because hash(1) stays in it through "day".
    // This check does.
    EXPECT_FALSE(result3.playlists.contains("lobby"));
    EXPECT_EQ(result3.hashesToVerify, (std::set<std::string>{hash(1), hash(2), hash(3), hash(4)}));
}

TEST(LocalHotelProgramDefinitionTest, JsonOfBothSchemaVersionsReadsBack) {
    LocalHotelProgramDefinition version2 = valid();
    version2.schemaVersion = 2;
    for (auto& p : version2.playlists) p.normalization = normalizationFor(p.sourceHashes);
    version2.playlists[0].order = PlaylistOrder::shuffle;
    // The largest unsigned 64-bit value. A reader or writer that passed it through a double would
    // round it, and the comparison below would fail.
    version2.playlists[0].seed = 18446744073709551615ULL;
    for (const LocalHotelProgramDefinition& definition : {valid(), version2}) {
        const std::string text = writeJson(definition.toJson());
        EXPECT_EQ(LocalHotelProgramDefinition::decode(text), definition) << text;
        LocalHotelProgram::validateDefinition(LocalHotelProgramDefinition::decode(text), false);
    }
    // "b" and "normalization" absent or null mean none; unknown keys are ignored.
    JsonValue json = valid().toJson();
    json["b"] = nullptr;
    // A mix definition must have lane B, so the route changes together with it.
    json["route"] = "stereoA";
    json["playlists"][0]["normalization"] = nullptr;
    json["comment"] = "ignored";
    const LocalHotelProgramDefinition read = LocalHotelProgramDefinition::decode(writeJson(json));
    EXPECT_FALSE(read.b);
    EXPECT_FALSE(read.playlists[0].normalization);
    // The writer leaves the key out when there is no normalization instead of writing null.
    EXPECT_FALSE(valid().toJson()["playlists"][0].contains("normalization"));

    // These rows edit the JSON tree and not the definition, whose typed fields could not express a
    // missing key or a number given as text.
    struct ReadCase {
        std::string name;
        std::function<void(JsonValue&)> change;
        JsonError::Case error;
    };
    const std::vector<ReadCase> cases = {
        {"negative seed", [](JsonValue& j) { j["playlists"][0]["seed"] = -1; }, JsonError::Case::outOfRange},
        {"fractional seed", [](JsonValue& j) { j["playlists"][0]["seed"] = 1.5; }, JsonError::Case::wrongType},
        {"fractional fade", [](JsonValue& j) { j["startupFadeFrames"] = 10.5; }, JsonError::Case::wrongType},
        {"missing gainB", [](JsonValue& j) { j.erase("gainB"); }, JsonError::Case::missingKey},
        {"missing a", [](JsonValue& j) { j.erase("a"); }, JsonError::Case::missingKey},
        {"unknown route", [](JsonValue& j) { j["route"] = "surround"; }, JsonError::Case::outOfRange},
        {"unknown order", [](JsonValue& j) { j["playlists"][1]["order"] = "random"; }, JsonError::Case::outOfRange},
        {"chimes as text", [](JsonValue& j) { j["chimesEnabled"] = "false"; }, JsonError::Case::wrongType},
    };
    for (const ReadCase& c : cases) {
        JsonValue changed = valid().toJson();
        c.change(changed);
        try {
            LocalHotelProgramDefinition::decode(writeJson(changed));
            // Reached only if decode accepted the changed text.
            ADD_FAILURE() << c.name;
        } catch (const JsonError& error) {
            EXPECT_EQ(error, c.error) << c.name << ": " << error.what();
        }
    }
    // A schedule is validated while it is read.
    JsonValue badSchedule = valid().toJson();
    badSchedule["a"]["timeZoneIdentifier"] = "Mars/Olympus";
    // The text is sound JSON with the expected types, so the failure is a ScheduleError and not a
    // JsonError.
    EXPECT_THROW(LocalHotelProgramDefinition::decode(writeJson(badSchedule)), ScheduleError);
}

}  // namespace
}  // namespace sorvanti
