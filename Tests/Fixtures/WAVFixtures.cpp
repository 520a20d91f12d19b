/*
 * Produces small WAV files for tests by building the header in memory and then streaming samples
 * in chunks. A recipe sets the format and may supply its own sample function; without one the
 * default tone is used. The byte helpers write little-endian values whatever the host's byte
 * order, and any failure to create or write the file ends in an exception.
 */
#include "Fixtures/WAVFixtures.h"

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <numbers>
#include <stdexcept>
#include <string>
#include <vector>

namespace sorvanti::fixtures {
namespace {

// Low byte first, with bits above 16 dropped: 0x1234 becomes 0x34, 0x12.
void put16(std::vector<std::uint8_t>& out, std::uint32_t value) {
    out.push_back(static_cast<std::uint8_t>(value));
    out.push_back(static_cast<std::uint8_t>(value >> 8));
}
void put32(std::vector<std::uint8_t>& out, std::uint32_t value) {
    put16(out, value & 0xFFFF);
    put16(out, value >> 16);
}
// `tag` must have at least four characters; its terminator is not written.
void putTag(std::vector<std::uint8_t>& out, const char* tag) { out.insert(out.end(), tag, tag + 4); }

}  // namespace

float wavFixtureTone(std::int64_t frame, int channel, std::int64_t sampleRate) {
    // Channel 0 differs from the rest, so a test can tell them apart. At 44100 Hz its tone repeats
    // every 100 frames.
    const double frequency = channel == 0 ? 441.0 : 660.0;
    return static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * frequency * static_cast<double>(frame) /
                                             static_cast<double>(sampleRate)));
}

void writeWAVFixture(const std::filesystem::path& path, const WAVFixtureSpec& recipe) {
    const bool isFloat = recipe.encoding == WAVEncoding::float32;
    const std::uint32_t bytesPerSample = isFloat ? 4 : 2;
    const std::uint32_t blockAlign = bytesPerSample * static_cast<std::uint32_t>(recipe.channels);
    const std::uint64_t dataBytes = static_cast<std::uint64_t>(recipe.frames) * blockAlign;
    std::vector<std::uint8_t> header;
    putTag(header, "RIFF");
    // The 36 bytes are what follows this field before the samples: 4 for "WAVE", 24 for the format
    // chunk and 8 for the data chunk's header. 480 stereo frames of 16 bits give 1920 data bytes
    // and 1956 here.
    put32(header, static_cast<std::uint32_t>(36 + dataBytes));
    putTag(header, "WAVE");
    putTag(header, "fmt ");
    put32(header, 16);
    // Format code 3 means IEEE float, 1 integer PCM.
    put16(header, isFloat ? 3 : 1);
    put16(header, static_cast<std::uint32_t>(recipe.channels));
    put32(header, static_cast<std::uint32_t>(recipe.sampleRate));
    put32(header, static_cast<std::uint32_t>(recipe.sampleRate) * blockAlign);
    put16(header, blockAlign);
    put16(header, bytesPerSample * 8);
    putTag(header, "data");
    put32(header, static_cast<std::uint32_t>(dataBytes));

    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("cannot create " + path.string());
    // write() may take only part of the bytes, so the loop continues from `done`. The descriptor
    // is a plain int, so it is closed before throwing.
    auto writeBytes = [&](const std::vector<std::uint8_t>& bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
            if (n <= 0) {
                ::close(fd);
                throw std::runtime_error("cannot write " + path.string());
            }
            done += static_cast<std::size_t>(n);
        }
    };
    writeBytes(header);
    std::vector<std::uint8_t> chunk;
    for (std::int64_t frame = 0; frame < recipe.frames; ++frame) {
        for (int channel = 0; channel < recipe.channels; ++channel) {
            float value = recipe.sample ? recipe.sample(frame, channel) : wavFixtureTone(frame, channel, recipe.sampleRate);
            if (isFloat) {
                std::uint32_t bits = 0;
                // Copies the bit pattern, which keeps NaN payloads and out-of-range values.
                std::memcpy(&bits, &value, 4);
                put32(chunk, bits);
            } else {
                // 0.5 becomes 16384, while 1.0 scales to 32768 and is clamped to 32767. A NaN ends
                // up as -32768, because fmax returns its other argument.
                double scaled = std::round(static_cast<double>(value) * 32768.0);
                scaled = std::fmin(32767.0, std::fmax(-32768.0, scaled));
                put16(chunk, static_cast<std::uint32_t>(static_cast<std::int32_t>(scaled)) & 0xFFFF);
            }
        }
        // Flushes at about 1 MiB, between whole frames, to bound memory for long files.
        if (chunk.size() >= 1 << 20) {
            writeBytes(chunk);
            chunk.clear();
        }
    }
    // Writes the remainder; an empty chunk writes nothing.
    writeBytes(chunk);
    ::close(fd);
}

void writeWAVFixture(const std::filesystem::path& path, std::int64_t sampleRate, int channels, std::int64_t frames) {
    WAVFixtureSpec recipe;
    recipe.sampleRate = sampleRate;
    recipe.channels = channels;
    recipe.frames = frames;
    writeWAVFixture(path, recipe);
}

}  // namespace sorvanti::fixtures
