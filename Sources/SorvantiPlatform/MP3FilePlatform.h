#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace sorvanti {

// What the platform's audio file parser reports of an MP3 file's packet table.
struct MP3PacketTable {
    std::int64_t validFrames = 0;
    std::int32_t primingFrames = 0;
    std::int32_t remainderFrames = 0;
    friend bool operator==(const MP3PacketTable&, const MP3PacketTable&) = default;
};

// The container parser: properties of an opened file. Not thread-safe; one owner.
class MP3FileParser {
public:
    virtual ~MP3FileParser() = default;
    // Number of audio data packets (MPEG frames that carry audio). Throws MP3FileError.
    virtual std::int64_t audioDataPacketCount() = 0;
    // Throws MP3FileError::unsupportedProperty when the file has no encoder tag with a frame
    // count, delay and padding, invalidChunk when it has a malformed one.
    virtual MP3PacketTable packetTableInfo() = 0;
};

// The decoder: an opened file read as 32-bit float, one array per channel. Positions and the
// length are in decoded frames. Not thread-safe; one owner.
class MP3FileDecoder {
public:
    virtual ~MP3FileDecoder() = default;
    virtual bool isMPEGLayer3() const = 0;
    virtual std::int64_t sampleRate() const = 0;
    virtual std::int64_t channelCount() const = 0;
    virtual std::int64_t length() const = 0;
    virtual std::int64_t framePosition() const = 0;
    // Repositions the decoder. Decoding from there gives exactly the samples a freshly opened
    // decoder gives after the same call, whatever was decoded before (position 0: a sequential
    // read from the start). Throws MP3FileError.
    virtual void setFramePosition(std::int64_t position) = 0;
    // Decodes up to `count` frames from the current position into `channels` (one pointer per
    // channel, each with room for `count` floats); returns the frames decoded, fewer only at the
    // end of the file. Throws MP3FileError.
    virtual std::int64_t read(std::span<float* const> channels, std::int64_t count) = 0;
};

// The replaceable seam over the platform's audio file parser and decoder. Implementations are
// immutable and may be shared between threads; the objects they open are not.
class MP3FilePlatform {
public:
    virtual ~MP3FilePlatform() = default;
    // Both throw MP3FileError (cannotOpen with errno, invalidFile for data that is not MPEG
    // audio).
    virtual std::unique_ptr<MP3FileParser> openParser(const std::string& path) const = 0;
    virtual std::unique_ptr<MP3FileDecoder> openDecoder(const std::string& path) const = 0;

    // The system's implementation: frame-header walking and encoder-tag reading for the parser,
    // libmpg123 with gapless decoding for the decoder.
    static std::shared_ptr<const MP3FilePlatform> system();
};

// The parser half of the system implementation on its own (no decoder), for fakes that keep it.
std::unique_ptr<MP3FileParser> openMP3ContainerParser(const std::string& path);

// The libmpg123 decoder. With `gapless` false it decodes the padded stream (encoder delay and
// padding included), the way a decoder without encoder-tag support would.
std::unique_ptr<MP3FileDecoder> openMPG123Decoder(const std::string& path, bool gapless);

}  // namespace sorvanti
