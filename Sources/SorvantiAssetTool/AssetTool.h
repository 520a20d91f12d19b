#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "SorvantiAudio/Assets/AssetImportLimits.h"
#include "SorvantiAudio/ReleaseStore/HotelReleaseSelection.h"
#include "SorvantiSupport/Json.h"

namespace sorvanti {

// What `release` prints: the store's selection after the run and its current release as loaded
// and verified. Plain value.
struct ReleaseResult {
    HotelReleaseSelection selection;
    std::string releaseID;
    std::int64_t assetCount = 0;
    // True when the run created nothing new.
    bool reused = false;
    // The tool never touches a device.
    bool deviceApplied = false;

    bool operator==(const ReleaseResult&) const = default;
    // The selection nested as the store writes it (no "previousReleaseID" when there is none).
    JsonValue toJson() const;
};

// The SorvantiAssetTool program: one content preparation command per run, over the paths named
// on its command line or in a release request. Relative paths resolve against the current
// directory. Each command returns its result document as compact JSON with sorted keys and raw
// slashes (no line feed) and throws on every failure, passing the errors of the asset, programme
// and release store components on unchanged. Stateless; no threads of its own; any one thread.
class AssetTool {
public:
    AssetTool() = delete;

    // Largest release request document.
    static constexpr std::int64_t maximumRequestBytes = 1048576;
    // MP3 inspection bounds of `mp3-measurement-pcm`.
    static constexpr std::int64_t maximumMP3SourceBytes = 134217728;
    static constexpr std::int64_t maximumMP3Seconds = 3600;
    // What `ingest` accepts: 512 MiB sources, one hour at 48 kHz, 1 GiB left free.
    static AssetImportLimits ingestLimits();

    // Applies the request document at `request` to the release store it names, opened for the
    // request's hotel with HotelReleaseLimits::standard() and closed again on every exit.
    // "initialize" registers a version-2 definition and activates it as the first selection;
    // "append" registers the addition on top of `expectedSelection` and activates it. Re-running
    // a request that already took effect changes nothing and reports `reused`. Throws
    // HotelReleaseError limitExceeded (a document above maximumRequestBytes), invalidManifest
    // (another operation, a missing or non-version-2 definition, a missing addition or expected
    // selection, an expected selection of another schema or hotel or below generation 1, a lane
    // other than "A" or "B"), staleSelection (a live selection that is neither the expected one
    // nor what this request made of it); posix::PosixError reading the document; and whatever
    // decoding, ScheduleError, the addition, the store and the assets throw. A release
    // registered before a later step failed stays published but unselected.
    static std::string release(const std::filesystem::path& request);

    // Imports `source` into the asset store `store` (AssetImporter::ingest with ingestLimits(),
    // requiring the source's SHA-256 to be `sha256`) and returns the asset's manifest.
    static std::string ingest(const std::filesystem::path& source, const std::filesystem::path& store,
                              const std::string& sha256);

    // Inspects the MP3 at `mp3` (its SHA-256 must be `sha256`), decodes it to 48 kHz and writes
    // "stereo.f32le" and "mono.f32le" into the existing, empty, private directory
    // `exportDirectory`; returns the prepared asset's inspection.
    static std::string mp3MeasurementPCM(const std::filesystem::path& mp3, const std::string& sha256,
                                         const std::filesystem::path& exportDirectory);

    // The whole program on the arguments after its name: "release <request>", "ingest <source>
    // <assetStore> <sha256>" or "mp3-measurement-pcm <mp3> <sha256> <exportDir>", nothing more
    // or less. On success writes the result document and then, in a second write, one line feed
    // to `standardOutput` and returns 0. On any failure, whatever the cause, writes exactly
    // "asset_tool_failed\n" to `standardError`, nothing more to `standardOutput`, and returns 1.
    static int run(std::span<const std::string> arguments, int standardOutput, int standardError) noexcept;
};

}  // namespace sorvanti
