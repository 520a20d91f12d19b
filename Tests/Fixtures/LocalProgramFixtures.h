#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "SorvantiAudio/Assets/AssetImporter.h"
#include "SorvantiAudio/Assets/PlaylistNormalization.h"
#include "SorvantiCore/DailySchedule.h"

namespace sorvanti::fixtures {

// Imports `count` different 48 kHz stereo 16-bit WAV sources of `frames` frames each into
// `store` (sources written under `scratch`). The waveforms are integer patterns, so the same
// call gives the same bytes, digests and peaks in every process. Throws what the import throws.
std::vector<ImportedAsset> importPatternAssets(const std::filesystem::path& scratch,
                                               const std::filesystem::path& store, int count, std::int64_t frames);

// A plausible loudness record for an imported asset: measurements on its PCM digest, the mono one
// 1 LU quieter, true peaks 0.01 dB under the sample peak (within what a record may claim), so that
// a policy with 0 dBTP headroom leaves the peak itself as the limit of the gain.
TrackLoudness patternLoudness(const AssetManifest& manifest, double stereoLUFS);

// A schedule from ("HH:MM", playlist id) pairs.
DailySchedule dailySchedule(const std::string& zone, const std::vector<std::pair<std::string, std::string>>& entries);

}  // namespace sorvanti::fixtures
