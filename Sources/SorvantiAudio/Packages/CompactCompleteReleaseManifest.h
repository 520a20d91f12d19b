#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "SorvantiAudio/Packages/CompleteReleaseFile.h"
#include "SorvantiSupport/Json.h"

namespace sorvanti {

// The top-level "manifest.json" of a compact-complete release package: a compact BGM release
// under "bgm/", the hotel's chime plan "chimes/plan.json" with its MP3 assets and receipts
// under "chimes/", and the list of every file with its size and digest. The release ID is the
// SHA-256 of these bytes. A plain value compared field by field; its rules are `validate`.
struct CompactCompleteReleaseManifest {
    static constexpr std::int64_t maximumBytes = 1048576;
    static constexpr std::int64_t minimumFiles = 2;
    static constexpr std::int64_t maximumFiles = 482;
    static constexpr std::int64_t maximumSourceBytes = 134217728;
    static constexpr std::int64_t maximumDocumentBytes = 1048576;
    static constexpr std::int64_t maximumTotalBytes = 4294967296;
    static constexpr std::int64_t maximumRevision = 2147483648;

    std::int64_t schemaVersion = 0;
    std::string artifactKind;
    std::string requiredPlayerCapability;
    std::string deploymentStatus;
    std::string hotelID;
    std::string hotelSettingsSHA256;
    std::string bgmReleaseID;
    std::string chimePlanSHA256;
    std::int64_t hotelRevision = 0;
    std::vector<CompleteReleaseFile> files;

    friend bool operator==(const CompactCompleteReleaseManifest&, const CompactCompleteReleaseManifest&) = default;

    // The object of the ten keys.
    JsonValue toJson() const;
    // Strict: parses the bytes (JsonError for anything that is not JSON), requires the top
    // level to be an object of exactly the ten keys and "files" an array of objects of exactly
    // "path", "bytes" and "sha256" (HotelReleaseError::invalidManifest otherwise), then reads
    // the values with their JSON types (JsonError: wrongType, outOfRange). Checks no value.
    static CompactCompleteReleaseManifest decode(std::string_view bytes);

    // Checks every rule for the hotel `hotelID` and returns the sum of the listed sizes. Every
    // failure is HotelReleaseError::invalidManifest. In order: fixed values; hotel equal to
    // `hotelID`, which must be a valid ID; revision 1 ... 2^31; the three digests; 2 ... 482
    // files; per file its path pattern, digest and 1 ... its limit bytes (128 MiB for ".mp3",
    // 1 MiB otherwise); a total of at most 4 GiB; paths strictly ascending by bytes;
    // "bgm/manifest.json" listed with bgmReleaseID and "chimes/plan.json" with chimePlanSHA256.
    // Pure; any thread.
    std::int64_t validate(const std::string& hotelID) const;

    // Whether the whole path is "bgm/manifest.json", "chimes/plan.json", or "bgm" or "chimes"
    // followed by "/assets/<h>/source.mp3", "/assets/<h>/manifest.json" or
    // "/measurements/<h>.json" with <h> 64 lower-case hexadecimal digits. ASCII only: a
    // trailing line feed never matches.
    static bool matchesFilePattern(std::string_view path);
};

}  // namespace sorvanti
