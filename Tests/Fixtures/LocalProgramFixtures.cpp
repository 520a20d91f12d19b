/*
 * Builds test inputs from code: numbered WAV sources put through the importer, a loudness record
 * and a schedule made from text. patternLoudness takes its digests and sample peak from the
 * manifest of an asset already imported, so the import comes first.
 */
#include "Fixtures/LocalProgramFixtures.h"

#include <cmath>

#include "Fixtures/WAVFixtures.h"

namespace sorvanti::fixtures {

std::vector<ImportedAsset> importPatternAssets(const std::filesystem::path& scratch,
                                               const std::filesystem::path& store, int count, std::int64_t frames) {
    const AssetImportLimits limits(1 << 30, AssetImportLimits::largestOutputFrames, 0);
    std::vector<ImportedAsset> assets;
    for (int i = 0; i < count; ++i) {
        WAVFixtureSpec recipe;
        recipe.frames = frames;
        // A saw-tooth whose period and level differ per source; exact in 16 bits.
        recipe.sample = [i](std::int64_t frame, int channel) {
            // Source 0 repeats every 60 frames on the left and 65 on the right, source 1 every 77
            // and 82. Each ramp starts at minus its level, which is 0.25 for source 0 and reaches
            // full scale at i = 6.
            const std::int64_t period = 60 + 17 * i + 5 * channel;
            const std::int64_t step = frame % period;
            return static_cast<float>(step * 2 - period) / static_cast<float>(period) * (0.25f + 0.125f * i);
        };
        const std::filesystem::path source = scratch / ("pattern-" + std::to_string(i) + ".wav");
        std::filesystem::remove(source);
        writeWAVFixture(source, recipe);
        assets.push_back(AssetImporter::ingest(source, store, limits));
    }
    return assets;
}

TrackLoudness patternLoudness(const AssetManifest& manifest, double stereoLUFS) {
    // A silent asset has peak 0, whose logarithm is minus infinity, so -60 stands in; a peak of
    // 0.5 gives about -6.02.
    const double peakDB = manifest.samplePeak > 0 ? 20.0 * std::log10(manifest.samplePeak) : -60.0;
    return TrackLoudness{manifest.sourceSHA256,
                         manifest.pcmSHA256,
                         "ebur128-v1",
                         std::string(64, 'e'),
                         LoudnessMeasurement{manifest.pcmSHA256, AudioRepresentation::stereo, stereoLUFS, peakDB - 0.01},
                         LoudnessMeasurement{manifest.pcmSHA256, AudioRepresentation::mono, stereoLUFS - 1,
                                             peakDB - 0.01}};
}

DailySchedule dailySchedule(const std::string& zone, const std::vector<std::pair<std::string, std::string>>& entries) {
    std::vector<ScheduleEntry> list;
    for (const auto& [time, playlist] : entries) list.emplace_back(TimeOfDay(time), playlist);
    return DailySchedule(zone, std::move(list));
}

}  // namespace sorvanti::fixtures
