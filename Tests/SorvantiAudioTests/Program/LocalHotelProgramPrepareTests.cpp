/*
 * Checks how a hotel programme definition becomes verified assets, per-track gains and content
 * identities, and how its tracks are opened afterwards. Definitions are built in memory and handed
 * to LocalHotelProgram::prepare with a store directory, or written as JSON for load and for a
 * helper process. Except for the last test, which overwrites a playback file, the tests share one
 * store that lives as long as the process. They must leave its imported files as they are and
 * write beside them. The expected numbers rest on the playlists and loudness values in
 * programDefinition.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <array>
#include <bit>
#include <cstdio>
#include <filesystem>

#include "ProgramTestStore.h"
#include "SorvantiAudio/Assets/NormalizedPCMSource.h"
#include "SorvantiAudio/Assets/StreamingPCMFile.h"
#include "SorvantiSupport/FileSystem.h"
#include "SorvantiSupport/Sha256.h"

namespace sorvanti {
namespace {

namespace fs = std::filesystem;
using testing::ProgramTestStore;
using testing::programDefinition;

// What a prepared programme exposes of its identities, in the helper program's JSON form.
JsonValue identities(const LocalHotelProgram& program) {
    JsonValue output = JsonValue::object();
    // Creates the empty object first, so a map without entries still appears as {}. That happens
    // to "gains" for version 1, and the text is later compared with the helper's as a whole
    // string.
    output["contentIDs"] = JsonValue::object();
    for (const auto& [id, contentID] : program.contentIDs()) output["contentIDs"][id] = contentID.sha256;
    output["assets"] = JsonValue::object();
    for (const auto& [hash, asset] : program.assets()) output["assets"][hash] = asset.contentRevision;
    output["gains"] = JsonValue::object();
    for (const auto& [id, gains] : program.normalizedTracks()) {
        output["gains"][id] = JsonValue::object();
        // Keyed by playlist before source hash, because one asset can have a different gain in
        // each playlist that uses it.
        for (const auto& [hash, gain] : gains) output["gains"][id][hash] = gain.revision;
    }
    return output;
}

// Returns what the helper prints, with trailing newlines cut so that the text can equal writeJson
// output. It uses EXPECT because gtest's fatal ASSERT macros compile only in functions that return
// void.
std::string runHelper(const fs::path& definition, const fs::path& store) {
    // The single quotes keep a path with spaces together as one shell argument.
    const std::string command =
        std::string(SORVANTI_HELPER_PROGRAMIDENTITIES) + " '" + definition.string() + "' '" + store.string() + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    EXPECT_NE(pipe, nullptr);
    std::string output;
    // fgets hands over at most 4095 characters at a time, so long JSON arrives in pieces that are
    // joined.
    std::array<char, 4096> buffer{};
    while (std::fgets(buffer.data(), buffer.size(), pipe)) output += buffer.data();
    const int status = ::pclose(pipe);
    // WEXITSTATUS has a meaning only after a normal exit, so WIFEXITED is tested first. A failure
    // shows the collected output.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
    while (!output.empty() && output.back() == '\n') output.pop_back();
    return output;
}

// Replaces the file from an earlier pass, since the caller uses one name for both versions. For
// fs::remove a missing path is no error, so the first write needs no special case.
fs::path writeDefinition(const fs::path& path, const LocalHotelProgramDefinition& definition) {
    fs::remove(path);
    testing::writeTestFile(path, writeJson(definition.toJson()));
    return path;
}

// Prepares each definition twice here and twice in fresh helper processes. An identity that
// depended on addresses or other state of one run would make the texts differ.
TEST(LocalHotelProgramPrepareTest, IdentitiesAreTheSameInEveryRunAndProcess) {
    const ProgramTestStore& store = ProgramTestStore::shared();
    // Frozen: the assets are integer patterns, so these identities must never change.
    const std::map<std::pair<std::int64_t, std::string>, std::string> golden = {
        {{1, "day"}, "3ae8220a5546223ffe72db731d65dc25d3470bb32f0332002224e9f7d5f90f0c"},
        {{1, "night"}, "d67ed6e5bc2ec24620503cdc000e14ca393a3aed7058e80a9fcad4072ff0dedc"},
        {{2, "day"}, "19bf1f18889f1d93cd1c3e63e6d23dce4336ec8c9cfe61d4aa921ca932111a1d"},
        {{2, "lobby"}, "17040f0c54774c6d9977f8e6cbd23776a25e5294024e7e29639bfb494890f139"},
        {{2, "night"}, "f2820ec2227ba39f8f1d86041f0db07608f03064a442a79bd239d0a7797fafd2"},
    };
    // With stereoA, lane B has no schedule and "lobby" goes unused, so the table has no row for it
    // under version 1.
    for (const auto& [version, route] : {std::pair{std::int64_t{1}, PlaybackRoute::stereoA},
                                        std::pair{std::int64_t{2}, PlaybackRoute::mix}}) {
        const LocalHotelProgramDefinition definition = programDefinition(store, version, route);
        const std::string first = writeJson(identities(LocalHotelProgram::prepare(definition, store.store)));
        const std::string second = writeJson(identities(LocalHotelProgram::prepare(definition, store.store)));
        EXPECT_EQ(first, second);
        const fs::path file = writeDefinition(store.scratch / "definition.json", definition);
        EXPECT_EQ(runHelper(file, store.store), first);
        EXPECT_EQ(runHelper(file, store.store), first);

        const LocalHotelProgram program = LocalHotelProgram::prepare(definition, store.store);
        for (const auto& [id, contentID] : program.contentIDs()) {
            // at() throws for a pair the table lacks, so a playlist that newly gains a content ID
            // needs a row above.
            EXPECT_EQ(contentID.sha256, golden.at({version, id})) << version << " " << id;
            EXPECT_EQ(program.playlist(id).contentID(), contentID);
        }
    }
}

TEST(LocalHotelProgramPrepareTest, RevisionTextsNameContentAndGain) {
    const ProgramTestStore& store = ProgramTestStore::shared();
    const LocalHotelProgram program =
        LocalHotelProgram::prepare(programDefinition(store, 2, PlaybackRoute::mix), store.store);
    const AssetManifest& m = store.manifest(1);
    // 120000 is ProgramTestStore::assetFrames, so this text changes together with the length of
    // the shared assets.
    const std::string pcm = "pcm-v1:" + m.pcmSHA256 + ":120000:48000:2:pcm48-stereo-f32-v1";
    EXPECT_EQ(program.assets().at(store.hash(1)).contentRevision, pcm);
    const LocalHotelProgram::TrackGain& gain = program.normalizedTracks().at("day").at(store.hash(1));
    // The digest covers the policy with this one track's loudness record, not the records of the
    // whole playlist. "day" starts at -20 LUFS and loudnessFor subtracts the asset index, which
    // gives -21 for asset 1.
    const PlaylistNormalization single{NormalizationPolicy{-16, -1, 6},
                                       {fixtures::patternLoudness(m, -20 - 1)}};
    const std::string digest = Sha256::hex(writeJson(single.toJson()));
    // The gain enters as the decimal value of its 64 bits, so two doubles that differ in the last
    // bit still give different texts. A gain of 1.0 would read 4607182418800017408.
    EXPECT_EQ(gain.revision, pcm + ":normalization-v1:stereo:" + digest + ":" +
                                 std::to_string(std::bit_cast<std::uint64_t>(gain.gain)));
    // "day" lists assets 0 and 1 in that order, so index 1 is the asset examined above.
    EXPECT_EQ(program.playlist("day").tracks()[1].contentRevision, gain.revision);
}

TEST(LocalHotelProgramPrepareTest, VersionOneVerifiesOnlyUsedPlaylists) {
    const ProgramTestStore& store = ProgramTestStore::shared();
    // Under stereoA "lobby" and "spare" are unused: asset 3 is neither verified nor listed.
    const LocalHotelProgram program =
        LocalHotelProgram::prepare(programDefinition(store, 1, PlaybackRoute::stereoA), store.store);
    // "day" uses assets 0 and 1, "night" uses 1 and 2. The shared asset 1 counts once, which makes
    // 3.
    EXPECT_EQ(program.verifiedAssetCount(), 3);
    EXPECT_FALSE(program.assets().contains(store.hash(3)));
    EXPECT_EQ(program.playlists().size(), 2u);
    EXPECT_FALSE(program.contentIDs().contains("spare"));
    // Version 1 has no loudness records, so a track carries the plain content revision, as the
    // check on "day" shows.
    EXPECT_TRUE(program.normalizedTracks().empty());
    EXPECT_EQ(program.playlist("day").tracks()[0].contentRevision, program.assets().at(store.hash(0)).contentRevision);
    EXPECT_THROW(program.playlist("spare"), LocalHotelProgramError);
}

TEST(LocalHotelProgramPrepareTest, VersionTwoGainsEveryPlaylistWithItsOwnPolicy) {
    const ProgramTestStore& store = ProgramTestStore::shared();
    for (PlaybackRoute route : {PlaybackRoute::mix, PlaybackRoute::independentMono}) {
        const LocalHotelProgramDefinition definition = programDefinition(store, 2, route);
        const LocalHotelProgram program = LocalHotelProgram::prepare(definition, store.store);
        // The playlists hold 2 + 2 + 1 + 1 = 6 track entries, but only four distinct hashes.
        EXPECT_EQ(program.verifiedAssetCount(), 4);
        EXPECT_EQ(program.normalizedTracks().size(), 4u);  // "spare" included
        EXPECT_EQ(program.contentIDs().size(), 3u);         // "spare" left out
        const AudioRepresentation representation =
            route == PlaybackRoute::independentMono ? AudioRepresentation::mono : AudioRepresentation::stereo;
        for (const LocalPlaylistDefinition& playlist : definition.playlists) {
            for (const TrackLoudness& track : playlist.normalization->tracks) {
                const LocalHotelProgram::TrackGain& gain =
                    program.normalizedTracks().at(playlist.id).at(track.sourceSHA256);
                // An asset without frames counts as peak 0 and its storage is not looked at. For
                // the others std::get throws if the storage is of another kind.
                const double peak = program.assets().at(track.sourceSHA256).frames > 0
                                        ? std::get<LocalHotelProgram::CAFStorage>(
                                              program.assets().at(track.sourceSHA256).storage)
                                              .manifest.samplePeak
                                        : 0;
                const LoudnessMeasurement& measurement =
                    representation == AudioRepresentation::mono ? track.mono : track.stereo;
                const NormalizationPlan plan = NormalizationPlanner::makePlan(
                    track.pcmSHA256, representation, measurement, playlist.normalization->policy);
                // A peak of 0 makes 1.0 / peak infinite, so the plan's gain wins. The result must
                // be rounded down: the float nearest to 1 / peak may lie above it and would push
                // the loudest sample past full scale.
                EXPECT_EQ(gain.gain, singlePrecisionNotAbove(std::min(1.0 / peak, plan.linearGain())));
                // Playback applies the gain as a float, so the stored double has to survive that
                // conversion unchanged.
                EXPECT_EQ(static_cast<double>(static_cast<float>(gain.gain)), gain.gain);
                EXPECT_LE(gain.gain * peak, 1.0);
                EXPECT_EQ(gain.representation, representation);
                EXPECT_NE(gain.revision.find(":normalization-v1:" + std::string(rawValue(representation)) + ":"),
                          std::string::npos);
            }
        }
        // Asset 1 is in "day" and "night": one gain in each, from each playlist's policy.
        EXPECT_NE(program.normalizedTracks().at("day").at(store.hash(1)).gain,
                  program.normalizedTracks().at("night").at(store.hash(1)).gain);
        // "spare" asks for +12 dB on asset 2: the peak holds it to 1 / peak.
        const double peak2 = store.manifest(2).samplePeak;
        // Asset 2 is recorded there at -30 - 2 = -32, 18 dB below the target of -14, so the
        // policy's 12 dB limit applies first and the peak limit after it.
        EXPECT_EQ(program.normalizedTracks().at("spare").at(store.hash(2)).gain, singlePrecisionNotAbove(1.0 / peak2));
    }
}

TEST(LocalHotelProgramPrepareTest, CheckpointRunsBeforeEachAssetInHashOrder) {
    const ProgramTestStore& store = ProgramTestStore::shared();
    std::vector<std::string> asked;
    int calls = 0;
    try {
        LocalHotelProgram::prepare(
            programDefinition(store, 2, PlaybackRoute::mix),
            [&] {
                // The third call throws before the third asset is resolved, so two hashes have
                // been asked for by then.
                if (++calls == 3) throw CancellationError();
            },
            [&](const std::string& hash) {
                // Records the order of requests. The callback maps a source hash to the directory
                // that holds the imported asset.
                asked.push_back(hash);
                return store.store / (hash + "-pcm48-stereo-f32-v1");
            });
        ADD_FAILURE();
    } catch (const CancellationError&) {
    }
    EXPECT_EQ(calls, 3);
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_LT(asked[0], asked[1]);
}

TEST(LocalHotelProgramPrepareTest, LoadReadsAtMostOneMebibyte) {
    const ProgramTestStore& store = ProgramTestStore::shared();
    std::string text = writeJson(programDefinition(store, 1, PlaybackRoute::stereoA).toJson());
    const fs::path file = store.scratch / "padded.json";
    // JSON allows trailing spaces, so padding to 1024 × 1024 = 1048576 bytes changes the size and
    // not the definition. resize would cut a longer text, so the definition has to stay shorter
    // than that.
    text.resize(1048576, ' ');
    fs::remove(file);
    testing::writeTestFile(file, text);
    EXPECT_EQ(LocalHotelProgram::load(file, store.store).verifiedAssetCount(), 3);
    text.push_back(' ');
    fs::remove(file);
    testing::writeTestFile(file, text);
    try {
        LocalHotelProgram::load(file, store.store);
        ADD_FAILURE();
    } catch (const LocalHotelProgramError& error) {
        EXPECT_EQ(error, LocalHotelProgramError::Case::fileTooLarge);
    }
    // A missing file surfaces as the system's error, whereas an empty store path is refused with
    // the programme's own error type.
    EXPECT_THROW(LocalHotelProgram::load(store.scratch / "missing.json", store.store), posix::PosixError);
    EXPECT_THROW(LocalHotelProgram::prepare(programDefinition(store, 1, PlaybackRoute::stereoA), fs::path()),
                 LocalHotelProgramError);
}

TEST(LocalHotelProgramPrepareTest, AChangedTrackFailsWhenOpenedNotBefore) {
    // Its own store: the test replaces a playback file.
    testing::ScratchDirectory scratch("program-changed");
    const fs::path storePath = scratch / "store";
    fs::create_directory(storePath);
    const auto assets = fixtures::importPatternAssets(scratch.path(), storePath, 2, 24000);
    const std::string hashA = assets[0].manifest.sourceSHA256;
    // One playlist with one track serves both lanes. Fields left out of the initializer keep their
    // defaults.
    const LocalHotelProgramDefinition definition{
        .schemaVersion = 2,
        .deploymentStatus = "developmentOnly",
        .hotelID = "hotel",
        .revision = "r1",
        .route = PlaybackRoute::independentMono,
        .a = fixtures::dailySchedule("UTC", {{"00:00", "all"}}),
        .b = fixtures::dailySchedule("UTC", {{"00:00", "all"}}),
        .gainA = 1,
        .gainB = 1,
        .masterGain = 0.5,
        .playlists = {{.id = "all",
                       .sourceHashes = {hashA},
                       .normalization = PlaylistNormalization{NormalizationPolicy{-16, -1, 6},
                                                              {fixtures::patternLoudness(assets[0].manifest, -20)}}}}};
    const LocalHotelProgram program = LocalHotelProgram::prepare(definition, storePath);
    // Taken before the file is replaced. A track holds an opener and not an open file, so a later
    // open() meets whatever is on disk then.
    const PCMPlaylist playlist = program.playlist("all");
    const LocalHotelProgram::TrackGain& gain = program.normalizedTracks().at("all").at(hashA);

    // Opened as prepared: a mono gain stage over the playback file, reporting the track id.
    const PCMFrameSourceHandle source = playlist.tracks()[0].open();
    EXPECT_EQ(source->id(), hashA);
    const auto* normalized = dynamic_cast<const NormalizedPCMSource*>(source.get());
    // Fatal on purpose, because the next lines dereference the pointer.
    ASSERT_NE(normalized, nullptr);
    EXPECT_EQ(normalized->gain(), static_cast<float>(gain.gain));
    EXPECT_EQ(normalized->representation(), AudioRepresentation::mono);
    const StreamingPCMFile plain(assets[0].pcmURL(), hashA);
    const StereoFrame raw = plain.frame(100);
    // Averages first and applies the gain second, all in float. The comparison below is exact, so
    // another order or double arithmetic could differ in the last bit.
    const float mono = ((raw.left + raw.right) * 0.5f) * static_cast<float>(gain.gain);
    EXPECT_EQ(source->frame(100), StereoFrame(mono, mono));

    // The playback file is replaced by a longer one: preparation is done, the opener refuses.
    fs::create_directory(scratch / "other");
    // The replacement has 30000 frames against the 24000 prepared. It is a proper imported file
    // itself, so the refusal comes from the mismatch and not from damaged data.
    const auto longer = fixtures::importPatternAssets(scratch.path(), scratch / "other", 1, 30000);
    fs::copy_file(longer[0].pcmURL(), assets[0].pcmURL(), fs::copy_options::overwrite_existing);
    try {
        playlist.tracks()[0].open();
        ADD_FAILURE();
    } catch (const LocalHotelProgramError& error) {
        EXPECT_EQ(error, LocalHotelProgramError::Case::assetChanged);
    }
}

}  // namespace
}  // namespace sorvanti
