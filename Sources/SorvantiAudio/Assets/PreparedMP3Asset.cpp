/*
 * Verifies an MP3 file by digest, decodes it once and records what was found, so that it can be
 * reopened later and a change noticed. The public inspect supplies a decode step built on
 * PlaybackPCMDigest; the private overload does the checks around whichever decode it is given. One
 * snapshot of the file runs through everything: taken before hashing, compared after decoding, and
 * given to each decoder source.
 */
#include "SorvantiAudio/Assets/PreparedMP3Asset.h"

#include <algorithm>

#include "SorvantiAudio/Assets/AssetImporter.h"
#include "SorvantiAudio/Assets/MP3AssetFailure.h"
#include "SorvantiAudio/Assets/PlaybackPCMDigest.h"
#include "SorvantiPlatform/PlatformOSVersion.h"
#include "SorvantiSupport/Sha256.h"

namespace sorvanti {
namespace {

// Upper-case digits fail because the digest is later compared as plain text, without folding case.
bool isLowerHexDigest(const std::string& text) {
    return text.size() == 64 &&
           std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

PreparedMP3Asset PreparedMP3Asset::inspect(const std::string& path, const std::string& expectedSHA256,
                                           std::int64_t maximumSourceBytes, std::int64_t maximumSeconds,
                                           std::shared_ptr<const MP3FilePlatform> platform) {
    return inspect(path, expectedSHA256, maximumSourceBytes, maximumSeconds, std::move(platform),
                   [](const MP3PCMSource& source) {
                       // Only the stereo digest and peak are recorded, so the mono down-mix is
                       // left out.
                       PlaybackPCMDigest digest(false);
                       // Reads in blocks with a shorter last one: 10000 frames go as 4096, 4096
                       // and 1808.
                       for (std::int64_t start = 0; start < source.frameCount(); start += PlaybackPCMDigest::blockFrames) {
                           digest.addBlock(source, start,
                                           std::min(PlaybackPCMDigest::blockFrames, source.frameCount() - start));
                       }
                       digest.finish();
                       // The digest and peak are filled in by finish, so they can be read only
                       // after it.
                       return DecodedMusic{digest.stereoSHA256(), digest.samplePeak()};
                   });
}

PreparedMP3Asset PreparedMP3Asset::inspect(const std::string& path, const std::string& expectedSHA256,
                                           std::int64_t maximumSourceBytes, std::int64_t maximumSeconds,
                                           std::shared_ptr<const MP3FilePlatform> platform, const MusicDecode& decode) {
    // Limits and digest form are checked before any file access, so a bad argument fails without
    // reading the file.
    if (maximumSourceBytes < 1 || maximumSourceBytes > maximumSourceBytesLimit || maximumSeconds < 1 ||
        maximumSeconds > maximumSecondsLimit) {
        throw MP3AssetFailure(MP3AssetFailure::Case::invalidLimits);
    }
    if (!isLowerHexDigest(expectedSHA256)) throw MP3AssetFailure(MP3AssetFailure::Case::hashMismatch);
    // A null platform means the system one, and the asset keeps the replacement for makeSource.
    if (!platform) platform = MP3FilePlatform::system();
    // Taken before the hash, so that a change during hashing or decoding shows up in the
    // comparison at the end.
    const MP3FileSnapshot snapshot = MP3FileSnapshot::read(path);
    // The size is bounded first so that an oversized file is not hashed at all.
    if (snapshot.size < 1 || snapshot.size > maximumSourceBytes) throw MP3AssetFailure(MP3AssetFailure::Case::invalidFile);
    if (AssetImporter::sha256(path) != expectedSHA256) throw MP3AssetFailure(MP3AssetFailure::Case::hashMismatch);

    // Gets a fixed name because the later one contains the decoded digest, which is not known yet.
    // The platform is passed without a move, as it is stored in the asset below.
    MP3PCMSource source(path, snapshot, "inspection", maximumSeconds, platform);
    const DecodedMusic music = decode(source);
    MP3FileSnapshot after;
    // A file that was readable before and now fails the snapshot has changed during inspection, so
    // its failure is reported as sourceChanged. Other exception types pass through.
    try {
        after = MP3FileSnapshot::read(path);
    } catch (const MP3AssetFailure&) {
        throw MP3AssetFailure(MP3AssetFailure::Case::sourceChanged);
    }
    if (after != snapshot) throw MP3AssetFailure(MP3AssetFailure::Case::sourceChanged);

    PreparedMP3Asset asset;
    asset.inspection_ = MP3AssetInspection{expectedSHA256,
                                           snapshot.size,
                                           source.sampleRate(),
                                           source.channels(),
                                           source.frameCount(),
                                           source.timeline(),
                                           music.stereoSHA256,
                                           music.samplePeak,
                                           operatingSystemVersionString()};
    asset.path_ = path;
    asset.snapshot_ = snapshot;
    asset.platform_ = std::move(platform);
    return asset;
}

std::shared_ptr<MP3PCMSource> PreparedMP3Asset::makeSource() const {
    // Uses the general limit because the caller's own was applied during inspect and is not
    // stored.
    auto source = std::make_shared<MP3PCMSource>(path_, snapshot_, "native-mp3-" + inspection_.decodedStereoSHA256,
                                                 maximumSecondsLimit, platform_);
    // Format, length and timeline must equal the recorded ones, or the stored digest and peak
    // would not describe what this source plays.
    if (source->sampleRate() != inspection_.sampleRate || source->channels() != inspection_.channels ||
        source->frameCount() != inspection_.frames || source->timeline() != inspection_.timeline) {
        throw MP3AssetFailure(MP3AssetFailure::Case::sourceChanged);
    }
    return source;
}

JsonValue MP3AssetInspection::json() const {
    JsonValue object = JsonValue::object();
    object["sourceSHA256"] = sourceSHA256;
    object["sourceBytes"] = sourceBytes;
    object["sampleRate"] = sampleRate;
    object["channels"] = channels;
    object["frames"] = frames;
    object["timeline"] = timeline.json();
    object["decodedStereoSHA256"] = decodedStereoSHA256;
    object["samplePeak"] = samplePeak;
    object["decoderOS"] = decoderOS;
    return object;
}

// Keys must stay the same as in json, or a written inspection could no longer be read. The values
// are taken as they stand, so nothing here shows that a file was ever inspected.
MP3AssetInspection MP3AssetInspection::fromJson(const JsonObjectReader& object) {
    MP3AssetInspection inspection;
    inspection.sourceSHA256 = object.string("sourceSHA256");
    inspection.sourceBytes = object.integer<std::int64_t>("sourceBytes");
    inspection.sampleRate = object.integer<std::int64_t>("sampleRate");
    inspection.channels = object.integer<std::int64_t>("channels");
    inspection.frames = object.integer<std::int64_t>("frames");
    inspection.timeline = MP3PlaybackTimeline::fromJson(object.value("timeline").object());
    inspection.decodedStereoSHA256 = object.string("decodedStereoSHA256");
    inspection.samplePeak = object.number("samplePeak");
    inspection.decoderOS = object.string("decoderOS");
    return inspection;
}

}  // namespace sorvanti
