/*
 * Checks how a prepared MP3 and a loudness receipt are combined into playback gains. One encoded
 * fixture is prepared for the suite, and receipt() describes exactly that inspection; tests then
 * mutate the JSON or its raw bytes and expect a specific error or acceptance. Accepted receipts
 * lead to a stereo and a mono plan, whose gains are capped by the sample peak and rounded down to
 * single precision. The rendered samples are finally compared with the same calculation done by
 * hand.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <variant>

#include "Fixtures/MP3Fixtures.h"
#include "SorvantiAudio/Assets/NormalizedPlaybackMP3Asset.h"
#include "SorvantiAudio/Assets/PlaybackMP3AnalysisJson.h"
#include "SorvantiAudio/Assets/PlaylistNormalization.h"
#include "SorvantiAudio/Output/PCMAmplitudeBound.h"
#include "SorvantiAudio/ReleaseStore/HotelReleaseFiles.h"
#include "SorvantiSupport/Sha256.h"

namespace sorvanti {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Converts a linear peak to decibels relative to full scale: 1.0 gives 0 and 0.5 gives about
// -6.02. A peak of zero gives minus infinity, so the fixture must not be silent.
double decibels(double peak) { return 20.0 * std::log10(peak); }

// Holds one real fixture, prepared once for the whole suite.
class NormalizedPlaybackMP3Test : public ::testing::Test {
protected:
    // Encoding and decoding run once, since the tests only read the result.
    static void SetUpTestSuite() {
        directory = std::make_unique<fixtures::TemporaryDirectory>();
        fixtures::MP3FixtureSpec recipe;
        recipe.name = "tone";
        recipe.sampleRate = 48000;
        recipe.frames = 24000;
        recipe.amplitude = 0.3;
        const fixtures::MP3Fixture fixture = fixtures::makeMP3Fixture(directory->path(), recipe);
        const PreparedMP3Asset native =
            PreparedMP3Asset::inspect(fixture.path, sha256HexOfFile(fixture.path), 1 << 22, 60);
        prepared = std::make_unique<PreparedPlaybackMP3Asset>(PreparedPlaybackMP3Asset::prepare(native));
    }
    static void TearDownTestSuite() {
        // Drops the asset before the directory it was prepared from.
        prepared.reset();
        directory.reset();
    }

    // Valid between suite setup and teardown only; it dereferences the shared pointer without a
    // check.
    static const PlaybackMP3Inspection& inspection() { return prepared->inspection(); }

    // A receipt for the fixture's exact inspection; loudness -20 LUFS stereo, -21 mono, true
    // peaks just above the decoded peaks.
    static JsonValue receipt() {
        JsonValue json = JsonValue::object();
        json["schemaVersion"] = 1;
        json["analysisVersion"] = "native-mp3-pcm48-f32le-loudnorm-v1";
        // Embeds the inspection computed in this run, so the receipt matches whatever the decoder
        // on this machine produced. A stored receipt would not, because the decoding system and
        // the digests are compared too.
        json["inspection"] = toJson(inspection());
        json["producer"] = {{"assetToolSHA256", std::string(64, 'a')},
                            {"ffmpegSHA256", std::string(64, 'f')},
                            {"ffmpegVersion", "ffmpeg 5.1.6"}};
        // The 0.1 dB margin keeps each true peak above its sample peak, as a plausible measurement
        // requires.
        json["measurements"] = {{"stereo", measurement(-20, decibels(inspection().samplePeak) + 0.1)},
                                {"mono", measurement(-21, decibels(inspection().monoSamplePeak) + 0.1)}};
        json["gainApplied"] = false;
        // Must be present and null; leaving it out or giving a number is refused.
        json["productionTargetLUFS"] = nullptr;
        json["monoTransform"] = "float32:(L+R)*0.5";
        return json;
    }
    // The last two values do not influence the gain here; they just have to lie in their accepted
    // ranges.
    static JsonValue measurement(double integrated, double truePeak) {
        return {{"state", "measured"},
                {"integratedLUFS", integrated},
                {"truePeakDBTP", truePeak},
                {"loudnessRangeLU", 4.5},
                {"relativeThresholdLUFS", -30.25}};
    }

    // Computes the digest from the bytes it is given, so a mutated receipt passes the digest check
    // and reaches the check under test. Tests of the digest itself call the class directly.
    static NormalizedPlaybackMP3Asset prepare(const Bytes& bytes, const NormalizationPolicy& policy = kPolicy) {
        return NormalizedPlaybackMP3Asset::prepare(*prepared, bytes, HotelReleaseFiles::hash(bytes), policy);
    }
    static NormalizedPlaybackMP3Asset prepare(const JsonValue& json, const NormalizationPolicy& policy = kPolicy) {
        return prepare(bytesOf(writeJson(json)), policy);
    }

    // Target loudness in LUFS, true-peak ceiling in dBTP and largest boost in dB.
    static inline const NormalizationPolicy kPolicy{-14, -1, 12};
    static inline std::unique_ptr<fixtures::TemporaryDirectory> directory;
    static inline std::unique_ptr<PreparedPlaybackMP3Asset> prepared;
};

// Besides acceptance, this pins the link from receipt to gain: the digest is that of the exact
// bytes, and the gain is the smaller of plan and peak cap, rounded down.
TEST_F(NormalizedPlaybackMP3Test, AcceptsTheReceiptOfItsOwnInspection) {
    const Bytes bytes = bytesOf(writeJson(receipt()));
    const NormalizedPlaybackMP3Asset asset = prepare(bytes);
    EXPECT_EQ(asset.receiptSHA256(), HotelReleaseFiles::hash(bytes));
    EXPECT_EQ(asset.asset().inspection(), inspection());
    // Target -14 from -20 is +6 dB, from -21 is +7 dB; both within the true-peak headroom here.
    EXPECT_NEAR(asset.stereoPlan().gainDB, 6, 1e-9);
    EXPECT_NEAR(asset.monoPlan().gainDB, 7, 1e-9);
    // For a decoded peak near 0.3 the cap 1 / peak is about 3.3, well above the 1.995 that +6 dB
    // asks for, so the stereo plan decides here.
    for (const auto& [gain, plan, peak] : {std::tuple{asset.stereoGain(), asset.stereoPlan(), inspection().samplePeak},
                                           std::tuple{asset.monoGain(), asset.monoPlan(), inspection().monoSamplePeak}}) {
        // Survives the trip through float unchanged, so the 32-bit gain stage applies exactly the
        // value that was checked against the peak.
        EXPECT_EQ(static_cast<double>(static_cast<float>(gain)), gain);
        EXPECT_LE(gain, plan.linearGain());
        EXPECT_LE(gain * peak, 1.0);
        EXPECT_EQ(gain, singlePrecisionNotAbove(std::min(plan.linearGain(), 1.0 / peak)));
    }
}

// Names the error by text because the cases end in three unrelated error types, caught through
// their common base.
struct ReceiptCase {
    std::string name;
    std::function<void(JsonValue&)> change;
    // Empty: accepted; otherwise the expected error's type name and case name.
    std::optional<std::pair<std::string, std::string>> error;
};

// Shows which kind of error each defect gives: invalidMetadata for the top-level shape,
// contentMismatch for values that do not fit this asset, missingMeasurement for unusable loudness
// figures, and the JSON or planner error where those layers object first.
TEST_F(NormalizedPlaybackMP3Test, EachReceiptMutationGivesItsError) {
    const auto failure = [](std::string type, std::string name) {
        return std::optional(std::pair(std::move(type), std::move(name)));
    };
    const auto invalidMetadata = failure("PlaylistNormalizationError", "invalidMetadata");
    const auto contentMismatch = failure("PlaylistNormalizationError", "contentMismatch");
    const auto missingMeasurement = failure("PlaylistNormalizationError", "missingMeasurement");
    // Unknown keys are refused at the top level but tolerated inside the producer and inside a
    // single measurement. The set of measurements is strict again: a third one, or a missing one,
    // is a mismatch.
    const std::vector<ReceiptCase> cases = {
        {"productionTargetLUFS left out", [](JsonValue& j) { j.erase("productionTargetLUFS"); }, invalidMetadata},
        {"productionTargetLUFS a number", [](JsonValue& j) { j["productionTargetLUFS"] = -14; }, invalidMetadata},
        {"extra top-level key", [](JsonValue& j) { j["comment"] = "x"; }, invalidMetadata},
        {"extra key inside producer", [](JsonValue& j) { j["producer"]["host"] = "x"; }, {}},
        {"extra key inside a measurement", [](JsonValue& j) { j["measurements"]["mono"]["note"] = 1; }, {}},
        {"schema version 2", [](JsonValue& j) { j["schemaVersion"] = 2; }, contentMismatch},
        {"other analysis", [](JsonValue& j) { j["analysisVersion"] = "native-mp3-pcm48-f32le-loudnorm-v2"; },
         contentMismatch},
        {"another decoding system",
         [](JsonValue& j) { j["inspection"]["native"]["decoderOS"] = "Debian GNU/Linux 13; libmpg123 9.9"; },
         contentMismatch},
        {"another mono digest", [](JsonValue& j) { j["inspection"]["decodedMonoSHA256"] = std::string(64, '0'); },
         contentMismatch},
        {"a peak one step off",
         [](JsonValue& j) {
             // The next representable double is already a mismatch, so peaks are compared exactly.
             // This also needs the JSON writer and reader to round-trip doubles without loss.
             j["inspection"]["samplePeak"] = std::nextafter(inspection().samplePeak, 2.0);
         },
         contentMismatch},
        {"timeline differs", [](JsonValue& j) { j["inspection"]["native"]["timeline"]["encoderDelay"] = 1; },
         contentMismatch},
        {"gain applied", [](JsonValue& j) { j["gainApplied"] = true; }, contentMismatch},
        {"other mono transform", [](JsonValue& j) { j["monoTransform"] = "(L+R)/2"; }, contentMismatch},
        {"a third measurement",
         [](JsonValue& j) { j["measurements"]["left"] = measurement(-20, -3); }, contentMismatch},
        {"mono measurement missing", [](JsonValue& j) { j["measurements"].erase("mono"); }, contentMismatch},
        {"upper-case tool digest", [](JsonValue& j) { j["producer"]["assetToolSHA256"] = std::string(64, 'A'); },
         contentMismatch},
        {"short ffmpeg digest", [](JsonValue& j) { j["producer"]["ffmpegSHA256"] = std::string(63, 'f'); },
         contentMismatch},
        {"empty ffmpeg version", [](JsonValue& j) { j["producer"]["ffmpegVersion"] = ""; }, contentMismatch},
        {"ffmpeg version of 513 bytes",
         [](JsonValue& j) { j["producer"]["ffmpegVersion"] = std::string(513, 'v'); }, contentMismatch},
        {"ffmpeg version of 512 bytes",
         [](JsonValue& j) { j["producer"]["ffmpegVersion"] = std::string(512, 'v'); }, {}},
        {"stereo unmeasurable", [](JsonValue& j) { j["measurements"]["stereo"]["state"] = "unmeasurable"; },
         missingMeasurement},
        {"mono loudness null", [](JsonValue& j) { j["measurements"]["mono"]["integratedLUFS"] = nullptr; },
         missingMeasurement},
        {"loudness range 99", [](JsonValue& j) { j["measurements"]["stereo"]["loudnessRangeLU"] = 99; }, {}},
        {"loudness range 99.5", [](JsonValue& j) { j["measurements"]["stereo"]["loudnessRangeLU"] = 99.5; },
         missingMeasurement},
        {"loudness range negative", [](JsonValue& j) { j["measurements"]["mono"]["loudnessRangeLU"] = -0.5; },
         missingMeasurement},
        {"threshold 5", [](JsonValue& j) { j["measurements"]["mono"]["relativeThresholdLUFS"] = 5; }, {}},
        {"threshold 5.1", [](JsonValue& j) { j["measurements"]["mono"]["relativeThresholdLUFS"] = 5.1; },
         missingMeasurement},
        {"true peak 0.03 dB below the sample peak",
         [](JsonValue& j) { j["measurements"]["stereo"]["truePeakDBTP"] = decibels(inspection().samplePeak) - 0.03; },
         missingMeasurement},
        {"true peak 0.01 dB below the sample peak",
         [](JsonValue& j) { j["measurements"]["stereo"]["truePeakDBTP"] = decibels(inspection().samplePeak) - 0.01; },
         {}},
        {"mono true peak below the mono sample peak",
         [](JsonValue& j) { j["measurements"]["mono"]["truePeakDBTP"] = decibels(inspection().monoSamplePeak) - 0.1; },
         missingMeasurement},
        {"planner refuses the loudness", [](JsonValue& j) { j["measurements"]["mono"]["integratedLUFS"] = 6; },
         failure("NormalizationError", "invalidMeasurement")},
        {"schema version as text", [](JsonValue& j) { j["schemaVersion"] = "1"; }, failure("JsonError", "wrongType")},
        {"nested key missing", [](JsonValue& j) { j["inspection"]["native"]["timeline"].erase("method"); },
         failure("JsonError", "missingKey")},
        {"producer missing a key", [](JsonValue& j) { j["producer"].erase("ffmpegVersion"); },
         failure("JsonError", "missingKey")},
    };
    // Builds a new receipt for each case, so mutations do not add up.
    for (const ReceiptCase& c : cases) {
        JsonValue json = receipt();
        c.change(json);
        try {
            prepare(json);
            // Reached only when prepare() did not throw, which is right just for cases without an
            // expected error.
            EXPECT_FALSE(c.error) << c.name;
        } catch (const Error& error) {
            // Has to be an ASSERT, because the next lines read through the optional. An unexpected
            // error therefore ends the whole test, with the case name and message printed.
            ASSERT_TRUE(c.error) << c.name << ": " << error.what();
            EXPECT_EQ(error.typeName(), c.error->first) << c.name << ": " << error.what();
            EXPECT_EQ(error.caseName(), c.error->second) << c.name << ": " << error.what();
        }
    }
}

// Covers the checks on the raw bytes: size limit, form and value of the digest, then whether the
// text is a JSON object.
TEST_F(NormalizedPlaybackMP3Test, BytesAreCheckedBeforeTheyAreRead) {
    const auto expectMetadata = [](const Bytes& bytes, const std::string& digest) {
        try {
            NormalizedPlaybackMP3Asset::prepare(*prepared, bytes, digest, kPolicy);
            ADD_FAILURE();
        } catch (const PlaylistNormalizationError& error) {
            EXPECT_EQ(error, PlaylistNormalizationError::Case::invalidMetadata);
        }
    };
    std::string text = writeJson(receipt());
    // Trailing spaces are valid JSON whitespace, so the receipt grows to exactly 65536 bytes
    // without changing its meaning. This works while the receipt itself is shorter; resize would
    // otherwise cut it.
    text.resize(65536, ' ');
    const Bytes exact = bytesOf(text);
    EXPECT_NO_THROW(prepare(exact));
    Bytes tooLarge = exact;
    tooLarge.push_back(' ');
    // The digest is correct for these 65537 bytes, which leaves the size as the reason for
    // refusal.
    expectMetadata(tooLarge, HotelReleaseFiles::hash(tooLarge));
    // A malformed expected digest is refused even when it names the right bytes in upper case.
    std::string upper = HotelReleaseFiles::hash(exact);
    // The cast to unsigned char is needed because toupper is undefined for negative values other
    // than EOF.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    expectMetadata(exact, upper);
    // Well formed, but the digest of other bytes.
    expectMetadata(exact, std::string(64, '0'));
    // Valid JSON with the right digest, yet an array instead of an object.
    expectMetadata(bytesOf("[1,2]"), HotelReleaseFiles::hash(std::string_view("[1,2]")));
    try {
        // Broken syntax keeps the parser's own error and is not turned into invalidMetadata.
        prepare(bytesOf("{\"schemaVersion\":1"));
        ADD_FAILURE();
    } catch (const JsonError& error) {
        EXPECT_EQ(error, JsonError::Case::invalidSyntax);
    }
}

// Sets up the narrow case in which a valid plan would still push the largest sample past full
// scale.
TEST_F(NormalizedPlaybackMP3Test, GainIsCappedAtThePeakAndRoundedDown) {
    // +16 dB asked and 12 dB allowed by the boost cap: the peak cap 1 / peak wins.
    JsonValue json = receipt();
    // True peaks 0.015 dB under the sample peaks (still plausible) leave headroom just above 1 / peak.
    json["measurements"]["stereo"] = measurement(-30, decibels(inspection().samplePeak) - 0.015);
    json["measurements"]["mono"] = measurement(-30, decibels(inspection().monoSamplePeak) - 0.015);
    // With a ceiling of 0 dBTP the plan may use the whole headroom, 0.015 dB more than 1 / peak, a
    // factor of about 1.0017. The 0.015 must stay inside the plausibility tolerance, which takes
    // 0.01 and refuses 0.03.
    const NormalizedPlaybackMP3Asset asset = prepare(json, NormalizationPolicy{-14, 0, 12});
    const double stereoPeak = inspection().samplePeak;
    const double monoPeak = inspection().monoSamplePeak;
    // Guards the premise: if the plan were not above the cap, the equalities below would no longer
    // test the cap.
    ASSERT_GT(asset.stereoPlan().linearGain(), 1.0 / stereoPeak);
    ASSERT_GT(asset.monoPlan().linearGain(), 1.0 / monoPeak);
    EXPECT_EQ(asset.monoGain(), singlePrecisionNotAbove(1.0 / monoPeak));
    EXPECT_EQ(asset.stereoGain(), singlePrecisionNotAbove(1.0 / stereoPeak));
    EXPECT_LE(asset.stereoGain() * stereoPeak, 1.0);
    EXPECT_EQ(static_cast<double>(static_cast<float>(asset.stereoGain())), asset.stereoGain());
    EXPECT_LE(asset.monoGain() * monoPeak, 1.0);
    EXPECT_EQ(static_cast<double>(static_cast<float>(asset.monoGain())), asset.monoGain());

    EXPECT_EQ(asset.samplePeakUpperBound(AudioRepresentation::stereo),
              PCMAmplitudeBound::scale(stereoPeak, asset.stereoGain()));
    EXPECT_EQ(asset.samplePeakUpperBound(AudioRepresentation::mono),
              PCMAmplitudeBound::scale(monoPeak, asset.monoGain()));
    // The bound may be slightly larger than the product but not smaller, so rounding in the
    // multiplication stays covered.
    EXPECT_GE(asset.samplePeakUpperBound(AudioRepresentation::mono), asset.monoGain() * monoPeak);

    // The 32-bit gain stage over the prepared path: every rendered sample stays within ±1.
    for (AudioRepresentation representation : {AudioRepresentation::stereo, AudioRepresentation::mono}) {
        const auto source = asset.makeSource(representation);
        // The ungained source gives the input samples, so the expected output can be rebuilt frame
        // by frame.
        const auto plain = prepared->makeSource();
        ASSERT_EQ(source->sampleRate(), 48000);
        ASSERT_EQ(source->frameCount(), inspection().frames);
        const float gain = static_cast<float>(representation == AudioRepresentation::mono ? asset.monoGain()
                                                                                           : asset.stereoGain());
        float largest = 0;
        for (std::int64_t i = 0; i < source->frameCount(); ++i) {
            const StereoFrame gained = source->frame(i);
            const StereoFrame input = plain->frame(i);
            if (representation == AudioRepresentation::stereo) {
                ASSERT_EQ(gained, StereoFrame(input.left * gain, input.right * gain)) << i;
            } else {
                // Sum, halving and gain stay in this order and in 32-bit arithmetic, because the
                // comparison is exact and another order could round differently. The result goes
                // to both channels.
                const float mono = ((input.left + input.right) * 0.5f) * gain;
                ASSERT_EQ(gained, StereoFrame(mono, mono)) << i;
            }
            largest = std::max({largest, std::fabs(gained.left), std::fabs(gained.right)});
        }
        EXPECT_LE(largest, 1.0f);
        // Links the announced bound to real output: no rendered sample may exceed it.
        EXPECT_LE(largest, asset.samplePeakUpperBound(representation));
    }
}

TEST_F(NormalizedPlaybackMP3Test, PlusSixDecibelsOnAPeakOfPointEightIsHeldByThePeak) {
    // +6 dB is a factor of about 1.995, but a peak of 0.8 allows no more than 1 / 0.8 = 1.25. That
    // value is exact in single precision, so rounding down leaves it alone.
    EXPECT_EQ(NormalizedPlaybackMP3Asset::cappedGain(std::pow(10.0, 6.0 / 20.0), 0.8), singlePrecisionNotAbove(1.25));
    EXPECT_LE(NormalizedPlaybackMP3Asset::cappedGain(std::pow(10.0, 6.0 / 20.0), 0.8), 1.25);
    // Silence is never boosted.
    EXPECT_EQ(NormalizedPlaybackMP3Asset::cappedGain(2.0, 0.0), 1.0);
    // A peak of zero has no usable 1 / peak, so the cap becomes 1: a gain of 2 drops to 1, while
    // an attenuation of 0.5 is kept.
    EXPECT_EQ(NormalizedPlaybackMP3Asset::cappedGain(0.5, 0.0), 0.5);
}

}  // namespace
}  // namespace sorvanti
