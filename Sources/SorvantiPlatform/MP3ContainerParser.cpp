// The parser half of the MP3 stand-in: counts audio frames by walking their headers and reports
// the packet table from the encoder (Xing/Info + LAME) tag, as the platform's parser does.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "SorvantiPlatform/MP3FileError.h"
#include "SorvantiPlatform/MP3FilePlatform.h"
#include "SorvantiSupport/FileSystem.h"

namespace sorvanti {
namespace {

// What the frame walk and the tag lookup need from one header. The length is that of the whole
// frame in bytes, header included, so adding it to a frame's offset gives the offset of the next
// header.
struct FrameHeader {
    int version = 1;  // 1 = MPEG-1, 2 = MPEG-2, 25 = MPEG-2.5
    std::int64_t sampleRate = 0;
    std::int64_t length = 0;
    std::int64_t samplesPerFrame = 0;
    bool crc = false;
    bool mono = false;

    // Bit rate, padding and channel mode may differ from frame to frame, so a file with a variable
    // bit rate still counts as one stream.
    bool sameStream(const FrameHeader& other) const {
        return version == other.version && sampleRate == other.sampleRate;
    }
};

// Layer III bit rates in kbit/s, indexed by the header's four-bit field. The zeros at both ends
// are placeholders for indices that parseHeader refuses before it looks anything up.
constexpr std::array<int, 16> bitRatesMPEG1 = {0,   32,  40,  48,  56,  64,  80,  96,
                                                112, 128, 160, 192, 224, 256, 320, 0};
constexpr std::array<int, 16> bitRatesMPEG2 = {0,  8,  16, 24,  32,  40,  48,  56,
                                                64, 80, 96, 112, 128, 144, 160, 0};

// A Layer III header, or nothing for anything else (other layers, free format, reserved values).
std::optional<FrameHeader> parseHeader(const std::uint8_t* b) {
    // The sync pattern is eleven set bits: the whole first byte and the top three bits of the
    // second.
    if (b[0] != 0xFF || (b[1] & 0xE0) != 0xE0) return std::nullopt;
    int versionBits = (b[1] >> 3) & 3;
    int layerBits = (b[1] >> 1) & 3;
    if (versionBits == 1 || layerBits != 1) return std::nullopt;
    int bitRateIndex = b[2] >> 4;
    int rateIndex = (b[2] >> 2) & 3;
    // Rate index 3 would read past the three-entry rate table. Bit rate index 0 or 15 would give 0
    // kbit/s and, without padding, a length of 0, on which the frame walk would never advance.
    if (bitRateIndex == 0 || bitRateIndex == 15 || rateIndex == 3) return std::nullopt;
    FrameHeader h;
    h.version = versionBits == 3 ? 1 : (versionBits == 2 ? 2 : 25);
    static constexpr std::array<std::int64_t, 3> ratesMPEG1 = {44100, 48000, 32000};
    // MPEG-2 halves the MPEG-1 rate and MPEG-2.5 quarters it: 44100 becomes 22050 or 11025.
    h.sampleRate = ratesMPEG1[static_cast<std::size_t>(rateIndex)] / (h.version == 1 ? 1 : (h.version == 2 ? 2 : 4));
    std::int64_t kbps = (h.version == 1 ? bitRatesMPEG1 : bitRatesMPEG2)[static_cast<std::size_t>(bitRateIndex)];
    std::int64_t padding = (b[2] >> 1) & 1;
    h.samplesPerFrame = h.version == 1 ? 1152 : 576;
    // The factor is samples per frame / 8 × 1000, so 1152 gives 144000. At 128 kbit/s and 44100 Hz
    // that is 18432000 / 44100, cut to 417 bytes, or 418 with the padding byte.
    h.length = (h.version == 1 ? 144000 : 72000) * kbps / h.sampleRate + padding;
    // The bit is inverted: 0 means that a two-byte checksum follows the header, which xingOffset
    // has to step over.
    h.crc = (b[1] & 1) == 0;
    h.mono = (b[3] >> 6) == 3;
    return h;
}

std::uint32_t bigEndian32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
           static_cast<std::uint32_t>(p[2]) << 8 | static_cast<std::uint32_t>(p[3]);
}

// Owns the file descriptor for its whole life, hence no copying. The constructor settles where the
// first frame is and what its header says; both queries start from that and change no member, so
// they can be called repeatedly and in either order.
class ContainerParser final : public MP3FileParser {
public:
    explicit ContainerParser(const std::string& path) {
        // With O_NOFOLLOW a symbolic link as the last path component makes the open fail.
        // O_NONBLOCK keeps the open from waiting on a FIFO that has no writer, so the file type
        // check below gets to refuse it.
        fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        if (fd_ < 0) throw MP3FileError(MP3FileError::Case::cannotOpen, std::to_string(errno));
        // The destructor does not run when the constructor throws, so the descriptor has to be
        // closed here.
        try {
            struct stat st {};
            if (::fstat(fd_, &st) != 0) throw MP3FileError(MP3FileError::Case::readFailed, std::to_string(errno));
            if (!S_ISREG(st.st_mode)) throw MP3FileError(MP3FileError::Case::invalidFile);
            size_ = st.st_size;
            // The first frame must begin right after the ID3v2 tag, or at byte 0 without one;
            // there is no search for a later sync pattern.
            firstFrame_ = id3v2Length();
            std::vector<std::uint8_t> frame = readAt(firstFrame_, 4);
            auto header = frame.size() == 4 ? parseHeader(frame.data()) : std::nullopt;
            if (!header) throw MP3FileError(MP3FileError::Case::invalidFile);
            first_ = *header;
        } catch (...) {
            ::close(fd_);
            throw;
        }
    }
    ~ContainerParser() override { ::close(fd_); }
    ContainerParser(const ContainerParser&) = delete;
    ContainerParser& operator=(const ContainerParser&) = delete;

    std::int64_t audioDataPacketCount() override {
        std::int64_t offset = firstFrame_;
        std::int64_t count = 0;
        bool first = true;
        // Headers are read through a window so that an hour of frames costs a few large reads.
        std::vector<std::uint8_t> window;
        std::int64_t windowStart = 0;
        while (offset + 4 <= size_) {
            // Refills when the four header bytes are not all in the window. With a window over
            // bytes 0 to 65535, a header at 65534 needs two bytes more, so the next window starts
            // at 65534 itself.
            if (offset < windowStart || offset + 4 > windowStart + static_cast<std::int64_t>(window.size())) {
                windowStart = offset;
                window = readAt(offset, 1 << 16);
                if (window.size() < 4) break;
            }
            const std::uint8_t* b = window.data() + (offset - windowStart);
            auto header = parseHeader(b);
            // Anything that is not a frame of the same stream ends the audio data (an ID3v1 or
            // APE trailer, or damage); a frame cut off by the end of the file is not a packet.
            if (!header || !header->sameStream(first_) || offset + header->length > size_) break;
            // A first frame that holds the encoder tag carries no audio and is left out of the
            // count. Testing first before the lookup spares an extra read for every later frame.
            if (!(first && hasXingHeader(offset, *header))) ++count;
            first = false;
            offset += header->length;
        }
        return count;
    }

    MP3PacketTable packetTableInfo() override {
        std::vector<std::uint8_t> frame = readAt(firstFrame_, static_cast<std::size_t>(first_.length));
        if (static_cast<std::int64_t>(frame.size()) < first_.length) {
            throw MP3FileError(MP3FileError::Case::unsupportedProperty);
        }
        std::size_t at = xingOffset(first_);
        if (at + 8 > frame.size()) throw MP3FileError(MP3FileError::Case::unsupportedProperty);
        if (std::memcmp(&frame[at], "Xing", 4) != 0 && std::memcmp(&frame[at], "Info", 4) != 0) {
            throw MP3FileError(MP3FileError::Case::unsupportedProperty);
        }
        std::uint32_t flags = bigEndian32(frame.data() + at + 4);
        // Bit 0 announces the frame count, without which the number of valid samples cannot be
        // worked out.
        if ((flags & 1) == 0) throw MP3FileError(MP3FileError::Case::unsupportedProperty);
        std::size_t cursor = at + 8;
        if (cursor + 4 > frame.size()) throw MP3FileError(MP3FileError::Case::invalidChunk);
        std::int64_t frames = bigEndian32(frame.data() + cursor);
        cursor += 4;
        // Optional fields follow in a fixed order: byte count, 100-byte seek table, quality. With
        // all of them present the encoder part starts 120 bytes after the tag's beginning.
        if (flags & 2) cursor += 4;
        if (flags & 4) cursor += 100;
        if (flags & 8) cursor += 4;
        if (cursor + 24 > frame.size()) throw MP3FileError(MP3FileError::Case::unsupportedProperty);
        const std::uint8_t* tag = frame.data() + cursor;
        if (std::memcmp(tag, "LAME", 4) != 0 && std::memcmp(tag, "Lavc", 4) != 0 &&
            std::memcmp(tag, "Lavf", 4) != 0) {
            throw MP3FileError(MP3FileError::Case::unsupportedProperty);
        }
        // Two 12-bit numbers share three bytes: 24 04 50 in hexadecimal gives a delay of 0x240 =
        // 576 and a padding of 0x450 = 1104. The check for 24 bytes above covers index 23.
        std::int32_t delay = tag[21] << 4 | tag[22] >> 4;
        std::int32_t padding = (tag[22] & 0x0F) << 8 | tag[23];
        // For 100 MPEG-1 frames with that delay and padding, 115200 - 576 - 1104 leaves 113520
        // samples.
        std::int64_t valid = frames * first_.samplesPerFrame - delay - padding;
        if (valid < 0) throw MP3FileError(MP3FileError::Case::invalidChunk);
        return MP3PacketTable{valid, delay, padding};
    }

private:
    static std::size_t xingOffset(const FrameHeader& h) {
        // The tag sits behind the side information, whose size depends on version and channel
        // mode. MPEG-1 stereo without a checksum puts it at 4 + 32 = 36, mono at 21.
        std::size_t sideInfo = h.version == 1 ? (h.mono ? 17 : 32) : (h.mono ? 9 : 17);
        return 4 + (h.crc ? 2 : 0) + sideInfo;
    }

    bool hasXingHeader(std::int64_t offset, const FrameHeader& h) {
        std::vector<std::uint8_t> id = readAt(offset + static_cast<std::int64_t>(xingOffset(h)), 4);
        return id.size() == 4 && (std::memcmp(id.data(), "Xing", 4) == 0 || std::memcmp(id.data(), "Info", 4) == 0);
    }

    std::int64_t id3v2Length() {
        std::vector<std::uint8_t> b = readAt(0, 10);
        if (b.size() < 10 || std::memcmp(b.data(), "ID3", 3) != 0) return 0;
        // Each size byte carries only seven bits, so a set top bit means the tag is malformed.
        if (b[3] < 2 || b[3] > 4 || b[4] == 0xFF || b[6] >= 0x80 || b[7] >= 0x80 || b[8] >= 0x80 ||
            b[9] >= 0x80) {
            throw MP3FileError(MP3FileError::Case::invalidFile);
        }
        // Size bytes 0, 0, 2, 1 give 2 × 128 + 1 = 257, plus 10 for the tag's own header, which
        // the size leaves out.
        std::int64_t length = (std::int64_t{b[6]} << 21 | std::int64_t{b[7]} << 14 | std::int64_t{b[8]} << 7 | b[9]) + 10;
        // A version 4 tag may end in a 10-byte footer, which the size does not include either.
        if (b[3] == 4 && (b[5] & 0x10)) length += 10;
        return length;
    }

    // Up to `count` bytes at `offset`; fewer at the end of the file.
    std::vector<std::uint8_t> readAt(std::int64_t offset, std::size_t count) {
        try {
            return posix::readAt(fd_, offset, count);
        } catch (const posix::PosixError& error) {
            throw MP3FileError(MP3FileError::Case::readFailed, std::to_string(error.errorNumber()));
        }
    }

    int fd_ = -1;
    std::int64_t size_ = 0;
    std::int64_t firstFrame_ = 0;
    FrameHeader first_;
};

}  // namespace

// A file that cannot be opened, or does not start with a recognised frame, throws here, before a
// caller holds a parser.
std::unique_ptr<MP3FileParser> openMP3ContainerParser(const std::string& path) {
    return std::make_unique<ContainerParser>(path);
}

}  // namespace sorvanti
