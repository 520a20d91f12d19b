#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "Fixtures/ScratchDirectory.h"
#include "SorvantiAudio/Assets/AssetImporter.h"
#include "SorvantiAudio/Program/LocalHotelProgramDefinition.h"
#include "SorvantiAudio/ReleaseStore/HotelReleaseLimits.h"
#include "SorvantiAudio/ReleaseStore/HotelReleaseManifest.h"

namespace sorvanti::fixtures {

// A small, valid asset store made through the real importer, with programme definitions and
// release manifests over it: the common ground of the release store, release package, download,
// installer and asset tool tests.
//
//   ReleaseFixture fixture;                          // 3 assets of 0.1 s in fixture.assetStore()
//   HotelReleaseStore store(fixture.storeDirectory(), ReleaseFixture::hotelID,
//                           ReleaseFixture::roomyLimits());
//   auto a = store.registerRelease(fixture.definition({0, 1}), fixture.assetStore());
//   auto b = store.registerRelease(fixture.definition({2}, "r2"), fixture.assetStore());
//
// Everything lives in the fixture's own scratch directory (private, removed with the fixture):
// "assets/" is the asset store, "store/" the suggested (not created) release store directory.
// The sources are integer patterns, so the same fixture gives the same hashes and release IDs in
// every process. Not thread-safe; one test uses one fixture.
class ReleaseFixture {
public:
    static inline const std::string hotelID = "hotel-tokyo";
    static constexpr std::int64_t assetFrames = 4800;

    // Imports `assetCount` pattern assets of `frames` frames (48 kHz stereo) each. Throws what
    // the import throws.
    explicit ReleaseFixture(int assetCount = 3, std::int64_t frames = assetFrames);

    const std::filesystem::path& directory() const { return scratch_.path(); }
    std::filesystem::path assetStore() const { return directory() / "assets"; }
    std::filesystem::path storeDirectory() const { return directory() / "store"; }
    const std::vector<ImportedAsset>& assets() const { return assets_; }
    const ImportedAsset& asset(int index) const { return assets_.at(static_cast<std::size_t>(index)); }
    const std::string& hash(int index) const { return asset(index).manifest.sourceSHA256; }

    // A valid version-1 programme of `hotelID`: lane a plays playlist "main" (the assets at
    // `assetIndices`, in that order) all day from 00:00 in UTC, route "stereoA". Different
    // revisions give different release IDs over the same assets.
    LocalHotelProgramDefinition definition(const std::vector<int>& assetIndices,
                                           const std::string& revision = "r1") const;

    // The same programme at schema version 2, as the server publishes it: playlist "main" carries
    // a pattern loudness record per asset under one normalisation policy. Appending indices gives
    // an append-only successor.
    LocalHotelProgramDefinition normalizedDefinition(const std::vector<int>& assetIndices,
                                                     const std::string& revision = "r1") const;

    // The release manifest registration builds for a definition of this store's assets: every
    // playlist hash once, ascending, with its imported asset manifest.
    HotelReleaseManifest manifest(const LocalHotelProgramDefinition& definition) const;

    // Limits no fixture release comes near: 1 GiB, 1024 releases and staging entries, no reserve.
    static HotelReleaseLimits roomyLimits();

private:
    testing::ScratchDirectory scratch_{"release-fixture"};
    std::vector<ImportedAsset> assets_;
};

// Lays out a release directory by hand, as registration would but without any check: writes
// `manifestBytes` as "<directory>/manifest.json" and copies each listed asset directory of
// `assetStore` into "<directory>/assets/", all private (directories 0700, files 0600). The
// directory must not exist. Returns the release ID the bytes hash to. For content that the
// store would refuse to publish, and for packages that embed a release.
std::string writeReleaseDirectory(const std::filesystem::path& directory, const std::string& manifestBytes,
                                  const std::filesystem::path& assetStore, const std::vector<std::string>& sourceHashes);

}  // namespace sorvanti::fixtures
