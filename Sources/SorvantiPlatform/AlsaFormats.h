#pragma once

#include <alsa/asoundlib.h>

#include <cstddef>

#include "SorvantiPlatform/AlsaSystem.h"

// alsa-lib's names of the sample formats, for the platform layer's own sources: what a PCM is
// probed for and what it is opened with must be the same format.
namespace sorvanti {

// In AlsaSampleFormat's order, which is the order a device is asked for them.
inline constexpr snd_pcm_format_t alsaLibFormats[] = {SND_PCM_FORMAT_FLOAT_LE, SND_PCM_FORMAT_S32_LE,
                                                      SND_PCM_FORMAT_S24_LE, SND_PCM_FORMAT_S16_LE};

}  // namespace sorvanti
