#pragma once

#include <alsa/asoundlib.h>

#include <string>

#include "SorvantiPlatform/AlsaSystem.h"

// The one setup of a playback PCM, for the platform layer's own sources: the probe that decides
// whether a device is alive and the device thread that plays on it take the same, so a device
// never reads alive that playback then refuses.
namespace sorvanti {

struct AlsaPCMSetup {
    // The open PCM, owned by the caller; null unless `probe.error` is 0.
    snd_pcm_t* pcm = nullptr;
    // The parameters obtained, or the error and the setting refused.
    AlsaPCMProbe probe;
    snd_pcm_uframes_t period = 0;  // frames
    snd_pcm_uframes_t buffer = 0;  // frames

    // Opens `name` for playback without waiting and sets it up: interleaved read/write access,
    // the first format in AlsaSampleFormat's order it takes, 2 channels (else its fewest), the
    // rate nearest 48000, periods of 40 ms at that rate in a buffer of 5, playback starting once
    // the buffer less a period is written, waking a writer for a whole period, monotonic
    // timestamps; then prepares it. What fails is closed again. Any thread.
    static AlsaPCMSetup open(const std::string& name);
};

// How a reason names the setting: "interleaved read/write access", ...
std::string alsaPCMSettingText(AlsaPCMSetting setting);

}  // namespace sorvanti
