/*
 * Runs the built asset tool as a separate process and checks what a caller can observe: exit
 * status, both output streams and the files left on disk. Two helpers hold the shared conventions
 * for success and failure, and the tests go through them before looking at details. Printed
 * documents are then compared with the stored assets, the release store or the exported files, so
 * a result that is merely well-formed does not pass. Each test builds its own directories, so they
 * share no files.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "AssetToolTestSupport.h"
#include "Fixtures/MP3Fixtures.h"
#include "Fixtures/ProcessRun.h"
#include "Fixtures/WAVFixtures.h"
#include "SorvantiAudio/Assets/AssetImporter.h"

namespace sorvanti {
namespace {

namespace fs = std::filesystem;
using testing::ProcessOutput;
using testing::ReleaseRequestSite;
using testing::runProcess;

// The path of the program under test; the build must define this macro as a string.
const std::string tool = SORVANTI_PROGRAM;
const std::string failureLine = "asset_tool_failed\n";

// The printed document without its line feed, after checking the conventions every success
// shares: status 0, nothing on standard error, one compact JSON text with sorted keys and one
// line feed after it.
std::string documentOf(const ProcessOutput& run) {
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(run.out.ends_with("}\n")) << run.out;
    // The expectations above do not stop the test, so empty output can get here; the guard keeps
    // `size() - 1` from wrapping around.
    const std::string document = run.out.substr(0, run.out.empty() ? 0 : run.out.size() - 1);
    EXPECT_EQ(document.find('\n'), std::string::npos);
    // Parsing and writing the text again must give the same bytes, which catches extra spaces or
    // keys in another order.
    EXPECT_EQ(writeJson(parseJson(document)), document);
    return document;
}

// The failure text is compared in full, so a message that revealed the cause, or partial output
// before the error, would fail here. `name` identifies the run in the test log.
void expectFailure(const ProcessOutput& run, const std::string& name) {
    EXPECT_EQ(run.exitStatus, 1) << name;
    EXPECT_EQ(run.out, "") << name;
    EXPECT_EQ(run.err, failureLine) << name;
}

// Request, sound file and hash are all valid, so the malformed lists can fail only because of
// their shape: a missing or extra argument, a wrong letter case or an unknown command. The last
// two lists have the right shape and fail later, on a missing file and on a hash that is not the
// file's.
TEST(AssetToolProgram, OnlyTheThreeCommandsWithTheirExactArgumentsRun) {
    ReleaseRequestSite site;
    const fs::path& base = site.fixture.directory();
    const std::string request = site.write(site.initializeRequest(site.definition({0}))).string();
    const std::string wav = (base / "tone.wav").string();
    fixtures::writeWAVFixture(wav, 48000, 2, 480);
    const std::string sha = AssetImporter::sha256(wav);
    const std::string assets = (base / "imported").string();

    const std::vector<std::vector<std::string>> lists = {
        {},
        {"release"},
        {"release", request, request},
        {"Release", request},
        {"ingest", wav, assets},
        {"ingest", wav, assets, sha, sha},
        {"mp3-measurement-pcm", wav, sha},
        {"--help"},
        // Well-formed, failing in the command.
        {"release", (base / "missing.json").string()},
        {"ingest", wav, assets, std::string(64, '0')},
    };
    for (const std::vector<std::string>& arguments : lists) {
        std::string name;
        // Brackets keep argument boundaries visible in the log; the empty list gives an empty
        // name.
        for (const std::string& argument : arguments) name += "[" + argument + "]";
        expectFailure(runProcess(base, tool, arguments), name);
    }
    // Checked once after all the runs: none of them may have left a release store or an imported
    // asset behind.
    EXPECT_FALSE(fs::exists(site.store()));
    EXPECT_FALSE(fs::exists(fs::path(assets) / (sha + "-pcm48-stereo-f32-v1")));
}

// A first release of two tracks, so the generation is 1 and the asset count 2. The printed
// selection must also equal the one the site reports.
TEST(AssetToolProgram, ReleasePrintsTheResultAsOneLine) {
    ReleaseRequestSite site;
    const fs::path request = site.write(site.initializeRequest(site.definition({0, 1})));
    const std::string document = documentOf(runProcess(site.fixture.directory(), tool, {"release", request.string()}));

    const ReleaseResult result = testing::releaseResultOf(document);
    EXPECT_EQ(result.selection.generation, 1);
    EXPECT_EQ(result.assetCount, 2);
    EXPECT_EQ(site.selection(), result.selection);
    // A first release has no predecessor, and the key must then be absent rather than null.
    EXPECT_FALSE(JsonObjectReader::parse(document).object("selection").contains("previousReleaseID"));
    // Slashes must be printed plainly, not as the escaped form that JSON also allows.
    EXPECT_EQ(document.find("\\/"), std::string::npos);
}

TEST(AssetToolProgram, IngestPrintsTheManifestOfTheImportedAsset) {
    testing::ScratchDirectory scratch("asset-tool-ingest");
    // Mono at 44.1 kHz, so that the manifest records a conversion.
    const fs::path wav = scratch / "mono.wav";
    // 4410 frames at 44.1 kHz last 0.1 seconds, which is why 4800 frames are expected at 48 kHz
    // below.
    fixtures::writeWAVFixture(wav, 44100, 1, 4410);
    const std::string sha = AssetImporter::sha256(wav);
    const std::vector<std::string> arguments = {"ingest", wav.string(), (scratch / "assets").string(), sha};

    const std::string document = documentOf(runProcess(scratch.path(), tool, arguments));
    const JsonObjectReader printed = JsonObjectReader::parse(document);
    // Compares the whole key list, so an added, missing or renamed key fails the test.
    EXPECT_EQ(printed.keys(),
              (std::vector<std::string>{"channels", "converterOS", "converterVersion", "frames", "pcmBytes",
                                        "pcmSHA256", "samplePeak", "sampleRate", "schemaVersion", "sourceBytes",
                                        "sourceChannels", "sourceSHA256", "sourceSampleRate"}));
    // Reads the asset back from the store by its directory name, the source hash plus a fixed
    // suffix, so the printed manifest is checked against the one on disk.
    const ImportedAsset stored = AssetImporter::verified(scratch / "assets" / (sha + "-pcm48-stereo-f32-v1"), sha,
                                                         AssetImportLimits::largestOutputFrames, true);
    EXPECT_EQ(AssetManifest::decode(printed), stored.manifest);
    EXPECT_EQ(stored.manifest.sourceSampleRate, 44100);
    EXPECT_EQ(stored.manifest.frames, 4800);

    // A second import of the same source finds the asset and prints the same manifest.
    EXPECT_EQ(documentOf(runProcess(scratch.path(), tool, arguments)), document);
}

// The asset store's directories and each "playback.caf" take the umask of the shell that runs
// the tool; an asset's own directory, its other files and the whole release store stay private.
// A store that group or others may read is released; one they may write is refused.
TEST(AssetToolProgram, TheAssetStoreTakesTheUmaskAndTheReleaseStoreStaysPrivate) {
    // Expected modes for one umask: directories start from 0777 and files from 0666, so 022 gives
    // 0755 and 0644. With 002 the group keeps write permission (0775), and the release is expected
    // to be refused.
    struct Case {
        std::string umask;
        fs::perms store;
        fs::perms playback;
        bool released;
    };
    const Case cases[] = {
        {"022", fs::perms(0755), fs::perms(0644), true},
        {"077", fs::perms(0700), fs::perms(0600), true},
        {"002", fs::perms(0775), fs::perms(0664), false},
    };
    // Looks at the entry itself, so a symbolic link would not be reported with its target's mode.
    const auto modeOf = [](const fs::path& path) { return fs::symlink_status(path).permissions(); };
    for (const Case& c : cases) {
        SCOPED_TRACE("umask " + c.umask);
        ReleaseRequestSite site;
        const fs::path& base = site.fixture.directory();
        const fs::path assets = base / "imported";
        const auto underUmask = [&](const std::vector<std::string>& arguments) {
            // The shell receives "sh" as $0 and the umask as $1; `shift` drops the umask, and
            // `exec` replaces the shell with the tool, so exit status and output are the tool's
            // own. The quoted "$@" keeps arguments with spaces whole.
            std::vector<std::string> line = {"-c", "umask \"$1\"; shift; exec \"$@\"", "sh", c.umask, tool};
            line.insert(line.end(), arguments.begin(), arguments.end());
            return runProcess(base, "/bin/sh", line);
        };
        // The fixture's first track again, so that its loudness record fits the new import.
        const std::string hash = site.fixture.hash(0);
        const fs::path source = site.fixture.asset(0).directory / "original";
        (void)documentOf(underUmask({"ingest", source.string(), assets.string(), hash}));
        const fs::path asset = assets / (hash + "-pcm48-stereo-f32-v1");
        // The first group follows the umask; the three checks after it expect fixed private modes
        // in all cases.
        EXPECT_EQ(modeOf(assets), c.store);
        EXPECT_EQ(modeOf(assets / ".staging"), c.store);
        EXPECT_EQ(modeOf(asset / "playback.caf"), c.playback);
        EXPECT_EQ(modeOf(asset), fs::perms(0700));
        EXPECT_EQ(modeOf(asset / "original"), fs::perms(0600));
        EXPECT_EQ(modeOf(asset / "manifest.json"), fs::perms(0600));

        JsonValue request = site.initializeRequest(site.definition({0}));
        // Points the request at the store just imported, whose permissions are what this case
        // tests.
        request["assetStore"] = assets.string();
        const ProcessOutput release = underUmask({"release", site.write(request).string()});
        // A refused release must leave no selection, and there is no result to inspect, so the
        // loop goes on to the next case.
        if (!c.released) {
            expectFailure(release, "release");
            EXPECT_FALSE(site.selection().has_value());
            continue;
        }
        const ReleaseResult result = testing::releaseResultOf(documentOf(release));
        // The store opens as the player opens it, and holds private copies only.
        EXPECT_EQ(site.selection(), result.selection);
        EXPECT_EQ(modeOf(site.store()), fs::perms(0700));
        // The iterator visits what lies below the store but not the store itself, hence the
        // separate check before it.
        for (const auto& entry : fs::recursive_directory_iterator(site.store())) {
            EXPECT_EQ(entry.symlink_status().permissions(), entry.is_directory() ? fs::perms(0700) : fs::perms(0600))
                << entry.path();
        }
    }
}

// Half a second of sound, 22050 frames at 44.1 kHz, must come out as 24000 frames at 48 kHz. The
// printed digests are then compared with hashes of the exported files.
TEST(AssetToolProgram, Mp3MeasurementPcmExportsWhatPlaybackDecodes) {
    fixtures::TemporaryDirectory directory;
    const fixtures::MP3Fixture mp3 =
        fixtures::makeMP3Fixture(directory.path(), {.name = "tone", .sampleRate = 44100, .frames = 22050});
    const std::string sha = AssetImporter::sha256(mp3.path);
    const fs::path exported = fs::path(directory.path()) / "measure";
    fs::create_directory(exported);
    // create_directory() leaves the mode to the umask, so it is set to 0700 explicitly.
    fs::permissions(exported, fs::perms::owner_all, fs::perm_options::replace);
    const std::vector<std::string> arguments = {"mp3-measurement-pcm", mp3.path, sha, exported.string()};

    const std::string document = documentOf(runProcess(directory.path(), tool, arguments));
    const JsonObjectReader printed = JsonObjectReader::parse(document);
    // The exact key list again, checked before the document is decoded.
    EXPECT_EQ(printed.keys(),
              (std::vector<std::string>{"algorithm", "decodedMonoSHA256", "decodedStereoSHA256", "frames",
                                        "monoSamplePeak", "native", "samplePeak", "sampleRate", "sourceSHA256"}));
    const PlaybackMP3Inspection inspection = PlaybackMP3Inspection::fromJson(printed);
    EXPECT_EQ(inspection.sourceSHA256, sha);
    EXPECT_EQ(inspection.sampleRate, 48000);
    EXPECT_EQ(inspection.frames, 24000);
    // The files hold exactly the samples the printed digests describe.
    EXPECT_EQ(fs::file_size(exported / "stereo.f32le"), 24000U * 8);
    // One 4-byte float per frame gives 96000 bytes; the stereo file has two per frame and is twice
    // as large.
    EXPECT_EQ(fs::file_size(exported / "mono.f32le"), 24000U * 4);
    EXPECT_EQ(AssetImporter::sha256(exported / "stereo.f32le"), inspection.decodedStereoSHA256);
    EXPECT_EQ(AssetImporter::sha256(exported / "mono.f32le"), inspection.decodedMonoSHA256);

    // The export never overwrites: the directory is no longer empty.
    expectFailure(runProcess(directory.path(), tool, arguments), "second export");
}

}  // namespace
}  // namespace sorvanti
