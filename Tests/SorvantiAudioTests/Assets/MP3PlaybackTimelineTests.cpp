/*
 * Checks how MP3PlaybackTimeline::inspect works out which decoded frames of an MP3 are music, and
 * which files it turns down. The synthetic cases write a one-frame file to a temporary directory
 * and pair it with a scripted platform whose packet count and packet table agree with the tag; the
 * tests then change the bytes, the script or the decoder's figures. Such an inspection ends in a
 * timeline or in a refusal, and the refusal must be the invalidTimeline failure. The last test
 * runs encoded fixtures through the system platform and compares the result with their LAME tag
 * and the requested length.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>
#include <vector>

#include "Fixtures/FakeMP3FilePlatform.h"
#include "Fixtures/MP3Fixtures.h"
#include "SorvantiAudio/Assets/MP3AssetFailure.h"
#include "SorvantiAudio/Assets/MP3PlaybackTimeline.h"
#include "SorvantiPlatform/MP3FileError.h"

namespace sorvanti {
namespace {

using fixtures::FakeMP3FilePlatform;

// One synthetic first frame (MPEG-1 Layer III) with a Xing/Info header and an encoder tag,
// optionally behind an ID3v2 tag and before a trailer.
struct SyntheticMP3 {
    // MPEG-1, Layer III, no CRC. The refused cases alter this byte alone: 0xFA clears the
    // protection bit, 0xF3 selects MPEG-2 and 0xFD selects Layer II.
    std::uint8_t byte1 = 0xFB;
    std::uint8_t byte2 = 0x90;  // 128 kbit/s, 44100 Hz, no padding: 417 bytes
    std::uint8_t byte3 = 0x40;  // joint stereo
    // Exactly four characters are copied out of this by bytes(), so it must not be shorter.
    std::string identifier = "Xing";
    // Bit 1 announces the frame count, 2 the byte count, 4 a 100-byte seek table and 8 a four-byte
    // quality field.
    std::uint32_t flags = 3;
    std::uint32_t frames = 100;
    std::optional<std::uint32_t> byteCount;  // default: the frame's own size
    std::optional<std::size_t> tagOffset;    // default: the offset the flags imply
    std::string encoder = "LAME3.100";
    int delay = 576;
    int padding = 1000;
    std::vector<std::uint8_t> id3;
    std::vector<std::uint8_t> trailer;
    // Not derived from byte2, so a test that picks another bit rate must set both. The size is 144
    // * bit rate / sample rate rounded down: 144 * 128000 / 44100 gives 417, 48 kbit/s gives 156
    // and 32 kbit/s gives 104.
    std::size_t frameBytes = 417;

    // The top two bits hold the channel mode; 3 is single channel, while 0, 1 and 2 all carry two
    // channels.
    bool mono() const { return (byte3 >> 6) == 3; }

    // Lays out the file as ID3 tag, frame, trailer. Everything not written explicitly stays zero,
    // including the audio data, because the scripted parser supplies the packet figures.
    std::vector<std::uint8_t> bytes() const {
        std::vector<std::uint8_t> frame(frameBytes, 0);
        frame[0] = 0xFF;
        frame[1] = byte1;
        frame[2] = byte2;
        frame[3] = byte3;
        // The Xing header follows the 4 header bytes and the side information, which takes 17
        // bytes in mono and 32 in stereo: 21 or 36.
        std::size_t xing = mono() ? 21 : 36;
        // Writes big-endian and drops bytes that would fall outside the frame, so short frames can
        // be built without overrunning the vector.
        auto put = [&](std::size_t at, std::uint32_t v) {
            for (int i = 0; i < 4; ++i) {
                if (at + static_cast<std::size_t>(i) < frame.size()) frame[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
            }
        };
        std::memcpy(&frame[xing], identifier.data(), 4);
        put(xing + 4, flags);
        // Both counts are written whatever the flags say. With flags 0x01 or 0x02 the layout
        // therefore stays the same and just the announcement changes.
        put(xing + 8, frames);
        put(xing + 12, byteCount.value_or(static_cast<std::uint32_t>(frameBytes)));
        // Identifier, flags and the two counts take 16 bytes, then come the optional fields. For
        // stereo, flags 3 give 36 + 16 = 52, flags 7 give 152 and flags 0x0F give 156.
        std::size_t tag = tagOffset.value_or(xing + 16 + ((flags & 4) ? 100 : 0) + ((flags & 8) ? 4 : 0));
        for (std::size_t i = 0; i < encoder.size() && tag + i < frame.size(); ++i) frame[tag + i] = static_cast<std::uint8_t>(encoder[i]);
        if (tag + 23 < frame.size()) {
            // Delay and padding share three bytes at 12 bits each. A delay of 576 (0x240) and a
            // padding of 1000 (0x3E8) become 0x24, 0x03, 0xE8. Values above 4095 do not fit.
            frame[tag + 21] = static_cast<std::uint8_t>(delay >> 4);
            frame[tag + 22] = static_cast<std::uint8_t>((delay & 0x0F) << 4 | padding >> 8);
            frame[tag + 23] = static_cast<std::uint8_t>(padding & 0xFF);
        }
        std::vector<std::uint8_t> file = id3;
        file.insert(file.end(), frame.begin(), frame.end());
        file.insert(file.end(), trailer.begin(), trailer.end());
        return file;
    }

    // Each MPEG-1 Layer III frame decodes to 1152 samples per channel, so the defaults give 100 *
    // 1152 - 576 - 1000 = 113624. The result can reach zero, as in the "no music left" case.
    std::int64_t music() const { return std::int64_t{frames} * 1152 - delay - padding; }
};

// Builds an ID3v2 tag of zero bytes after its 10-byte header. The size field counts `body` alone,
// seven bits per byte, so 300 is stored as 2 and 44; `extra` adds bytes the size does not mention,
// which is how a footer is modelled. `body` must stay below 2^21, since the top size byte comes
// from `firstSizeByte` instead.
std::vector<std::uint8_t> id3v2(std::uint8_t version, std::uint8_t flags, std::uint32_t body, std::size_t extra = 0,
                                 std::uint8_t revision = 0, std::uint8_t firstSizeByte = 0) {
    std::vector<std::uint8_t> tag(10 + body + extra, 0);
    const std::uint8_t header[10] = {'I', 'D', '3', version, revision, flags, firstSizeByte,
                                     static_cast<std::uint8_t>((body >> 14) & 0x7F), static_cast<std::uint8_t>((body >> 7) & 0x7F),
                                     static_cast<std::uint8_t>(body & 0x7F)};
    std::copy(header, header + 10, tag.begin());
    return tag;
}

// Exactly one of the two is set after inspect() returns: a timeline on success, `refused` after an
// MP3AssetFailure.
struct Outcome {
    std::optional<MP3PlaybackTimeline> timeline;
    bool refused = false;
};

class TimelineBytes : public ::testing::Test {
protected:
    fixtures::TemporaryDirectory dir;
    FakeMP3FilePlatform platform;

    // Inspects the synthetic file with a parser that agrees with its tag unless the test changes
    // the script afterwards through `adjust`.
    Outcome inspect(const SyntheticMP3& mp3, std::int64_t channels = 2, std::int64_t sampleRate = 44100,
                    std::optional<std::int64_t> nativeFrames = std::nullopt,
                    const std::function<void(FakeMP3FilePlatform&)>& adjust = {}) {
        std::string path = dir.file("synthetic.mp3");
        std::vector<std::uint8_t> bytes = mp3.bytes();
        fixtures::writeFileBytes(path, bytes);
        // Starts from a fresh platform each time, so one case's script cannot leak into the next.
        // The packet count is the tag's claim, although the file holds a single frame.
        platform = FakeMP3FilePlatform{};
        platform.packetCount = mp3.frames;
        platform.packetTable = MP3PacketTable{mp3.music(), mp3.delay, mp3.padding};
        // Runs after the matching script is in place, so a test overrides just the value it wants
        // to disagree.
        if (adjust) adjust(platform);
        Outcome outcome;
        try {
            outcome.timeline = MP3PlaybackTimeline::inspect(path, static_cast<std::int64_t>(bytes.size()),
                                                            nativeFrames.value_or(mp3.music()), sampleRate, channels, platform);
        } catch (const MP3AssetFailure& failure) {
            // Just MP3AssetFailure is caught here. An MP3FileError that escaped from inspect would
            // fail the calling test instead of counting as a refusal.
            EXPECT_EQ(failure, MP3AssetFailure::Case::invalidTimeline);
            outcome.refused = true;
        }
        return outcome;
    }
};

TEST_F(TimelineBytes, AcceptedHeadersGiveTheTagValues) {
    SyntheticMP3 base;
    Outcome ok = inspect(base);
    ASSERT_TRUE(ok.timeline);
    // Native and music lengths are equal and nothing is trimmed at either end: the packet table
    // shows that the decoder has already removed delay and padding.
    EXPECT_EQ(*ok.timeline, (MP3PlaybackTimeline{base.music(), base.music(), 0, 0, 576, 1000, "nativePacketTable"}));

    struct Case {
        const char* name;
        std::function<void(SyntheticMP3&)> change;
        std::int64_t channels = 2;
    };
    // The cases with an explicit tagOffset pin the numbers 52, 152 and 156 themselves, so an error
    // in the offset formula of bytes() could not hide behind the same error in the parser.
    const std::vector<Case> accepted = {
        {"info header", [](SyntheticMP3& m) { m.identifier = "Info"; }},
        {"id3v2.3", [](SyntheticMP3& m) { m.id3 = id3v2(3, 0, 200); }},
        // The footer flag of version 4 adds 10 bytes after the syncsafe size.
        {"id3v2.4 footer", [](SyntheticMP3& m) { m.id3 = id3v2(4, 0x10, 300, 10); }},
        {"flags 0x0F put the tag at 156", [](SyntheticMP3& m) { m.flags = 0x0F; m.tagOffset = 156; }},
        {"flags 0x07 put the tag at 152", [](SyntheticMP3& m) { m.flags = 0x07; m.tagOffset = 152; }},
        {"flags 0x03 put the tag at 52", [](SyntheticMP3& m) { m.flags = 0x03; m.tagOffset = 52; }},
        {"id3v1 trailer", [](SyntheticMP3& m) { m.trailer = std::vector<std::uint8_t>(128, 0); std::memcpy(m.trailer.data(), "TAG", 3); }},
        {"frame count 150001", [](SyntheticMP3& m) { m.frames = 150001; }},
        {"Lavf encoder", [](SyntheticMP3& m) { m.encoder = "Lavf58.76"; }},
        {"Lavc encoder", [](SyntheticMP3& m) { m.encoder = "Lavc58.13"; }},
        {"mono header, Xing at 21", [](SyntheticMP3& m) { m.byte3 = 0xC0; }, 1},
        {"stereo mode", [](SyntheticMP3& m) { m.byte3 = 0x00; }},
        {"short frame holding the tag at 52", [](SyntheticMP3& m) { m.byte2 = 0x30; m.frameBytes = 156; }},
        {"dual channel", [](SyntheticMP3& m) { m.byte3 = 0x80; }},
    };
    for (const Case& c : accepted) {
        SyntheticMP3 mp3;
        c.change(mp3);
        Outcome outcome = inspect(mp3, c.channels);
        EXPECT_TRUE(outcome.timeline) << c.name;
    }
}

TEST_F(TimelineBytes, MalformedHeadersAreRefused) {
    struct Case {
        const char* name;
        std::function<void(SyntheticMP3&)> change;
        std::int64_t channels = 2;
        std::int64_t sampleRate = 44100;
    };
    // Each entry departs from the accepted default file, several of them right beside an accepted
    // value: 150002 frames against 150001, a trailer of 127 bytes against 128, a byte count of 416
    // against 417. Keep such pairs in step with the accepted list when a limit moves.
    const std::vector<Case> refused = {
        {"footer bytes without the flag", [](SyntheticMP3& m) { m.id3 = id3v2(4, 0, 300, 10); }},
        {"footer flag on version 3", [](SyntheticMP3& m) { m.id3 = id3v2(3, 0x10, 300, 10); }},
        {"id3 version 5", [](SyntheticMP3& m) { m.id3 = id3v2(5, 0, 100); }},
        {"id3 revision 0xFF", [](SyntheticMP3& m) { m.id3 = id3v2(3, 0, 100, 0, 0xFF); }},
        {"id3 size byte 0x80", [](SyntheticMP3& m) { m.id3 = id3v2(3, 0, 100, 0, 0, 0x80); }},
        {"crc protected", [](SyntheticMP3& m) { m.byte1 = 0xFA; }},
        {"mpeg-2", [](SyntheticMP3& m) { m.byte1 = 0xF3; }},
        {"layer ii", [](SyntheticMP3& m) { m.byte1 = 0xFD; }},
        {"rate index 3", [](SyntheticMP3& m) { m.byte2 = 0x9C; }},
        {"bit rate index 15", [](SyntheticMP3& m) { m.byte2 = 0xF0; }},
        {"bit rate index 0", [](SyntheticMP3& m) { m.byte2 = 0x00; }},
        {"rate differs from the decoder", [](SyntheticMP3&) {}, 2, 48000},
        {"joint stereo but one channel", [](SyntheticMP3&) {}, 1},
        {"mono header but two channels", [](SyntheticMP3& m) { m.byte3 = 0xC0; }, 2},
        {"unknown identifier", [](SyntheticMP3& m) { m.identifier = "VBRI"; }},
        {"flags 0x01", [](SyntheticMP3& m) { m.flags = 0x01; }},
        {"flags 0x13", [](SyntheticMP3& m) { m.flags = 0x13; }},
        {"flags 0x02", [](SyntheticMP3& m) { m.flags = 0x02; }},
        {"frame count 0", [](SyntheticMP3& m) { m.frames = 0; }},
        {"frame count 150002", [](SyntheticMP3& m) { m.frames = 150002; }},
        {"trailer without TAG", [](SyntheticMP3& m) { m.trailer = std::vector<std::uint8_t>(128, 'X'); }},
        {"trailer of 127 bytes", [](SyntheticMP3& m) { m.trailer = std::vector<std::uint8_t>(127, 0); std::memcpy(m.trailer.data(), "TAG", 3); }},
        {"byte count one short", [](SyntheticMP3& m) { m.byteCount = 416; }},
        {"unknown encoder", [](SyntheticMP3& m) { m.encoder = "GOGO"; }},
        {"tag past the frame end", [](SyntheticMP3& m) { m.byte2 = 0x10; m.frameBytes = 104; m.flags = 0x0F; }},
        // 48 kbit/s: a 156-byte frame holds the tag at 52 but not at 156.
        {"tag cut by the frame end", [](SyntheticMP3& m) { m.byte2 = 0x30; m.frameBytes = 156; m.flags = 0x0F; }},
        {"frame cut by the file end", [](SyntheticMP3& m) { m.frameBytes = 300; }},
        {"no music left", [](SyntheticMP3& m) { m.frames = 1; m.delay = 576; m.padding = 576; }},
    };
    for (const Case& c : refused) {
        SyntheticMP3 mp3;
        c.change(mp3);
        Outcome outcome = inspect(mp3, c.channels, c.sampleRate);
        // The script still follows the changed fields, so the parser agrees with the tag and the
        // refusal has to come from the bytes, the channel count or the sample rate.
        EXPECT_TRUE(outcome.refused) << c.name;
    }
}

TEST_F(TimelineBytes, ParserDisagreementIsRefused) {
    SyntheticMP3 mp3;
    const std::int64_t music = mp3.music();
    // The bytes stay valid in every case here; only the scripted parser changes. Failures of the
    // parser itself must also arrive as invalidTimeline, not as the platform's own MP3FileError.
    const std::vector<std::pair<const char*, std::function<void(FakeMP3FilePlatform&)>>> cases = {
        {"parser cannot open", [](FakeMP3FilePlatform& p) { p.parserOpenFails = true; }},
        {"packet count unreadable", [](FakeMP3FilePlatform& p) { p.packetCountError = MP3FileError::Case::readFailed; }},
        {"packet count differs", [](FakeMP3FilePlatform& p) { p.packetCount = 101; }},
        {"valid frames differ", [music](FakeMP3FilePlatform& p) { p.packetTable->validFrames = music + 1; }},
        {"priming differs", [](FakeMP3FilePlatform& p) { p.packetTable->primingFrames = 577; }},
        {"remainder differs", [](FakeMP3FilePlatform& p) { p.packetTable->remainderFrames = 999; }},
        {"table refused otherwise", [](FakeMP3FilePlatform& p) { p.packetTableError = MP3FileError::Case::readFailed; }},
        // Stereo files get no fallback.
        {"stereo without a table", [](FakeMP3FilePlatform& p) { p.packetTableError = MP3FileError::Case::unsupportedProperty; }},
    };
    for (const auto& [name, adjust] : cases) {
        EXPECT_TRUE(inspect(mp3, 2, 44100, std::nullopt, adjust).refused) << name;
    }
    // Here tag and packet table agree and the decoder alone reports one frame too many.
    EXPECT_TRUE(inspect(mp3, 2, 44100, music + 1).refused) << "decoder length differs";
}

// When a mono file has no packet table, the tag alone defines the window. This requires a decoder
// length that still includes delay and padding.
TEST_F(TimelineBytes, MonoFileWithoutPacketTableUsesTheXingWindow) {
    SyntheticMP3 mp3;
    mp3.byte3 = 0xC0;
    const std::int64_t total = std::int64_t{mp3.frames} * 1152;
    // These two errors both count as "no table"; the previous test shows that readFailed does not.
    for (auto error : {MP3FileError::Case::unsupportedProperty, MP3FileError::Case::invalidChunk}) {
        auto noTable = [error](FakeMP3FilePlatform& p) { p.packetTableError = error; };
        Outcome window = inspect(mp3, 1, 44100, total, noTable);
        ASSERT_TRUE(window.timeline);
        // Of 115200 decoded frames, 576 are skipped in front and 1000 behind, which leaves 113624
        // of music.
        EXPECT_EQ(*window.timeline, (MP3PlaybackTimeline{total, mp3.music(), 576, 1000, 576, 1000, "xingMonoWindow"}));
        EXPECT_TRUE(inspect(mp3, 1, 44100, total - 1, noTable).refused);
        // A decoder that already trimmed the file reports 113624 frames; cutting the window out of
        // that would remove music, so the length must equal the full 115200.
        EXPECT_TRUE(inspect(mp3, 1, 44100, mp3.music(), noTable).refused);
    }
}

TEST_F(TimelineBytes, ShortOrMissingFiles) {
    std::string path = dir.file("short.mp3");
    // Three bytes cannot hold the four-byte frame header.
    fixtures::writeFileBytes(path, {0xFF, 0xFB, 0x90});
    EXPECT_THROW(MP3PlaybackTimeline::inspect(path, 3, 1, 44100, 2, platform), MP3AssetFailure);
    try {
        MP3PlaybackTimeline::inspect(dir.file("missing.mp3"), 1000, 1, 44100, 2, platform);
        FAIL();
    } catch (const MP3FileError& error) {
        // A file that cannot be opened keeps its platform error, unlike a parser that cannot open
        // it, which becomes a refusal.
        EXPECT_EQ(error, MP3FileError::Case::cannotOpen);
    }
    // The ID3 tag claims more bytes than the snapshot holds.
    SyntheticMP3 mp3;
    mp3.id3 = id3v2(3, 0, 200);
    fixtures::writeFileBytes(path, mp3.bytes());
    // The tag covers 10 + 200 = 210 bytes, so a size of 213 leaves three, one fewer than a frame
    // header needs, although 627 bytes are on disk.
    EXPECT_THROW(MP3PlaybackTimeline::inspect(path, 213, 1, 44100, 2, platform), MP3AssetFailure);
}

TEST(MP3PlaybackTimelineFixtures, EncodedFilesReportTheirLameTagAndTheWavLength) {
    fixtures::TemporaryDirectory dir;
    struct Case {
        std::int64_t rate;
        int channels;
        std::int64_t frames;
        fixtures::MP3FixtureTag tag;
        bool vbr;
    };
    // The set spans both sample rates, both channel counts, each tag kind and both bit rate modes.
    // The last entry has a single frame of music, so nearly everything decoded is delay or
    // padding.
    const std::vector<Case> cases = {
        {44100, 2, 44100, fixtures::MP3FixtureTag::none, false},
        {44100, 1, 23456, fixtures::MP3FixtureTag::none, true},
        {48000, 2, 30001, fixtures::MP3FixtureTag::id3v2, false},
        {48000, 1, 9999, fixtures::MP3FixtureTag::id3v1, false},
        {44100, 2, 1, fixtures::MP3FixtureTag::id3v1, true},
    };
    int n = 0;
    for (const Case& c : cases) {
        fixtures::MP3FixtureSpec recipe;
        recipe.name = std::string("t").append(std::to_string(n++));
        recipe.sampleRate = c.rate;
        recipe.channels = c.channels;
        recipe.frames = c.frames;
        recipe.tag = c.tag;
        recipe.variableBitRate = c.vbr;
        auto fixture = fixtures::makeMP3Fixture(dir.path(), recipe);
        auto lame = fixtures::readLameTag(fixture.path);
        auto decoder = MP3FilePlatform::system()->openDecoder(fixture.path);
        std::int64_t size = static_cast<std::int64_t>(fixtures::readFileBytes(fixture.path).size());
        SCOPED_TRACE(recipe.name);
        // No platform is passed, so the default one is used, and the length comes from the system
        // decoder.
        MP3PlaybackTimeline timeline =
            MP3PlaybackTimeline::inspect(fixture.path, size, decoder->length(), c.rate, c.channels);
        EXPECT_EQ(timeline.method, "nativePacketTable");
        EXPECT_EQ(timeline.encoderDelay, lame.delay);
        EXPECT_EQ(timeline.encoderPadding, lame.padding);
        EXPECT_EQ(timeline.musicFrames, c.frames);
        // The decoder's own length already equals the requested length, which is why both trims
        // below are zero.
        EXPECT_EQ(timeline.nativeFrames, c.frames);
        EXPECT_EQ(timeline.leadingFrames, 0);
        EXPECT_EQ(timeline.trailingFrames, 0);

        // Without the platform's packet table a mono file decoded with its padding is windowed.
        FakeMP3FilePlatform padded;
        padded.packetTableError = MP3FileError::Case::unsupportedProperty;
        // Makes the decoder return delay and padding as well, the only form the mono window
        // accepts.
        padded.gaplessDecoding = false;
        auto paddedDecoder = padded.openDecoder(fixture.path);
        if (c.channels == 1) {
            MP3PlaybackTimeline window =
                MP3PlaybackTimeline::inspect(fixture.path, size, paddedDecoder->length(), c.rate, 1, padded);
            EXPECT_EQ(window.method, "xingMonoWindow");
            EXPECT_EQ(window.leadingFrames, lame.delay);
            EXPECT_EQ(window.musicFrames, c.frames);
        } else {
            // The same missing table refuses a stereo file, even though its tag is just as
            // complete.
            EXPECT_THROW(MP3PlaybackTimeline::inspect(fixture.path, size, paddedDecoder->length(), c.rate, 2, padded),
                         MP3AssetFailure);
        }
    }
}

}  // namespace
}  // namespace sorvanti
