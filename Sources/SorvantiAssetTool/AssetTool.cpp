/*
 * Turns a command line into one content preparation command and its outcome into one JSON document
 * or one fixed failure line. Control passes from run() to runCommand(), which matches name and
 * argument count and calls the command. Commands report trouble by throwing, while an unmatched
 * command line gives an empty result; run() leads both to the same failure exit. The import and
 * measurement commands set the limits, call the audio components and serialise what comes back. No
 * state is kept between calls.
 */
#include "SorvantiAssetTool/AssetTool.h"

#include <optional>

#include "SorvantiAudio/Assets/AssetImporter.h"
#include "SorvantiAudio/Assets/PlaybackMP3MeasurementExport.h"
#include "SorvantiAudio/Assets/PreparedMP3Asset.h"
#include "SorvantiAudio/Assets/PreparedPlaybackMP3Asset.h"
#include "SorvantiSupport/FileSystem.h"

namespace sorvanti {
namespace {

constexpr std::string_view failureLine = "asset_tool_failed\n";

// The counts include the command name, so "release" with 2 means one operand. A wrong count is
// never partly accepted: it ends in nullopt just like an unknown name.
std::optional<std::string> runCommand(std::span<const std::string> arguments) {
    if (arguments.empty()) return std::nullopt;
    const std::string& command = arguments[0];
    if (command == "release" && arguments.size() == 2) return AssetTool::release(arguments[1]);
    if (command == "ingest" && arguments.size() == 4) {
        return AssetTool::ingest(arguments[1], arguments[2], arguments[3]);
    }
    if (command == "mp3-measurement-pcm" && arguments.size() == 4) {
        return AssetTool::mp3MeasurementPCM(arguments[1], arguments[2], arguments[3]);
    }
    return std::nullopt;
}

}  // namespace

JsonValue ReleaseResult::toJson() const {
    JsonValue object = JsonValue::object();
    object["selection"] = selection.toJson();
    object["releaseID"] = releaseID;
    object["assetCount"] = assetCount;
    object["reused"] = reused;
    object["deviceApplied"] = deviceApplied;
    return object;
}

AssetImportLimits AssetTool::ingestLimits() {
    // 512 × 1024 × 1024 bytes, 3600 s × 48,000 frames, and 1024 × 1024 × 1024 bytes.
    return AssetImportLimits(536870912, 172800000, 1073741824);
}

std::string AssetTool::ingest(const std::filesystem::path& source, const std::filesystem::path& store,
                              const std::string& sha256) {
    return writeJson(AssetImporter::ingest(source, store, ingestLimits(), sha256).manifest.json());
}

std::string AssetTool::mp3MeasurementPCM(const std::filesystem::path& mp3, const std::string& sha256,
                                         const std::filesystem::path& exportDirectory) {
    const PreparedPlaybackMP3Asset prepared =
        PlaybackMP3Pass::inspect(mp3.string(), sha256, maximumMP3SourceBytes, maximumMP3Seconds).prepare();
    // Comes before the return, so an export that throws yields no result document.
    PlaybackMP3MeasurementExport::write(prepared, exportDirectory.string());
    return writeJson(prepared.inspection().json());
}

int AssetTool::run(std::span<const std::string> arguments, int standardOutput, int standardError) noexcept {
    try {
        // The document is complete before its first byte is written, so a command that fails
        // leaves standard output untouched.
        if (const std::optional<std::string> document = runCommand(arguments)) {
            posix::writeAll(standardOutput, document->data(), document->size());
            posix::writeAll(standardOutput, "\n", 1);
            return 0;
        }
    } catch (...) {
        // Every cause looks the same from outside; the operator re-runs with the inputs fixed.
    }
    // Needs its own handler: this write can throw as well, and an exception leaving a noexcept
    // function would end the process without the status.
    try {
        posix::writeAll(standardError, failureLine.data(), failureLine.size());
    } catch (...) {
        // Nowhere left to report to; the status still says it failed.
    }
    return 1;
}

}  // namespace sorvanti
