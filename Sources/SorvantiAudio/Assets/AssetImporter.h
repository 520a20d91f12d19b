#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "SorvantiAudio/Assets/AssetImportError.h"
#include "SorvantiAudio/Assets/AssetImportLimits.h"
#include "SorvantiAudio/Assets/AssetManifest.h"
#include "SorvantiPlatform/AudioConverter.h"

namespace sorvanti {

// The progress steps of an import, in order.
enum class AssetImportPhase { copyingOriginal, converting, verifying, publishing };

// Receives each progress step; what it throws stops the import with that failure.
using AssetImportProgress = std::function<void(AssetImportPhase)>;

// A published, verified asset directory.
struct ImportedAsset {
    std::filesystem::path directory;
    AssetManifest manifest;
    // True when the directory existed already and was verified rather than made.
    bool reused = false;

    std::filesystem::path pcmURL() const { return directory / "playback.caf"; }
    std::filesystem::path originalURL() const { return directory / "original"; }
    friend bool operator==(const ImportedAsset&, const ImportedAsset&) = default;
};

// What a conversion produced: output frames and peak, the source's rate and channel count.
struct AssetConversion {
    std::int64_t frames = 0;
    double peak = 0;
    double rate = 0;
    std::uint32_t channels = 0;
};

// What re-reading a playback file found.
struct PCMInspection {
    std::int64_t frames = 0;
    double peak = 0;
};

// Imports audio sources into a content-addressed asset store and verifies published asset
// directories. An asset directory "<store>/<sha256 of source>-pcm48-stereo-f32-v1" holds
// "original" (the source bytes), "playback.caf" (48 kHz stereo 32-bit float PCM) and
// "manifest.json". Imports work in "<store>/.staging/<UUID>" and publish with one exclusive
// rename, so several imports (also in other processes) may run against one store without locks.
// Stateless; any thread may call. Failures other than AssetImportError (file system, JSON,
// audio file, converter and digest errors) pass through unchanged.
class AssetImporter {
public:
    AssetImporter() = delete;

    static constexpr std::string_view version = "pcm48-stereo-f32-v1";
    // An outside converter that writes the same layout.
    static constexpr std::string_view externalConverterVersion = "ffmpeg-pcm48-stereo-f32-v1";
    static constexpr std::int64_t largestManifestBytes = 65536;
    static constexpr std::int64_t blockFrames = 4096;

    // True exactly for the two supported converter identifiers (case-sensitive, untrimmed).
    static bool supportsConverter(std::string_view converterVersion);

    // Imports `source` into `store`: copies and hashes it, converts it to playback PCM, checks the
    // result, writes the manifest and publishes the staging directory under its final name, with
    // the files, the staging directory and the store directory synced so that a crash leaves
    // either no asset or a whole one. An existing directory for the same source is verified and
    // returned with `reused` true. Throws AssetImportError (every case but invalidLimits) and
    // passes other failures on; the staging directory is removed on every exit.
    static ImportedAsset ingest(const std::filesystem::path& source, const std::filesystem::path& store,
                                const AssetImportLimits& limits,
                                const std::optional<std::string>& expectedSHA256 = std::nullopt,
                                const AssetImportProgress& progress = {});

    // Re-checks a published directory from its name and manifest down to every byte and sample.
    // Never repairs: every mismatch is AssetImportError::corruptCache; a missing file passes on
    // as posix::PosixError, a manifest that does not decode as JsonError.
    static ImportedAsset verified(const std::filesystem::path& directory, const std::string& expectedSourceHash,
                                  std::int64_t maximumFrames, bool reused);

    // SHA-256 of a file as 64 lower-case hexadecimal digits. Throws FileDigestError.
    static std::string sha256(const std::filesystem::path& file);

    // ---- Steps of ingest, also used by verification and tests ----

    // Converts `source` into a new 48 kHz stereo float CAF at `output`; `store` only names the
    // volume for the free-space check. Throws AssetImportError unsupportedFormat, durationLimit,
    // insufficientSpace, conversionFailed, invalidSamples, incompleteConversion; audio file and
    // converter failures pass on. A failure may leave a partial `output`.
    static AssetConversion convert(const std::filesystem::path& source, const std::filesystem::path& output,
                                   const std::filesystem::path& store, const AssetImportLimits& limits,
                                   const AssetImportProgress& progress,
                                   const AudioConverterFactory& makeConverter = AudioConverter::make);

    // Frames and peak of a playback file. Throws corruptCache unless it is linear PCM, 48 kHz,
    // stereo, non-empty and reads back whole; invalidSamples; audio file failures pass on.
    static PCMInspection inspectPCM(const std::filesystem::path& file);

    // Throws invalidSamples unless there is channel data and every sample of every channel within
    // `frames` is finite with |x| <= 1.
    static void validate(std::span<const float* const> channels, std::int64_t frames);

    // Throws insufficientSpace unless the volume holding `path` has at least `bytes` free.
    static void requireSpace(const std::filesystem::path& path, std::int64_t bytes);
};

}  // namespace sorvanti
