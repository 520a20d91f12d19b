/*
 * Converts the MP3 inspection records to and from JSON, one writer and one reader per record. The
 * records nest, so the outermost functions call the inner ones: the playback inspection holds the
 * native inspection, which holds the timeline. A measurement receipt carries its inspection in
 * this form and is accepted only if the record read back equals the asset's own. Key names and
 * field coverage must therefore stay the same in each writer and its reader.
 */
#include "SorvantiAudio/Assets/PlaybackMP3AnalysisJson.h"

namespace sorvanti {

JsonValue toJson(const MP3PlaybackTimeline& timeline) {
    JsonValue object = JsonValue::object();
    object["nativeFrames"] = timeline.nativeFrames;
    object["musicFrames"] = timeline.musicFrames;
    object["leadingFrames"] = timeline.leadingFrames;
    object["trailingFrames"] = timeline.trailingFrames;
    object["encoderDelay"] = timeline.encoderDelay;
    object["encoderPadding"] = timeline.encoderPadding;
    object["method"] = timeline.method;
    return object;
}

// Overload resolution on the field's type picks the timeline writer for the nested object.
JsonValue toJson(const MP3AssetInspection& inspection) {
    JsonValue object = JsonValue::object();
    object["sourceSHA256"] = inspection.sourceSHA256;
    object["sourceBytes"] = inspection.sourceBytes;
    object["sampleRate"] = inspection.sampleRate;
    object["channels"] = inspection.channels;
    object["frames"] = inspection.frames;
    object["timeline"] = toJson(inspection.timeline);
    object["decodedStereoSHA256"] = inspection.decodedStereoSHA256;
    // The peak must survive the round trip unchanged, because the record read back is later
    // compared for equality.
    object["samplePeak"] = inspection.samplePeak;
    object["decoderOS"] = inspection.decoderOS;
    return object;
}

JsonValue toJson(const PlaybackMP3Inspection& inspection) {
    JsonValue object = JsonValue::object();
    object["sourceSHA256"] = inspection.sourceSHA256;
    // The native record has its own sampleRate, frames, decodedStereoSHA256 and samplePeak.
    // Nesting keeps them apart from the outer fields of the same names.
    object["native"] = toJson(inspection.native);
    object["algorithm"] = inspection.algorithm;
    object["sampleRate"] = inspection.sampleRate;
    object["frames"] = inspection.frames;
    object["decodedStereoSHA256"] = inspection.decodedStereoSHA256;
    object["samplePeak"] = inspection.samplePeak;
    object["decodedMonoSHA256"] = inspection.decodedMonoSHA256;
    object["monoSamplePeak"] = inspection.monoSamplePeak;
    return object;
}

// Starts from a default timeline and overwrites all seven fields. The frame counts are not checked
// against each other, so a caller must compare the result with a known record before relying on
// it.
MP3PlaybackTimeline mp3PlaybackTimelineFromJson(const JsonObjectReader& object) {
    MP3PlaybackTimeline timeline;
    timeline.nativeFrames = object.int64("nativeFrames");
    timeline.musicFrames = object.int64("musicFrames");
    timeline.leadingFrames = object.int64("leadingFrames");
    timeline.trailingFrames = object.int64("trailingFrames");
    timeline.encoderDelay = object.int64("encoderDelay");
    timeline.encoderPadding = object.int64("encoderPadding");
    timeline.method = object.string("method");
    return timeline;
}

MP3AssetInspection mp3AssetInspectionFromJson(const JsonObjectReader& object) {
    MP3AssetInspection inspection;
    inspection.sourceSHA256 = object.string("sourceSHA256");
    inspection.sourceBytes = object.int64("sourceBytes");
    inspection.sampleRate = object.int64("sampleRate");
    inspection.channels = object.int64("channels");
    inspection.frames = object.int64("frames");
    // Opens the nested object as a reader of its own, so a missing timeline key fails here instead
    // of leaving zeros behind.
    inspection.timeline = mp3PlaybackTimelineFromJson(object.object("timeline"));
    inspection.decodedStereoSHA256 = object.string("decodedStereoSHA256");
    inspection.samplePeak = object.number("samplePeak");
    inspection.decoderOS = object.string("decoderOS");
    return inspection;
}

// Field order matters only for errors: with several bad keys, the first one read here decides
// which failure is reported.
PlaybackMP3Inspection playbackMP3InspectionFromJson(const JsonObjectReader& object) {
    PlaybackMP3Inspection inspection;
    inspection.sourceSHA256 = object.string("sourceSHA256");
    inspection.native = mp3AssetInspectionFromJson(object.object("native"));
    inspection.algorithm = object.string("algorithm");
    inspection.sampleRate = object.int64("sampleRate");
    inspection.frames = object.int64("frames");
    inspection.decodedStereoSHA256 = object.string("decodedStereoSHA256");
    inspection.samplePeak = object.number("samplePeak");
    inspection.decodedMonoSHA256 = object.string("decodedMonoSHA256");
    inspection.monoSamplePeak = object.number("monoSamplePeak");
    return inspection;
}

}  // namespace sorvanti
