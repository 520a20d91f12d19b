/*
 * Works out which decoded frames of an MP3 are music and which are encoder delay or padding.
 * `inspect` first reads the Xing or Info tag from the file's raw bytes, then checks its frame
 * count against the platform parser's packet count. After that it either confirms the parser's
 * packet table or, for mono files without one, describes a window to cut from the full decode.
 * Contradictions between these sources end in `refuse`, so no timeline rests on a guess. The JSON
 * functions store and restore the result.
 */
#include "SorvantiAudio/Assets/MP3PlaybackTimeline.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "SorvantiAudio/Assets/MP3AssetFailure.h"
#include "SorvantiPlatform/MP3FileError.h"
#include "SorvantiSupport/FileSystem.h"

namespace sorvanti {
namespace {

[[noreturn]] void refuse() { throw MP3AssetFailure(MP3AssetFailure::Case::invalidTimeline); }

constexpr std::array<std::int64_t, 3> mpeg1SampleRates = {44100, 48000, 32000};
// In kbit/s, indexed by the header's four-bit field. Entries 0 and 15 are placeholders that the
// index check in `read` refuses.
constexpr std::array<std::int64_t, 16> layer3BitRates = {0,   32,  40,  48,  56,  64,  80,  96,
                                                         112, 128, 160, 192, 224, 256, 320, 0};
// Packs four characters with the first in the highest byte, matching how `word` reads the file.
// The array size 5 includes the terminating null.
constexpr std::uint32_t fourCC(const char (&text)[5]) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(text[0])) << 24 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(text[1])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(text[2])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(text[3]));
}
constexpr std::array<std::uint32_t, 3> acceptedEncoders = {fourCC("LAME"), fourCC("Lavc"), fourCC("Lavf")};
constexpr std::int64_t maximumXingFrames = 150001;

// A read-only descriptor closed on every way out; a failure to close is ignored.
class FileHandle {
public:
    // O_NONBLOCK keeps the open from waiting if the path names a FIFO.
    explicit FileHandle(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)) {
        if (fd_ < 0) throw MP3FileError(MP3FileError::Case::cannotOpen, std::to_string(errno));
    }
    ~FileHandle() { ::close(fd_); }
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;

    std::vector<std::uint8_t> read(std::int64_t offset, std::size_t count) const {
        try {
            return posix::readAt(fd_, offset, count);
        } catch (const posix::PosixError& error) {
            throw MP3FileError(MP3FileError::Case::readFailed, std::to_string(error.errorNumber()));
        }
    }

private:
    int fd_;
};

// The frame count, delay and padding from the encoder tag in the file's first MPEG frame.
struct XingMusicTag {
    std::int64_t frames = 0;
    std::int64_t delay = 0;
    std::int64_t padding = 0;

    static XingMusicTag read(const std::string& path, std::int64_t sourceBytes, std::int64_t sampleRate,
                             std::int64_t channels) {
        FileHandle file(path);
        std::vector<std::uint8_t> head = file.read(0, 10);
        if (head.size() < 10) refuse();
        std::int64_t t = 0;
        if (std::memcmp(head.data(), "ID3", 3) == 0) {
            if (head[3] < 2 || head[3] > 4 || head[4] == 0xFF) refuse();
            // The tag size has seven bits per byte, so a set high bit makes it malformed.
            for (int i = 6; i <= 9; ++i) {
                if (head[static_cast<std::size_t>(i)] >= 0x80) refuse();
            }
            // Size bytes 0, 0, 2, 1 give 2 * 128 + 1 = 257; with the 10-byte header, audio starts
            // at 267. In version 4, flag 0x10 announces a footer of 10 more bytes that the size
            // leaves out.
            t = (std::int64_t{head[6]} << 21 | std::int64_t{head[7]} << 14 | std::int64_t{head[8]} << 7 | head[9]) + 10;
            if (head[3] == 4 && (head[5] & 0x10) != 0) t += 10;
        }
        if (t + 4 > sourceBytes) refuse();
        std::vector<std::uint8_t> frame = file.read(t, 2048);
        // These two bytes are the sync bits plus MPEG-1, Layer III, no CRC. Without a CRC, the
        // fixed tag offsets below hold.
        if (frame.size() < 4 || frame[0] != 0xFF || frame[1] != 0xFB) refuse();
        std::size_t rateIndex = (frame[2] >> 2) & 3;
        std::size_t bitRateIndex = frame[2] >> 4;
        if (rateIndex == 3 || mpeg1SampleRates[rateIndex] != sampleRate) refuse();
        if (bitRateIndex < 1 || bitRateIndex > 14) refuse();
        bool singleChannel = (frame[3] >> 6) == 3;
        if (singleChannel != (channels == 1)) refuse();
        // 128 kbit/s at 44100 Hz gives 417 bytes, or 418 with the padding bit. The longest
        // possible frame, 320 kbit/s at 32000 Hz, is 1441 bytes, so the 2048 read above can hold
        // any.
        std::int64_t frameLength = 144000 * layer3BitRates[bitRateIndex] / sampleRate + ((frame[2] >> 1) & 1);
        if (static_cast<std::int64_t>(frame.size()) < frameLength) refuse();

        // Words are read only inside the first frame.
        auto word = [&](std::int64_t offset) -> std::uint32_t {
            if (offset < 0 || offset + 4 > frameLength) refuse();
            const std::uint8_t* p = frame.data() + offset;
            return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
                   static_cast<std::uint32_t>(p[2]) << 8 | static_cast<std::uint32_t>(p[3]);
        };
        // The tag follows the 4-byte header and the side information, which is 17 bytes for mono
        // and 32 for two channels.
        std::int64_t xing = singleChannel ? 21 : 36;
        std::uint32_t identifier = word(xing);
        if (identifier != fourCC("Xing") && identifier != fourCC("Info")) refuse();
        std::uint32_t flags = word(xing + 4);
        // Frame count and byte count must both be present; the 0x04 and 0x08 fields are optional,
        // and any other flag is refused.
        if ((flags & ~std::uint32_t{0x0C}) != 3) refuse();
        std::int64_t frames = word(xing + 8);
        if (frames < 1 || frames > maximumXingFrames) refuse();
        std::int64_t byteCount = word(xing + 12);
        // The tag's byte count must reach the end of the file, or leave exactly the 128 bytes of
        // an ID3v1 trailer.
        std::int64_t remainder = sourceBytes - t - byteCount;
        if (remainder == 128) {
            std::vector<std::uint8_t> trailer = file.read(sourceBytes - 128, 3);
            if (trailer.size() != 3 || std::memcmp(trailer.data(), "TAG", 3) != 0) refuse();
        } else if (remainder != 0) {
            refuse();
        }
        // Skips the optional 100-byte seek table and 4-byte quality field. With two channels and
        // both present, the encoder part starts at 36 + 16 + 100 + 4 = 156, so the frame needs at
        // least 180 bytes.
        std::int64_t tag = xing + 16 + ((flags & 4) != 0 ? 100 : 0) + ((flags & 8) != 0 ? 4 : 0);
        if (frameLength < tag + 24) refuse();
        std::uint32_t encoder = word(tag);
        bool accepted = false;
        for (std::uint32_t candidate : acceptedEncoders) accepted = accepted || candidate == encoder;
        if (!accepted) refuse();
        std::int64_t d21 = frame[static_cast<std::size_t>(tag + 21)];
        std::int64_t d22 = frame[static_cast<std::size_t>(tag + 22)];
        std::int64_t d23 = frame[static_cast<std::size_t>(tag + 23)];
        // Two 12-bit values share three bytes: 0x24, 0x05, 0x00 give a delay of 0x240 = 576 and a
        // padding of 0x500 = 1280.
        return XingMusicTag{frames, d21 << 4 | d22 >> 4, (d22 & 0x0F) << 8 | d23};
    }
};

// The parser errors taken to mean that there is no packet table, which `inspect` then accepts for
// mono only.
bool allowsMonoFallback(const MP3FileError& error) {
    return error == MP3FileError::Case::unsupportedProperty || error == MP3FileError::Case::invalidChunk;
}

}  // namespace

MP3PlaybackTimeline MP3PlaybackTimeline::inspect(const std::string& path, std::int64_t sourceBytes,
                                                 std::int64_t nativeFrames, std::int64_t sampleRate,
                                                 std::int64_t channels, const MP3FilePlatform& platform) {
    XingMusicTag tag = XingMusicTag::read(path, sourceBytes, sampleRate, channels);

    std::unique_ptr<MP3FileParser> parser;
    try {
        parser = platform.openParser(path);
    } catch (const MP3FileError&) {
        refuse();
    }
    if (!parser) refuse();
    std::int64_t packets = 0;
    try {
        packets = parser->audioDataPacketCount();
    } catch (const MP3FileError&) {
        refuse();
    }
    if (packets != tag.frames) refuse();
    // An MPEG-1 Layer III frame holds 1152 samples per channel. 100 frames with delay 576 and
    // padding 1280 leave 115200 - 1856 = 113344 music frames.
    std::int64_t total = tag.frames * 1152;
    std::int64_t music = total - tag.delay - tag.padding;
    if (music < 1) refuse();

    MP3PlaybackTimeline timeline;
    timeline.nativeFrames = nativeFrames;
    timeline.musicFrames = music;
    timeline.encoderDelay = tag.delay;
    timeline.encoderPadding = tag.padding;
    std::optional<MP3PacketTable> table;
    try {
        table = parser->packetTableInfo();
    } catch (const MP3FileError& error) {
        if (!allowsMonoFallback(error)) refuse();
    }
    if (table) {
        // Here the decoder's own length must already equal the music length, so the leading and
        // trailing counts stay 0 and nothing is cut twice.
        if (table->validFrames != music || table->primingFrames != tag.delay || table->remainderFrames != tag.padding ||
            nativeFrames != music) {
            refuse();
        }
        timeline.method = "nativePacketTable";
        return timeline;
    }
    // Without a table the decoder must deliver every frame, delay and padding included; the reader
    // then skips `leadingFrames` itself.
    if (channels != 1 || nativeFrames != total) refuse();
    timeline.leadingFrames = tag.delay;
    timeline.trailingFrames = tag.padding;
    timeline.method = "xingMonoWindow";
    return timeline;
}

JsonValue MP3PlaybackTimeline::json() const {
    JsonValue object = JsonValue::object();
    object["nativeFrames"] = nativeFrames;
    object["musicFrames"] = musicFrames;
    object["leadingFrames"] = leadingFrames;
    object["trailingFrames"] = trailingFrames;
    object["encoderDelay"] = encoderDelay;
    object["encoderPadding"] = encoderPadding;
    object["method"] = method;
    return object;
}

// Requires every key that `json` writes, but does not check that the counts agree with each other
// or that `method` is a known name.
MP3PlaybackTimeline MP3PlaybackTimeline::fromJson(const JsonObjectReader& object) {
    MP3PlaybackTimeline timeline;
    timeline.nativeFrames = object.integer<std::int64_t>("nativeFrames");
    timeline.musicFrames = object.integer<std::int64_t>("musicFrames");
    timeline.leadingFrames = object.integer<std::int64_t>("leadingFrames");
    timeline.trailingFrames = object.integer<std::int64_t>("trailingFrames");
    timeline.encoderDelay = object.integer<std::int64_t>("encoderDelay");
    timeline.encoderPadding = object.integer<std::int64_t>("encoderPadding");
    timeline.method = object.string("method");
    return timeline;
}

}  // namespace sorvanti
