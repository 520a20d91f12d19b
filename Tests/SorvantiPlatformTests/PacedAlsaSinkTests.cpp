#include <gtest/gtest.h>

#include <alsa/asoundlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include "Fixtures/PacedAlsaSink.h"

namespace sorvanti {
namespace {

using fixtures::PacedAlsaSink;

// One second of a stereo signal whose every frame differs from its neighbours and whose channels
// differ, starting with a non-zero frame so its start is unambiguous in a recording.
std::vector<float> knownSignal(int sampleRate) {
    std::vector<float> samples;
    for (int frame = 0; frame < sampleRate; ++frame) {
        const double t = static_cast<double>(frame) / sampleRate;
        samples.push_back(static_cast<float>(0.5 * std::sin(2 * M_PI * 440 * t) + 0.25));
        samples.push_back(static_cast<float>(-0.3 * std::cos(2 * M_PI * 660 * t)));
    }
    return samples;
}

// Writes interleaved float stereo through alsa-lib, as a client of the PCM, and drains it.
// Returns an error text, or "" when everything was played. The buffer holds all of `samples` and
// a little more, so a test process held back on a busy machine cannot let the sink run dry in
// the middle (the sink would play silence there, and the recording would not be the signal).
std::string play(const std::string& pcmName, const std::vector<float>& samples, int sampleRate) {
    const auto bufferMicroseconds = static_cast<unsigned>(samples.size() / 2 * 1000000 / sampleRate + 200000);
    snd_pcm_t* pcm = nullptr;
    int result = snd_pcm_open(&pcm, pcmName.c_str(), SND_PCM_STREAM_PLAYBACK, 0);
    if (result < 0) return "open: " + std::string(snd_strerror(result));
    result = snd_pcm_set_params(pcm, SND_PCM_FORMAT_FLOAT_LE, SND_PCM_ACCESS_RW_INTERLEAVED, 2,
                                static_cast<unsigned>(sampleRate), 0, bufferMicroseconds);
    std::string error = result < 0 ? "set_params: " + std::string(snd_strerror(result)) : "";
    for (std::size_t done = 0; error.empty() && done < samples.size() / 2;) {
        const snd_pcm_sframes_t written = snd_pcm_writei(pcm, samples.data() + 2 * done, samples.size() / 2 - done);
        if (written < 0) {
            error = "write: " + std::string(snd_strerror(static_cast<int>(written)));
        } else {
            done += static_cast<std::size_t>(written);
        }
    }
    if (error.empty() && (result = snd_pcm_drain(pcm)) < 0) error = "drain: " + std::string(snd_strerror(result));
    snd_pcm_close(pcm);
    return error;
}

// The sink's fixture itself: an alsa-lib client reaches the private daemon through the private
// configuration, the file PCM keeps the exact bytes written, the paced sink plays them in real
// time, and the monitor's recording holds them sample for sample after the sink's silence.
// The samples of `signal` that the monitor recorded, from its first sound on, or "" when they
// are not all there exactly, followed by silence.
std::string recordedExactly(const std::vector<float>& recorded, const std::vector<float>& signal) {
    const auto first = std::find_if(recorded.begin(), recorded.end(), [](float sample) { return sample != 0; });
    if (first == recorded.end()) return "the monitor recorded only silence";
    const auto offset = static_cast<std::size_t>(first - recorded.begin()) & ~std::size_t{1};
    if (recorded.size() < offset + signal.size()) return "the monitor recorded less than was played";
    if (!std::equal(signal.begin(), signal.end(), recorded.begin() + static_cast<std::ptrdiff_t>(offset))) {
        return "the monitor's recording differs from what was played";
    }
    if (!std::all_of(recorded.begin() + static_cast<std::ptrdiff_t>(offset + signal.size()), recorded.end(),
                     [](float sample) { return sample == 0; })) {
        return "the monitor recorded more than was played";
    }
    return "";
}

TEST(PacedAlsaSink, AnAlsaClientIsPlayedInRealTimeAndRecordedExactly) {
    PacedAlsaSink sink;
    const auto configuration = sink.applyToThisProcess();
    const std::vector<float> signal = knownSignal(sink.sampleRate());
    sink.startRecording();

    const auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(play(PacedAlsaSink::filePCM, signal, sink.sampleRate()), "");
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // Paced: a drained second of audio takes about a second of real time (a busy machine only
    // makes it longer).
    EXPECT_GT(seconds, 0.5);

    EXPECT_EQ(fixtures::readRawFloats(sink.fileCapture()), signal);

    EXPECT_EQ(recordedExactly(sink.stopRecording(), signal), "");
    snd_config_update_free_global();
}

// The PCM that takes one rate, as a DAC that plays only 44.1 kHz: another rate is refused (a
// client asking for 48 kHz gets the nearest, 44.1 kHz), and what it is given at its rate is played
// as it is.
TEST(PacedAlsaSink, TheFixedRatePCMTakesOnlyItsRateAndPlaysWhatItIsGiven) {
    PacedAlsaSink sink(44100);
    const auto configuration = sink.applyToThisProcess();
    snd_pcm_t* pcm = nullptr;
    ASSERT_EQ(snd_pcm_open(&pcm, PacedAlsaSink::fixedRatePCM, SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK), 0);
    snd_pcm_hw_params_t* hw = nullptr;
    snd_pcm_hw_params_alloca(&hw);
    ASSERT_GE(snd_pcm_hw_params_any(pcm, hw), 0);
    EXPECT_NE(snd_pcm_hw_params_test_rate(pcm, hw, 48000, 0), 0);
    EXPECT_NE(snd_pcm_hw_params_test_access(pcm, hw, SND_PCM_ACCESS_MMAP_INTERLEAVED), 0);
    unsigned rate = 48000;
    int direction = 0;
    ASSERT_EQ(snd_pcm_hw_params_set_rate_near(pcm, hw, &rate, &direction), 0);
    EXPECT_EQ(rate, 44100u);
    snd_pcm_close(pcm);

    const std::vector<float> signal = knownSignal(sink.sampleRate());
    sink.startRecording();
    ASSERT_EQ(play(PacedAlsaSink::fixedRatePCM, signal, sink.sampleRate()), "");
    EXPECT_EQ(recordedExactly(sink.stopRecording(), signal), "");
    snd_config_update_free_global();
}

}  // namespace
}  // namespace sorvanti
