/*
 * Builds a chime candidate directory from two generated clips. The constructor writes each clip as
 * a WAV file, imports it into "assets", and then fills `manifest` from the frames and digests the
 * importer returned. Tests may edit that JSON; write() puts it on disk and returns the digest of
 * the exact bytes, and load() passes that digest on to PreparedChimeCandidate.
 */
#include "Fixtures/ChimeCandidateFixtures.h"

#include <cmath>

#include "Fixtures/WAVFixtures.h"
#include "SorvantiAudio/Assets/AssetImporter.h"
#include "SorvantiAudio/ReleaseStore/HotelReleaseFiles.h"

namespace sorvanti::fixtures {
namespace {

namespace fs = std::filesystem;

const std::string analyzer(64, 'a');

JsonValue measurement(const AssetManifest& asset, const char* representation, double lufs, double peak) {
    JsonValue m = JsonValue::object();
    m["contentSHA256"] = asset.pcmSHA256;
    m["representation"] = representation;
    m["integratedLUFS"] = lufs;
    m["truePeakDBTP"] = peak;
    return m;
}

// The gains follow from the limits in baseManifest. Stereo wants -5 - (-20) = 15 dB, but a peak of
// -6.03 leaves only 6.03 dB below 0, a factor of about 2.002. Mono wants -5 - (-11) = 6 dB and has
// 10 dB of headroom.
JsonValue loudness(const AssetManifest& asset, double stereoPeak) {
    JsonValue l = JsonValue::object();
    l["sourceSHA256"] = asset.sourceSHA256;
    l["pcmSHA256"] = asset.pcmSHA256;
    l["analysisVersion"] = "ebur128-v1";
    l["analyzerSHA256"] = analyzer;
    // Stereo: target gain 15 dB held by a headroom of 6.03 dB, just above 1 / 0.5.
    l["stereo"] = measurement(asset, "stereo", -20, stereoPeak);
    // Mono: the loudness gain of 6 dB is reached.
    l["mono"] = measurement(asset, "mono", -11, -10);
    return l;
}

JsonValue candidateRule(const std::string& id, std::int64_t second, const AssetManifest& asset, double stereoPeak) {
    JsonValue r = JsonValue::object();
    r["id"] = id;
    r["label"] = "Chime";
    r["startsAtSecond"] = second;
    r["fadeOutFrames"] = 4800;
    r["resumeFadeInFrames"] = 9600;
    r["frames"] = asset.frames;
    r["loudness"] = loudness(asset, stereoPeak);
    return r;
}

}  // namespace

ChimeCandidateFixture::ChimeCandidateFixture() {
    fs::create_directory(directory());
    // Replaces the mode, so group and others have no access whatever the umask was.
    fs::permissions(directory(), fs::perms::owner_all);
    tone_ = importClip("tone.wav", [](std::int64_t frame, int channel) {
        // The sine stays within 0.25, so this one frame sets the sample peak, and 0.5 is exact in
        // float32.
        if (frame == 100) return channel == 0 ? 0.5f : -0.5f;
        return static_cast<float>(0.25 * std::sin(static_cast<double>(frame) * 0.05 + channel));
    });
    silence_ = importClip("silence.wav", [](std::int64_t, int) { return 0.0f; });
    // Has to follow both imports; remove_all accepts a directory that is not there.
    fs::remove_all(directory() / "assets" / ".staging");
    manifest = baseManifest();
}

// The bytes need not be valid JSON, and `manifest` is left as it was.
std::string ChimeCandidateFixture::write(const std::string& bytes) {
    fs::remove(directory() / "manifest.json");
    testing::writeTestFile(directory() / "manifest.json", bytes);
    return HotelReleaseFiles::hash(bytes);
}

std::string ChimeCandidateFixture::write() { return write(writeJson(manifest)); }

// Writes `manifest` anew each time, so bytes put there by write(bytes) are replaced before
// loading.
PreparedChimeCandidate ChimeCandidateFixture::load() { return PreparedChimeCandidate::load(directory(), write(), hotel); }

AssetManifest ChimeCandidateFixture::importClip(const std::string& name, std::function<float(std::int64_t, int)> sample) {
    WAVFixtureSpec recipe;
    recipe.frames = 24000;
    recipe.encoding = WAVEncoding::float32;
    recipe.sample = std::move(sample);
    writeWAVFixture(scratch_ / name, recipe);
    return AssetImporter::ingest(scratch_ / name, directory() / "assets",
                                 AssetImportLimits(1 << 30, AssetImportLimits::largestOutputFrames, 0))
        .manifest;
}

JsonValue ChimeCandidateFixture::baseManifest() const {
    JsonValue m = JsonValue::object();
    m["schemaVersion"] = 1;
    m["artifactKind"] = "sorvanti-chime-candidate";
    m["deploymentStatus"] = "preparationOnly";
    m["hotelID"] = hotel;
    m["hotelRevision"] = 3;
    m["planVersion"] = 1;
    m["reviewID"] = std::string(64, 'b');
    m["route"] = "mix";
    m["timeZone"] = "Asia/Tokyo";
    // Frames 0 and 2,073,600,000, that is 0 and 12 hours at 48 kHz. The product is computed as int
    // and just fits; 13 hours would overflow before the conversion to 64 bits.
    m["scheduleFrames"] = JsonValue::array({0, std::int64_t{12 * 3600 * 48000}});
    m["maximumDurationFrames"] = 48000;
    m["normalization"] = JsonValue{{"targetLUFS", -5}, {"maximumTruePeakDBTP", 0}, {"maximumBoostDB", 12}};
    m["policies"] = JsonValue{{"scheduleOverlap", "resumePaused"}, {"missedEvent", "skip"},
                              {"interruptedEvent", "restartFromBeginning"}};
    // rule(0) is the tone at second 32400 and rule(1) the silence at 64800. With a peak of -90 the
    // silent clip has ample headroom, so its stereo gain of 15 dB meets the 12 dB boost limit
    // instead.
    m["entries"] = JsonValue::array(
        {candidateRule(ruleA, 9 * 3600, tone_, -6.03), candidateRule(ruleB, 18 * 3600, silence_, -90)});
    // Assets are listed by ascending source digest, which depends on the clips' bytes, so the
    // order is found here and may differ from that of the entries.
    const bool toneFirst = tone_.sourceSHA256 < silence_.sourceSHA256;
    m["assets"] = toneFirst ? JsonValue::array({tone_.json(), silence_.json()})
                            : JsonValue::array({silence_.json(), tone_.json()});
    return m;
}

}  // namespace sorvanti::fixtures
