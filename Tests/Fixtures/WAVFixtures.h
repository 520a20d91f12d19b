#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>

namespace sorvanti::fixtures {

enum class WAVEncoding { pcm16, float32 };

// A WAV file written byte by byte (RIFF, "fmt ", "data"), independent of any audio library.
struct WAVFixtureSpec {
    std::int64_t sampleRate = 48000;
    int channels = 2;
    std::int64_t frames = 48000;
    WAVEncoding encoding = WAVEncoding::pcm16;
    // The sample of a frame and channel; by default a quiet tone per channel (|x| <= 0.5).
    std::function<float(std::int64_t frame, int channel)> sample;
};

// Writes the file with mode 0600 (replacing nothing: an existing path throws
// std::runtime_error). Samples are clamped to the 16-bit range for pcm16, stored as given for
// float32 (NaN and values beyond 1 included).
void writeWAVFixture(const std::filesystem::path& path, const WAVFixtureSpec& recipe);
// The default tone at a rate, channel count and length, 16-bit.
void writeWAVFixture(const std::filesystem::path& path, std::int64_t sampleRate, int channels, std::int64_t frames);

// The default tone of a recipe.
float wavFixtureTone(std::int64_t frame, int channel, std::int64_t sampleRate);

}  // namespace sorvanti::fixtures
