/*
 * Loads chime candidate directories built by ChimeCandidateFixture and checks which are accepted,
 * with what gains, and which error a fault leads to. A test edits the fixture's manifest JSON or
 * its asset files and then loads; write() returns the ID that load has to be given. Errors are
 * compared by case name, which lets one helper and one table serve many cases. Where two faults
 * are present together, the expected name also fixes the order of the checks: the ID before the
 * manifest's contents, policies before assets, assets before rules.
 */
#include "SorvantiAudio/Program/PreparedChimeCandidate.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "Fixtures/ChimeCandidateFixtures.h"
#include "Fixtures/ScratchDirectory.h"
#include "SorvantiAudio/Assets/StreamingPCMFile.h"
#include "SorvantiAudio/Program/ChimeCandidateError.h"
#include "SorvantiAudio/ReleaseStore/HotelReleaseError.h"

namespace sorvanti {

// Takes parts of a loaded candidate away, as no loader would.
struct PreparedChimeCandidateTesting {
    // Both functions return references into the candidate, so an edit changes that very object.
    // The tests pass a copy to keep the loaded one intact.
    static auto& gains(PreparedChimeCandidate& candidate) { return candidate.gains_; }
    static auto& manifest(PreparedChimeCandidate& candidate) { return candidate.manifest_; }
};

namespace {

namespace fs = std::filesystem;
using testing::ScratchDirectory;

using fixtures::ChimeCandidateFixture;

const std::string hotel = ChimeCandidateFixture::hotel;
const std::string ruleA = ChimeCandidateFixture::ruleA;
const std::string ruleB = ChimeCandidateFixture::ruleB;

// Runs the action and turns its outcome into text: the case name for an E, "other: " and the
// message for another std::exception, "accepted" when nothing is thrown. Handlers are tried from
// top to bottom, so E has to come first or the general handler would take it. An error of the
// wrong type then shows its message in the failed comparison.
template <typename E>
std::string errorOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const E& error) {
        return error.caseName();
    } catch (const std::exception& error) {
        return std::string("other: ") + error.what();
    }
    return "accepted";
}

TEST(PreparedChimeCandidate, AcceptsTheFixtureWithPeakLimitedGains) {
    ChimeCandidateFixture fixture;
    const std::string id = fixture.write();
    const PreparedChimeCandidate candidate = PreparedChimeCandidate::load(fixture.directory(), id, hotel);

    EXPECT_EQ(candidate.candidateID(), id);
    EXPECT_EQ(candidate.manifest().route, PlaybackRoute::mix);
    ASSERT_EQ(candidate.manifest().entries.size(), 2u);
    ASSERT_EQ(candidate.urls().size(), 2u);
    EXPECT_EQ(candidate.urls().at(fixture.tone().sourceSHA256),
              fixture.directory() / "assets" / (fixture.tone().sourceSHA256 + "-pcm48-stereo-f32-v1") / "playback.caf");
    // The gains below rest on these two peaks, so a changed fixture stops the test here. 1 / 0.5 =
    // 2 limits the tone, while a peak of 0 sets no limit.
    ASSERT_EQ(fixture.tone().samplePeak, 0.5);
    ASSERT_EQ(fixture.silence().samplePeak, 0.0);

    // Tone: the stereo plan asks for 6.03 dB (about 2.002), held at 1 / peak = 2; the mono plan's
    // 6 dB (about 1.995) stays.
    EXPECT_EQ(candidate.gains().at(ruleA).at(AudioRepresentation::stereo), 2.0);
    // pow may be off in the last bits, so this comparison leaves a small tolerance. The 2.0 above
    // is exact because 1 / 0.5 is.
    EXPECT_DOUBLE_EQ(candidate.gains().at(ruleA).at(AudioRepresentation::mono), std::pow(10.0, 6.0 / 20.0));
    // Silence (peak 0) keeps the plan's gain: 15 dB to the target, capped at the 12 dB boost.
    EXPECT_DOUBLE_EQ(candidate.gains().at(ruleB).at(AudioRepresentation::stereo), std::pow(10.0, 12.0 / 20.0));
}

TEST(PreparedChimeCandidate, MakeClipAppliesTheRuleGainInEachRepresentation) {
    ChimeCandidateFixture fixture;
    const PreparedChimeCandidate candidate = fixture.load();
    // Reads the same playback file without a gain stage, as the reference for both clips.
    const StreamingPCMFile raw(candidate.urls().at(fixture.tone().sourceSHA256), "raw");

    const auto stereo = candidate.makeClip(ruleA, AudioRepresentation::stereo);
    const auto mono = candidate.makeClip(ruleA, AudioRepresentation::mono);
    // The clip goes by the digest of its PCM, not by the source hash under which its file is
    // found.
    EXPECT_EQ(stereo->id(), fixture.tone().pcmSHA256);
    EXPECT_EQ(stereo->frameCount(), 24000);
    EXPECT_EQ(stereo->sampleRate(), 48000);
    const float stereoGain = static_cast<float>(candidate.gains().at(ruleA).at(AudioRepresentation::stereo));
    const float monoGain = static_cast<float>(candidate.gains().at(ruleA).at(AudioRepresentation::mono));
    // The first, an inner and the last of the 24000 frames.
    for (const std::int64_t at : {0, 100, 23999}) {
        const StereoFrame in = raw.frame(at);
        EXPECT_EQ(stereo->frame(at).left, in.left * stereoGain);
        EXPECT_EQ(stereo->frame(at).right, in.right * stereoGain);
        // The sum is halved before the gain is applied, in float throughout, because the
        // comparisons are exact. Both channels carry the same value.
        const float m = ((in.left + in.right) * 0.5f) * monoGain;
        EXPECT_EQ(mono->frame(at).left, m);
        EXPECT_EQ(mono->frame(at).right, m);
    }
    EXPECT_EQ(stereo->frame(100).left, 1.0f);  // the peak sample reaches full scale, not beyond

    // Dropping the first character and adding a zero gives an ID of unchanged length that the
    // candidate does not contain.
    EXPECT_EQ(errorOf<ChimeCandidateError>([&] { (void)candidate.makeClip(ruleA.substr(1) + "0", AudioRepresentation::stereo); }),
              "missingRule");
    // The rule itself stays in the manifest here. Losing the gain for the requested representation
    // is reported in the same way as an unknown rule.
    PreparedChimeCandidate withoutGain = candidate;
    PreparedChimeCandidateTesting::gains(withoutGain).at(ruleA).erase(AudioRepresentation::mono);
    EXPECT_EQ(errorOf<ChimeCandidateError>([&] { (void)withoutGain.makeClip(ruleA, AudioRepresentation::mono); }),
              "missingRule");
    // A rule whose clip file no longer has the rule's length.
    PreparedChimeCandidate shorter = candidate;
    // The file still holds 24000 frames, so the rule is now one frame short of its clip and
    // makeClip has to notice it.
    PreparedChimeCandidateTesting::manifest(shorter).entries.at(0).frames = 23999;
    EXPECT_EQ(errorOf<ChimeCandidateError>([&] { (void)shorter.makeClip(ruleA, AudioRepresentation::stereo); }),
              "invalidManifest");
}

TEST(PreparedChimeCandidate, IdentityIsCheckedBeforeTheManifestIsRead) {
    ChimeCandidateFixture fixture;
    const std::string id = fixture.write();
    // Upper-casing alters letters only, so the ID needs at least one from a to f to become a
    // different text. The cast to unsigned char matters because std::toupper is undefined for
    // negative char values.
    std::string upper = id;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const auto load = [&](const std::string& expected, const std::string& hotelID) {
        return errorOf<ChimeCandidateError>([&] { (void)PreparedChimeCandidate::load(fixture.directory(), expected, hotelID); });
    };
    EXPECT_EQ(load(upper, hotel), "wrongIdentity");
    // A hotel ID that is empty or consists of white space is refused as an identity fault, unlike
    // the well-formed but different hotel further down.
    EXPECT_EQ(load(id, ""), "wrongIdentity");
    EXPECT_EQ(load(id, " \n"), "wrongIdentity");
    EXPECT_EQ(load(std::string(64, '0'), hotel), "wrongIdentity");  // digest differs
    // The ID fits the manifest here, so loading gets as far as the contents and fails on the hotel
    // named there.
    EXPECT_EQ(load(id, "other-hotel"), "invalidManifest");

    // The manifest and its digest are unchanged. The extra entry in the candidate directory is
    // enough for the refusal.
    testing::writeTestFile(fixture.directory() / "stray", "x");
    EXPECT_EQ(load(id, hotel), "wrongIdentity");
    // Removed again so that the size is the one fault left for the last check.
    fs::remove(fixture.directory() / "stray");

    // 262145 bytes: the bounded read refuses it before any digest is compared.
    std::string padded = writeJson(fixture.manifest);
    // 262145 is 256 × 1024 + 1. The manifest must be shorter than that, or the unsigned
    // subtraction would wrap to a huge count. The spaces leave the JSON valid, and write() returns
    // the ID for the padded text, so neither can be the cause of the error.
    padded.append(262145 - padded.size(), ' ');
    const std::string paddedID = fixture.write(padded);
    EXPECT_EQ(errorOf<HotelReleaseError>([&] { (void)PreparedChimeCandidate::load(fixture.directory(), paddedID, hotel); }),
              "limitExceeded");
}

TEST(PreparedChimeCandidate, ManifestMutationTable) {
    struct Case {
        const char* name;
        std::function<void(ChimeCandidateFixture&)> mutate;
        std::string expected;  // a case name, "accepted", or "json"
    };
    // Builds a mutation from a place and a value. Both are captured by copy, because the closures
    // stay in the table after these arguments are gone.
    const auto set = [](std::function<JsonValue&(ChimeCandidateFixture&)> at, JsonValue value) {
        return [at, value](ChimeCandidateFixture& f) { at(f) = value; };
    };
    // The explicit return type is needed: without it the lambda would return a copy, and set would
    // assign to that instead of the fixture's manifest. Capturing the bare pointer works because
    // the keys are string literals.
    const auto top = [](const char* key) {
        return [key](ChimeCandidateFixture& f) -> JsonValue& { return f.manifest[key]; };
    };
    const auto ofRule = [](std::size_t i, const char* key) {
        return [i, key](ChimeCandidateFixture& f) -> JsonValue& { return f.rule(i)[key]; };
    };
    // Frames in one second. A day has 86400 × 48000 = 4147200000 frames, so the schedule case with
    // that number is the first position past its end. In the same way the refused fade is 60 ×
    // 48000 + 1 = 2880001 frames, one more than a minute.
    const std::int64_t second = 48000;
    const std::vector<Case> cases = {
        {"unknown keys are ignored",
         [](ChimeCandidateFixture& f) {
             // Adds a key at the top level and one inside a rule, since both places have to
             // tolerate it.
             f.manifest["comment"] = "x";
             f.rule(0)["note"] = 1;
         },
         "accepted"},
        {"missing key", [](ChimeCandidateFixture& f) { f.manifest.erase("planVersion"); }, "json"},
        {"unknown route", set(top("route"), "stereoB"), "json"},
        {"schema version 2", set(top("schemaVersion"), 2), "invalidManifest"},
        {"other kind", set(top("artifactKind"), "sorvanti-release"), "invalidManifest"},
        {"deployed status", set(top("deploymentStatus"), "deployed"), "invalidManifest"},
        {"hotel revision 0", set(top("hotelRevision"), 0), "invalidManifest"},
        {"hotel revision 2^31", set(top("hotelRevision"), std::int64_t{2147483648}), "accepted"},
        {"plan version 128", set(top("planVersion"), 128), "invalidManifest"},
        {"upper-case review id", set(top("reviewID"), std::string(64, 'B')), "invalidManifest"},
        {"other time zone", set(top("timeZone"), "Europe/Paris"), "invalidManifest"},
        {"schedule frames [0, 48000]", set(top("scheduleFrames"), JsonValue::array({0, second})), "accepted"},
        {"schedule frames [48000, 0]", set(top("scheduleFrames"), JsonValue::array({second, 0})), "invalidManifest"},
        {"schedule frames [0, 0]", set(top("scheduleFrames"), JsonValue::array({0, 0})), "invalidManifest"},
        {"schedule frames [24000]", set(top("scheduleFrames"), JsonValue::array({24000})), "invalidManifest"},
        {"schedule frames [4147200000]", set(top("scheduleFrames"), JsonValue::array({std::int64_t{4147200000}})),
         "invalidManifest"},
        {"schedule frames []", set(top("scheduleFrames"), JsonValue::array()), "invalidManifest"},
        // Asset verification with the maximum comes before the rules are looked at.
        {"maximum duration below a clip", set(top("maximumDurationFrames"), 23999), "corruptCache"},
        {"policy Skip", set([](ChimeCandidateFixture& f) -> JsonValue& { return f.manifest["policies"]["missedEvent"]; }, "Skip"),
         "unsupportedPolicy"},
        {"policy fault wins over an asset fault",
         [](ChimeCandidateFixture& f) {
             // Two faults at once. Swapped assets alone give "invalidManifest", as the next case
             // shows, so this result proves that policies are checked earlier.
             f.manifest["policies"]["interruptedEvent"] = "restart";
             std::swap(f.manifest["assets"][0], f.manifest["assets"][1]);
         },
         "unsupportedPolicy"},
        {"assets in descending order",
         [](ChimeCandidateFixture& f) { std::swap(f.manifest["assets"][0], f.manifest["assets"][1]); },
         "invalidManifest"},
        {"asset no rule uses",
         [](ChimeCandidateFixture& f) {
             // Moves the second rule onto the first rule's clip, which leaves the other asset
             // without a rule. The frame count is copied too, so that a wrong length cannot be
             // what fails.
             f.rule(1)["loudness"] = f.rule(0)["loudness"];
             f.rule(1)["frames"] = f.rule(0)["frames"];
         },
         "invalidManifest"},
        {"asset manifest differs from its directory",
         [](ChimeCandidateFixture& f) {
             // The same edit in each asset entry keeps their order valid. What no longer agrees is
             // the entry and the manifest stored in the asset's directory.
             for (auto& asset : f.manifest["assets"]) asset["converterVersion"] = "other";
         },
         "invalidManifest"},
        {"upper-case rule id", set(ofRule(0, "id"), "0B9C6D3E-41AA-4F7C-9D22-5A1E6B7C8D90"), "invalidManifest"},
        {"rule id without hyphens", set(ofRule(0, "id"), "0b9c6d3e41aa4f7c9d225a1e6b7c8d90"), "invalidManifest"},
        {"repeated rule id", set(ofRule(1, "id"), ruleA), "invalidManifest"},
        {"label of 128 scalars", set(ofRule(0, "label"), [] {
             // The character takes two bytes in UTF-8, so this label has 256 bytes but 128
             // scalars. Its acceptance shows that the limit counts scalars.
             std::string s;
             for (int i = 0; i < 128; ++i) s += "\xC3\xA9";
             return s;
         }()), "accepted"},
        {"label of 129 scalars", set(ofRule(0, "label"), std::string(129, 'x')), "invalidManifest"},
        {"second 86400", set(ofRule(0, "startsAtSecond"), 86400), "invalidManifest"},
        {"fade of 2880001 frames", set(ofRule(0, "fadeOutFrames"), 2880001), "invalidManifest"},
        {"rule frames differ from the asset", set(ofRule(0, "frames"), 23999), "invalidManifest"},
        {"loudness for other PCM",
         set([](ChimeCandidateFixture& f) -> JsonValue& { return f.rule(0)["loudness"]["pcmSHA256"]; }, std::string(64, 'c')),
         "contentMismatch"},
        {"chime at 23:59:59 runs into a chime at midnight",
         [](ChimeCandidateFixture& f) {
             // Puts the one schedule change at noon, far from midnight, so that the two chimes can
             // collide only with each other.
             f.manifest["scheduleFrames"] = JsonValue::array({std::int64_t{12 * 3600 * 48000}});
             f.rule(0)["startsAtSecond"] = 86399;
             // In frames: 86399 × 48000 + 24000 of clip + 48000 of fade = 4147224000, which is
             // 24000 past the day's 4147200000. The collision is found only if the end wraps round
             // to the start of the day.
             f.rule(0)["resumeFadeInFrames"] = 48000;  // ends half a second after midnight
             f.rule(1)["startsAtSecond"] = 0;
             f.rule(1)["fadeOutFrames"] = 0;
         },
         "collision"},
        {"chime starting at a schedule change", set(ofRule(1, "startsAtSecond"), 12 * 3600), "collision"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh fixture for each case, since a mutation is not undone.
        ChimeCandidateFixture fixture;
        c.mutate(fixture);
        std::string outcome;
        try {
            (void)fixture.load();
            outcome = "accepted";
        } catch (const JsonError&) {
            // Parsing faults share the one word "json" whatever their case name. This handler
            // stands before the general one so that it gets them first. An exception that is not
            // an Error leaves the loop and fails the test.
            outcome = "json";
        } catch (const Error& error) {
            outcome = error.caseName();
        }
        EXPECT_EQ(outcome, c.expected);
    }
}

// Changes the directories around an untouched manifest. Each block has its own fixture, so one
// fault cannot hide the next.
TEST(PreparedChimeCandidate, AssetDirectoriesMustHoldExactlyTheImportedFiles) {
    {
        ChimeCandidateFixture fixture;
        testing::writeTestFile(fixture.directory() / "assets" / "extra", "x");
        EXPECT_EQ(errorOf<ChimeCandidateError>([&] { (void)fixture.load(); }), "invalidManifest");
    }
    {
        ChimeCandidateFixture fixture;
        const fs::path asset = fixture.directory() / "assets" / (fixture.tone().sourceSHA256 + "-pcm48-stereo-f32-v1");
        testing::writeTestFile(asset / "notes", "x");
        EXPECT_EQ(errorOf<ChimeCandidateError>([&] { (void)fixture.load(); }), "invalidManifest");
    }
    {
        ChimeCandidateFixture fixture;
        const fs::path asset = fixture.directory() / "assets" / (fixture.tone().sourceSHA256 + "-pcm48-stereo-f32-v1");
        // The original is moved out and linked back, so reading through the link would give the
        // same bytes. It is refused for being a symbolic link, not for its content.
        const fs::path outside = fixture.directory().parent_path() / "moved-original";
        fs::rename(asset / "original", outside);
        fs::create_symlink(outside, asset / "original");
        EXPECT_EQ(errorOf<HotelReleaseError>([&] { (void)fixture.load(); }), "unsafePath");
    }
    {
        ChimeCandidateFixture fixture;
        const fs::path asset = fixture.directory() / "assets" / (fixture.silence().sourceSHA256 + "-pcm48-stereo-f32-v1");
        // A hard link adds a second name for the same file. Nothing inside the candidate changes
        // except the link count of playback.caf, and that is enough for the refusal.
        fs::create_hard_link(asset / "playback.caf", fixture.directory().parent_path() / "second-link");
        EXPECT_EQ(errorOf<HotelReleaseError>([&] { (void)fixture.load(); }), "unsafePath");
    }
}

}  // namespace
}  // namespace sorvanti
