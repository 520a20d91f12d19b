#include "SorvantiAudio/Assets/PreparedPlaybackMP3Asset.h"

#include <algorithm>

#include "SorvantiAudio/Assets/MP3AssetFailure.h"
#include "SorvantiAudio/Assets/PlaybackPCMDigest.h"

namespace sorvanti {

PreparedPlaybackMP3Asset PreparedPlaybackMP3Asset::prepare(const PreparedMP3Asset& native) {
    auto resampled = std::make_shared<Rational48kPCMSource>(native.makeSource());
    PlaybackPCMDigest digest(true);
    const std::int64_t frames = resampled->frameCount();
    for (std::int64_t start = 0; start < frames; start += PlaybackPCMDigest::blockFrames) {
        digest.addBlock(*resampled, start, std::min(PlaybackPCMDigest::blockFrames, frames - start));
    }
    digest.finish();
    // A change after the last block is seen by opening the file once more.
    native.makeSource();

    PlaybackMP3Inspection inspection;
    inspection.sourceSHA256 = native.inspection().sourceSHA256;
    inspection.native = native.inspection();
    inspection.algorithm = native.inspection().sampleRate == 48000 ? Rational48kPCMSource::passthroughAlgorithm
                                                                   : Rational48kPCMSource::algorithm;
    inspection.sampleRate = 48000;
    inspection.frames = frames;
    inspection.decodedStereoSHA256 = digest.stereoSHA256();
    inspection.samplePeak = digest.samplePeak();
    inspection.decodedMonoSHA256 = digest.monoSHA256();
    inspection.monoSamplePeak = digest.monoSamplePeak();
    return PreparedPlaybackMP3Asset(std::move(inspection), native);
}

std::shared_ptr<Rational48kPCMSource> PreparedPlaybackMP3Asset::makeSource() const {
    auto source = std::make_shared<Rational48kPCMSource>(native_.makeSource(), "mp3-48k-" + inspection_.decodedStereoSHA256);
    if (source->frameCount() != inspection_.frames) throw MP3AssetFailure(MP3AssetFailure::Case::sourceChanged);
    return source;
}

JsonValue PlaybackMP3Inspection::json() const {
    JsonValue object = JsonValue::object();
    object["sourceSHA256"] = sourceSHA256;
    object["native"] = native.json();
    object["algorithm"] = algorithm;
    object["sampleRate"] = sampleRate;
    object["frames"] = frames;
    object["decodedStereoSHA256"] = decodedStereoSHA256;
    object["samplePeak"] = samplePeak;
    object["decodedMonoSHA256"] = decodedMonoSHA256;
    object["monoSamplePeak"] = monoSamplePeak;
    return object;
}

PlaybackMP3Inspection PlaybackMP3Inspection::fromJson(const JsonObjectReader& object) {
    PlaybackMP3Inspection inspection;
    inspection.sourceSHA256 = object.string("sourceSHA256");
    inspection.native = MP3AssetInspection::fromJson(object.value("native").object());
    inspection.algorithm = object.string("algorithm");
    inspection.sampleRate = object.integer<std::int64_t>("sampleRate");
    inspection.frames = object.integer<std::int64_t>("frames");
    inspection.decodedStereoSHA256 = object.string("decodedStereoSHA256");
    inspection.samplePeak = object.number("samplePeak");
    inspection.decodedMonoSHA256 = object.string("decodedMonoSHA256");
    inspection.monoSamplePeak = object.number("monoSamplePeak");
    return inspection;
}

}  // namespace sorvanti
