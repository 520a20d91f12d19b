/*
 * Exercises the import of an audio file into a store directory and the later verification of what
 * was published. An import copies the source, converts it to 48 kHz stereo, verifies the result
 * inside the store's .staging directory and then renames it to a name made from the source's
 * SHA-256 and the converter's identifier. The tests judge the outcome by the returned asset, the
 * error case and the names left in the store. The phase callback doubles as a hook: tests use it
 * to throw, change the source, publish a rival directory or hold two processes at a known point.
 * Fault injection covers failing fsync and rename calls.
 */
#include "SorvantiAudio/Assets/AssetImporter.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <vector>

#include "Fixtures/MP3Fixtures.h"
#include "Fixtures/ScratchDirectory.h"
#include "Fixtures/SystemCallFaultInjector.h"
#include "Fixtures/WAVFixtures.h"
#include "SorvantiSupport/FileSystem.h"

namespace sorvanti {
namespace {

namespace fs = std::filesystem;
using fixtures::WAVEncoding;
using fixtures::WAVFixtureSpec;
using fixtures::writeWAVFixture;
using testing::ScratchDirectory;

// Allows sources up to 1 GiB (1 << 30 bytes) and the largest permitted output, with no reserve, so
// that a test using these limits fails for the reason it sets up and not for a limit.
AssetImportLimits defaultLimits() { return AssetImportLimits(1 << 30, AssetImportLimits::largestOutputFrames, 0); }

// Runs the action and returns the case of the AssetImportError it throws. Other exception types
// pass through to the calling test, so a JsonError or PosixError is not mistaken for an import
// error.
template <typename F>
AssetImportError::Case importErrorOf(F&& action) {
    try {
        action();
    } catch (const AssetImportError& error) {
        return error.errorCase();
    }
    // Records the failure without returning, since the fatal gtest macros need a void function.
    // The value returned below just satisfies the signature; the test has failed by then, even if
    // it expected invalidLimits.
    ADD_FAILURE() << "no AssetImportError";
    return AssetImportError::Case::invalidLimits;
}

// Results are compared directly with literal lists, so the tests depend on the order listDirectory
// gives and on it including dot names such as .staging.
std::vector<std::string> entries(const fs::path& directory) { return posix::listDirectory(directory); }

// One source to generate; frames counts at the source's own rate, not at 48 kHz.
struct IngestCase {
    std::int64_t rate;
    int channels;
    std::int64_t frames;
};

class AssetIngestTest : public ::testing::TestWithParam<IngestCase> {};

TEST_P(AssetIngestTest, PublishesAVerifiedDirectoryAndReusesIt) {
    const IngestCase& c = GetParam();
    ScratchDirectory scratch;
    const fs::path source = scratch / "source.wav";
    writeWAVFixture(source, c.rate, c.channels, c.frames);
    const fs::path store = scratch / "store";

    std::vector<AssetImportPhase> phases;
    const ImportedAsset asset =
        AssetImporter::ingest(source, store, defaultLimits(), std::nullopt, [&](AssetImportPhase p) { phases.push_back(p); });

    // The digest is computed from the source separately from the import. Because the directory
    // name is built from it, the same bytes lead to the same directory on a later import.
    const std::string hash = AssetImporter::sha256(source);
    EXPECT_EQ(asset.directory, store / (hash + "-pcm48-stereo-f32-v1"));
    EXPECT_FALSE(asset.reused);
    // The expected length scales with the rate: 44100 frames at 44100 Hz give 48000, 30000 at
    // 48000 Hz stay 30000, and 50000 at 22050 Hz give about 108843.5. The two frames of tolerance
    // leave room for rounding and the resampler's edges.
    const double ideal = static_cast<double>(c.frames) * 48000.0 / static_cast<double>(c.rate);
    EXPECT_LE(std::fabs(static_cast<double>(asset.manifest.frames) - ideal), 2.0);
    EXPECT_EQ(asset.manifest.sourceSampleRate, static_cast<double>(c.rate));
    EXPECT_EQ(asset.manifest.sourceChannels, static_cast<std::uint32_t>(c.channels));
    EXPECT_EQ(asset.manifest.sourceSHA256, hash);
    EXPECT_EQ(asset.manifest.converterVersion, "pcm48-stereo-f32-v1");
    EXPECT_EQ(asset.manifest.pcmSHA256, AssetImporter::sha256(asset.pcmURL()));
    // The lower bound catches a conversion that yields silence or a strongly attenuated signal,
    // which the frame count would not reveal.
    EXPECT_GT(asset.manifest.samplePeak, 0.4);
    EXPECT_LE(asset.manifest.samplePeak, 1.0);
    EXPECT_EQ(testing::readTestFile(asset.originalURL()), testing::readTestFile(source));
    // The exact list also proves that no temporary file was published along with the three
    // expected ones.
    EXPECT_EQ((std::vector<std::string>{"manifest.json", "original", "playback.caf"}), entries(asset.directory));
    // The staging directory itself stays in the store after an import; just its contents must be
    // gone.
    EXPECT_TRUE(entries(store / ".staging").empty());
    ASSERT_FALSE(phases.empty());
    EXPECT_EQ(phases.front(), AssetImportPhase::copyingOriginal);
    EXPECT_EQ(phases.back(), AssetImportPhase::publishing);
    // The enumerators are declared in the order the phases run, so a sorted list means the import
    // never stepped back. Repeats are allowed, as copying may report more than once.
    EXPECT_TRUE(std::is_sorted(phases.begin(), phases.end()));

    const ImportedAsset checked = AssetImporter::verified(asset.directory, hash, asset.manifest.frames, false);
    EXPECT_EQ(checked, asset);
    // The frame limit of verification is inclusive.
    EXPECT_EQ(importErrorOf([&] { AssetImporter::verified(asset.directory, hash, asset.manifest.frames - 1, false); }),
              AssetImportError::Case::corruptCache);

    // The second import passes the known digest and must find the published directory before
    // converting anything.
    phases.clear();
    const ImportedAsset again =
        AssetImporter::ingest(source, store, defaultLimits(), hash, [&](AssetImportPhase p) { phases.push_back(p); });
    EXPECT_TRUE(again.reused);
    EXPECT_EQ(again.directory, asset.directory);
    EXPECT_EQ(again.manifest, asset.manifest);
    // A reused asset reports no phase after copying. The check also holds if no phase was reported
    // at all.
    EXPECT_TRUE(std::all_of(phases.begin(), phases.end(), [](auto p) { return p == AssetImportPhase::copyingOriginal; }));
    EXPECT_TRUE(entries(store / ".staging").empty());
}

// The three sources need different work: 44100 Hz mono needs resampling and a second channel,
// 48000 Hz stereo needs neither, and 22050 Hz stereo needs resampling alone.
INSTANTIATE_TEST_SUITE_P(Sources, AssetIngestTest,
                         ::testing::Values(IngestCase {44100, 1, 44100}, IngestCase {48000, 2, 30000},
                                           IngestCase {22050, 2, 50000}),
                         [](const ::testing::TestParamInfo<IngestCase>& info) {
                             // Gives names such as Rate44100Channels1. gtest requires unique
                             // names, and the frame count is not part of them, so a new case must
                             // differ in rate or channels.
                             return "Rate" + std::to_string(info.param.rate) + "Channels" +
                                    std::to_string(info.param.channels);
                         });

// Starts each test from a freshly published, valid asset, which the test then damages on disk.
// asset_ and hash_ keep the values from the time of publishing, so they serve as the reference
// afterwards.
class PublishedAssetTest : public ::testing::Test {
protected:
    void SetUp() override {
        source_ = scratch_ / "source.wav";
        writeWAVFixture(source_, 44100, 2, 20000);
        asset_ = AssetImporter::ingest(source_, scratch_ / "store", defaultLimits());
        hash_ = asset_.manifest.sourceSHA256;
    }
    // The limit of 1 << 30 frames is far above the length of the asset, so a corruptCache result
    // comes from the damage and not from the frame limit.
    AssetImportError::Case verifyError() {
        return importErrorOf([&] { AssetImporter::verified(asset_.directory, hash_, 1 << 30, false); });
    }
    // Applies the change to a copy of the manifest held in memory, not to the file on disk.
    // Successive calls therefore do not add up: each written manifest differs from the published
    // one by its own change alone.
    void rewriteManifest(const std::function<void(AssetManifest&)>& change) {
        AssetManifest manifest = asset_.manifest;
        change(manifest);
        fs::remove(asset_.directory / "manifest.json");
        testing::writeTestFile(asset_.directory / "manifest.json", manifest.encoded());
    }

    ScratchDirectory scratch_;
    fs::path source_;
    ImportedAsset asset_;
    std::string hash_;
};

TEST_F(PublishedAssetTest, OneFlippedByteOfThePlaybackFileIsCorruptCache) {
    std::string bytes = testing::readTestFile(asset_.pcmURL());
    // Flips one bit and keeps the length, so a comparison of file sizes would miss the damage and
    // the contents have to be checked.
    bytes[bytes.size() - 3] ^= 0x01;
    fs::remove(asset_.pcmURL());
    testing::writeTestFile(asset_.pcmURL(), bytes);
    EXPECT_EQ(verifyError(), AssetImportError::Case::corruptCache);
    // A second import of the source finds the damaged directory and leaves it as it is.
    EXPECT_EQ(importErrorOf([&] { AssetImporter::ingest(source_, scratch_ / "store", defaultLimits()); }),
              AssetImportError::Case::corruptCache);
    // The refused import must neither repair nor replace the damaged file.
    EXPECT_EQ(testing::readTestFile(asset_.pcmURL()), bytes);
}

TEST_F(PublishedAssetTest, ManifestMismatchesAreCorruptCache) {
    // Each entry alters one field. nextafter moves the peak by the smallest step a double allows,
    // so the peak must match exactly and not within a tolerance. The digest change swaps its first
    // character for another valid hex digit, so it stays well formed and fails by its value.
    const std::vector<std::function<void(AssetManifest&)>> changes = {
        [](AssetManifest& m) { m.samplePeak = std::nextafter(m.samplePeak, 2.0); },
        [](AssetManifest& m) { m.frames += 1; },
        [](AssetManifest& m) { m.sourceBytes += 1; },
        [](AssetManifest& m) { m.schemaVersion = 2; },
        [](AssetManifest& m) { m.converterVersion = "PCM48-stereo-f32-v1"; },
        [](AssetManifest& m) { m.sampleRate = 44100; },
        [](AssetManifest& m) { m.pcmSHA256[0] = m.pcmSHA256[0] == 'a' ? 'b' : 'a'; },
    };
    for (std::size_t i = 0; i < changes.size(); ++i) {
        rewriteManifest(changes[i]);
        EXPECT_EQ(verifyError(), AssetImportError::Case::corruptCache) << "change " << i;
    }
    // The outside converter's identifier verifies, but is not adopted before converting.
    rewriteManifest([](AssetManifest& m) { m.converterVersion = "ffmpeg-pcm48-stereo-f32-v1"; });
    EXPECT_NO_THROW(AssetImporter::verified(asset_.directory, hash_, 1 << 30, false));
    EXPECT_EQ(importErrorOf([&] { AssetImporter::ingest(source_, scratch_ / "store", defaultLimits()); }),
              AssetImportError::Case::corruptCache);
}

TEST_F(PublishedAssetTest, DirectoryNameAndManifestSizeAreChecked) {
    // Upper-case hex spells the same digest, yet it is refused both as the expected hash and,
    // further down, as part of the directory name. Comparison is by exact text.
    std::string upper = hash_;
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    EXPECT_EQ(importErrorOf([&] { AssetImporter::verified(asset_.directory, upper, 1 << 30, false); }),
              AssetImportError::Case::corruptCache);
    const fs::path renamed = scratch_ / "store" / (upper + "-pcm48-stereo-f32-v1");
    fs::rename(asset_.directory, renamed);
    EXPECT_EQ(importErrorOf([&] { AssetImporter::verified(renamed, hash_, 1 << 30, false); }),
              AssetImportError::Case::corruptCache);
    // The manifest checks below work on asset_.directory, so the original name has to be back in
    // place first.
    fs::rename(renamed, asset_.directory);

    // Padding with white space keeps the document; 65536 bytes are read, 65537 are not.
    const std::string encoded = asset_.manifest.encoded();
    for (std::size_t size : {std::size_t {65536}, std::size_t {65537}}) {
        fs::remove(asset_.directory / "manifest.json");
        // The subtraction is unsigned and relies on the encoded manifest being shorter than 65536
        // bytes.
        testing::writeTestFile(asset_.directory / "manifest.json", encoded + std::string(size - encoded.size(), ' '));
        if (size == 65536) {
            EXPECT_NO_THROW(AssetImporter::verified(asset_.directory, hash_, 1 << 30, false));
        } else {
            EXPECT_EQ(verifyError(), AssetImportError::Case::corruptCache);
        }
    }
    // An extra key is ignored; a missing key is a decoding failure.
    JsonValue extra = asset_.manifest.json();
    extra["note"] = "x";
    fs::remove(asset_.directory / "manifest.json");
    testing::writeTestFile(asset_.directory / "manifest.json", writeJson(extra));
    EXPECT_NO_THROW(AssetImporter::verified(asset_.directory, hash_, 1 << 30, false));
    JsonValue missing = asset_.manifest.json();
    missing.erase("converterOS");
    fs::remove(asset_.directory / "manifest.json");
    testing::writeTestFile(asset_.directory / "manifest.json", writeJson(missing));
    // A decoding failure surfaces as JsonError, not as an AssetImportError, so importErrorOf
    // cannot be used here.
    EXPECT_THROW(AssetImporter::verified(asset_.directory, hash_, 1 << 30, false), JsonError);
}

TEST_F(PublishedAssetTest, ADirectoryPublishedMeanwhileIsAdoptedAfterVerification) {
    // Another import publishes the same source while this one converts; its directory was made
    // by the outside converter, which is accepted at this point.
    rewriteManifest([](AssetManifest& m) { m.converterVersion = "ffmpeg-pcm48-stereo-f32-v1"; });
    // The second store does not hold this source yet, so the import runs its conversion instead of
    // reusing a directory at the start.
    const fs::path otherStore = scratch_ / "other";
    const fs::path target = otherStore / asset_.directory.filename();
    const ImportedAsset adopted =
        AssetImporter::ingest(source_, otherStore, defaultLimits(), hash_, [&](AssetImportPhase phase) {
            // The publishing phase is reported after the conversion but before the import's own
            // rename. Moving the finished directory to the target at this moment makes that rename
            // find its name taken.
            if (phase == AssetImportPhase::publishing) fs::rename(asset_.directory, target);
        });
    // The asset counts as reused although this call did convert, because the directory it returns
    // is the other import's. The converter version below confirms whose files were kept.
    EXPECT_TRUE(adopted.reused);
    EXPECT_EQ(adopted.directory, target);
    EXPECT_EQ(adopted.manifest.converterVersion, "ffmpeg-pcm48-stereo-f32-v1");
    EXPECT_TRUE(entries(otherStore / ".staging").empty());
}

TEST(AssetImporterTest, SourceChecksComeBeforeAnyWrite) {
    ScratchDirectory scratch;
    const fs::path store = scratch / "store";
    const fs::path source = scratch / "source.wav";
    writeWAVFixture(source, 48000, 1, 1000);
    const auto size = static_cast<std::int64_t>(fs::file_size(source));
    testing::writeTestFile(scratch / "empty", "");
    // The link points to a valid WAV file, so its refusal is due to the link itself and not to the
    // contents.
    fs::create_symlink(source, scratch / "link.wav");

    EXPECT_EQ(importErrorOf([&] { AssetImporter::ingest(scratch / "empty", store, defaultLimits()); }),
              AssetImportError::Case::invalidSource);
    EXPECT_EQ(importErrorOf([&] { AssetImporter::ingest(scratch / "link.wav", store, defaultLimits()); }),
              AssetImportError::Case::invalidSource);
    EXPECT_EQ(importErrorOf([&] { AssetImporter::ingest(scratch / "missing", store, defaultLimits()); }),
              AssetImportError::Case::invalidSource);
    EXPECT_EQ(importErrorOf([&] {
                  // The limit is one byte below the size of the source, the smallest excess that
                  // must be refused.
                  AssetImporter::ingest(source, store, AssetImportLimits(size - 1, 48000, 0));
              }),
              AssetImportError::Case::sourceTooLarge);
    // A digest in upper case can be rejected from its form alone, before the source is copied.
    std::string upperHash = AssetImporter::sha256(source);
    std::transform(upperHash.begin(), upperHash.end(), upperHash.begin(), ::toupper);
    EXPECT_EQ(importErrorOf([&] { AssetImporter::ingest(source, store, defaultLimits(), upperHash); }),
              AssetImportError::Case::hashMismatch);
    // The store directory is created by the import, so its absence shows that all the refusals
    // above came before the first write.
    EXPECT_FALSE(fs::exists(store));

    // Exactly the limit is accepted; a wrong but well-formed digest is refused after the copy.
    EXPECT_EQ(importErrorOf([&] {
                  AssetImporter::ingest(source, store, AssetImportLimits(size, 48000, 0), std::string(64, '0'));
              }),
              AssetImportError::Case::hashMismatch);
    EXPECT_TRUE(entries(store / ".staging").empty());
    EXPECT_NO_THROW(AssetImporter::ingest(source, store, AssetImportLimits(size, 48000, 0)));
}

TEST(AssetImporterTest, FailuresRemoveTheStagingDirectory) {
    ScratchDirectory scratch;
    const fs::path store = scratch / "store";
    const fs::path source = scratch / "source.wav";
    writeWAVFixture(source, 48000, 2, 5000);
    // Stop does not derive from std::exception. The test thus shows that cleanup does not depend
    // on the exception's type and that an exception from the callback reaches the caller
    // unchanged.
    struct Stop {};
    EXPECT_THROW(AssetImporter::ingest(source, store, defaultLimits(), std::nullopt,
                                       [](AssetImportPhase p) {
                                           if (p == AssetImportPhase::verifying) throw Stop {};
                                       }),
                 Stop);
    EXPECT_TRUE(entries(store / ".staging").empty());
    // The staging directory is the sole entry, so nothing was published under a final name.
    EXPECT_EQ(entries(store), std::vector<std::string> {".staging"});

    testing::writeTestFile(scratch / "notes.txt", "not audio at all, just words\n");
    EXPECT_EQ(importErrorOf([&] { AssetImporter::ingest(scratch / "notes.txt", store, defaultLimits()); }),
              AssetImportError::Case::unsupportedFormat);
    EXPECT_TRUE(entries(store / ".staging").empty());
}

TEST(AssetImporterTest, ASourceThatChangesDuringTheCopyIsRefused) {
    ScratchDirectory scratch;
    const fs::path store = scratch / "store";
    const fs::path source = scratch / "source.wav";
    writeWAVFixture(source, 48000, 2, 100000);  // two chunks at least
    int chunks = 0;
    EXPECT_EQ(importErrorOf([&] {
                  AssetImporter::ingest(source, store, defaultLimits(), std::nullopt, [&](AssetImportPhase p) {
                      // The counter advances during copying alone, so the append happens once, at
                      // the first report. The temporary stream closes at the end of the statement,
                      // which puts the four extra bytes in the file before copying goes on.
                      if (p == AssetImportPhase::copyingOriginal && chunks++ == 0) {
                          std::ofstream(source, std::ios::app) << "more";
                      }
                  });
              }),
              AssetImportError::Case::sourceChanged);
    EXPECT_TRUE(entries(store / ".staging").empty());
    EXPECT_EQ(entries(store), std::vector<std::string> {".staging"});
}

TEST(AssetImporterTest, NothingIsPublishedUnlessEveryFileAndTheStagingDirectoryAreSynced) {
    // fsyncs before the rename: the manifest's temporary file and its directory, original,
    // playback.caf, manifest.json, then the staging directory.
    for (int skip = 0; skip < 6; ++skip) {
        ScratchDirectory scratch;
        const fs::path store = scratch / "store";
        const fs::path source = scratch / "source.wav";
        writeWAVFixture(source, 48000, 2, 2000);
        // Lets skip calls succeed and then fails one with EIO: skip 0 hits the manifest's
        // temporary file, skip 3 playback.caf and skip 5 the staging directory. The injector is
        // created after the fixture is written, so that the fixture's own calls cannot shift the
        // count.
        testing::SystemCallFaultInjector fault(posix::SystemCall::fsync, EIO, skip, 1);
        EXPECT_THROW(AssetImporter::ingest(source, store, defaultLimits()), posix::PosixError) << skip;
        // Shows that the exception came from the injected fault. If the number of fsyncs before
        // the rename changes, the loop bound has to change with it.
        EXPECT_EQ(fault.failures(), 1);
        EXPECT_EQ(entries(store), std::vector<std::string> {".staging"}) << skip;
        EXPECT_TRUE(entries(store / ".staging").empty());
    }
}

TEST(AssetImporterTest, AFailedRenameIsPublishFailed) {
    ScratchDirectory scratch;
    const fs::path store = scratch / "store";
    const fs::path source = scratch / "source.wav";
    writeWAVFixture(source, 48000, 2, 2000);
    {
        // The suffix aims the fault at the rename to the published name, which ends in it. The
        // enclosing block ends the injector's life before the retry below.
        testing::SystemCallFaultInjector fault(posix::SystemCall::rename, EXDEV, 0, 1, "-pcm48-stereo-f32-v1");
        EXPECT_EQ(importErrorOf([&] { AssetImporter::ingest(source, store, defaultLimits()); }),
                  AssetImportError::Case::publishFailed);
    }
    EXPECT_EQ(entries(store), std::vector<std::string> {".staging"});
    EXPECT_TRUE(entries(store / ".staging").empty());
    // The failed attempt must leave nothing that a retry could take for a published asset, so this
    // import has to make the directory itself.
    EXPECT_FALSE(AssetImporter::ingest(source, store, defaultLimits()).reused);
}

TEST(AssetImporterTest, AnMP3SourceIsDecodedGapless) {
    ScratchDirectory scratch;
    fixtures::MP3FixtureSpec recipe;
    recipe.sampleRate = 48000;
    recipe.frames = 24000;
    fixtures::MP3Fixture mp3 = fixtures::makeMP3Fixture(scratch.path().string(), recipe);
    const ImportedAsset asset = AssetImporter::ingest(mp3.path, scratch / "store", defaultLimits());
    // An MP3 encoder adds delay and padding around the signal. The source is already at 48000 Hz,
    // so no resampling blurs the length, and the count must be exactly the 24000 frames that were
    // encoded.
    EXPECT_EQ(asset.manifest.frames, 24000);
    EXPECT_EQ(asset.manifest.sourceSampleRate, 48000.0);
}

TEST(AssetImporterTest, ConcurrentProcessesPublishOnce) {
    ScratchDirectory scratch;
    const fs::path store = scratch / "store";
    const fs::path source = scratch / "source.wav";
    writeWAVFixture(source, 44100, 2, 88200);
    // Both children convert before either publishes: each stops at "verifying" until the parent
    // has seen both there, so the race is decided by the exclusive rename every time.
    int arrived[2];
    ASSERT_EQ(::pipe(arrived), 0);
    // The parent writes to release to let the child go on, and the child reports its outcome
    // through result. The arrived pipe is shared by both children, as the parent needs just the
    // number of arrivals.
    struct Child {
        pid_t pid = -1;
        int release[2] = {-1, -1};
        int result[2] = {-1, -1};
    };
    std::vector<Child> children(2);
    // The parent closes its write end of each result pipe right after the fork. The second child
    // therefore does not inherit the first one's write end, which would delay the end of file the
    // parent reads for.
    for (Child& child : children) {
        ASSERT_EQ(::pipe(child.release), 0);
        ASSERT_EQ(::pipe(child.result), 0);
        child.pid = ::fork();
        ASSERT_GE(child.pid, 0);
        // The child must leave through _exit: returning would run the rest of the test suite a
        // second time, and normal cleanup would act on the scratch directory the parent still
        // uses.
        if (child.pid == 0) {
            // gtest failures recorded in a child are lost to the parent, so the outcome travels
            // back as one line of text.
            std::string line;
            bool reached = false;
            try {
                ImportedAsset asset = AssetImporter::ingest(source, store, defaultLimits(), std::nullopt,
                                                            [&](AssetImportPhase phase) {
                                                                if (phase != AssetImportPhase::verifying) return;
                                                                // Set before the arrival byte is written, so the
                                                                // fallback after the import does not send a second
                                                                // one and have the parent count this child twice.
                                                                reached = true;
                                                                char byte = 1;
                                                                (void)!::write(arrived[1], &byte, 1);
                                                                (void)!::read(child.release[0], &byte, 1);
                                                            });
                line = (asset.reused ? "reused " : "made ") + asset.directory.string();
            } catch (const std::exception& error) {
                line = std::string("error ") + error.what();
            }
            if (!reached) {  // never leave the parent waiting
                char byte = 1;
                (void)!::write(arrived[1], &byte, 1);
            }
            (void)!::write(child.result[1], line.data(), line.size());
            ::_exit(0);
        }
        ::close(child.result[1]);
    }
    char byte = 0;
    // Waits for one byte from each child, in either order, before releasing any of them. Releasing
    // the first arrival early would let it publish while the other is still converting.
    for (int i = 0; i < 2; ++i) ASSERT_EQ(::read(arrived[0], &byte, 1), 1);
    for (Child& child : children) ASSERT_EQ(::write(child.release[1], &byte, 1), 1);
    std::vector<std::string> results;
    // Reads each pipe to its end before waiting for the process, since a child blocked on a full
    // pipe would never exit.
    for (Child& child : children) {
        std::string text;
        char buffer[4096];
        ssize_t n = 0;
        while ((n = ::read(child.result[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
        int status = 0;
        ::waitpid(child.pid, &status, 0);
        for (int fd : {child.result[0], child.release[0], child.release[1]}) ::close(fd);
        results.push_back(text);
    }
    ::close(arrived[0]);
    ::close(arrived[1]);
    const std::string directory = (store / (AssetImporter::sha256(source) + "-pcm48-stereo-f32-v1")).string();
    // Either child may win the rename, so the lines are sorted to give one expected list: "made"
    // comes before "reused".
    std::sort(results.begin(), results.end());
    EXPECT_EQ(results, (std::vector<std::string> {"made " + directory, "reused " + directory}));
    EXPECT_TRUE(entries(store / ".staging").empty());
    // The two entries are .staging and the single published directory.
    EXPECT_EQ(entries(store).size(), 2U);
    EXPECT_NO_THROW(AssetImporter::verified(directory, AssetImporter::sha256(source), 1 << 30, false));
}

TEST(AssetImporterTest, LimitsAreValidated) {
    struct Case {
        std::int64_t sourceBytes, outputFrames, reserve;
        bool valid;
    };
    // 2^40 is the upper bound for both the source size and the reserve.
    const std::int64_t tera = std::int64_t {1} << 40;
    // The valid rows take the lowest and the highest value of all three ranges together. Each
    // invalid row moves one value a single step out of its range, so a missing check shows up by
    // itself. The frame limit of 4147200000 is 24 hours at 48000 frames a second (86400 * 48000).
    for (const Case& c : std::vector<Case> {{1, 1, 0, true},
                                            {tera, 4147200000, tera, true},
                                            {0, 1, 0, false},
                                            {tera + 1, 1, 0, false},
                                            {1, 0, 0, false},
                                            {1, 4147200001, 0, false},
                                            {1, 1, -1, false},
                                            {1, 1, tera + 1, false}}) {
        if (c.valid) {
            EXPECT_NO_THROW(AssetImportLimits(c.sourceBytes, c.outputFrames, c.reserve));
        } else {
            EXPECT_EQ(importErrorOf([&] { AssetImportLimits(c.sourceBytes, c.outputFrames, c.reserve); }),
                      AssetImportError::Case::invalidLimits)
                << c.sourceBytes << " " << c.outputFrames << " " << c.reserve;
        }
    }
}

// Identifiers are matched as exact text: a different letter case, a leading space or a trailing
// newline makes them unknown.
TEST(AssetImporterTest, SupportsExactlyTwoConverters) {
    EXPECT_TRUE(AssetImporter::supportsConverter("pcm48-stereo-f32-v1"));
    EXPECT_TRUE(AssetImporter::supportsConverter("ffmpeg-pcm48-stereo-f32-v1"));
    EXPECT_FALSE(AssetImporter::supportsConverter("pcm48-Stereo-f32-v1"));
    EXPECT_FALSE(AssetImporter::supportsConverter(" pcm48-stereo-f32-v1"));
    EXPECT_FALSE(AssetImporter::supportsConverter("pcm48-stereo-f32-v1\n"));
}

}  // namespace
}  // namespace sorvanti
