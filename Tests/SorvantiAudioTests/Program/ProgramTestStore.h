/*
 * Supplies the programme tests with imported assets and with a definition that uses them in a
 * fixed pattern. Asset 1 is in both "day" and "night", asset 2 in "night" and "spare", and asset 3
 * in "lobby" alone. Expected counts, gains and frozen identities in the tests depend on this
 * pattern, so a change here has to be carried over to them.
 */
#pragma once

#include <memory>
#include <vector>

#include "Fixtures/LocalProgramFixtures.h"
#include "Fixtures/ScratchDirectory.h"
#include "SorvantiAudio/Program/LocalHotelProgram.h"

namespace sorvanti::testing {

// Four imported pattern assets of 2.5 s each in a private store, made once per test process.
struct ProgramTestStore {
    static constexpr std::int64_t assetFrames = 120000;

    // The order of these members matters: store is built from scratch, and scratch is destroyed
    // last.
    ScratchDirectory scratch{"program-store"};
    std::filesystem::path store = scratch / "store";
    std::vector<ImportedAsset> assets;

    ProgramTestStore() {
        std::filesystem::create_directory(store);
        assets = fixtures::importPatternAssets(scratch.path(), store, 4, assetFrames);
    }
    // at() checks the index. A negative one becomes a huge size_t and throws too.
    const std::string& hash(int i) const { return assets.at(static_cast<std::size_t>(i)).manifest.sourceSHA256; }
    const AssetManifest& manifest(int i) const { return assets.at(static_cast<std::size_t>(i)).manifest; }

    // Built on the first call and reused afterwards. The reference is const, but the files on disk
    // are not protected by it.
    static const ProgramTestStore& shared() {
        static const ProgramTestStore instance;
        return instance;
    }
};

inline PlaylistNormalization loudnessFor(const ProgramTestStore& store, const std::vector<int>& assets,
                                         const NormalizationPolicy& policy, double stereoLUFS) {
    PlaylistNormalization normalization{policy, {}};
    // Subtracts the asset's index, not its position in the list: "night" at -22 records -23 for
    // asset 1 and -24 for asset 2.
    for (int i : assets) normalization.tracks.push_back(fixtures::patternLoudness(store.manifest(i), stereoLUFS - i));
    return normalization;
}

// Version 2 (or 1 without loudness records), in Asia/Tokyo: lane A plays "day" from 06:00 and
// "night" from 18:00; lane B "lobby" all day (unless the route is stereoA); "spare" is unused.
inline LocalHotelProgramDefinition programDefinition(const ProgramTestStore& store, std::int64_t schemaVersion,
                                                     PlaybackRoute route) {
    const auto hashes = [&](const std::vector<int>& indices) {
        std::vector<std::string> list;
        for (int i : indices) list.push_back(store.hash(i));
        return list;
    };
    const auto playlist = [&](const std::string& id, const std::vector<int>& indices, const NormalizationPolicy& policy,
                              double lufs) {
        std::optional<PlaylistNormalization> normalization;
        // Version 1 leaves the optional empty, so policy and lufs go unused.
        if (schemaVersion == 2) normalization = loudnessFor(store, indices, policy, lufs);
        return LocalPlaylistDefinition{
            .id = id, .sourceHashes = hashes(indices), .seed = 11, .edgeFadeFrames = 480, .normalization = normalization};
    };
    std::optional<DailySchedule> b;
    if (route != PlaybackRoute::stereoA) b = fixtures::dailySchedule("Asia/Tokyo", {{"00:00", "lobby"}});
    // Frame counts are at 48 kHz: 2400 is 50 ms and 1200 is 25 ms.
    return LocalHotelProgramDefinition{
        .schemaVersion = schemaVersion,
        .deploymentStatus = "developmentOnly",
        .hotelID = "hotel-tokyo",
        .revision = "2026-12",
        .route = route,
        .a = fixtures::dailySchedule("Asia/Tokyo", {{"06:00", "day"}, {"18:00", "night"}}),
        .b = b,
        .gainA = 0.8,
        .gainB = 0.6,
        .masterGain = 0.5,
        .startupFadeFrames = 2400,
        .changeFadeInFrames = 1200,
        .playlists = {playlist("day", {0, 1}, NormalizationPolicy{-16, -1, 6}, -20),
                      playlist("night", {1, 2}, NormalizationPolicy{-20, -2, 3}, -22),
                      playlist("lobby", {3}, NormalizationPolicy{-18, -1, 0}, -17),
                      playlist("spare", {2}, NormalizationPolicy{-14, 0, 12}, -30)}};
}

}  // namespace sorvanti::testing
