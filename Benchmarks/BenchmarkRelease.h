#pragma once

// The release the release plan and calendar benchmarks play: lane a switches between the
// shuffled playlists "day" and "night" every five minutes of the day (UTC), lane b plays every
// track shuffled all day, under the "mix" route; tracks are imported tone sources.

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "BenchmarkSupport.h"
#include "SorvantiAudio/Assets/AssetImporter.h"
#include "SorvantiAudio/ReleaseStore/HotelReleaseStore.h"

namespace sorvanti::bench {

inline LocalHotelProgramDefinition switchingDefinition(const std::vector<ImportedAsset>& assets) {
    std::vector<std::string> day;
    std::vector<std::string> night;
    std::vector<std::string> all;
    for (std::size_t i = 0; i < assets.size(); ++i) {
        (i % 2 == 0 ? day : night).push_back(assets[i].manifest.sourceSHA256);
        all.push_back(assets[i].manifest.sourceSHA256);
    }
    std::vector<ScheduleEntry> entries;
    for (int minute = 0; minute < 24 * 60; minute += 5) {
        char text[6];
        std::snprintf(text, sizeof text, "%02d:%02d", minute / 60, minute % 60);
        entries.emplace_back(TimeOfDay(text), (minute / 5) % 2 == 0 ? "day" : "night");
    }
    return LocalHotelProgramDefinition{
        .schemaVersion = 1,
        .deploymentStatus = "developmentOnly",
        .hotelID = "hotel-bench",
        .revision = "bench",
        .route = PlaybackRoute::mix,
        .a = DailySchedule("UTC", entries),
        .b = DailySchedule("UTC", {ScheduleEntry(TimeOfDay("00:00"), "lobby")}),
        .gainA = 0.8,
        .gainB = 0.6,
        .masterGain = 0.5,
        .startupFadeFrames = 2400,
        .changeFadeOutFrames = 2400,
        .changeFadeInFrames = 2400,
        .playlists = {{.id = "day", .sourceHashes = day, .order = PlaylistOrder::shuffle, .seed = 3},
                      {.id = "night", .sourceHashes = night, .order = PlaylistOrder::shuffle, .seed = 5},
                      {.id = "lobby", .sourceHashes = all, .order = PlaylistOrder::shuffle, .seed = 7}}};
}

// Imports `assetCount` tones (track i lasts frames + i frames at 48 kHz) into
// "<workDirectory>/assets", registers the switching release in "<workDirectory>/store" and returns
// it loaded, under generation 1 of "hotel-bench".
inline SelectedHotelRelease prepareSwitchingRelease(const std::filesystem::path& workDirectory, int assetCount,
                                                    std::int64_t frames) {
    namespace fs = std::filesystem;
    const fs::path assetStore = workDirectory / "assets";
    fs::create_directory(assetStore);
    fs::permissions(assetStore, fs::perms::owner_all, fs::perm_options::replace);
    std::vector<ImportedAsset> assets;
    for (int i = 0; i < assetCount; ++i) {
        const fs::path source = workDirectory / ("source-" + std::to_string(i) + ".wav");
        writeToneWAV(source, frames + i, 48000);
        assets.push_back(AssetImporter::ingest(
            source, assetStore,
            AssetImportLimits(AssetImportLimits::largestSourceBytes, AssetImportLimits::largestOutputFrames, 0)));
        fs::remove(source);
    }
    HotelReleaseStore store(workDirectory / "store", "hotel-bench", HotelReleaseLimits::standard());
    const std::string id = store.registerRelease(switchingDefinition(assets), assetStore).releaseID;
    return SelectedHotelRelease{
        HotelReleaseSelection{.schemaVersion = 1, .hotelID = "hotel-bench", .generation = 1, .currentReleaseID = id},
        store.load(id)};
}

}  // namespace sorvanti::bench
