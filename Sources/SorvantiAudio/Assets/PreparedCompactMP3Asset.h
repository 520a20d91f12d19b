#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "SorvantiAudio/Assets/CompactMP3Manifest.h"
#include "SorvantiAudio/Assets/PreparedMP3Asset.h"
#include "SorvantiAudio/Assets/PreparedPlaybackMP3Asset.h"

namespace sorvanti {

// A compact MP3 asset directory ("manifest.json" and "source.mp3", nothing else) whose manifest
// matched its expected digest and every rule of its format, and whose MP3 was decoded in full
// (through the 48 kHz playback path in the same decode) and agreed with the manifest.
// Immutable; built only by `inspect`.
class PreparedCompactMP3Asset {
public:
    static constexpr std::int64_t maximumManifestBytes = 65536;
    static constexpr std::int64_t maximumSourceBytes = 134217728;
    static constexpr std::int64_t maximumSeconds = 3600;

    // Checks the expected digest's form, the entry names, the manifest's bytes (digest), its key
    // sets at every level, its decoded values, then inspects the MP3 and checks that the
    // manifest and directory did not change meanwhile and that the rendering's frame count fits
    // the native decode. Throws MP3AssetFailure (invalidFile, hashMismatch, sourceChanged,
    // invalidTimeline), HotelReleaseError from the hardened listing and reading, JsonError, and
    // every failure of the MP3 inspection unchanged. Writes nothing; any thread.
    static PreparedCompactMP3Asset inspect(
        const std::filesystem::path& directory, const std::string& expectedManifestSHA256,
        std::shared_ptr<const MP3FilePlatform> platform = MP3FilePlatform::system());

    // The MP3 as the 48 kHz playback path gave it during `inspect`: see PlaybackMP3Pass::prepare
    // (the file is checked once more; the path's failures pass through).
    PreparedPlaybackMP3Asset preparePlayback48k() const;

    const CompactMP3Manifest& manifest() const { return manifest_; }
    const std::string& manifestSHA256() const { return manifestSHA256_; }
    const PreparedMP3Asset& nativeAsset() const { return pass_.native(); }
    // The measurement was made on another decoder's output, so it never qualifies this one.
    bool isPlaybackQualified() const { return false; }

private:
    PreparedCompactMP3Asset(CompactMP3Manifest manifest, std::string manifestSHA256, PlaybackMP3Pass pass)
        : manifest_(std::move(manifest)), manifestSHA256_(std::move(manifestSHA256)), pass_(std::move(pass)) {}

    CompactMP3Manifest manifest_;
    std::string manifestSHA256_;
    PlaybackMP3Pass pass_;
};

}  // namespace sorvanti
