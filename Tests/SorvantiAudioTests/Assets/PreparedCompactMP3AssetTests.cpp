/*
 * Builds a directory holding source.mp3 and manifest.json and checks what
 * PreparedCompactMP3Asset::inspect accepts and which error it gives otherwise. The fixture encodes
 * its source files once for the suite, while each test writes its own asset directory with write()
 * and passes the returned digest to inspect. Most refusals start from the valid manifest() and
 * change one thing, so the expected error can be tied to that change. Later tests alter the
 * directory during a decode or feed shaped samples through a fake platform. A directory must be
 * removed before write() is called again in the same test.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "Fixtures/FakeMP3FilePlatform.h"
#include "Fixtures/MP3Fixtures.h"
#include "Fixtures/ScratchDirectory.h"
#include "SorvantiAudio/Assets/AudioFileFailure.h"
#include "SorvantiAudio/Assets/MP3AssetFailure.h"
#include "SorvantiAudio/Assets/PreparedCompactMP3Asset.h"
#include "SorvantiAudio/ReleaseStore/HotelReleaseFiles.h"
#include "SorvantiSupport/Sha256.h"

namespace sorvanti {
namespace {

namespace fs = std::filesystem;

// Stands in two places of the manifest, as the tool's sha256 and as the suffix of converterOS, and
// inspect requires the two to agree.
const std::string kToolSHA(64, '7');

// What is known of one encoded MP3. The digest and size are taken from the written file, while
// rate, channels and frames are the values asked of the encoder, so the tests can compare the
// decoder's findings with them.
struct SourceFixture {
    std::string path;
    std::string sha256;
    std::int64_t bytes = 0;
    std::int64_t rate = 0;
    std::int64_t channels = 0;
    std::int64_t frames = 0;  // music frames at the source rate
};

// Two real MP3s, made once: 44.1 kHz stereo and 48 kHz mono.
class CompactMP3AssetTest : public ::testing::Test {
protected:
    // The directory has to exist before make() runs, because make() writes into sources->path().
    // GoogleTest calls this once before the first test of the suite, so the encoding isn't
    // repeated for each test.
    static void SetUpTestSuite() {
        sources = std::make_unique<fixtures::TemporaryDirectory>();
        cd44 = make("cd", 44100, 2, 30000);
        mono48 = make("mono", 48000, 1, 24000);
    }
    static void TearDownTestSuite() { sources.reset(); }

    static SourceFixture make(const std::string& name, std::int64_t rate, int channels, std::int64_t frames) {
        fixtures::MP3FixtureSpec recipe;
        recipe.name = name;
        recipe.sampleRate = rate;
        recipe.channels = channels;
        recipe.frames = frames;
        const fixtures::MP3Fixture fixture = fixtures::makeMP3Fixture(sources->path(), recipe);
        // The digest and size must come from the finished file, since the encoded bytes aren't
        // known beforehand and inspect compares both with the source.mp3 it finds.
        return {fixture.path, sha256HexOfFile(fixture.path), static_cast<std::int64_t>(fs::file_size(fixture.path)),
                rate, channels, frames};
    }

    // Frames of the 48 kHz rendering, rounded down by the integer division. For cd44 that is 30000
    // * 48000 / 44100 = 32653.06, so 32653; for mono48 it is exactly 24000. Multiplying first
    // keeps the fraction from being lost too early.
    static std::int64_t renderedFloor(const SourceFixture& s) { return s.frames * 48000 / s.rate; }

    // The manifest a server would write for the source.
    static JsonValue manifest(const SourceFixture& s) {
        // The rendering itself isn't put in the directory, so a made-up digest of the right form
        // will do. It must be the same in pcmSHA256 and measuredContentSHA256, which tie the
        // measurements to the rendering.
        const std::string pcm(64, '5');
        // The source's digest, size, rate and channels appear here and again at the top level, and
        // the copies must agree. The rate is a double here and an integer there, which counts as
        // the same number. pcmBytes is frames times 8, two 4-byte floats per frame: 32653 * 8 =
        // 261224 for cd44.
        JsonValue asset = {{"schemaVersion", 1},
                           {"converterVersion", "ffmpeg-pcm48-stereo-f32-v1"},
                           {"sourceSHA256", s.sha256},
                           {"sourceBytes", s.bytes},
                           {"sourceSampleRate", static_cast<double>(s.rate)},
                           {"sourceChannels", s.channels},
                           {"pcmSHA256", pcm},
                           {"pcmBytes", renderedFloor(s) * 8},
                           {"frames", renderedFloor(s)},
                           {"sampleRate", 48000},
                           {"channels", 2},
                           {"samplePeak", 0.5},
                           {"converterOS", "ffmpeg-sha256:" + kToolSHA}};
        // Takes the loudness first and the true peak second. All five keys must be present, but
        // the last two may be null.
        const auto measurement = [](double lufs, double peak) {
            return JsonValue{{"state", "measured"},
                             {"integratedLUFS", lufs},
                             {"truePeakDBTP", peak},
                             {"loudnessRangeLU", 3.5},
                             {"relativeThresholdLUFS", -29.5}};
        };
        // productionTargetLUFS has to be there with the value null: both a number and a left-out
        // key are refused. Likewise gainApplied must be false.
        JsonValue analysis = {{"schemaVersion", 1},
                              {"analysisVersion", "ffmpeg-loudnorm-input-pcm48-stereo-and-meanmono-v1"},
                              {"asset", asset},
                              {"tool", {{"version", "ffmpeg 5.1.6"}, {"sha256", kToolSHA}, {"importerSHA256", std::string(64, '9')}}},
                              {"measuredContentSHA256", pcm},
                              {"measurements", {{"stereo", measurement(-18, -5)}, {"mono", measurement(-19, -6)}}},
                              {"monoTransform", "(L+R)/2"},
                              {"gainApplied", false},
                              {"productionTargetLUFS", nullptr}};
        // The exact key set matters at this level too, as one key more or one key fewer makes the
        // manifest invalid.
        return {{"format", "sorvanti.compact-mp3-asset.v1"},
                {"sourceSHA256", s.sha256},
                {"sourceBytes", s.bytes},
                {"sourceSampleRate", s.rate},
                {"sourceChannels", s.channels},
                {"analysis", analysis},
                {"playbackQualification", "nativeDecoderMeasurementNotQualified"}};
    }

    // Writes the asset directory and returns the manifest's digest.
    std::string write(const SourceFixture& s, const std::string& manifestText) {
        // Expects that the directory isn't there yet. If it were, create_directory would just
        // return false, and copy_file would then throw on the source.mp3 already inside.
        fs::create_directory(assetDirectory);
        fs::permissions(assetDirectory, fs::perms::owner_all);
        fs::copy_file(s.path, assetDirectory / "source.mp3");
        // Sets mode 0600 outright, so the result doesn't depend on the fixture file's mode or the
        // umask.
        fs::permissions(assetDirectory / "source.mp3", fs::perms::owner_read | fs::perms::owner_write);
        testing::writeTestFile(assetDirectory / "manifest.json", manifestText);
        // The digest covers the exact text on disk, so whitespace counts. A test that rewrites the
        // manifest needs a new digest unless it wants a mismatch.
        return HotelReleaseFiles::hash(manifestText);
    }
    std::string write(const SourceFixture& s, const JsonValue& json) { return write(s, writeJson(json)); }

    // GoogleTest makes a new fixture object for each test, so the scratch directory is per test
    // while the static members below are shared. It must stay declared before assetDirectory,
    // whose initializer uses it.
    testing::ScratchDirectory scratch{"compact-mp3"};
    fs::path assetDirectory = scratch / "asset";
    static inline std::unique_ptr<fixtures::TemporaryDirectory> sources;
    static inline SourceFixture cd44;
    static inline SourceFixture mono48;
};

// Runs the whole path for a stereo and a mono source: inspect, then the native asset's findings,
// then the 48 kHz playback form.
TEST_F(CompactMP3AssetTest, AcceptsADirectoryBuiltFromARealMP3) {
    for (const SourceFixture* s : {&cd44, &mono48}) {
        const std::string digest = write(*s, manifest(*s));
        const PreparedCompactMP3Asset asset = PreparedCompactMP3Asset::inspect(assetDirectory, digest);
        EXPECT_EQ(asset.manifestSHA256(), digest);
        EXPECT_EQ(asset.manifest().sourceSHA256, s->sha256);
        EXPECT_EQ(asset.manifest().analysis.measurements.at("mono").integratedLUFS, -19);
        // The native asset counts frames at the source's own rate, so this is 30000 for cd44 and
        // not the 32653 that the manifest states for the rendering.
        EXPECT_EQ(asset.nativeAsset().inspection().frames, s->frames);
        EXPECT_EQ(asset.nativeAsset().inspection().channels, s->channels);
        // A successful inspection doesn't make the asset qualified; the manifest's only accepted
        // playbackQualification says that it isn't, and the case "qualified" below is refused.
        EXPECT_FALSE(asset.isPlaybackQualified());
        const PreparedPlaybackMP3Asset playback = asset.preparePlayback48k();
        EXPECT_EQ(playback.inspection().sourceSHA256, s->sha256);
        EXPECT_EQ(playback.inspection().sampleRate, 48000);
        // Clears the way for the next source, because write() can't copy over an existing
        // source.mp3.
        fs::remove_all(assetDirectory);
    }
}

// One row of the table below. The error is held as two names instead of an enum value because the
// rows expect different error types, JsonError and MP3AssetFailure, in the same list.
struct ManifestCase {
    std::string name;
    std::function<void(JsonValue&)> change;
    // Empty: accepted; otherwise the error's type name and case name.
    std::optional<std::pair<std::string, std::string>> error;
};

// Each case edits a fresh copy of the valid manifest, which is then hashed anew, so a refusal
// comes from the content and not from a stale manifest digest.
TEST_F(CompactMP3AssetTest, OneChangePerCaseAtEveryLevel) {
    const std::optional<std::pair<std::string, std::string>> invalidFile = std::pair{"MP3AssetFailure", "invalidFile"};
    const std::string otherHash(64, '3');
    const std::int64_t floor = renderedFloor(cd44);
    // The product is taken before the remainder: 1440000000 % 44100 = 2700. With a remainder of 0
    // the floor and the ceiling would be one number, and the case of the ceiling length would test
    // nothing.
    ASSERT_NE(cd44.frames * 48000 % 44100, 0) << "the fixture must have distinct floor and ceiling";
    // Limits are probed one step outside. 134217729 is 128 MiB plus one byte, 172800001 is 3600 *
    // 48000 frames plus one, and 1383448577 is one more than 172800000 * 8 + 1048576. Cases that
    // need a local such as otherHash or floor capture by reference, which is fine as the table
    // doesn't outlive them.
    const std::vector<ManifestCase> cases = {
        // Top level.
        {"extra top-level key", [](JsonValue& j) { j["note"] = 1; }, invalidFile},
        {"missing format", [](JsonValue& j) { j.erase("format"); }, invalidFile},
        {"other format", [](JsonValue& j) { j["format"] = "sorvanti.compact-mp3-asset.v2"; }, invalidFile},
        {"upper-case source digest",
         [](JsonValue& j) {
             // cd44 is a static member, so this lambda can use it without a capture. Both copies
             // of the digest are changed alike, which leaves the upper-case form as the reason for
             // refusal and not a disagreement between them.
             std::string upper = cd44.sha256;
             for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             j["sourceSHA256"] = upper;
             j["analysis"]["asset"]["sourceSHA256"] = upper;
         },
         invalidFile},
        {"source bytes 0", [](JsonValue& j) { j["sourceBytes"] = 0; }, invalidFile},
        {"source bytes above 128 MiB", [](JsonValue& j) { j["sourceBytes"] = 134217729; }, invalidFile},
        {"rate 32000", [](JsonValue& j) { j["sourceSampleRate"] = 32000; }, invalidFile},
        {"three channels", [](JsonValue& j) { j["sourceChannels"] = 3; }, invalidFile},
        {"qualified", [](JsonValue& j) { j["playbackQualification"] = "qualified"; }, invalidFile},
        {"source bytes as text", [](JsonValue& j) { j["sourceBytes"] = "1"; }, std::pair{"JsonError", "wrongType"}},
        // analysis.
        {"analysis not an object", [](JsonValue& j) { j["analysis"] = JsonValue::array(); }, invalidFile},
        {"extra analysis key", [](JsonValue& j) { j["analysis"]["note"] = 1; }, invalidFile},
        {"analysis schema 2", [](JsonValue& j) { j["analysis"]["schemaVersion"] = 2; }, invalidFile},
        {"other analysis", [](JsonValue& j) { j["analysis"]["analysisVersion"] = "ffmpeg-loudnorm-v2"; }, invalidFile},
        {"gain applied", [](JsonValue& j) { j["analysis"]["gainApplied"] = true; }, invalidFile},
        {"production target a number", [](JsonValue& j) { j["analysis"]["productionTargetLUFS"] = -14; }, invalidFile},
        {"production target left out", [](JsonValue& j) { j["analysis"].erase("productionTargetLUFS"); }, invalidFile},
        {"other mono transform", [](JsonValue& j) { j["analysis"]["monoTransform"] = "(L+R)*0.5"; }, invalidFile},
        {"measured content differs", [&](JsonValue& j) { j["analysis"]["measuredContentSHA256"] = otherHash; },
         invalidFile},
        // analysis.asset.
        {"asset without converterOS", [](JsonValue& j) { j["analysis"]["asset"].erase("converterOS"); }, invalidFile},
        {"asset schema 2", [](JsonValue& j) { j["analysis"]["asset"]["schemaVersion"] = 2; }, invalidFile},
        {"our own converter", [](JsonValue& j) { j["analysis"]["asset"]["converterVersion"] = "pcm48-stereo-f32-v1"; },
         invalidFile},
        {"asset of another source", [&](JsonValue& j) { j["analysis"]["asset"]["sourceSHA256"] = otherHash; },
         invalidFile},
        {"asset source bytes differ", [](JsonValue& j) { j["analysis"]["asset"]["sourceBytes"] = 5; }, invalidFile},
        {"asset source rate differs", [](JsonValue& j) { j["analysis"]["asset"]["sourceSampleRate"] = 48000.0; },
         invalidFile},
        {"asset source rate as integer is the same number",
         [](JsonValue& j) { j["analysis"]["asset"]["sourceSampleRate"] = 44100; }, {}},
        {"asset channels differ", [](JsonValue& j) { j["analysis"]["asset"]["sourceChannels"] = 1; }, invalidFile},
        {"rendering at 44100", [](JsonValue& j) { j["analysis"]["asset"]["sampleRate"] = 44100; }, invalidFile},
        {"mono rendering", [](JsonValue& j) { j["analysis"]["asset"]["channels"] = 1; }, invalidFile},
        {"no frames", [](JsonValue& j) { j["analysis"]["asset"]["frames"] = 0; }, invalidFile},
        {"more than an hour", [](JsonValue& j) { j["analysis"]["asset"]["frames"] = 172800001; }, invalidFile},
        {"no pcm bytes", [](JsonValue& j) { j["analysis"]["asset"]["pcmBytes"] = 0; }, invalidFile},
        {"too many pcm bytes", [](JsonValue& j) { j["analysis"]["asset"]["pcmBytes"] = 1383448577; }, invalidFile},
        {"peak above 1", [](JsonValue& j) { j["analysis"]["asset"]["samplePeak"] = 1.5; }, invalidFile},
        {"peak 1", [](JsonValue& j) { j["analysis"]["asset"]["samplePeak"] = 1; }, {}},
        {"short pcm digest",
         [](JsonValue& j) {
             // Shortened in both places so that the two still match and the length of 63 digits is
             // what fails.
             j["analysis"]["asset"]["pcmSHA256"] = std::string(63, '5');
             j["analysis"]["measuredContentSHA256"] = std::string(63, '5');
         },
         invalidFile},
        {"converterOS of another tool", [&](JsonValue& j) { j["analysis"]["asset"]["converterOS"] = "ffmpeg-sha256:" + otherHash; },
         invalidFile},
        // analysis.tool.
        {"extra tool key", [](JsonValue& j) { j["analysis"]["tool"]["path"] = "/usr/bin/ffmpeg"; }, invalidFile},
        {"upper-case tool digest",
         [](JsonValue& j) {
             // converterOS follows the tool's digest here, so the pair still agrees and the
             // upper-case form alone is refused.
             j["analysis"]["tool"]["sha256"] = std::string(64, 'A');
             j["analysis"]["asset"]["converterOS"] = "ffmpeg-sha256:" + std::string(64, 'A');
         },
         invalidFile},
        {"short importer digest", [](JsonValue& j) { j["analysis"]["tool"]["importerSHA256"] = "9"; }, invalidFile},
        {"empty tool version", [](JsonValue& j) { j["analysis"]["tool"]["version"] = ""; }, invalidFile},
        {"tool version of 513 bytes", [](JsonValue& j) { j["analysis"]["tool"]["version"] = std::string(513, 'v'); },
         invalidFile},
        {"tool version of 512 bytes", [](JsonValue& j) { j["analysis"]["tool"]["version"] = std::string(512, 'v'); }, {}},
        // analysis.measurements and each measurement.
        {"a third measurement",
         [](JsonValue& j) { j["analysis"]["measurements"]["left"] = j["analysis"]["measurements"]["mono"]; },
         invalidFile},
        {"measurements not an object", [](JsonValue& j) { j["analysis"]["measurements"] = 1; }, invalidFile},
        {"extra measurement key", [](JsonValue& j) { j["analysis"]["measurements"]["mono"]["note"] = 1; }, invalidFile},
        {"measurement key missing",
         [](JsonValue& j) { j["analysis"]["measurements"]["stereo"].erase("relativeThresholdLUFS"); }, invalidFile},
        {"optional values null",
         [](JsonValue& j) {
             // Null is allowed for these two values even when the state is "measured", unlike
             // integratedLUFS, whose null is refused in the next case.
             j["analysis"]["measurements"]["stereo"]["loudnessRangeLU"] = nullptr;
             j["analysis"]["measurements"]["stereo"]["relativeThresholdLUFS"] = nullptr;
         },
         {}},
        {"measured without loudness",
         [](JsonValue& j) { j["analysis"]["measurements"]["mono"]["integratedLUFS"] = nullptr; }, invalidFile},
        {"unmeasurable without loudness",
         [](JsonValue& j) {
             // State and numbers must fit together: a missing loudness is accepted with
             // "unmeasurable" and refused with "measured", while "unmeasurable" with both numbers
             // present is refused as well.
             j["analysis"]["measurements"]["mono"]["integratedLUFS"] = nullptr;
             j["analysis"]["measurements"]["mono"]["state"] = "unmeasurable";
         },
         {}},
        {"unmeasurable with both numbers",
         [](JsonValue& j) { j["analysis"]["measurements"]["stereo"]["state"] = "unmeasurable"; }, invalidFile},
        {"loudness 5, true peak 12",
         [](JsonValue& j) {
             // Both upper bounds are inclusive. 5 and 12 pass, while 5.01 and 12.01 in the
             // following cases don't.
             j["analysis"]["measurements"]["stereo"]["integratedLUFS"] = 5;
             j["analysis"]["measurements"]["stereo"]["truePeakDBTP"] = 12;
         },
         {}},
        {"loudness 5.01", [](JsonValue& j) { j["analysis"]["measurements"]["stereo"]["integratedLUFS"] = 5.01; },
         invalidFile},
        {"true peak 12.01", [](JsonValue& j) { j["analysis"]["measurements"]["mono"]["truePeakDBTP"] = 12.01; },
         invalidFile},
        {"loudness and true peak -99",
         [](JsonValue& j) {
             // The lower bound is inclusive too, so -99 passes for both values and a loudness of
             // -99.5 is refused.
             j["analysis"]["measurements"]["mono"]["integratedLUFS"] = -99;
             j["analysis"]["measurements"]["mono"]["truePeakDBTP"] = -99;
         },
         {}},
        {"loudness -99.5", [](JsonValue& j) { j["analysis"]["measurements"]["mono"]["integratedLUFS"] = -99.5; },
         invalidFile},
        {"state as number", [](JsonValue& j) { j["analysis"]["measurements"]["mono"]["state"] = 1; },
         std::pair{"JsonError", "wrongType"}},
        // Agreement with the decoded MP3.
        {"rendering of the ceiling length", [&](JsonValue& j) { j["analysis"]["asset"]["frames"] = floor + 1; }, {}},
        {"rendering one frame short", [&](JsonValue& j) { j["analysis"]["asset"]["frames"] = floor - 1; },
         std::pair{"MP3AssetFailure", "invalidTimeline"}},
        {"rendering one frame long", [&](JsonValue& j) { j["analysis"]["asset"]["frames"] = floor + 2; },
         std::pair{"MP3AssetFailure", "invalidTimeline"}},
        {"stated at 48 kHz",
         [](JsonValue& j) {
             // Both copies say 48000, so the manifest agrees with itself, and the error comes from
             // the comparison with the file's real 44100. That is why it is sourceChanged and not
             // invalidFile.
             j["sourceSampleRate"] = 48000;
             j["analysis"]["asset"]["sourceSampleRate"] = 48000;
         },
         std::pair{"MP3AssetFailure", "sourceChanged"}},
        {"stated size differs from the file",
         [](JsonValue& j) {
             // Changed in both copies for the same reason: a size that differs only between the
             // copies would end as invalidFile before the file's own size mattered.
             j["sourceBytes"] = 1000;
             j["analysis"]["asset"]["sourceBytes"] = 1000;
         },
         std::pair{"MP3AssetFailure", "sourceChanged"}},
        {"source digest of another file",
         [&](JsonValue& j) {
             // A well-formed digest that both copies share gets past the manifest checks and fails
             // against the bytes of source.mp3.
             j["sourceSHA256"] = otherHash;
             j["analysis"]["asset"]["sourceSHA256"] = otherHash;
         },
         std::pair{"MP3AssetFailure", "hashMismatch"}},
    };
    for (const ManifestCase& c : cases) {
        JsonValue json = manifest(cd44);
        // The change has to come before write(), which serialises the manifest and computes the
        // digest given to inspect.
        c.change(json);
        const std::string digest = write(cd44, json);
        try {
            PreparedCompactMP3Asset::inspect(assetDirectory, digest);
            // Reached only when inspect returned normally, so a case that expects an error fails
            // here.
            EXPECT_FALSE(c.error) << c.name;
        } catch (const Error& error) {
            // An assertion rather than an expectation, because the next lines read the error names
            // and an empty optional has none.
            ASSERT_TRUE(c.error) << c.name << ": " << error.what();
            EXPECT_EQ(error.typeName(), c.error->first) << c.name << ": " << error.what();
            EXPECT_EQ(error.caseName(), c.error->second) << c.name << ": " << error.what();
        }
        fs::remove_all(assetDirectory);
    }
}

// At 48 kHz no resampling is involved: 24000 * 48000 / 48000 leaves no remainder, so floor and
// ceiling are both 24000. The extra frame that cd44 may have, 32654 in place of 32653, is
// therefore refused here.
TEST_F(CompactMP3AssetTest, FortyEightKilohertzNeedsTheExactLength) {
    JsonValue json = manifest(mono48);
    json["analysis"]["asset"]["frames"] = mono48.frames + 1;
    const std::string digest = write(mono48, json);
    try {
        PreparedCompactMP3Asset::inspect(assetDirectory, digest);
        ADD_FAILURE();
    } catch (const MP3AssetFailure& error) {
        EXPECT_EQ(error, MP3AssetFailure::Case::invalidTimeline);
    }
}

// E can't be deduced, since it appears only inside E::Case, so callers must name the error type.
// An exception of another type isn't caught here and leaves the calling test, where GoogleTest
// reports it as a failure.
template <typename E>
void expectFailure(const std::function<void()>& operation, typename E::Case expected, const std::string& context) {
    try {
        operation();
        ADD_FAILURE() << context;
    } catch (const E& error) {
        EXPECT_EQ(error, expected) << context << ": " << error.what();
    }
}

// All steps share one asset directory, so each change has to be undone or replaced before the next
// step.
TEST_F(CompactMP3AssetTest, DirectoryAndDigestAreCheckedBeforeTheManifestIsRead) {
    const std::string digest = write(cd44, manifest(cd44));
    std::string upper = digest;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    expectFailure<MP3AssetFailure>([&] { PreparedCompactMP3Asset::inspect(assetDirectory, upper); },
                                   MP3AssetFailure::Case::invalidFile, "upper-case expected digest");
    // Well formed but not the manifest's digest, which separates hashMismatch from the invalidFile
    // that a malformed digest gives.
    expectFailure<MP3AssetFailure>([&] { PreparedCompactMP3Asset::inspect(assetDirectory, std::string(64, '0')); },
                                   MP3AssetFailure::Case::hashMismatch, "other digest");

    // The directory may hold the two expected files and nothing else; hidden names and empty files
    // count as entries.
    testing::writeTestFile(assetDirectory / ".DS_Store", "");
    expectFailure<MP3AssetFailure>([&] { PreparedCompactMP3Asset::inspect(assetDirectory, digest); },
                                   MP3AssetFailure::Case::invalidFile, "hidden third entry");
    fs::remove(assetDirectory / ".DS_Store");

    // A manifest one byte over the cap is refused by size, before any hashing.
    std::string large = writeJson(manifest(cd44));
    // Pads with spaces, which JSON allows after the last value, so the text still parses and only
    // its size is wrong. The digest passed below is still the old one, yet the error is
    // limitExceeded and not hashMismatch.
    large.resize(65537, ' ');
    fs::remove(assetDirectory / "manifest.json");
    testing::writeTestFile(assetDirectory / "manifest.json", large);
    expectFailure<HotelReleaseError>([&] { PreparedCompactMP3Asset::inspect(assetDirectory, digest); },
                                     HotelReleaseError::Case::limitExceeded, "manifest of 65537 bytes");
    // Drops one of the padding spaces, which brings the text to exactly 65536 bytes, the largest
    // size accepted.
    large.resize(65536);
    fs::remove(assetDirectory / "manifest.json");
    testing::writeTestFile(assetDirectory / "manifest.json", large);
    EXPECT_NO_THROW(PreparedCompactMP3Asset::inspect(assetDirectory, HotelReleaseFiles::hash(large)));

    fs::remove(assetDirectory / "manifest.json");
    // The digest given for this text is correct, so the refusal is for the array where an object
    // is needed.
    testing::writeTestFile(assetDirectory / "manifest.json", "[]");
    expectFailure<MP3AssetFailure>(
        [&] { PreparedCompactMP3Asset::inspect(assetDirectory, HotelReleaseFiles::hash(std::string_view("[]"))); },
        MP3AssetFailure::Case::invalidFile, "top level an array");
}

// The directory is valid when the inspection starts and changes at the first decoder read, so only
// a check made after that moment can notice it.
TEST_F(CompactMP3AssetTest, ChangesDuringTheDecodeAreNoticed) {
    const std::string digest = write(cd44, manifest(cd44));
    struct Change {
        std::string name;
        std::function<void()> apply;
        std::function<void()> undo;
    };
    const std::string original = testing::readTestFile(assetDirectory / "manifest.json");
    const std::vector<Change> changes = {
        {"an entry appears", [&] { testing::writeTestFile(assetDirectory / ".hidden", ""); },
         [&] { fs::remove(assetDirectory / ".hidden"); }},
        {"the manifest is rewritten",
         [&] {
             fs::remove(assetDirectory / "manifest.json");
             // The added space leaves the JSON's meaning alone, so the error has to come from the
             // file having changed and not from a manifest that no longer fits.
             testing::writeTestFile(assetDirectory / "manifest.json", original + " ");
         },
         [&] {
             fs::remove(assetDirectory / "manifest.json");
             testing::writeTestFile(assetDirectory / "manifest.json", original);
         }},
    };
    for (const Change& change : changes) {
        auto platform = std::make_shared<fixtures::FakeMP3FilePlatform>();
        // Keeps the change to a single application even if the read count passes 1 again within
        // the same inspection.
        bool applied = false;
        platform->onDecoderRead = [&](int reads) {
            if (reads == 1 && !applied) {
                applied = true;
                change.apply();
            }
        };
        expectFailure<MP3AssetFailure>([&] { PreparedCompactMP3Asset::inspect(assetDirectory, digest, platform); },
                                       MP3AssetFailure::Case::sourceChanged, change.name);
        // Proves that the hook ran, so the expected error can't be credited to a change that was
        // never made.
        EXPECT_TRUE(applied) << change.name;
        change.undo();
        // Shows that undoing the change is enough to make the directory valid again, and leaves it
        // ready for the next change.
        EXPECT_NO_THROW(PreparedCompactMP3Asset::inspect(assetDirectory, digest)) << change.name;
    }
}

// The 48 kHz path runs in the inspection's decode, and its own failure still comes from the
// playback preparation, after every check of the inspection; a native failure ends the inspection.
TEST_F(CompactMP3AssetTest, ThePlaybackPathFailsThePreparationAndANativeFailureTheInspection) {
    const std::string digest = write(cd44, manifest(cd44));
    auto square = std::make_shared<fixtures::FakeMP3FilePlatform>();
    square->shapeSamples = [](std::span<float* const> channels, std::int64_t count, std::int64_t position) {
        for (float* samples : channels) {
            // Flips the sign every 20 frames. Using position + i and not i alone keeps the wave
            // unbroken across reads of any size. Values of exactly 1 and -1 are within the native
            // range, but resampling such steep edges to 48 kHz overshoots it.
            for (std::int64_t i = 0; i < count; ++i) samples[i] = (position + i) / 20 % 2 == 0 ? 1.0f : -1.0f;
        }
    };
    // Must succeed although the 48 kHz samples are bad; the failure is held back until
    // preparePlayback48k asks for them.
    const PreparedCompactMP3Asset asset = PreparedCompactMP3Asset::inspect(assetDirectory, digest, square);
    expectFailure<AudioFileFailure>([&] { asset.preparePlayback48k(); }, AudioFileFailure::Case::invalidSamples,
                                    "resampled square wave");

    auto loud = std::make_shared<fixtures::FakeMP3FilePlatform>();
    loud->shapeSamples = [](std::span<float* const> channels, std::int64_t count, std::int64_t position) {
        // Spoils a single left sample, in whichever read covers frame 20000. A read of 4096 frames
        // starting at 16384 would hit index 3616. One bad sample in the whole stream is enough to
        // end the inspection.
        if (position <= 20000 && 20000 < position + count) channels[0][20000 - position] = -1.25f;
    };
    expectFailure<AudioFileFailure>([&] { PreparedCompactMP3Asset::inspect(assetDirectory, digest, loud); },
                                    AudioFileFailure::Case::invalidSamples, "native sample out of range");
}

}  // namespace
}  // namespace sorvanti
