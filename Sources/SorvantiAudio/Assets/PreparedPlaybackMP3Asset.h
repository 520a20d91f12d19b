#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <string>

#include "SorvantiAudio/Assets/PreparedMP3Asset.h"
#include "SorvantiAudio/Assets/Rational48kPCMSource.h"
#include "SorvantiSupport/Json.h"

namespace sorvanti {

// What the 48 kHz playback path produces from an inspected MP3: frames at 48000 Hz, the digest
// and peak of the stereo stream (interleaved little-endian 32-bit floats L, R) and of its mono
// down-mix (one float (L + R) * 0.5 per frame, computed in 32-bit arithmetic).
struct PlaybackMP3Inspection {
    std::string sourceSHA256;
    MP3AssetInspection native;
    std::string algorithm;  // "identity48-v1" or "blackman-sinc96-rational147-160-v1"
    std::int64_t sampleRate = 48000;
    std::int64_t frames = 0;
    std::string decodedStereoSHA256;
    double samplePeak = 0;
    std::string decodedMonoSHA256;
    double monoSamplePeak = 0;

    friend bool operator==(const PlaybackMP3Inspection&, const PlaybackMP3Inspection&) = default;

    // The JSON object of the nine fields (`native` nested with its own `timeline`); reading
    // requires every key (JsonError otherwise) and checks nothing else.
    JsonValue json() const;
    static PlaybackMP3Inspection fromJson(const JsonObjectReader& object);
};

// An inspected MP3 run once through the 48 kHz path that playback uses. Immutable; built only
// by `prepare`.
class PreparedPlaybackMP3Asset {
public:
    // Decodes and resamples the whole file, streaming, and records the digests and peaks.
    // Throws the decoder's and resampler's errors unchanged, and MP3AssetFailure::sourceChanged
    // when the file changed during the run. Writes nothing. Runs on the caller's thread.
    static PreparedPlaybackMP3Asset prepare(const PreparedMP3Asset& native);

    // A new 48 kHz source "mp3-48k-<decodedStereoSHA256>" over a new decoder. Throws
    // MP3AssetFailure::sourceChanged when the file or its frame count no longer matches, and the
    // decoder's and resampler's errors.
    std::shared_ptr<Rational48kPCMSource> makeSource() const;

    const PlaybackMP3Inspection& inspection() const { return inspection_; }
    const PreparedMP3Asset& native() const { return native_; }
    bool isPlaybackQualified() const { return false; }

private:
    friend class PlaybackMP3Pass;

    PreparedPlaybackMP3Asset(PlaybackMP3Inspection inspection, PreparedMP3Asset native)
        : inspection_(std::move(inspection)), native_(std::move(native)) {}

    PlaybackMP3Inspection inspection_;
    PreparedMP3Asset native_;
};

// `PreparedMP3Asset::inspect` and `PreparedPlaybackMP3Asset::prepare` of one MP3 from a single
// decode: the 48 kHz path reads the native frames while they are inspected. Immutable; built
// only by `inspect`.
class PlaybackMP3Pass {
public:
    // Everything `PreparedMP3Asset::inspect` checks and throws, in the same order; the 48 kHz
    // path's own failures (e.g. a resampled sample outside [-1, 1]) do not end the inspection:
    // `prepare` throws them. Writes nothing; runs on the caller's thread.
    static PlaybackMP3Pass inspect(const std::string& path, const std::string& expectedSHA256,
                                   std::int64_t maximumSourceBytes, std::int64_t maximumSeconds,
                                   std::shared_ptr<const MP3FilePlatform> platform = MP3FilePlatform::system());

    const PreparedMP3Asset& native() const { return native_; }
    // What `PreparedPlaybackMP3Asset::prepare(native())` gives, without decoding again: throws
    // MP3AssetFailure::sourceChanged (and the decoder's errors) when the file no longer matches
    // the inspection, then the 48 kHz path's failure if it had one.
    PreparedPlaybackMP3Asset prepare() const;

private:
    PlaybackMP3Pass(PreparedMP3Asset native, PlaybackMP3Inspection inspection, std::exception_ptr failure)
        : native_(std::move(native)), inspection_(std::move(inspection)), failure_(std::move(failure)) {}

    PreparedMP3Asset native_;
    PlaybackMP3Inspection inspection_;
    std::exception_ptr failure_;
};

}  // namespace sorvanti
