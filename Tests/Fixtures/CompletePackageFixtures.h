#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "Fixtures/PackageFixtures.h"
#include "Fixtures/ReleaseFixtures.h"
#include "SorvantiAudio/ReleaseStore/HotelReleaseManifest.h"

namespace sorvanti::fixtures {

// A complete release package as the server writes it: "bgm/" holds a background-music release
// in the release store's format over imported PCM assets, "chimes/" a chime candidate over
// imported PCM clips, "manifest.json" binds them. Built in the stages PackageFixtures.h
// describes (documents, files(), manifest(files), writePackage).
//
// The standard package: hotel "hotel-tokyo", revision 3, route "mix"; lane a in Asia/Tokyo
// plays "main" (assets 0 and 1) from 00:00 and "noon" (asset 2) from 12:00, lane b "main" from
// 06:00; playlists carry loudness records (programme schema 2). The chime candidate has one rule
// at 09:00 playing asset 3, schedule frames for 00:00, 06:00 and 12:00. Assets are the pattern
// assets of a ReleaseFixture of four, 0.1 s each. Not thread-safe; one test uses one package.
class CompletePackage {
public:
    static inline const std::string hotelID = ReleaseFixture::hotelID;
    static inline const std::string ruleID = "0b9c6d3e-41aa-4f7c-9d22-5a1e6b7c8d90";

    // `bgmAssetFrames` sets the length of the three background-music assets (the chime keeps
    // its 0.1 s), for packages of a chosen size.
    explicit CompletePackage(std::int64_t bgmAssetFrames = ReleaseFixture::assetFrames);

    LocalHotelProgramDefinition program;
    std::int64_t hotelRevision = 3;
    // The chime candidate's "manifest.json" document; its "assets" name the clips copied into
    // "chimes/assets/".
    JsonValue chimeCandidate;

    const ImportedAsset& asset(int index) const { return fixtureOf(index).asset(index); }
    const std::string& hash(int index) const { return fixtureOf(index).hash(index); }

    // The background music's manifest for `program`: every referenced asset once, ascending.
    HotelReleaseManifest bgmManifest() const;
    // "bgm/manifest.json" (canonical bytes of bgmManifest()), the three files of every BGM
    // asset under "bgm/assets/", "chimes/manifest.json" and the three files of every asset the
    // candidate lists under "chimes/assets/".
    PackageTree files() const;
    // The nine keys: fixed values, hotel, `hotelRevision`, the digests of the two halves'
    // manifests in the tree and the tree's file list.
    JsonValue manifest(const PackageTree& files) const;
    std::string write(const std::filesystem::path& directory) const;

private:
    const ReleaseFixture& fixtureOf(int index) const { return index < 3 && bgmAssets_ ? *bgmAssets_ : assets_; }

    ReleaseFixture assets_{4};
    // The background music's assets when they are not the standard ones.
    std::optional<ReleaseFixture> bgmAssets_;
};

}  // namespace sorvanti::fixtures
