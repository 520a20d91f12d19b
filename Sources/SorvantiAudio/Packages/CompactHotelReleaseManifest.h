#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "SorvantiAudio/Packages/CompleteReleaseFile.h"
#include "SorvantiAudio/Program/LocalHotelProgramDefinition.h"
#include "SorvantiCore/NormalizationPlanner.h"
#include "SorvantiSupport/Json.h"

namespace sorvanti {

// The "manifest.json" of a compact BGM release package: a hotel's background-music programme
// over MP3 sources, one loudness policy per playlist, and per source its compact asset
// directory and loudness receipt:
//   assets/<s>/source.mp3        the MP3 (sha256 s, at most 128 MiB)
//   assets/<s>/manifest.json     its compact MP3 asset manifest (sha256 manifestSHA256, <= 64 KiB)
//   measurements/<s>.json        its loudness receipt (sha256 measurementSHA256, <= 64 KiB)
// The release ID is the SHA-256 of the manifest's bytes. A plain value compared field by field;
// its rules are `validate`.
struct CompactHotelReleaseManifest {
    static constexpr std::int64_t maximumBytes = 1048576;
    static constexpr std::int64_t maximumAssets = 128;
    static constexpr std::int64_t maximumSourceBytes = 134217728;
    static constexpr std::int64_t maximumDocumentBytes = 65536;
    static constexpr std::int64_t maximumTotalBytes = 2147483648;

    // The three digests of one source.
    struct Asset {
        std::string sourceSHA256;
        std::string manifestSHA256;
        std::string measurementSHA256;

        JsonValue toJson() const;
        // Requires the three keys (strings), ignores others. Throws JsonError.
        static Asset fromJson(const JsonObjectReader& object);
        friend bool operator==(const Asset&, const Asset&) = default;
    };

    std::int64_t schemaVersion = 0;
    std::string artifactKind;
    std::string requiredPlayerCapability;
    LocalHotelProgramDefinition program;
    std::map<std::string, NormalizationPolicy> policies;
    std::vector<Asset> assets;
    std::vector<CompleteReleaseFile> files;

    friend bool operator==(const CompactHotelReleaseManifest&, const CompactHotelReleaseManifest&) = default;

    // The object of the seven keys.
    JsonValue toJson() const;
    // Requires the seven keys with their JSON types (records inside likewise) and ignores
    // others; checks no value. Throws JsonError, and ScheduleError for a schedule that is none.
    static CompactHotelReleaseManifest decode(std::string_view bytes);

    // Checks every rule for the hotel `hotelID` and returns the sum of the listed sizes. In
    // order, each failure HotelReleaseError::invalidManifest unless said: fixed values;
    // programme of this hotel, schema 1, "developmentOnly", chimes disabled; no playlist
    // normalisation; 1 ... 128 assets and three files each; assets exactly the sources the
    // playlists use, ascending; valid digests; policies exactly for the playlists; files exactly
    // the three of each asset, ascending by path; then per file its digest, 1 ... its limit
    // bytes (128 MiB for ".mp3", 64 KiB otherwise) and a running total above 2 GiB
    // (limitExceeded). Pure; any thread.
    std::int64_t validate(const std::string& hotelID) const;
};

}  // namespace sorvanti
