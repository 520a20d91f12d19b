/*
 * Checks the loudness records of a playlist and the source that applies their gain.
 * TrackLoudness::validate is run on a matching record and manifest after one small change, to pin
 * which error wins. The JSON form must round-trip, and NormalizedPCMSource must scale or sum
 * frames exactly. The rounding helper is tested last, because it keeps gain times peak at or below
 * full scale.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>

#include "SorvantiAudio/Assets/NormalizedPCMSource.h"
#include "SorvantiAudio/Assets/PlaylistNormalization.h"
#include "SorvantiCore/PCMClip.h"

namespace sorvanti {
namespace {

// Three different digests, so that a mix-up between the fields shows as a mismatch.
const std::string kSource(64, 'a');
const std::string kPCM(64, 'b');
const std::string kAnalyzer(64, 'c');

// Carries the same source and PCM digests as record(), so the untouched pair validates. The
// default peak of 0.5 is about -6 dB, below both true peaks in the record.
AssetManifest asset(double peak = 0.5) {
    AssetManifest manifest;
    manifest.converterVersion = "pcm48-stereo-f32-v1";
    manifest.sourceSHA256 = kSource;
    manifest.pcmSHA256 = kPCM;
    manifest.frames = 48000;
    manifest.samplePeak = peak;
    return manifest;
}

// Both measurements repeat the PCM digest and name their representation, which ties each one to
// the audio it was taken from.
TrackLoudness record() {
    return TrackLoudness{kSource, kPCM, "loudnorm-v1", kAnalyzer,
                         LoudnessMeasurement{kPCM, AudioRepresentation::stereo, -20, -3},
                         LoudnessMeasurement{kPCM, AudioRepresentation::mono, -21, -4}};
}

const NormalizationPolicy kPolicy{-16, -1, 6};

// At most one of the two errors is set; with both empty the record must be accepted.
struct ValidateCase {
    std::string name;
    std::function<void(TrackLoudness&, AssetManifest&)> change;
    std::optional<PlaylistNormalizationError::Case> normalizationError;
    std::optional<NormalizationError::Case> plannerError;
};

TEST(TrackLoudnessTest, ValidateBindsTheRecordToTheAssetInOrder) {
    using P = PlaylistNormalizationError::Case;
    using N = NormalizationError::Case;
    // Identity is checked before metadata: a foreign source together with a bad analyser reports
    // contentMismatch. The digests are compared as text, so upper case counts as different
    // content.
    const std::vector<ValidateCase> cases = {
        {"accepted", [](TrackLoudness&, AssetManifest&) {}, {}, {}},
        {"upper-case pcm digest is another content",
         [](TrackLoudness& t, AssetManifest&) { t.pcmSHA256 = std::string(64, 'B'); }, P::contentMismatch, {}},
        {"other source", [](TrackLoudness& t, AssetManifest&) { t.sourceSHA256 = std::string(64, 'd'); },
         P::contentMismatch, {}},
        {"content wins over a bad analyser",
         [](TrackLoudness& t, AssetManifest&) {
             t.sourceSHA256 = std::string(64, 'd');
             t.analyzerSHA256 = "x";
         },
         P::contentMismatch, {}},
        {"upper-case analyser", [](TrackLoudness& t, AssetManifest&) { t.analyzerSHA256 = std::string(64, 'C'); },
         P::invalidMetadata, {}},
        {"blank analysis", [](TrackLoudness& t, AssetManifest&) { t.analysisVersion = "   "; }, P::invalidMetadata, {}},
        {"analysis of 129 bytes", [](TrackLoudness& t, AssetManifest&) { t.analysisVersion = std::string(129, 'v'); },
         P::invalidMetadata, {}},
        {"analysis of 128 bytes", [](TrackLoudness& t, AssetManifest&) { t.analysisVersion = std::string(128, 'v'); },
         {}, {}},
        {"mono measurement labelled stereo",
         [](TrackLoudness& t, AssetManifest&) { t.mono.representation = AudioRepresentation::stereo; }, {},
         N::representationMismatch},
        {"stereo loudness out of range", [](TrackLoudness& t, AssetManifest&) { t.stereo.integratedLUFS = -100; }, {},
         N::invalidMeasurement},
        {"full-scale peak, true peak 0.03 dB below",
         [](TrackLoudness& t, AssetManifest& a) {
             // A peak of 1.0 is exactly 0 dB, so the true peak reads directly as the distance
             // below it: 0.02 dB is tolerated, 0.03 is not.
             a.samplePeak = 1.0;
             t.stereo.truePeakDBTP = -0.03;
         },
         P::invalidMetadata, {}},
        {"full-scale peak, true peak 0.02 dB below",
         [](TrackLoudness& t, AssetManifest& a) {
             a.samplePeak = 1.0;
             t.stereo.truePeakDBTP = -0.02;
         },
         {}, {}},
        {"silent asset skips the peak check",
         [](TrackLoudness& t, AssetManifest& a) {
             // A zero peak has no finite decibel value to compare with, so even -99 is accepted.
             a.samplePeak = 0;
             t.stereo.truePeakDBTP = -99;
         },
         {}, {}},
    };
    for (const ValidateCase& c : cases) {
        TrackLoudness track = record();
        AssetManifest manifest = asset();
        c.change(track, manifest);
        try {
            track.validate(manifest, kPolicy);
            EXPECT_FALSE(c.normalizationError || c.plannerError) << c.name;
        } catch (const PlaylistNormalizationError& error) {
            // If the case expected the planner's error, or none, this optional is empty and the
            // comparison fails, so the wrong error type is caught too.
            EXPECT_EQ(std::optional(error.errorCase()), c.normalizationError) << c.name;
        } catch (const NormalizationError& error) {
            EXPECT_EQ(std::optional(error.errorCase()), c.plannerError) << c.name;
        }
    }
}

TEST(TrackLoudnessTest, JsonRoundTripsAndIgnoresUnknownKeys) {
    PlaylistNormalization normalization{kPolicy, {record(), record()}};
    // Makes the two tracks differ, so swapping or repeating one of them would break the equality.
    normalization.tracks[1].sourceSHA256 = std::string(64, 'e');
    JsonValue json = normalization.toJson();
    json["extra"] = 1;
    json["tracks"][0]["extra"] = "x";
    EXPECT_EQ(PlaylistNormalization::fromJson(JsonObjectReader(json)), normalization);
    // Unknown keys are ignored, but a required key may not be absent.
    json["tracks"][1].erase("analyzerSHA256");
    try {
        PlaylistNormalization::fromJson(JsonObjectReader(json));
        ADD_FAILURE();
    } catch (const JsonError& error) {
        EXPECT_EQ(error, JsonError::Case::missingKey);
    }
}

// Returns the same frame for any index, so the expected output depends on gain and representation
// alone.
struct FixedSource final : PCMFrameSource {
    std::string name = "fixed";
    StereoFrame value;
    explicit FixedSource(StereoFrame v) : value(v) {}
    const std::string& id() const override { return name; }
    std::int64_t sampleRate() const override { return 48000; }
    std::int64_t frameCount() const override { return 10; }
    StereoFrame frame(std::int64_t) const override { return value; }
};

TEST(NormalizedPCMSourceTest, MonoSumsAndStereoScalesWithoutClipping) {
    struct Case {
        StereoFrame input;
        float gain;
        AudioRepresentation representation;
        StereoFrame expected;
    };
    // All values are exact in binary, which permits exact comparison. The third case gives 0.75 *
    // 2 = 1.5: the source itself does not clip, so the gain must be capped beforehand. The last
    // gives (0.75 + 0.25) * 0.5 * 0.5 = 0.25 in both channels.
    const std::vector<Case> cases = {
        {{0.5f, -0.5f}, 1, AudioRepresentation::mono, {0, 0}},
        {{1, 1}, 1, AudioRepresentation::mono, {1, 1}},
        {{0.75f, -0.25f}, 2, AudioRepresentation::stereo, {1.5f, -0.5f}},
        {{0.75f, 0.25f}, 0.5f, AudioRepresentation::mono, {0.25f, 0.25f}},
    };
    for (const Case& c : cases) {
        NormalizedPCMSource source(std::make_shared<FixedSource>(c.input), c.gain, c.representation);
        EXPECT_EQ(source.frame(3), c.expected);
        EXPECT_EQ(source.id(), "fixed");
        EXPECT_EQ(source.frameCount(), 10);
        EXPECT_EQ(source.sampleRate(), 48000);
    }
}

TEST(NormalizedPCMSourceTest, SinglePrecisionGainNeverRoundsUp) {
    // The float nearest to 0.1 lies slightly above it, so the next lower float is returned. A
    // value that fits exactly, such as 0.5, stays as it is.
    EXPECT_EQ(singlePrecisionNotAbove(0.1), 0.09999999403953552);
    EXPECT_EQ(singlePrecisionNotAbove(0.5), 0.5);
    for (double peak : {0.3, 0.7, 0.8, 0.123456789, 0.999}) {
        // Ordinary rounding would break the limit for 0.7: 1 / 0.7 rounds up to about 1.42857146,
        // and times 0.7 that is about 1.00000002.
        const double gain = singlePrecisionNotAbove(1.0 / peak);
        EXPECT_EQ(static_cast<double>(static_cast<float>(gain)), gain);
        EXPECT_LE(gain * peak, 1.0);
    }
}

}  // namespace
}  // namespace sorvanti
