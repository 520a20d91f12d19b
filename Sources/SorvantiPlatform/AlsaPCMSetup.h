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
    // What the driver granted, in frames.
    snd_pcm_uframes_t period = 0;
    snd_pcm_uframes_t buffer = 0;

    // Opens `name` for playback without waiting and sets it up: interleaved read/write access,
    // the first format in AlsaSampleFormat's order it takes, 2 channels (else its fewest), the
    // rate nearest 48000, periods of 40 ms at that rate in a buffer of 5, playback starting once
    // the buffer less a period is written, waking a writer for a whole period, monotonic
    // timestamps; then prepares it. The driver may grant other periods and buffers: a period of
    // more than 16384 frames or more than AudioHardware::maximumIOBufferDuration is refused as
    // the period, a buffer of less than two periods as the buffer. What fails is closed again.
    // Holds an AlsaConfiguration::Use meanwhile, so alsa-lib's configuration is read anew first
    // if its files changed (not while the caller holds one). Any thread.
    static AlsaPCMSetup open(const std::string& name);
};

// What a PCM that refused the setup refused: "refuses <setting> (<alsa-lib's message>)", or for
// a period or buffer it granted but the output cannot take, what it granted: "grants only
// periods of 32768 frames (683 ms), beyond the 16384 frames and 2048 ms the output takes", the
// milliseconds with decimals where whole ones would not show them beyond ("8193 frames (2048.2 ms)").
std::string alsaPCMRefusalText(const AlsaPCMProbe& probe);

}  // namespace sorvanti
