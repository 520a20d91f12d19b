#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "SorvantiAudio/Packages/CompleteReleaseFile.h"
#include "SorvantiSupport/Json.h"

namespace sorvanti {

// The top-level "manifest.json" of a complete release package: one hotel's background-music
// release ("bgm/", in the release store's own format) and chime candidate ("chimes/"), bound
// together by the list of every file with its size and digest. The package's release ID is the
// SHA-256 of these bytes. A plain value compared field by field; its rules are `validate`.
struct CompleteHotelReleaseManifest {
    static constexpr std::int64_t maximumBytes = 1048576;
    static constexpr std::int64_t minimumFiles = 2;
    static constexpr std::int64_t maximumFiles = 1024;
    static constexpr std::int64_t maximumFileBytes = 2147483648;
    static constexpr std::int64_t maximumTotalBytes = 4294967296;
    static constexpr std::int64_t maximumRevision = 2147483648;
    // Largest listed "bgm/manifest.json", "chimes/manifest.json" and asset "manifest.json".
    static constexpr std::int64_t maximumBGMManifestBytes = 16777216;
    static constexpr std::int64_t maximumChimeManifestBytes = 262144;
    static constexpr std::int64_t maximumAssetManifestBytes = 65536;

    std::int64_t schemaVersion = 0;
    std::string artifactKind;
    std::string deploymentStatus;
    std::string requiredPlayerCapability;
    std::string hotelID;
    std::int64_t hotelRevision = 0;
    std::string bgmReleaseID;
    std::string chimeCandidateID;
    std::vector<CompleteReleaseFile> files;

    friend bool operator==(const CompleteHotelReleaseManifest&, const CompleteHotelReleaseManifest&) = default;

    // The object of the nine keys.
    JsonValue toJson() const;
    // Requires the nine keys with their JSON types (integers within 64 bits, the file entries'
    // keys likewise) and ignores others; checks no value. Throws JsonError.
    static CompleteHotelReleaseManifest decode(std::string_view bytes);

    // Checks every rule for the hotel `hotelID` and returns the sum of the listed sizes (at
    // most 4294967296). In order: the fixed values, hotel, revision (1 ... 2^31) and the two IDs
    // (HotelReleaseError::invalidManifest); 2 ... 1024 files (invalidManifest); each file in
    // list order: path pattern, not repeated, 1 ... 2^31 bytes, valid digest (invalidManifest),
    // its manifest size limit and the running total (limitExceeded); paths in ascending byte
    // order (invalidManifest); "bgm/manifest.json" and "chimes/manifest.json" listed with the two
    // IDs as digests (invalidManifest). Pure; any thread.
    std::int64_t validate(const std::string& hotelID) const;

    // Whether the whole path is "bgm" or "chimes", "/", then "manifest.json" or
    // "assets/<64 lower-case hex digits>-pcm48-stereo-f32-v1/" followed by "original",
    // "playback.caf" or "manifest.json". ASCII only: a trailing line feed never matches.
    static bool matchesFilePattern(std::string_view path);
};

}  // namespace sorvanti
