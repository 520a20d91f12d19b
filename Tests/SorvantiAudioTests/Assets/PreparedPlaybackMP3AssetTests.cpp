/*
 * Follows an MP3 from native inspection to 48 kHz playback and checks each stage against the
 * others. A generated file is inspected into a native asset, which is prepared into a 48 kHz asset
 * that hands out a frame source or is exported as raw stereo and mono float files. The one-pass
 * type has to give the same results and failures as those two stages while decoding once. Tests
 * share a temporary directory and a fake platform, whose hooks act during a decoder read or
 * reshape samples, so the order of installing a hook and calling a stage matters. The digest and
 * JSON tests build their values by hand and touch no MP3.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>

#include "Fixtures/FakeMP3FilePlatform.h"
#include "Fixtures/MP3Fixtures.h"
#include "SorvantiAudio/Assets/AudioFileFailure.h"
#include "SorvantiAudio/Assets/MP3AssetFailure.h"
#include "SorvantiAudio/Assets/PlaybackMP3MeasurementExport.h"
#include "SorvantiAudio/Assets/PlaybackPCMDigest.h"
#include "SorvantiAudio/Assets/PreparedPlaybackMP3Asset.h"
#include "SorvantiSupport/Sha256.h"

namespace sorvanti {
namespace {

// Fails when f throws nothing or throws an E with another case. An exception of a different type
// is not caught here and goes on to the caller.
template <typename E>
void expectCase(const std::function<void()>& f, typename E::Case expected, const std::string& context = {}) {
    try {
        f();
        ADD_FAILURE() << "no error " << context;
    } catch (const E& error) {
        EXPECT_EQ(error, expected) << error.what() << " " << context;
    }
}

// Hidden names are kept and only the two standing entries are dropped, so an empty result means
// that the directory holds nothing at all.
std::vector<std::string> entries(const std::string& directory) {
    std::vector<std::string> names;
    DIR* d = ::opendir(directory.c_str());
    while (const dirent* e = ::readdir(d)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    }
    ::closedir(d);
    return names;
}

std::string makeDirectory(const std::string& path, mode_t mode) {
    EXPECT_EQ(::mkdir(path.c_str(), 0700), 0);
    // The mode given to mkdir is cut down by the process umask, so chmod sets the exact bits that
    // the export tests depend on.
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    return path;
}

// GoogleTest builds a new fixture object for each test, so a hook set on the platform in one test
// cannot reach another.
class PlaybackMP3Test : public ::testing::Test {
protected:
    fixtures::TemporaryDirectory dir;
    std::shared_ptr<fixtures::FakeMP3FilePlatform> platform = std::make_shared<fixtures::FakeMP3FilePlatform>();

    // Writes an MP3 of the given shape and inspects it through the shared fake platform. The hash
    // passed in is computed from the file just written, so the two agree unless a test changes the
    // file later.
    PreparedMP3Asset inspect(const std::string& name, std::int64_t rate, int channels, std::int64_t frames) {
        fixtures::MP3FixtureSpec recipe;
        recipe.name = name;
        recipe.sampleRate = rate;
        recipe.channels = channels;
        recipe.frames = frames;
        auto fixture = fixtures::makeMP3Fixture(dir.path(), recipe);
        return PreparedMP3Asset::inspect(fixture.path, sha256HexOfFile(fixture.path), 1 << 22, 60, platform);
    }
};

TEST_F(PlaybackMP3Test, PrepareAt44100ResamplesAndExportMatchesTheDigests) {
    const std::int64_t n = 50000;
    PreparedMP3Asset native = inspect("stereo44", 44100, 2, n);
    PreparedPlaybackMP3Asset prepared = PreparedPlaybackMP3Asset::prepare(native);
    const PlaybackMP3Inspection& inspection = prepared.inspection();
    // The length is n * 160 / 147 rounded up: 50000 frames give 54421.8, so 54422 are expected.
    EXPECT_EQ(inspection.frames, (n * 160 + 146) / 147);
    EXPECT_EQ(inspection.sampleRate, 48000);
    EXPECT_EQ(inspection.algorithm, "blackman-sinc96-rational147-160-v1");
    EXPECT_EQ(inspection.sourceSHA256, native.inspection().sourceSHA256);
    EXPECT_EQ(inspection.native, native.inspection());
    // Resampling changes the samples, so the playback digest must not be the native one carried
    // over. The 48 kHz test below expects the opposite.
    EXPECT_NE(inspection.decodedStereoSHA256, native.inspection().decodedStereoSHA256);
    EXPECT_GT(inspection.samplePeak, 0.3);
    EXPECT_GT(inspection.monoSamplePeak, 0.0);
    // Preparation alone does not make an asset qualified for playback.
    EXPECT_FALSE(prepared.isPlaybackQualified());

    auto source = prepared.makeSource();
    // The source id is built from the stereo digest, so sources with different audio get different
    // ids.
    EXPECT_EQ(source->id(), "mp3-48k-" + inspection.decodedStereoSHA256);
    EXPECT_EQ(source->frameCount(), inspection.frames);

    std::string out = makeDirectory(dir.file("export"), 0700);
    PlaybackMP3MeasurementExport::write(prepared, out);
    const std::string stereo = out + "/stereo.f32le";
    const std::string mono = out + "/mono.f32le";
    // Hashing the written files ties the export to the digests that preparation recorded, so both
    // must produce the same bytes in the same order.
    EXPECT_EQ(fixtures::sha256sumOfFile(stereo), inspection.decodedStereoSHA256);
    EXPECT_EQ(fixtures::sha256sumOfFile(mono), inspection.decodedMonoSHA256);
    struct stat st {};
    ASSERT_EQ(::stat(stereo.c_str(), &st), 0);
    // A stereo frame is two 4-byte floats, 8 bytes in all, and a mono frame is one float, 4 bytes.
    // Both files must be readable and writable by their owner alone.
    EXPECT_EQ(st.st_size, inspection.frames * 8);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(mono.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, inspection.frames * 4);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // The mono file is the float down-mix of the stereo file.
    auto s = fixtures::readFileBytes(stereo);
    auto m = fixtures::readFileBytes(mono);
    // A step of 997 looks at about 55 of the 54422 frames, spread over the whole file.
    for (std::size_t i = 0; i < static_cast<std::size_t>(inspection.frames); i += 997) {
        float l, r, down;
        std::memcpy(&l, &s[8 * i], 4);
        std::memcpy(&r, &s[8 * i + 4], 4);
        std::memcpy(&down, &m[4 * i], 4);
        // The sum is rounded to float before it is halved. The comparison is exact, so a mix done
        // in another precision or order could differ in the last bit.
        float sum = l + r;
        EXPECT_EQ(down, sum * 0.5f);
    }

    // A complete export leaves the directory non-empty: a second one is refused.
    expectCase<MP3AssetFailure>([&] { PlaybackMP3MeasurementExport::write(prepared, out); }, MP3AssetFailure::Case::invalidFile);
}

TEST_F(PlaybackMP3Test, At48000ThePathIsTheIdentity) {
    PreparedMP3Asset native = inspect("mono48", 48000, 1, 20000);
    PreparedPlaybackMP3Asset prepared = PreparedPlaybackMP3Asset::prepare(native);
    EXPECT_EQ(prepared.inspection().algorithm, "identity48-v1");
    EXPECT_EQ(prepared.inspection().frames, 20000);
    // At 48 kHz no sample may change, so the playback digest equals the native stereo digest even
    // though the input has one channel.
    EXPECT_EQ(prepared.inspection().decodedStereoSHA256, native.inspection().decodedStereoSHA256);
    // A mono file's down-mix is its channel itself.
    auto decoder = MP3FilePlatform::system()->openDecoder(native.path());
    // One channel of 20000 floats is the 80000 bytes hashed below. The read has to deliver all of
    // them in one call, or the rest of the buffer would still be zeros.
    std::vector<float> channel(20000);
    std::vector<float*> channels = {channel.data()};
    ASSERT_EQ(decoder->read(channels, 20000), 20000);
    EXPECT_EQ(prepared.inspection().decodedMonoSHA256, Sha256::hex(std::string_view(reinterpret_cast<const char*>(channel.data()), 80000)));
    // With both stereo channels equal to x, the mix (x + x) * 0.5 is x again, so the two peaks
    // match exactly.
    EXPECT_EQ(prepared.inspection().monoSamplePeak, prepared.inspection().samplePeak);
}

// Serves a fixed list of frames at 48 kHz, so that a digest can be compared with bytes worked out
// by hand. It does no range check: callers must stay within frameCount().
class FixedSource final : public PCMFrameSource {
public:
    explicit FixedSource(std::vector<StereoFrame> frames) : frames_(std::move(frames)) {}
    const std::string& id() const override { return id_; }
    std::int64_t sampleRate() const override { return 48000; }
    std::int64_t frameCount() const override { return static_cast<std::int64_t>(frames_.size()); }
    StereoFrame frame(std::int64_t at) const override { return frames_[static_cast<std::size_t>(at)]; }

private:
    std::string id_ = "fixed";
    std::vector<StereoFrame> frames_;
};

TEST(PlaybackPCMDigest, OppositeFullScaleSamplesMixToSilence) {
    FixedSource source({StereoFrame(1.0f, -1.0f), StereoFrame(0.25f, 0.5f)});
    PlaybackPCMDigest digest(true);
    digest.addBlock(source, 0, 2);
    // The mix is (left + right) * 0.5: 1.0 and -1.0 give 0, and 0.25 and 0.5 give 0.375.
    const float expectedMono[2] = {0.0f, 0.375f};
    const float expectedStereo[4] = {1.0f, -1.0f, 0.25f, 0.5f};
    ASSERT_EQ(digest.monoBytes().size(), 8u);
    // Comparing bytes is stricter than comparing floats: a negative zero in the silent frame would
    // fail here although it equals 0.0f.
    EXPECT_EQ(std::memcmp(digest.monoBytes().data(), expectedMono, 8), 0);
    EXPECT_EQ(std::memcmp(digest.stereoBytes().data(), expectedStereo, 16), 0);
    digest.finish();
    // The stereo peak comes from the first frame, whose mix is silent, so the mono peak has to be
    // tracked separately and comes from the second.
    EXPECT_EQ(digest.samplePeak(), 1.0);
    EXPECT_EQ(digest.monoSamplePeak(), 0.375);
    EXPECT_EQ(digest.stereoSHA256(), Sha256::hex(std::string_view(reinterpret_cast<const char*>(expectedStereo), 16)));
    EXPECT_EQ(digest.monoSHA256(), Sha256::hex(std::string_view(reinterpret_cast<const char*>(expectedMono), 8)));
}

TEST_F(PlaybackMP3Test, ExportRefusesDirectoriesThatAreNotOwnEmptyAndPrivate) {
    PreparedPlaybackMP3Asset prepared = PreparedPlaybackMP3Asset::prepare(inspect("small", 44100, 2, 3000));
    using C = MP3AssetFailure::Case;
    // Each mode gives group or others at least one bit: 0750 lets the group read and search, 0701
    // lets others search and 0710 lets the group search. The directory name and the failure text
    // show the mode in decimal, so 0750 appears as 488.
    for (mode_t mode : {0750, 0701, 0710}) {
        std::string d = makeDirectory(dir.file("mode" + std::to_string(mode)), mode);
        expectCase<MP3AssetFailure>([&] { PlaybackMP3MeasurementExport::write(prepared, d); }, C::invalidFile, std::to_string(mode));
        // The refusal must come before any output file is created.
        EXPECT_TRUE(entries(d).empty());
    }
    // This directory would be accepted by itself, being empty and private, so the next refusal is
    // due to the link. The hidden file is added only afterwards, because it would give the link a
    // second reason to be refused.
    std::string good = makeDirectory(dir.file("good"), 0700);
    std::string link = dir.file("link");
    ASSERT_EQ(::symlink(good.c_str(), link.c_str()), 0);
    expectCase<MP3AssetFailure>([&] { PlaybackMP3MeasurementExport::write(prepared, link); }, C::invalidFile, "symlink");
    expectCase<MP3AssetFailure>([&] { PlaybackMP3MeasurementExport::write(prepared, dir.file("missing")); }, C::invalidFile);
    fixtures::writeFileBytes(good + "/.hidden", {1});
    expectCase<MP3AssetFailure>([&] { PlaybackMP3MeasurementExport::write(prepared, good); }, C::invalidFile, "hidden");
    // Only a privileged process can give a directory to another user, so the owner check runs as
    // root and is skipped otherwise. Root could write there anyway, which leaves the ownership as
    // the reason for the refusal.
    if (::geteuid() == 0) {
        std::string foreign = makeDirectory(dir.file("foreign"), 0700);
        ASSERT_EQ(::chown(foreign.c_str(), 12345, 12345), 0);
        expectCase<MP3AssetFailure>([&] { PlaybackMP3MeasurementExport::write(prepared, foreign); }, C::invalidFile, "owner");
    }
    // The need is 12 bytes a frame, 8 for stereo and 4 for mono, plus 1 GiB: 172800000 * 12 =
    // 2073600000, and adding 1073741824 gives 3147341824.
    EXPECT_EQ(PlaybackMP3MeasurementExport::requiredFreeBytes(172800000), 3147341824);
}

TEST_F(PlaybackMP3Test, SourceChangedDuringExportLeavesNothingBehind) {
    PreparedMP3Asset native = inspect("touched", 44100, 2, 30000);
    PreparedPlaybackMP3Asset prepared = PreparedPlaybackMP3Asset::prepare(native);
    std::string out = makeDirectory(dir.file("export"), 0700);
    const std::string path = native.path();
    // The hook is installed after inspection and preparation are done, so it can only act on the
    // export's reads. It holds its own copy of the path because the platform belongs to the
    // fixture and outlives the locals of this test.
    platform->onDecoderRead = [path](int reads) {
        if (reads == 3) {
            // Only the file times move and the bytes stay the same, so a check of the content hash
            // alone would not notice this change.
            struct timespec times[2] = {{3000000, 0}, {3000000, 0}};
            ::utimensat(AT_FDCWD, path.c_str(), times, 0);
        }
    };
    expectCase<MP3AssetFailure>([&] { PlaybackMP3MeasurementExport::write(prepared, out); }, MP3AssetFailure::Case::sourceChanged);
    // Output begun before the change was seen has to be removed again, which also leaves the
    // directory empty for another export.
    EXPECT_TRUE(entries(out).empty());
    // Preparing again sees the change as well.
    expectCase<MP3AssetFailure>([&] { PreparedPlaybackMP3Asset::prepare(native); }, MP3AssetFailure::Case::sourceChanged);
}

TEST_F(PlaybackMP3Test, FileTouchedWhileTheOnlyBlockDecodesIsRefused) {
    PreparedMP3Asset native = inspect("late", 44100, 2, 3000);
    const std::string path = native.path();
    // One decoder read holds the whole file; the change lands right after it.
    platform->onDecoderRead = [path](int reads) {
        if (reads == 1) {
            struct timespec times[2] = {{4000000, 0}, {4000000, 0}};
            ::utimensat(AT_FDCWD, path.c_str(), times, 0);
        }
    };
    // No second read follows, so a check made only before each read would miss the change. The
    // file has to be checked once more after the last block.
    expectCase<MP3AssetFailure>([&] { PreparedPlaybackMP3Asset::prepare(native); }, MP3AssetFailure::Case::sourceChanged);
}

}  // namespace
}  // namespace sorvanti

namespace sorvanti {
namespace {

// Compares the two-step route with the one-pass route for both sample rates and both channel
// counts, by result and by the number of decoder reads.
TEST_F(PlaybackMP3Test, OnePassGivesWhatInspectAndPrepareGiveFromOneDecode) {
    struct Shape {
        const char* name;
        std::int64_t rate;
        int channels;
        std::int64_t frames;
    };
    for (const Shape& shape : {Shape{"pass44s", 44100, 2, 30000}, Shape{"pass44m", 44100, 1, 9000},
                               Shape{"pass48s", 48000, 2, 20000}, Shape{"pass48m", 48000, 1, 9000}}) {
        SCOPED_TRACE(shape.name);
        fixtures::MP3FixtureSpec recipe;
        recipe.name = shape.name;
        recipe.sampleRate = shape.rate;
        recipe.channels = shape.channels;
        recipe.frames = shape.frames;
        const auto fixture = fixtures::makeMP3Fixture(dir.path(), recipe);
        const std::string sha = sha256HexOfFile(fixture.path);
        int reads = 0;
        // The hook ignores the platform's own count and keeps a local one, which can be set back
        // to zero between the two routes.
        platform->onDecoderRead = [&reads](int) { ++reads; };

        const PreparedMP3Asset native = PreparedMP3Asset::inspect(fixture.path, sha, 1 << 22, 60, platform);
        // Taken before prepare runs, because prepare decodes the file again and would add its own
        // reads to the count.
        const int oneDecode = reads;
        const PreparedPlaybackMP3Asset apart = PreparedPlaybackMP3Asset::prepare(native);
        reads = 0;
        const PlaybackMP3Pass pass = PlaybackMP3Pass::inspect(fixture.path, sha, 1 << 22, 60, platform);
        const PreparedPlaybackMP3Asset together = pass.prepare();
        // The count covers the pass and its prepare together. Being equal to a single inspection
        // shows that prepare takes its result from the pass without decoding again.
        EXPECT_EQ(reads, oneDecode);
        EXPECT_EQ(pass.native().inspection(), native.inspection());
        EXPECT_EQ(together.inspection(), apart.inspection());
        EXPECT_EQ(together.makeSource()->id(), apart.makeSource()->id());
    }
}

// Decoded apart, a native failure ended the inspection and a failure of the 48 kHz path alone
// ended the preparation; one pass keeps each where it was.
TEST_F(PlaybackMP3Test, OnePassReportsEachFailureWhereInspectAndPrepareDid) {
    const auto fixture = fixtures::makeMP3Fixture(dir.path(), {.name = "shaped", .frames = 30000});
    const std::string sha = sha256HexOfFile(fixture.path);
    const auto expectAudioFailure = [](const std::function<void()>& operation, const char* context) {
        expectCase<AudioFileFailure>(operation, AudioFileFailure::Case::invalidSamples, context);
    };
    // A full-scale square wave is valid native audio that overshoots once resampled.
    auto square = std::make_shared<fixtures::FakeMP3FilePlatform>();
    // The sign flips every 20 frames: frames 0 to 19 are 1.0, 20 to 39 are -1.0. Using the
    // absolute position keeps the wave the same however the decoder splits its reads.
    square->shapeSamples = [](std::span<float* const> channels, std::int64_t count, std::int64_t position) {
        for (float* samples : channels) {
            for (std::int64_t i = 0; i < count; ++i) samples[i] = (position + i) / 20 % 2 == 0 ? 1.0f : -1.0f;
        }
    };
    const PreparedMP3Asset native = PreparedMP3Asset::inspect(fixture.path, sha, 1 << 22, 60, square);
    expectAudioFailure([&] { PreparedPlaybackMP3Asset::prepare(native); }, "prepared apart");
    // The pass must not throw here although its 48 kHz path has failed. It keeps that failure for
    // prepare, and the native inspection stays usable.
    const PlaybackMP3Pass pass = PlaybackMP3Pass::inspect(fixture.path, sha, 1 << 22, 60, square);
    EXPECT_EQ(pass.native().inspection(), native.inspection());
    expectAudioFailure([&] { pass.prepare(); }, "prepared from the pass");

    // A native sample out of range late in the file ends the pass's inspection, although the
    // 48 kHz path failed earlier.
    auto loudLate = std::make_shared<fixtures::FakeMP3FilePlatform>();
    // Starts from a copy of the square wave, so the 48 kHz path fails early and the native audio
    // fails later in the same decode.
    loudLate->shapeSamples = [shape = square->shapeSamples](std::span<float* const> channels, std::int64_t count,
                                                            std::int64_t position) {
        shape(channels, count, position);
        // Just the read that covers frame 25000 changes a sample. A read starting at 24000 with
        // more than 1000 frames would set index 1000 of the first channel.
        if (position <= 25000 && 25000 < position + count) channels[0][25000 - position] = 1.5f;
    };
    expectAudioFailure([&] { PreparedMP3Asset::inspect(fixture.path, sha, 1 << 22, 60, loudLate); }, "inspected apart");
    // The decode has to go on after the early 48 kHz failure, or the native one would not be found
    // and this call would succeed.
    expectAudioFailure([&] { PlaybackMP3Pass::inspect(fixture.path, sha, 1 << 22, 60, loudLate); }, "pass");

    // A file changed after the pass is refused by its preparation, as it was by a later one.
    const PlaybackMP3Pass valid = PlaybackMP3Pass::inspect(fixture.path, sha, 1 << 22, 60);
    struct timespec times[2] = {{5000000, 0}, {5000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, fixture.path.c_str(), times, 0), 0);
    // Although prepare needs no new decode, it still has to compare the file with the state that
    // the pass saw.
    expectCase<MP3AssetFailure>([&] { valid.prepare(); }, MP3AssetFailure::Case::sourceChanged);
}

TEST(MP3InspectionJson, DocumentsNestTheNativeInspectionAndTimelineAndReadBack) {
    // The counts fit together: 9000 native frames less 576 of delay and 424 of padding leave 8000
    // music frames.
    MP3PlaybackTimeline timeline{9000, 8000, 0, 0, 576, 424, "nativePacketTable"};
    EXPECT_EQ(writeJson(timeline.json()),
              "{\"encoderDelay\":576,\"encoderPadding\":424,\"leadingFrames\":0,\"method\":\"nativePacketTable\","
              "\"musicFrames\":8000,\"nativeFrames\":9000,\"trailingFrames\":0}");
    // The digests use different letters, apart from the source hash that both documents share, so
    // exchanging two digest fields would break the comparison. The peaks 0.5, 0.75 and 0.25 are
    // exact in binary and read back unchanged.
    MP3AssetInspection native{std::string(64, 'a'), 1234, 44100, 2, 8000, timeline, std::string(64, 'b'), 0.5,
                              "Debian GNU/Linux 12 (bookworm); libmpg123 1.31.2"};
    // 8000 frames at 44100 Hz become 8707.5 at 48000 Hz, rounded up to 8708.
    PlaybackMP3Inspection playback{std::string(64, 'a'), native, "blackman-sinc96-rational147-160-v1", 48000, 8708,
                                   std::string(64, 'c'), 0.75, std::string(64, 'd'), 0.25};
    std::string text = writeJson(playback.json());
    JsonObjectReader reader = JsonObjectReader::parse(text);
    EXPECT_EQ(reader.keys(), (std::vector<std::string>{"algorithm", "decodedMonoSHA256", "decodedStereoSHA256", "frames",
                                                       "monoSamplePeak", "native", "samplePeak", "sampleRate", "sourceSHA256"}));
    EXPECT_EQ(reader.value("native").object().value("timeline").object().size(), 7u);
    EXPECT_EQ(PlaybackMP3Inspection::fromJson(reader), playback);
    EXPECT_EQ(MP3AssetInspection::fromJson(JsonObjectReader::parse(writeJson(native.json()))), native);

    // The key is removed one level down, so the error has to come out of the nested timeline
    // through the reader of the outer document.
    JsonValue missing = native.json();
    missing["timeline"].erase("method");
    try {
        MP3AssetInspection::fromJson(JsonObjectReader(missing));
        FAIL();
    } catch (const JsonError& error) {
        EXPECT_EQ(error, JsonError::Case::missingKey);
    }
}

}  // namespace
}  // namespace sorvanti
