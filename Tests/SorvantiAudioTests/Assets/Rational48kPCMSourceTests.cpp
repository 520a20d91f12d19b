/*
 * Pins down how a 44.1 kHz source is turned into 48 kHz frames and how a 48 kHz source is passed
 * through. Output is computed in blocks of 4096 frames from a window of inner frames, with 96
 * filter taps for each of 160 phases, and the counters show how often that window is filled.
 * Generated inner sources record each read and can throw at a chosen index, which exposes the
 * reuse of the window and the lasting effect of a failure. Reading order matters, since going
 * forward reuses inner frames while going back reads them again.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "SorvantiAudio/Assets/AudioFileFailure.h"
#include "SorvantiAudio/Assets/Rational48kPCMSource.h"
#include "SorvantiCore/PCMPlaybackError.h"
#include "SorvantiSupport/Sha256.h"

namespace sorvanti {
namespace {

// A computed inner source that counts how often each frame is read and can fail at one index.
class GeneratedSource final : public PCMFrameSource {
public:
    GeneratedSource(std::int64_t rate, std::int64_t frames, std::function<StereoFrame(std::int64_t)> make)
        : rate_(rate), frames_(frames), make_(std::move(make)) {}
    const std::string& id() const override { return id_; }
    std::int64_t sampleRate() const override { return rate_; }
    std::int64_t frameCount() const override { return frames_; }
    StereoFrame frame(std::int64_t at) const override {
        // The read is counted before the failure check, so an attempt that throws is recorded too.
        ++reads[at];
        if (failAt && *failAt == at) throw std::runtime_error("inner failure");
        return make_(at);
    }
    // Changed from the const frame method, hence mutable. An index that was not read has no entry,
    // so loops over the map see only frames that were asked for.
    mutable std::map<std::int64_t, int> reads;
    std::optional<std::int64_t> failAt;

private:
    std::string id_ = "inner";
    std::int64_t rate_;
    std::int64_t frames_;
    std::function<StereoFrame(std::int64_t)> make_;
};

// Deterministic pseudo-random samples within [-0.45, 0.45], built from integers only.
StereoFrame noise(std::int64_t i) {
    // Mixes the bits of x and keeps the top 24 as an integer from 0 to 16777215. Subtracting
    // 8388608 centres it and the factor scales it to 0.45, so x = 0 gives -0.45. The integer fits
    // a float exactly, which keeps the samples repeatable.
    auto value = [](std::uint64_t x) {
        x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
        x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
        x ^= x >> 31;
        return static_cast<float>(static_cast<std::int32_t>(x >> 40) - (1 << 23)) * (0.45f / 8388608.0f);
    };
    // Left takes the even seeds and right the odd ones, so no two samples share a seed and swapped
    // channels would show.
    return StereoFrame(value(static_cast<std::uint64_t>(i) * 2), value(static_cast<std::uint64_t>(i) * 2 + 1));
}

// Returns the concrete type, so a test can set failAt and look at reads while the resampler holds
// the same object.
std::shared_ptr<GeneratedSource> source(std::int64_t rate, std::int64_t frames,
                                        std::function<StereoFrame(std::int64_t)> make = noise) {
    return std::make_shared<GeneratedSource>(rate, frames, std::move(make));
}

// A missing exception and a wrong case both fail the test. Exceptions of other types pass through
// uncaught.
template <typename E>
void expectCase(const std::function<void()>& f, typename E::Case expected) {
    try {
        f();
        ADD_FAILURE() << "no error";
    } catch (const E& error) {
        EXPECT_EQ(error, expected) << error.what();
    }
}

TEST(Rational48kPCMSource, OutputLengthAndConstructionLimits) {
    struct Case {
        std::int64_t rate;
        std::int64_t inner;
        std::int64_t expected;  // -1: refused
    };
    // Lengths are inner * 160 / 147 rounded up: 148 frames give 161.1, so 162. One hour is the
    // longest clip at either rate, and a single frame more is refused, as are an empty source and
    // other sample rates.
    const std::vector<Case> cases = {
        {44100, 147, 160}, {44100, 1, 2}, {44100, 148, 162}, {44100, 44100, 48000},
        {44100, 44100LL * 3600, 172800000}, {44100, 44100LL * 3600 + 1, -1},
        {48000, 48000LL * 3600, 48000LL * 3600}, {48000, 48000LL * 3600 + 1, -1},
        {44100, 0, -1}, {32000, 100, -1}, {96000, 100, -1},
    };
    for (const Case& c : cases) {
        auto make = [&] { return Rational48kPCMSource(source(c.rate, c.inner)); };
        if (c.expected < 0) {
            expectCase<PCMPlaybackError>([&] { make(); }, PCMPlaybackError::Case::invalidClip);
        } else {
            EXPECT_EQ(make().frameCount(), c.expected) << c.rate << " " << c.inner;
        }
    }
    expectCase<PCMPlaybackError>([] { Rational48kPCMSource(nullptr); }, PCMPlaybackError::Case::invalidClip);
}

TEST(Rational48kPCMSource, IdentifiersAndPassThrough) {
    auto inner48 = source(48000, 1000);
    Rational48kPCMSource through(inner48);
    EXPECT_TRUE(through.passthrough());
    EXPECT_EQ(through.id(), "inner@identity48-v1");
    EXPECT_EQ(through.sampleRate(), 48000);
    for (std::int64_t i : {0, 1, 500, 999}) EXPECT_EQ(through.frame(i), noise(i));
    // Passing through goes straight to the inner source and does not fill the window.
    EXPECT_EQ(through.refills(), 0);

    // By default the id joins the inner id and the algorithm name. A second argument replaces the
    // whole id.
    EXPECT_EQ(Rational48kPCMSource(source(44100, 10)).id(), "inner@blackman-sinc96-rational147-160-v1");
    EXPECT_EQ(Rational48kPCMSource(source(44100, 10), "mp3-48k-x").id(), "mp3-48k-x");
}

TEST(Rational48kPCMSource, KernelRowsAreNormalisedAndPhaseZeroIsAnImpulse) {
    const auto& kernel = Rational48kPCMSource::kernel();
    ASSERT_EQ(kernel.size(), 160u * 96u);
    // Tap 47 weighs the inner frame at the output position, with 47 taps before it and 48 after.
    // With no fraction to interpolate, that frame is taken unchanged.
    for (std::size_t k = 0; k < 96; ++k) EXPECT_EQ(kernel[k], k == 47 ? 1.0f : 0.0f);
    for (std::size_t p = 1; p < 160; ++p) {
        double sum = 0;
        // A row that sums to 1 keeps a constant signal at its level. If the sums varied, the gain
        // would change from phase to phase.
        for (std::size_t k = 0; k < 96; ++k) sum += kernel[p * 96 + k];
        EXPECT_NEAR(sum, 1.0, 1e-5);
    }
    // Phase 80 is the half-way point: symmetric around taps 47 and 48.
    for (std::size_t k = 0; k < 48; ++k) EXPECT_FLOAT_EQ(kernel[80 * 96 + k], kernel[80 * 96 + 95 - k]);
}

TEST(Rational48kPCMSource, PhaseZeroFramesEqualTheirInnerFrame) {
    const std::int64_t inner = 20000;
    Rational48kPCMSource resampled(source(44100, inner));
    // Every 160 output frames advance the input by exactly 147, so output 160 is inner frame 147
    // and output 320 is inner frame 294. The match is exact because phase zero applies no
    // filtering.
    for (std::int64_t n = 0; n < resampled.frameCount(); n += 160) {
        ASSERT_EQ(resampled.frame(n), noise(n * 147 / 160)) << n;
    }
}

TEST(Rational48kPCMSource, ResamplesASineFaithfully) {
    const double f = 997.0;
    auto sine = [f](std::int64_t i) {
        float v = static_cast<float>(0.5 * std::sin(2 * M_PI * f * static_cast<double>(i) / 44100.0));
        // Opposite channels show that left and right get the same weights, since the output must
        // stay an exact mirror.
        return StereoFrame(v, -v);
    };
    Rational48kPCMSource resampled(source(44100, 44100, sine));
    double worst = 0;
    // Away from the edges the output is the same tone sampled at 48 kHz.
    for (std::int64_t n = 200; n < resampled.frameCount() - 200; ++n) {
        double expected = 0.5 * std::sin(2 * M_PI * f * static_cast<double>(n) / 48000.0);
        StereoFrame out = resampled.frame(n);
        worst = std::max(worst, std::fabs(out.left - expected));
        ASSERT_EQ(out.right, -out.left);
    }
    EXPECT_LT(worst, 2e-4);
}

TEST(Rational48kPCMSource, SequentialReadingReusesTheWindowAndCountsIt) {
    auto inner = source(44100, 20000);
    Rational48kPCMSource resampled(inner);
    for (std::int64_t n = 0; n < 8192; ++n) resampled.frame(n);
    // 8192 sequential frames are two blocks of 4096, and each block fills the window once.
    EXPECT_EQ(resampled.refills(), 2);
    // Output 4095 lies at inner frame 4095 * 147 / 160 = 3762. With 47 frames before the first
    // position and 48 after the last, the window spans -47 to 3810, which is 3858 frames.
    EXPECT_EQ(resampled.peakInputFrames(), 3858);
    EXPECT_EQ(resampled.peakOutputFrames(), 4096);
    // Inner frames 0 .. lastBase(8191) + 48, each read once; frames before 0 are silence.
    const std::int64_t lastUsed = 8191 * 147 / 160 + 48;
    // Output 8191 lies at inner frame 7525, so the last one used is 7573 and 7574 are read in all.
    // The second window starts at 3716, so the 95 frames up to 3810 are kept from the first
    // instead of being read again.
    EXPECT_EQ(resampled.inputFramesRead(), lastUsed + 1);
    for (const auto& [index, count] : inner->reads) EXPECT_EQ(count, 1) << index;

    // Backwards: block 0 is read again from scratch.
    resampled.frame(0);
    EXPECT_EQ(resampled.refills(), 3);
    // Refilling block 0 costs 3811 reads, because the 47 window positions before the clip are
    // silence and are not asked for.
    EXPECT_EQ(resampled.inputFramesRead(), lastUsed + 1 + (3858 - 47));
}

TEST(Rational48kPCMSource, JumpReadsTheWholeWindowAndTheLastBlockIsShort) {
    auto inner = source(44100, 10000);
    Rational48kPCMSource resampled(inner);
    const std::int64_t last = resampled.frameCount() - 1;  // 10884
    EXPECT_EQ(last, 10884);
    StereoFrame f = resampled.frame(last);
    EXPECT_TRUE(std::isfinite(f.left));
    // Going straight to the last block must not compute the two blocks before it.
    EXPECT_EQ(resampled.refills(), 1);
    // The last block starts at 8192 and ends with the clip, so it holds 10885 - 8192 = 2693
    // frames.
    EXPECT_EQ(resampled.peakOutputFrames(), last + 1 - 8192);
    // Frames past the inner end are silence, not reads.
    for (const auto& [index, count] : inner->reads) EXPECT_LT(index, 10000);
}

TEST(Rational48kPCMSource, FailuresAreStickyAndFrameRangeIsNot) {
    Rational48kPCMSource ok(source(44100, 1000));
    expectCase<PCMPlaybackError>([&] { ok.frame(-1); }, PCMPlaybackError::Case::invalidFrame);
    expectCase<PCMPlaybackError>([&] { ok.frame(ok.frameCount()); }, PCMPlaybackError::Case::invalidFrame);
    // A bad index is the caller's mistake and leaves the source usable, unlike the failures below.
    EXPECT_NO_THROW(ok.frame(0));

    // A full-scale square wave overshoots after filtering.
    auto square = [](std::int64_t i) { float v = (i / 20) % 2 == 0 ? 1.0f : -1.0f; return StereoFrame(v, v); };
    Rational48kPCMSource overshoot(source(44100, 1000, square));
    expectCase<AudioFileFailure>([&] { overshoot.frame(100); }, AudioFileFailure::Case::invalidSamples);
    // The first failure reports its cause, and later calls get incompleteRead even for other
    // frames.
    expectCase<AudioFileFailure>([&] { overshoot.frame(0); }, AudioFileFailure::Case::incompleteRead);
    // The earlier failure is checked before the range, otherwise this index would give
    // invalidFrame.
    expectCase<AudioFileFailure>([&] { overshoot.frame(-1); }, AudioFileFailure::Case::incompleteRead);

    // Output frame 0 depends on inner frames up to 48 only, but filling its block reads up to
    // 3810. The bad right sample at 50 therefore spoils the whole block, even for a frame that
    // does not use it.
    auto loud = [](std::int64_t i) { return StereoFrame(0.1f, i == 50 ? 1.5f : 0.1f); };
    Rational48kPCMSource tooLoud(source(44100, 1000, loud));
    expectCase<AudioFileFailure>([&] { tooLoud.frame(0); }, AudioFileFailure::Case::invalidSamples);

    auto failing = source(44100, 10000);
    // Block 0 needs inner frames up to 3810 and works. Output 5000 falls in the next block, which
    // reads up to 7573 and meets the failing index.
    failing->failAt = 5000;
    Rational48kPCMSource broken(failing);
    EXPECT_NO_THROW(broken.frame(0));
    // The inner source's own exception comes through unchanged the first time. Afterwards even
    // frame 0, which was delivered before, is refused.
    EXPECT_THROW(broken.frame(5000), std::runtime_error);
    expectCase<AudioFileFailure>([&] { broken.frame(0); }, AudioFileFailure::Case::incompleteRead);

    // Pass-through failures of the inner source stick as well.
    auto failing48 = source(48000, 100);
    failing48->failAt = 10;
    Rational48kPCMSource through(failing48);
    EXPECT_THROW(through.frame(10), std::runtime_error);
    expectCase<AudioFileFailure>([&] { through.frame(0); }, AudioFileFailure::Case::incompleteRead);
}

// Block reads feed the preparation digests: spans across output blocks and up to the short last
// block read what `frame` reads, resampling and passing through alike.
TEST(Rational48kPCMSource, BlockReadsGiveTheFramesOfSingleReads) {
    for (const std::int64_t rate : {44100, 48000}) {
        const std::int64_t inner = 10001;
        // Two separate instances keep single reads from moving the window that the block reads
        // rely on.
        const Rational48kPCMSource single(source(rate, inner));
        const Rational48kPCMSource blocks(source(rate, inner));
        const std::int64_t frames = single.frameCount();
        struct Span {
            std::int64_t start;
            std::int64_t count;
        };
        // The spans cover one full block, a crossing at 4096, a range from 4095 to 8192 that
        // touches three blocks, and a run from 8190 to the end of the clip.
        for (const Span span : {Span{0, 4096}, Span{4000, 200}, Span{4095, 4098}, Span{8190, frames - 8190}}) {
            std::vector<StereoFrame> read(static_cast<std::size_t>(span.count));
            blocks.readFrames(span.start, read);
            std::int64_t differing = 0;
            for (std::int64_t i = 0; i < span.count; ++i) {
                // Differences are counted and checked once, so a broken span gives one failure and
                // not thousands.
                if (!(read[static_cast<std::size_t>(i)] == single.frame(span.start + i))) ++differing;
            }
            EXPECT_EQ(differing, 0) << rate << " from " << span.start;
        }
        std::vector<StereoFrame> past(4);
        expectCase<PCMPlaybackError>([&] { blocks.readFrames(frames - 2, past); }, PCMPlaybackError::Case::invalidFrame);
        // Two of the four frames asked for exist. They are delivered before the error is thrown,
        // so the caller's buffer is partly filled.
        EXPECT_EQ(past[1], single.frame(frames - 1));
    }
}

// The output is part of what prepared MP3 digests bind: frozen for a fixed input. The same value
// holds in the sanitised debug build and in an optimised release build.
TEST(Rational48kPCMSource, GoldenOutputDigest) {
    // 30000 inner frames give 32654 output frames, which covers several blocks and ends in a short
    // one. Changing the kernel, the order of the sums or the noise generator would change the
    // digest.
    Rational48kPCMSource resampled(source(44100, 30000));
    Sha256 digest;
    for (std::int64_t n = 0; n < resampled.frameCount(); ++n) {
        StereoFrame f = resampled.frame(n);
        std::uint8_t bytes[8];
        // The channels are copied one by one, left then right, so exactly 8 bytes a frame are
        // hashed and the layout of StereoFrame plays no part.
        std::memcpy(bytes, &f.left, 4);
        std::memcpy(bytes + 4, &f.right, 4);
        digest.update(bytes, 8);
    }
    EXPECT_EQ(digest.finishHex(), "06207dfade9b0e268d987c9fe9306969bce308ad2809f1bde2dc64a7c4bf9d62");
}

}  // namespace
}  // namespace sorvanti
