/*
 * Carries the manifest of an asset to JSON text and back. Writing and reading use the same
 * thirteen keys, and decoding only fetches values by type: whether they make sense is judged by
 * AssetImporter::verified.
 */
#include "SorvantiAudio/Assets/AssetManifest.h"

namespace sorvanti {

// Each key here must also be read in decode under the same spelling; a key changed on one side
// only breaks the round trip.
JsonValue AssetManifest::json() const {
    JsonValue object = JsonValue::object();
    object["schemaVersion"] = schemaVersion;
    object["converterVersion"] = converterVersion;
    object["sourceSHA256"] = sourceSHA256;
    object["sourceBytes"] = sourceBytes;
    object["sourceSampleRate"] = sourceSampleRate;
    object["sourceChannels"] = sourceChannels;
    object["pcmSHA256"] = pcmSHA256;
    object["pcmBytes"] = pcmBytes;
    object["frames"] = frames;
    object["sampleRate"] = sampleRate;
    object["channels"] = channels;
    // verified compares this with a freshly measured peak by exact equality, so the number must
    // survive being written and read without rounding.
    object["samplePeak"] = samplePeak;
    object["converterOS"] = converterOS;
    return object;
}

std::string AssetManifest::encoded() const { return writeJson(json(), JsonStyle::pretty); }

// Takes an already parsed object; the overload for bytes parses first and ends up here.
AssetManifest AssetManifest::decode(const JsonObjectReader& object) {
    AssetManifest manifest;
    manifest.schemaVersion = object.int64("schemaVersion");
    manifest.converterVersion = object.string("converterVersion");
    manifest.sourceSHA256 = object.string("sourceSHA256");
    manifest.sourceBytes = object.int64("sourceBytes");
    manifest.sourceSampleRate = object.number("sourceSampleRate");
    manifest.sourceChannels = object.integer<std::uint32_t>("sourceChannels");
    manifest.pcmSHA256 = object.string("pcmSHA256");
    manifest.pcmBytes = object.int64("pcmBytes");
    manifest.frames = object.int64("frames");
    manifest.sampleRate = object.int64("sampleRate");
    manifest.channels = object.int64("channels");
    manifest.samplePeak = object.number("samplePeak");
    manifest.converterOS = object.string("converterOS");
    return manifest;
}

AssetManifest AssetManifest::decode(std::string_view bytes) { return decode(JsonObjectReader::parse(bytes)); }

}  // namespace sorvanti
