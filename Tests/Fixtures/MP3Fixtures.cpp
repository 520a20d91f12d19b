/*
 * Makes MP3 files for tests by writing a tone mix as a WAV by hand and running the external `lame`
 * encoder on it. readLameTag then parses the result byte by byte, which gives expected values for
 * delay and padding. The outside programs go through one helper that turns every way of failing
 * into a non-zero result, and the callers turn that into an exception. The byte readers and
 * writers at the end serve the functions above them as well as the tests.
 */
#include "Fixtures/MP3Fixtures.h"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

extern char** environ;

namespace sorvanti::fixtures {
namespace {

// Appends the low 16 bits, least significant byte first as RIFF wants, whatever the host's byte
// order; higher bits are dropped.
void put16(std::vector<std::uint8_t>& out, std::uint32_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
}

// Writes the 44-byte PCM header and then the interleaved samples. The sizes are worked out from
// the recipe beforehand, so the loop below must write exactly frames * channels samples.
void writeWav(const std::string& path, const MP3FixtureSpec& recipe) {
    std::vector<std::uint8_t> out;
    std::uint32_t dataBytes = static_cast<std::uint32_t>(recipe.frames * recipe.channels * 2);
    out.insert(out.end(), {'R', 'I', 'F', 'F'});
    // The RIFF size leaves out its own first 8 bytes, so it is 44 - 8 = 36 plus the data: 44100
    // stereo frames are 176400 data bytes and give 176436.
    put32(out, 36 + dataBytes);
    out.insert(out.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
    put32(out, 16);
    put16(out, 1);
    put16(out, static_cast<std::uint32_t>(recipe.channels));
    put32(out, static_cast<std::uint32_t>(recipe.sampleRate));
    put32(out, static_cast<std::uint32_t>(recipe.sampleRate * recipe.channels * 2));
    put16(out, static_cast<std::uint32_t>(recipe.channels * 2));
    put16(out, 16);
    out.insert(out.end(), {'d', 'a', 't', 'a'});
    put32(out, dataBytes);
    out.reserve(out.size() + dataBytes);
    for (std::int64_t i = 0; i < recipe.frames; ++i) {
        double t = static_cast<double>(i) / static_cast<double>(recipe.sampleRate);
        for (int c = 0; c < recipe.channels; ++c) {
            // The channels carry different tones, so a swap or a downmix shows in the decoded
            // signal.
            double f = c == 0 ? 440.0 : 660.0;
            // The weights 0.6 and 0.4 add up to 1, so the sum stays within the amplitude, and an
            // amplitude of up to 1 fits 16 bits.
            double v = recipe.amplitude * (0.6 * std::sin(2 * M_PI * f * t) + 0.4 * std::sin(2 * M_PI * 3.1 * f * t));
            long s = std::lround(v * 32767.0);
            put16(out, static_cast<std::uint32_t>(static_cast<std::uint16_t>(static_cast<std::int16_t>(s))));
        }
    }
    writeFileBytes(path, out);
}

// Runs a program found through PATH and waits for it. Gives its exit status, or -1 when it could
// not be started or waited for or was ended by a signal, so callers need to test for 0 alone.
// `arguments` must hold at least the program's name.
int run(const std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    // The pointers borrow the strings' own storage, so `arguments` has to outlive the spawn; the
    // null pointer pushed after them ends the list.
    for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

TemporaryDirectory::TemporaryDirectory() {
    // mkdtemp replaces the six X's in place, so it needs a writable string, which afterwards holds
    // the real path.
    std::string pattern = (std::filesystem::temp_directory_path() / "sorvanti-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = pattern;
}

TemporaryDirectory::~TemporaryDirectory() {
    // The overload with an error code is used because an exception leaving a destructor would end
    // the process.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

// Both files are named after recipe.name, so two recipes in one directory need different names.
// The numbers in the result are copied from the recipe, not read back from the MP3.
MP3Fixture makeMP3Fixture(const std::string& directory, const MP3FixtureSpec& recipe) {
    MP3Fixture fixture;
    fixture.wavPath = directory + "/" + recipe.name + ".wav";
    fixture.path = directory + "/" + recipe.name + ".mp3";
    fixture.frames = recipe.frames;
    fixture.sampleRate = recipe.sampleRate;
    fixture.channels = recipe.channels;
    writeWav(fixture.wavPath, recipe);
    std::vector<std::string> arguments = {"lame", "--quiet", "--noreplaygain"};
    if (recipe.variableBitRate) {
        arguments.insert(arguments.end(), {"-V", "2"});
    } else {
        arguments.insert(arguments.end(), {"-b", recipe.channels == 1 ? "96" : "160"});
    }
    arguments.insert(arguments.end(), {"-m", recipe.channels == 1 ? "m" : "j"});
    std::string khz = recipe.sampleRate % 1000 == 0 ? std::to_string(recipe.sampleRate / 1000)
                                                  : std::to_string(recipe.sampleRate / 1000) + "." +
                                                        std::to_string(recipe.sampleRate % 1000 / 10);
    arguments.insert(arguments.end(), {"--resample", khz});
    // Such a file gives readLameTag no delay or padding to find.
    if (!recipe.encoderTag) arguments.push_back("-t");
    if (recipe.tag == MP3FixtureTag::id3v2) arguments.insert(arguments.end(), {"--id3v2-only", "--tt", "Lobby"});
    if (recipe.tag == MP3FixtureTag::id3v1) arguments.insert(arguments.end(), {"--id3v1-only", "--tt", "Lobby"});
    arguments.push_back(fixture.wavPath);
    arguments.push_back(fixture.path);
    if (run(arguments) != 0) throw std::runtime_error("lame failed for " + recipe.name);
    ::chmod(fixture.path.c_str(), 0600);
    return fixture;
}

LameTagValues readLameTag(const std::string& path) {
    std::vector<std::uint8_t> bytes = readFileBytes(path);
    std::size_t start = 0;
    if (bytes.size() > 10 && std::memcmp(bytes.data(), "ID3", 3) == 0) {
        // An ID3v2 size holds 7 bits per byte and leaves out its 10-byte header: size bytes 0, 0,
        // 2, 1 mean 2 * 128 + 1 = 257, so the audio starts at 267.
        start = (std::size_t{bytes[6]} << 21 | std::size_t{bytes[7]} << 14 | std::size_t{bytes[8]} << 7 | bytes[9]) + 10;
    }
    // The tag sits in the first MPEG frame, so a short window is enough and keeps the search out
    // of the audio that follows.
    std::size_t end = std::min(bytes.size(), start + 2048);
    for (std::size_t i = start; i + 4 <= end; ++i) {
        if (std::memcmp(&bytes[i], "Xing", 4) != 0 && std::memcmp(&bytes[i], "Info", 4) != 0) continue;
        std::uint32_t flags = bytes[i + 7];
        LameTagValues values;
        values.xingFrames = std::int64_t{bytes[i + 8]} << 24 | std::int64_t{bytes[i + 9]} << 16 | std::int64_t{bytes[i + 10]} << 8 | bytes[i + 11];
        // Magic, flags, frame count and byte count take 16 bytes. Flag 4 adds a 100-byte seek
        // table and flag 8 a 4-byte quality value, so with both the LAME part starts at i + 120.
        std::size_t tag = i + 16 + ((flags & 4) ? 100 : 0) + ((flags & 8) ? 4 : 0);
        if (tag + 24 > bytes.size() || std::memcmp(&bytes[tag], "LAME", 4) != 0) break;
        // Delay and padding share three bytes, 12 bits each: 24 04 5C in hex gives delay 0x240 =
        // 576 and padding 0x45C = 1116.
        values.delay = std::int64_t{bytes[tag + 21]} << 4 | bytes[tag + 22] >> 4;
        values.padding = std::int64_t{bytes[tag + 22] & 0x0F} << 8 | bytes[tag + 23];
        return values;
    }
    throw std::runtime_error("no LAME tag in " + path);
}

std::vector<std::uint8_t> readFileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    return std::vector<std::uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void writeFileBytes(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path);
    out.close();
    ::chmod(path.c_str(), 0600);
}

std::string sha256sumOfFile(const std::string& path) {
    std::string output = path + ".sha256sum";
    // The paths travel as $1 and $2, not inside the command text, so spaces and quotes in them
    // need no escaping. The second "sh" fills $0.
    std::vector<std::string> arguments = {"sh", "-c", "sha256sum \"$1\" > \"$2\"", "sh", path, output};
    if (run(arguments) != 0) throw std::runtime_error("sha256sum failed");
    std::vector<std::uint8_t> text = readFileBytes(output);
    std::remove(output.c_str());
    // sha256sum prints the 64 hex digits first and then the file's name, which is cut off here.
    return std::string(text.begin(), text.begin() + std::min<std::size_t>(64, text.size()));
}

}  // namespace sorvanti::fixtures
