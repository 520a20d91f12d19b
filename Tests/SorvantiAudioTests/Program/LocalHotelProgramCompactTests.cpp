/*
 * Prepares hotel programmes from MP3 assets, loudness receipts and one normalisation policy per
 * playlist, and checks the gains, identities and peak bound that result. The suite encodes two
 * MP3s once, and its helpers build a matching definition, receipts and policies around their
 * hashes, which prepareCompact turns into a programme. Tests of refusals damage one copy of these
 * inputs, or rebuild a finished programme with altered maps. Expected values are computed
 * separately from the same inspections and compared exactly, so the order of floating-point steps
 * matters.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <functional>
#include <memory>

#include "Fixtures/MP3Fixtures.h"
#include "SorvantiAudio/Assets/NormalizedPlaybackMP3Asset.h"
#include "SorvantiAudio/Assets/PlaybackMP3AnalysisJson.h"
#include "SorvantiAudio/Output/PCMAmplitudeBound.h"
#include "SorvantiAudio/Program/LocalHotelProgram.h"
#include "SorvantiAudio/ReleaseStore/HotelReleaseFiles.h"
#include "SorvantiSupport/Sha256.h"

namespace sorvanti {

// Rebuilds a prepared programme with other gains and assets, as no preparation would.
struct LocalHotelProgramTesting {
    // Calls the constructor directly, so the checks made by prepareCompact do not run on the new
    // maps. Definition, schedule, playlists and content IDs stay those of the given programme,
    // which lets a test remove a single gain or asset and see how the peak bound reacts.
    static LocalHotelProgram with(const LocalHotelProgram& program,
                                  std::map<std::string, LocalHotelProgram::GainMap> tracks,
                                  std::map<std::string, LocalHotelProgram::Asset> assets) {
        return LocalHotelProgram(program.definition(), program.schedule(), std::move(tracks), std::move(assets),
                                 program.playlists(), program.contentIDs());
    }
};

namespace {

using Bytes = std::vector<std::uint8_t>;
using Receipts = std::map<std::string, LocalHotelProgram::CompactReceipt>;
using Prepared = std::map<std::string, PreparedPlaybackMP3Asset>;
using Policies = std::map<std::string, NormalizationPolicy>;

// A full-scale peak of 1 gives 0 dB and a peak of 0.2 gives about -14 dB. The peak must be above
// zero, since the logarithm of zero is minus infinity, which JSON cannot hold.
double decibels(double peak) { return 20.0 * std::log10(peak); }

// Only loudness and true peak vary between receipts; the other two figures are fixed filler that
// no test here compares.
JsonValue measurement(double integrated, double truePeak) {
    return {{"state", "measured"},
            {"integratedLUFS", integrated},
            {"truePeakDBTP", truePeak},
            {"loudnessRangeLU", 4.5},
            {"relativeThresholdLUFS", -30.25}};
}

// The receipt an outside measurement would return for exactly this inspection.
LocalHotelProgram::CompactReceipt receiptFor(const PlaybackMP3Inspection& inspection, double lufs) {
    JsonValue json = JsonValue::object();
    json["schemaVersion"] = 1;
    json["analysisVersion"] = "native-mp3-pcm48-f32le-loudnorm-v1";
    // The full inspection is embedded, which ties the receipt to one MP3. The refusal table relies
    // on this when it hands the quiet MP3 the receipt of the loud one.
    json["inspection"] = toJson(inspection);
    json["producer"] = {{"assetToolSHA256", std::string(64, 'a')},
                        {"ffmpegSHA256", std::string(64, 'f')},
                        {"ffmpegVersion", "ffmpeg 5.1.6"}};
    // The true peak lies 0.1 dB above the sample peak, because the peak of the reconstructed
    // waveform is not expected to fall below that of its samples. Mono is placed 2 LU lower than
    // stereo, for example -32 against -30, so that the two representations are measured
    // differently.
    json["measurements"] = {{"stereo", measurement(lufs, decibels(inspection.samplePeak) + 0.1)},
                            {"mono", measurement(lufs - 2, decibels(inspection.monoSamplePeak) + 0.1)}};
    json["gainApplied"] = false;
    json["productionTargetLUFS"] = nullptr;
    json["monoTransform"] = "float32:(L+R)*0.5";
    const std::string text = writeJson(json);
    Bytes bytes(text.begin(), text.end());
    // The digest covers exactly the bytes that are returned, and it has to be taken before they
    // are moved into the result.
    std::string hash = HotelReleaseFiles::hash(bytes);
    return {std::move(bytes), std::move(hash)};
}

ScheduleEntry slot(const char* time, const std::string& playlist) { return ScheduleEntry(TimeOfDay(time), playlist); }

// Two MP3s made once with lame: a quiet one (0.2) and a louder one (0.6).
class CompactProgramTest : public ::testing::Test {
protected:
    // Must run before any helper below, because definition(), receipts() and policies-based
    // preparation look up assets through the hashes set here. Tests treat the shared assets as
    // read-only and copy the map before they change it.
    static void SetUpTestSuite() {
        directory = std::make_unique<fixtures::TemporaryDirectory>();
        mp3s = std::make_unique<Prepared>();
        for (const auto& [name, amplitude] : {std::pair{"quiet", 0.2}, std::pair{"loud", 0.6}}) {
            fixtures::MP3FixtureSpec recipe;
            recipe.name = name;
            recipe.sampleRate = 48000;
            // At 48000 frames per second this is a quarter of a second.
            recipe.frames = 12000;
            recipe.amplitude = amplitude;
            const fixtures::MP3Fixture fixture = fixtures::makeMP3Fixture(directory->path(), recipe);
            // The hash is taken from the encoded file, so it can differ between encoder builds.
            // Tests therefore refer to quiet and loud and not to fixed hash texts.
            const std::string hash = sha256HexOfFile(fixture.path);
            const PreparedMP3Asset native = PreparedMP3Asset::inspect(fixture.path, hash, 1 << 22, 60);
            // The map key is the hash the asset was inspected under. Preparation refuses a map in
            // which the two differ.
            mp3s->emplace(hash, PreparedPlaybackMP3Asset::prepare(native));
            (std::string(name) == "quiet" ? quiet : loud) = hash;
        }
    }
    static void TearDownTestSuite() {
        // The assets are released before the temporary directory in which their files were made.
        mp3s.reset();
        directory.reset();
    }

    // Lane a: 07:00 "day" (quiet), 19:00 "evening" (loud, quiet); lane b: 00:00 "bgm" (loud);
    // "spare" (quiet) is scheduled nowhere.
    static LocalHotelProgramDefinition definition(PlaybackRoute route, double gainB = 0.5, double masterGain = 0.4) {
        // Schema version 1 is needed here, and no playlist carries a normalisation block, since
        // the policies are passed separately. The default master gain of 0.4 passes validation
        // together with the lane gains, whereas 0.6 is refused.
        return LocalHotelProgramDefinition{
            .schemaVersion = 1,
            .deploymentStatus = "developmentOnly",
            .hotelID = "hotel-tokyo",
            .revision = "rev-1",
            .route = route,
            .a = DailySchedule("Asia/Tokyo", {slot("07:00", "day"), slot("19:00", "evening")}),
            .b = DailySchedule("Asia/Tokyo", {slot("00:00", "bgm")}),
            .gainA = 0.8,
            .gainB = gainB,
            .masterGain = masterGain,
            .startupFadeFrames = 4800,
            .changeFadeOutFrames = 9600,
            .changeFadeInFrames = 9600,
            .playlists = {{.id = "day", .sourceHashes = {quiet}},
                          {.id = "evening", .sourceHashes = {loud, quiet}, .order = PlaylistOrder::shuffle, .seed = 7,
                           .edgeFadeFrames = 480},
                          {.id = "bgm", .sourceHashes = {loud}},
                          {.id = "spare", .sourceHashes = {quiet}}}};
    }
    static Receipts receipts() {
        // The loudness figures are chosen, not measured from the audio. The 12 LU between them and
        // the different peaks give the two tracks different needs for gain.
        return {{quiet, receiptFor(mp3s->at(quiet).inspection(), -30)}, {loud, receiptFor(mp3s->at(loud).inspection(), -18)}};
    }
    static Policies policies() {
        // There is one policy for each playlist, including the unscheduled "spare". The quiet MP3
        // is in "day", "evening" and "spare" under three different policies, so its gain cannot be
        // stored by hash alone.
        return {{"day", {-16, -1, 6}}, {"evening", {-20, -1, 12}}, {"bgm", {-23, -2, 0}}, {"spare", {-14, -1, 12}}};
    }
    static LocalHotelProgram prepare(const LocalHotelProgramDefinition& d) {
        return LocalHotelProgram::prepareCompact(d, *mp3s, receipts(), policies());
    }

    static inline std::unique_ptr<fixtures::TemporaryDirectory> directory;
    static inline std::unique_ptr<Prepared> mp3s;
    // These hold source hashes, not names. They stay empty until the suite is set up.
    static inline std::string quiet;
    static inline std::string loud;
};

TEST_F(CompactProgramTest, StoresMP3AssetsAndReceiptGainsByRepresentation) {
    for (const PlaybackRoute route : {PlaybackRoute::mix, PlaybackRoute::stereoA, PlaybackRoute::independentMono}) {
        SCOPED_TRACE(std::string(rawValue(route)));
        const LocalHotelProgram program = prepare(definition(route));
        // Only independentMono takes its gains from the mono measurement; mix and stereoA use the
        // stereo one.
        const AudioRepresentation representation =
            route == PlaybackRoute::independentMono ? AudioRepresentation::mono : AudioRepresentation::stereo;

        // The four playlists list five sources between them, but these are only two different
        // MP3s, and each is stored once.
        ASSERT_EQ(program.assets().size(), 2u);
        for (const auto& [hash, asset] : program.assets()) {
            // get_if gives null when the storage holds another kind of asset, so the assertion
            // must come before the pointer is used.
            const auto* mp3 = std::get_if<PreparedPlaybackMP3Asset>(&asset.storage);
            ASSERT_NE(mp3, nullptr);
            const PlaybackMP3Inspection& inspection = mp3->inspection();
            EXPECT_EQ(inspection.sourceSHA256, hash);
            EXPECT_EQ(asset.frames, inspection.frames);
            // The revision names both the stereo and the mono decoding whatever the route, so the
            // same MP3 has the same content revision in all three programmes. The representation
            // enters only the revision of the gain, further down.
            EXPECT_EQ(asset.contentRevision, "mp3-pcm48-v1:" + inspection.decodedStereoSHA256 + ":" +
                                                 inspection.decodedMonoSHA256 + ":" + std::to_string(inspection.frames) +
                                                 ":" + inspection.algorithm);
        }

        // Every playlist, scheduled or not, has its gains under its own policy.
        ASSERT_EQ(program.normalizedTracks().size(), 4u);
        const Receipts r = receipts();
        for (const auto& playlist : definition(route).playlists) {
            const NormalizationPolicy policy = policies().at(playlist.id);
            // The digest depends on the exact JSON text, so it has to be written in the same
            // compact style with raw slashes as the programme uses.
            const std::string policyDigest =
                HotelReleaseFiles::hash(writeJson(policy.toJson(), JsonStyle::compact, JsonSlashes::raw));
            const auto& gains = program.normalizedTracks().at(playlist.id);
            ASSERT_EQ(gains.size(), playlist.sourceHashes.size());
            for (const std::string& hash : playlist.sourceHashes) {
                // The expected gain comes from normalising the MP3 directly with the same receipt
                // and policy. Both ways run the same calculation, which is why the gains can be
                // compared without a tolerance.
                const NormalizedPlaybackMP3Asset normalized =
                    NormalizedPlaybackMP3Asset::prepare(mp3s->at(hash), r.at(hash).data, r.at(hash).hash, policy);
                const double expectedGain = representation == AudioRepresentation::mono ? normalized.monoGain()
                                                                                        : normalized.stereoGain();
                const LocalHotelProgram::TrackGain& gain = gains.at(hash);
                EXPECT_EQ(gain.gain, expectedGain);
                EXPECT_EQ(gain.representation, representation);
                // The revision ends in the bit pattern of the gain written as a whole number: a
                // gain of 1 would appear as 4607182418800017408. Rounded decimals could give two
                // slightly different gains the same revision, while this form tells them apart
                // down to the last bit.
                EXPECT_EQ(gain.revision, program.assets().at(hash).contentRevision + ":native-normalization-v1:" +
                                             r.at(hash).hash + ":" + policyDigest + ":" +
                                             std::string(rawValue(representation)) + ":" +
                                             std::to_string(std::bit_cast<std::uint64_t>(expectedGain)));
            }
        }
        // The quiet track gets different gains in "day" and "evening": measured once per playlist.
        EXPECT_NE(program.normalizedTracks().at("day").at(quiet).gain,
                  program.normalizedTracks().at("evening").at(quiet).gain);

        // Only scheduled playlists are built; stereoA does not use lane b.
        std::set<std::string> used;
        // "spare" has gains but is not built for any route, and "bgm" drops out for stereoA. Gains
        // therefore cover more playlists than program.playlists() does.
        for (const auto& [id, playlist] : program.playlists()) used.insert(id);
        const std::set<std::string> expectedUsed = route == PlaybackRoute::stereoA
                                                       ? std::set<std::string>{"day", "evening"}
                                                       : std::set<std::string>{"bgm", "day", "evening"};
        EXPECT_EQ(used, expectedUsed);
        EXPECT_EQ(program.contentIDs().size(), used.size());
        // The content ID in the map must be the one the built playlist reports itself. "evening"
        // is the richest case, with two tracks, a shuffled order, a seed and edge fades.
        EXPECT_EQ(program.contentIDs().at("evening"), program.playlist("evening").contentID());
    }
}

TEST_F(CompactProgramTest, PreparingTwiceGivesTheSameIdentities) {
    // Receipts and policies are built anew for each call and only the MP3 assets are shared. Equal
    // results show that the identities depend on the content of the inputs and not on the objects
    // that carry it.
    const LocalHotelProgram first = prepare(definition(PlaybackRoute::mix));
    const LocalHotelProgram second = prepare(definition(PlaybackRoute::mix));
    EXPECT_EQ(first.contentIDs(), second.contentIDs());
    EXPECT_EQ(first.normalizedTracks(), second.normalizedTracks());
}

TEST_F(CompactProgramTest, RefusalTable) {
    struct Case {
        const char* name;
        // Receives the definition, MP3s, receipts and policies in that order, as copies of a valid
        // set. In the rows below, p stands for the MP3s when it is the second parameter and for
        // the policies when it is the fourth.
        std::function<void(LocalHotelProgramDefinition&, Prepared&, Receipts&, Policies&)> change;
        std::string expected;
    };
    // A missing or extra entry in any of the three maps is invalidLibrary, so the keys must match
    // the definition exactly. The rows that keep the keys but spoil a value reach later checks and
    // give other errors.
    const std::vector<Case> cases = {
        {"schema version 2", [](auto& d, auto&, auto&, auto&) { d.schemaVersion = 2; },
         "LocalHotelProgramError.invalidDefinition"},
        {"a normalisation block",
         [](auto& d, auto&, auto&, auto&) { d.playlists.at(3).normalization = PlaylistNormalization{{-16, -1, 6}, {}}; },
         "LocalHotelProgramError.invalidDefinition"},
        {"schema 2 wins over a missing MP3",
         [](auto& d, auto& p, auto&, auto&) {
             // Two faults at once fix the order of the checks: the definition is refused before
             // the MP3 map is compared with it.
             d.schemaVersion = 2;
             p.clear();
         },
         "LocalHotelProgramError.invalidDefinition"},
        {"validation fails", [](auto& d, auto&, auto&, auto&) { d.masterGain = 0.6; },
         "LocalHotelProgramError.invalidDefinition"},
        {"one MP3 missing", [](auto&, auto& p, auto&, auto&) { p.erase(quiet); }, "LocalHotelProgramError.invalidLibrary"},
        {"one MP3 extra",
         [](auto&, auto& p, auto&, auto&) { p.emplace(std::string(64, 'e'), p.at(quiet)); },
         "LocalHotelProgramError.invalidLibrary"},
        {"one receipt missing", [](auto&, auto&, auto& r, auto&) { r.erase(loud); },
         "LocalHotelProgramError.invalidLibrary"},
        {"no policy for the unscheduled playlist", [](auto&, auto&, auto&, auto& p) { p.erase("spare"); },
         "LocalHotelProgramError.invalidLibrary"},
        {"a policy for an unknown playlist", [](auto&, auto&, auto&, auto& p) { p["ghost"] = {-16, -1, 6}; },
         "LocalHotelProgramError.invalidLibrary"},
        {"an MP3 inspected under the other hash",
         [](auto&, auto& p, auto&, auto&) {
             // Exchanges the two assets while both keys stay present, so the library looks
             // complete and only the hash inside the inspection disagrees. The copy is needed
             // because erase destroys the original, and each erase comes first because emplace
             // does nothing for a key that still exists.
             const PreparedPlaybackMP3Asset quietAsset = p.at(quiet);
             p.erase(quiet);
             p.emplace(quiet, p.at(loud));
             p.erase(loud);
             p.emplace(loud, quietAsset);
         },
         "LocalHotelProgramError.assetChanged"},
        {"a receipt whose digest is not its own",
         [](auto&, auto&, auto& r, auto&) { r.at(quiet).hash = std::string(64, '0'); },
         "PlaylistNormalizationError.invalidMetadata"},
        {"a receipt of the other MP3",
         [](auto&, auto&, auto& r, auto&) { r.at(quiet) = r.at(loud); },
         "PlaylistNormalizationError.contentMismatch"},
        {"an out-of-range policy", [](auto&, auto&, auto&, auto& p) { p.at("spare").targetLUFS = 0; },
         "NormalizationError.invalidPolicy"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every row starts from fresh copies, so a change cannot reach the next row or the MP3s
        // shared by the suite.
        LocalHotelProgramDefinition d = definition(PlaybackRoute::mix);
        Prepared p = *mp3s;
        Receipts r = receipts();
        Policies pol = policies();
        c.change(d, p, r, pol);
        // No row expects this text, so a preparation that succeeds shows up as a mismatch.
        std::string outcome = "accepted";
        try {
            (void)LocalHotelProgram::prepareCompact(d, p, r, pol);
        } catch (const Error& error) {
            // The expected errors belong to three types, so the base class is caught and the type
            // name becomes part of the text.
            outcome = error.typeName() + "." + error.caseName();
        }
        EXPECT_EQ(outcome, c.expected);
    }
}

TEST_F(CompactProgramTest, PeakBoundTable) {
    // The lane bound computed independently: the largest peak × gain over the lane's tracks.
    const auto laneBound = [](const LocalHotelProgram& program, const DailySchedule& schedule, double laneGain) {
        // Takes the maximum over all tracks of all scheduled entries, since only one track of a
        // lane is assumed to sound at a time. With peaks 0.2 and 0.6 and gains 2 and 0.5, the
        // products are 0.4 and 0.3; the bound is 0.4, or about 0.32 after a lane gain of 0.8.
        double largest = 0;
        for (const auto& entry : schedule.entries()) {
            for (const auto& [hash, gain] : program.normalizedTracks().at(entry.playlistID)) {
                const auto& inspection = mp3s->at(hash).inspection();
                // The peak must be of the same representation as the gain, because the mono
                // mixdown can have a lower peak than the stereo signal.
                const double peak =
                    gain.representation == AudioRepresentation::mono ? inspection.monoSamplePeak : inspection.samplePeak;
                largest = std::max(largest, PCMAmplitudeBound::scale(peak, gain.gain));
            }
        }
        return PCMAmplitudeBound::scale(largest, laneGain);
    };
    struct Case {
        const char* name;
        PlaybackRoute route;
        double gainB;
        double master;
        // Joins the two lane bounds as the route would. The master gain is left out here and
        // applied afterwards for every row.
        std::function<double(double a, double b)> combined;
    };
    // A lane gain of 0 must give exactly the bound of lane a, not a value enlarged by adding
    // silence. The row therefore expects a itself and not the result of sum().
    const std::vector<Case> cases = {
        {"stereoA: lane a only", PlaybackRoute::stereoA, 0.5, 0.4, [](double a, double) { return a; }},
        {"mix: sum of the lanes", PlaybackRoute::mix, 0.5, 0.4, [](double a, double b) { return PCMAmplitudeBound::sum(a, b); }},
        {"mix with a silent lane b: lane a unchanged", PlaybackRoute::mix, 0, 0.4, [](double a, double) { return a; }},
        {"independentMono: twice the larger lane, halved", PlaybackRoute::independentMono, 0.5, 0.4,
         [](double a, double b) {
             // With lane bounds of 0.3 and 0.2, the larger is doubled to 0.6 and halved to 0.3
             // again. The detour is kept because each helper call may affect the last digits, and
             // the comparison is exact.
             const double m = std::max(a, b);
             return PCMAmplitudeBound::scale(PCMAmplitudeBound::sum(m, m), 0.5);
         }},
        {"master gain 0", PlaybackRoute::mix, 0.5, 0, [](double, double) { return 0.0; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const LocalHotelProgramDefinition d = definition(c.route, c.gainB, c.master);
        const LocalHotelProgram program = prepare(d);
        // Both lanes are computed for every route, and the row's function ignores what it does not
        // need. Taking *d.b requires lane b to be present, which definition() ensures for stereoA
        // too.
        const double a = laneBound(program, d.a, d.gainA);
        const double b = laneBound(program, *d.b, d.gainB);
        // The master gain comes last, after the lanes are joined. Another order could differ in
        // the last bit and fail the exact comparison.
        const double expected = PCMAmplitudeBound::scale(c.combined(a, b), d.masterGain);
        EXPECT_EQ(program.compactSamplePeakUpperBound(), expected);
        // Guards against a bound that is zero on both sides, which would make the equality above
        // meaningless. With a master gain of 0, zero is the right answer.
        if (c.master > 0) {
            EXPECT_GT(expected, 0);
        }
    }
    EXPECT_EQ(PCMAmplitudeBound::sum(0.4, 0), 0.4);

    // stereoA looks at lane b not at all: its playlist's gains may even be gone.
    const LocalHotelProgram stereoA = prepare(definition(PlaybackRoute::stereoA));
    // A copy is altered, so the original programme can still supply the value to compare with. The
    // same removal on the mix route is refused in the next test.
    auto tracks = stereoA.normalizedTracks();
    tracks.erase("bgm");
    const LocalHotelProgram withoutB = LocalHotelProgramTesting::with(stereoA, tracks, stereoA.assets());
    EXPECT_EQ(withoutB.compactSamplePeakUpperBound(), stereoA.compactSamplePeakUpperBound());
}

TEST_F(CompactProgramTest, PeakBoundRefusesWhatIsNotAnAllMP3ProgrammeWithGains) {
    const LocalHotelProgram program = prepare(definition(PlaybackRoute::mix));
    // Turns the refusal into its case name. Only LocalHotelProgramError is caught, so an error of
    // another type would leave the helper and fail the test.
    const auto boundOf = [](const LocalHotelProgram& p) {
        try {
            (void)p.compactSamplePeakUpperBound();
        } catch (const LocalHotelProgramError& error) {
            return error.caseName();
        }
        return std::string("accepted");
    };
    // Starts from the same valid mix programme each time; callers damage one of the two maps and
    // pass the other unchanged.
    const auto with = [&](std::map<std::string, LocalHotelProgram::GainMap> tracks,
                          std::map<std::string, LocalHotelProgram::Asset> assets) {
        return LocalHotelProgramTesting::with(program, std::move(tracks), std::move(assets));
    };
    auto noGainMap = program.normalizedTracks();
    // "bgm" is the only playlist in lane b, and unlike stereoA the mix route needs its gains.
    noGainMap.erase("bgm");
    EXPECT_EQ(boundOf(with(noGainMap, program.assets())), "invalidLibrary");
    auto noTrackGain = program.normalizedTracks();
    // The playlist's gain map is still there and still covers the loud track. One track without a
    // gain is enough for a refusal, and the bound is not taken from the rest.
    noTrackGain.at("evening").erase(quiet);
    EXPECT_EQ(boundOf(with(noTrackGain, program.assets())), "invalidLibrary");
    auto noAsset = program.assets();
    // The gains for this hash remain, so the lookup of the asset is what fails.
    noAsset.erase(loud);
    EXPECT_EQ(boundOf(with(program.normalizedTracks(), noAsset)), "invalidLibrary");
    // A PCM asset, as the PCM preparation stores it.
    auto pcm = program.assets();
    // Only the kind of storage changes; frames and content revision stay as they were. The path
    // leads to no file, and the expected refusal is the same as for a missing asset.
    pcm.at(quiet).storage = LocalHotelProgram::CAFStorage{"/nonexistent/playback.caf", AssetManifest{}};
    EXPECT_EQ(boundOf(with(program.normalizedTracks(), pcm)), "invalidLibrary");
}

}  // namespace
}  // namespace sorvanti
