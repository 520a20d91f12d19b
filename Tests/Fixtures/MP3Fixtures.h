#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sorvanti::fixtures {

// A private temporary directory (mkdtemp, mode 0700), removed with its contents on destruction.
class TemporaryDirectory {
public:
    TemporaryDirectory();
    ~TemporaryDirectory();
    TemporaryDirectory(const TemporaryDirectory&) = delete;
    TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

enum class MP3FixtureTag { none, id3v2, id3v1 };

struct MP3FixtureSpec {
    std::string name = "fixture";
    std::int64_t sampleRate = 44100;
    int channels = 2;
    std::int64_t frames = 44100;
    MP3FixtureTag tag = MP3FixtureTag::none;
    bool variableBitRate = false;
    // false writes no Xing/LAME tag at all (lame -t).
    bool encoderTag = true;
    // Peak amplitude of the generated tone mix.
    double amplitude = 0.5;
};

struct MP3Fixture {
    std::string path;     // the MP3 file, mode 0600
    std::string wavPath;  // the WAV that was encoded
    std::int64_t frames = 0;
    std::int64_t sampleRate = 0;
    int channels = 0;
};

// Writes a deterministic 16-bit WAV (a mix of tones) and encodes it with `lame` into
// `directory`. Throws std::runtime_error when lame fails.
MP3Fixture makeMP3Fixture(const std::string& directory, const MP3FixtureSpec& recipe);

// The encoder delay and padding held by the LAME tag of the file's first frame, read
// independently of the production reader. Throws std::runtime_error when there is none.
struct LameTagValues {
    std::int64_t delay = 0;
    std::int64_t padding = 0;
    std::int64_t xingFrames = 0;
};
LameTagValues readLameTag(const std::string& path);

std::vector<std::uint8_t> readFileBytes(const std::string& path);
void writeFileBytes(const std::string& path, const std::vector<std::uint8_t>& bytes);
// SHA-256 of a file through `sha256sum`, lower-case hex.
std::string sha256sumOfFile(const std::string& path);

}  // namespace sorvanti::fixtures
