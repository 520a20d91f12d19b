#include "SorvantiPlatform/AlsaPCMSetup.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iterator>

#include "SorvantiPlatform/AlsaConfiguration.h"
#include "SorvantiPlatform/AlsaFormats.h"
#include "SorvantiPlatform/AudioHardware.h"
#include "SorvantiPlatform/DeviceRateStage.h"

namespace sorvanti {

namespace {

// The engines' rate: a device that takes it plays their frames unconverted.
constexpr unsigned wantedRate = DeviceRateStage::engineRate;
// Long periods keep the device thread's wake-ups (and its CPU share) low; a buffer of several
// periods rides out a busy machine's scheduling delays.
constexpr unsigned periodMilliseconds = 40;
constexpr snd_pcm_uframes_t bufferPeriods = 5;
// What the output takes of the period the driver grants (fixed-period bridges and codecs grant
// only long ones): the device thread renders a period at once and the engines' queue, stall and
// clock checks follow it up to AudioHardware's longest I/O buffer. Playing on without a gap
// needs one period written while another plays.
constexpr snd_pcm_uframes_t maximumPeriodFrames = 16384;
constexpr auto maximumPeriodMilliseconds = static_cast<long long>(AudioHardware::maximumIOBufferDuration * 1000 + 0.5);
constexpr snd_pcm_uframes_t minimumBufferPeriods = 2;

// Takes the steps in order, `at` naming the one being taken; returns 0 or the negative errno.
int configure(snd_pcm_t* pcm, AlsaPCMSetup& setup, AlsaPCMSetting& at) {
    snd_pcm_hw_params_t* hw = nullptr;
    snd_pcm_hw_params_alloca(&hw);
    at = AlsaPCMSetting::hardwareParameters;
    int error = snd_pcm_hw_params_any(pcm, hw);
    if (error < 0) return error;
    at = AlsaPCMSetting::access;
    if ((error = snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED)) < 0) return error;

    at = AlsaPCMSetting::format;
    const auto* format =
        std::find_if(std::begin(alsaLibFormats), std::end(alsaLibFormats),
                     [&](snd_pcm_format_t theirs) { return snd_pcm_hw_params_test_format(pcm, hw, theirs) == 0; });
    if (format == std::end(alsaLibFormats)) return -EINVAL;
    if ((error = snd_pcm_hw_params_set_format(pcm, hw, *format)) < 0) return error;

    at = AlsaPCMSetting::channels;
    unsigned channels = 2;
    if (snd_pcm_hw_params_test_channels(pcm, hw, channels) != 0 &&
        (error = snd_pcm_hw_params_get_channels_min(hw, &channels)) < 0) {
        return error;
    }
    if ((error = snd_pcm_hw_params_set_channels(pcm, hw, channels)) < 0) return error;

    at = AlsaPCMSetting::rate;
    unsigned rate = wantedRate;
    int direction = 0;
    if ((error = snd_pcm_hw_params_set_rate_near(pcm, hw, &rate, &direction)) < 0) return error;
    at = AlsaPCMSetting::period;
    setup.period = std::max<snd_pcm_uframes_t>(64, rate * periodMilliseconds / 1000);
    if ((error = snd_pcm_hw_params_set_period_size_near(pcm, hw, &setup.period, &direction)) < 0) return error;
    at = AlsaPCMSetting::buffer;
    setup.buffer = setup.period * bufferPeriods;
    if ((error = snd_pcm_hw_params_set_buffer_size_near(pcm, hw, &setup.buffer)) < 0) return error;
    at = AlsaPCMSetting::hardwareParameters;
    if ((error = snd_pcm_hw_params(pcm, hw)) < 0) return error;
    // What the driver granted, which need not be what was asked.
    if ((error = snd_pcm_hw_params_get_period_size(hw, &setup.period, &direction)) < 0) return error;
    if ((error = snd_pcm_hw_params_get_buffer_size(hw, &setup.buffer)) < 0) return error;
    setup.probe.granted = AlsaPCMGrant{.rate = rate, .period = setup.period, .buffer = setup.buffer};
    at = AlsaPCMSetting::period;
    if (setup.period > maximumPeriodFrames ||
        static_cast<long long>(setup.period) * 1000 > maximumPeriodMilliseconds * rate) {
        return -EINVAL;
    }
    at = AlsaPCMSetting::buffer;
    if (setup.buffer < minimumBufferPeriods * setup.period) return -EINVAL;

    at = AlsaPCMSetting::softwareParameters;
    snd_pcm_sw_params_t* sw = nullptr;
    snd_pcm_sw_params_alloca(&sw);
    if ((error = snd_pcm_sw_params_current(pcm, sw)) < 0) return error;
    if ((error = snd_pcm_sw_params_set_start_threshold(pcm, sw, setup.buffer - setup.period)) < 0) return error;
    if ((error = snd_pcm_sw_params_set_avail_min(pcm, sw, setup.period)) < 0) return error;
    if ((error = snd_pcm_sw_params_set_tstamp_mode(pcm, sw, SND_PCM_TSTAMP_ENABLE)) < 0) return error;
    if ((error = snd_pcm_sw_params_set_tstamp_type(pcm, sw, SND_PCM_TSTAMP_TYPE_MONOTONIC)) < 0) return error;
    if ((error = snd_pcm_sw_params(pcm, sw)) < 0) return error;

    at = AlsaPCMSetting::prepare;
    if ((error = snd_pcm_prepare(pcm)) < 0) return error;
    setup.probe.parameters = AlsaPCMParameters{
        .channels = channels,
        .rate = rate,
        .format = static_cast<AlsaSampleFormat>(std::distance(std::begin(alsaLibFormats), format))};
    return 0;
}

}  // namespace

AlsaPCMSetup AlsaPCMSetup::open(const std::string& name) {
    // The open reads alsa-lib's configuration: read anew first if its files changed, and not
    // replaced meanwhile.
    const AlsaConfiguration::Use configuration;
    AlsaPCMSetup setup;
    snd_pcm_t* pcm = nullptr;
    if (const int error = snd_pcm_open(&pcm, name.c_str(), SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK); error < 0) {
        setup.probe.error = error;
        setup.probe.configurationFailure = configuration.failure();
        return setup;
    }
    AlsaPCMSetting at = AlsaPCMSetting::hardwareParameters;
    if (const int error = configure(pcm, setup, at); error < 0) {
        snd_pcm_close(pcm);
        setup.probe = AlsaPCMProbe(error, std::nullopt, at, setup.probe.granted);
        return setup;
    }
    setup.pcm = pcm;
    return setup;
}

namespace {

// How a reason names the setting: "interleaved read/write access", ...
std::string settingText(AlsaPCMSetting setting) {
    switch (setting) {
    case AlsaPCMSetting::hardwareParameters:
        return "the hardware parameters";
    case AlsaPCMSetting::access:
        return "interleaved read/write access";
    case AlsaPCMSetting::format:
        return "the sample formats float, S32, S24 and S16";
    case AlsaPCMSetting::channels:
        return "the channel count";
    case AlsaPCMSetting::rate:
        return "a sample rate near " + std::to_string(wantedRate) + " Hz";
    case AlsaPCMSetting::period:
        return "periods of " + std::to_string(periodMilliseconds) + " ms";
    case AlsaPCMSetting::buffer:
        return "a buffer of " + std::to_string(bufferPeriods) + " periods";
    case AlsaPCMSetting::softwareParameters:
        return "the software parameters";
    case AlsaPCMSetting::prepare:
        return "to prepare for playback";
    }
    return "the setup";
}

// A period's milliseconds as a reason shows them: whole, unless the period is beyond the longest
// by less than they round off (8193 frames at 4 kHz are 2048.25 ms); then with the decimals it
// takes to read beyond it.
std::string grantedMilliseconds(std::uint64_t frames, std::uint32_t rate) {
    const double exact = static_cast<double>(frames) * 1000.0 / rate;
    const long long whole = std::llround(exact);
    if (whole > maximumPeriodMilliseconds ||
        frames * 1000 <= static_cast<std::uint64_t>(maximumPeriodMilliseconds) * rate) {
        return std::to_string(whole);
    }
    char text[64] = "";
    for (int decimals = 1; decimals <= 6; ++decimals) {
        std::snprintf(text, sizeof text, "%.*f", decimals, exact);
        if (std::strtod(text, nullptr) > maximumPeriodMilliseconds) break;
    }
    return text;
}

}  // namespace

std::string alsaPCMRefusalText(const AlsaPCMProbe& probe) {
    const AlsaPCMSetting refused = probe.refused.value_or(AlsaPCMSetting::hardwareParameters);
    if (const auto& granted = probe.granted; granted && granted->rate != 0) {
        if (refused == AlsaPCMSetting::period) {
            return "grants only periods of " + std::to_string(granted->period) + " frames (" +
                   grantedMilliseconds(granted->period, granted->rate) + " ms), beyond the " +
                   std::to_string(maximumPeriodFrames) + " frames and " + std::to_string(maximumPeriodMilliseconds) +
                   " ms the output takes";
        }
        if (refused == AlsaPCMSetting::buffer) {
            return "grants only a buffer of " + std::to_string(granted->buffer) + " frames for periods of " +
                   std::to_string(granted->period) + ", short of the " + std::to_string(minimumBufferPeriods) +
                   " periods the output needs";
        }
    }
    return "refuses " + settingText(refused) + " (" + snd_strerror(probe.error) + ")";
}

}  // namespace sorvanti
