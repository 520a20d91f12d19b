#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "SorvantiAudio/Assets/MP3FileSnapshot.h"
#include "SorvantiAudio/Assets/MP3PCMSource.h"
#include "SorvantiAudio/Assets/MP3PlaybackTimeline.h"
#include "SorvantiPlatform/MP3FilePlatform.h"
#include "SorvantiSupport/Json.h"

namespace sorvanti {

class PlaybackMP3Pass;

// What inspecting an MP3 file established: its digest and size, the decoder's format, the music
// frames and their timeline, the digest and peak of the decoded music (interleaved
// little-endian 32-bit floats L, R; a mono file gives its channel as both) and the system that
// decoded it.
struct MP3AssetInspection {
    std::string sourceSHA256;
    std::int64_t sourceBytes = 0;
    std::int64_t sampleRate = 0;
    std::int64_t channels = 0;
    std::int64_t frames = 0;
    MP3PlaybackTimeline timeline;
    std::string decodedStereoSHA256;
    double samplePeak = 0;
    std::string decoderOS;

    friend bool operator==(const MP3AssetInspection&, const MP3AssetInspection&) = default;

    // The JSON object of the nine fields (the timeline nested); reading requires every key
    // (JsonError otherwise) and checks nothing else.
    JsonValue json() const;
    static MP3AssetInspection fromJson(const JsonObjectReader& object);
};

// An MP3 file verified against its expected digest and decoded once. Immutable; built only by
// `inspect`. Each `makeSource` opens the file again.
class PreparedMP3Asset {
public:
    static constexpr std::int64_t maximumSourceBytesLimit = 536870912;
    static constexpr std::int64_t maximumSecondsLimit = 3600;

    // Checks, in order: limits (MP3AssetFailure::invalidLimits unless maximumSourceBytes is
    // 1 ... 2^29 and maximumSeconds 1 ... 3600), the expected digest's form (hashMismatch unless
    // 64 lower-case hex digits), the file (invalidFile: see MP3FileSnapshot; also empty or larger
    // than maximumSourceBytes), its SHA-256 (hashMismatch), then decodes every music frame.
    // Throws the decoder source's errors, FileDigestError, and sourceChanged when the file
    // changes during inspection. Runs on the caller's thread.
    static PreparedMP3Asset inspect(const std::string& path, const std::string& expectedSHA256,
                                    std::int64_t maximumSourceBytes, std::int64_t maximumSeconds,
                                    std::shared_ptr<const MP3FilePlatform> platform = MP3FilePlatform::system());

    // A new decoder source "native-mp3-<decodedStereoSHA256>" for the inspected file. Throws
    // MP3AssetFailure::sourceChanged when the file or its decoded format differs from the
    // inspection, and the decoder source's errors.
    std::shared_ptr<MP3PCMSource> makeSource() const;

    const MP3AssetInspection& inspection() const { return inspection_; }
    const std::string& path() const { return path_; }
    const MP3FileSnapshot& snapshot() const { return snapshot_; }

private:
    friend class PlaybackMP3Pass;

    // The digest and peak of the decoded music, as `inspection` records them.
    struct DecodedMusic {
        std::string stereoSHA256;
        double samplePeak = 0;
    };
    // Reads every music frame of the source once; the pass of `PlaybackMP3Pass` reads them
    // through the 48 kHz path at the same time.
    using MusicDecode = std::function<DecodedMusic(const MP3PCMSource&)>;

    // `inspect` with the decode given.
    static PreparedMP3Asset inspect(const std::string& path, const std::string& expectedSHA256,
                                    std::int64_t maximumSourceBytes, std::int64_t maximumSeconds,
                                    std::shared_ptr<const MP3FilePlatform> platform, const MusicDecode& decode);

    PreparedMP3Asset() = default;

    MP3AssetInspection inspection_;
    std::string path_;
    MP3FileSnapshot snapshot_;
    std::shared_ptr<const MP3FilePlatform> platform_;
};

}  // namespace sorvanti
