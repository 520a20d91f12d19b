/*
 * Accepts a compact MP3 directory only when its manifest, its file list and the decoded audio
 * agree. inspect works from cheap to costly: manifest digest, key sets, values, then the full MP3
 * decode, and last a comparison of the decode with the manifest. A failed check throws, so an
 * object exists only after all of them passed. The object keeps the decoding pass, which later
 * supplies the 48 kHz playback asset.
 */
#include "SorvantiAudio/Assets/PreparedCompactMP3Asset.h"

#include <cmath>
#include <initializer_list>
#include <set>
#include <string_view>
#include <vector>

#include "SorvantiAudio/Assets/MP3AssetFailure.h"
#include "SorvantiAudio/ReleaseStore/HotelReleaseFiles.h"

namespace sorvanti {

namespace {

using Case = MP3AssetFailure::Case;

// Compared for equality with the directory listing, so an extra entry fails just like a missing
// one.
const std::set<std::string> directoryEntries = {"manifest.json", "source.mp3"};

// Checks that name no case report invalidFile; those concerned with digests, changes or the
// timeline pass their own.
void require(bool condition, Case failure = Case::invalidFile) {
    if (!condition) throw MP3AssetFailure(failure);
}

// Exact key set as a set of strings; a key holding null counts as present.
void requireKeys(const JsonObjectReader& object, std::initializer_list<std::string_view> expected) {
    const std::vector<std::string> keys = object.keys();
    std::set<std::string> wanted(expected.begin(), expected.end());
    // Comparing sets makes key order irrelevant, while a missing key and an unknown one both fail.
    require(std::set<std::string>(keys.begin(), keys.end()) == wanted);
}

// Callers check the parent's key set first, so the key exists here; a null, array or plain value
// then fails as invalidFile.
JsonObjectReader requireObject(const JsonObjectReader& parent, std::string_view key) {
    const JsonValueReader value = parent.value(key);
    require(value.json().is_object());
    return value.object();
}

// Works from the top down, checking each object's keys before entering its children. Optional
// values must still be written: productionTargetLUFS has to be present here although checkValues
// demands that it hold no value.
void checkKeySets(const JsonObjectReader& top) {
    requireKeys(top, {"format", "sourceSHA256", "sourceBytes", "sourceSampleRate", "sourceChannels", "analysis",
                      "playbackQualification"});
    const JsonObjectReader analysis = requireObject(top, "analysis");
    requireKeys(analysis, {"schemaVersion", "analysisVersion", "asset", "tool", "measuredContentSHA256",
                           "measurements", "monoTransform", "gainApplied", "productionTargetLUFS"});
    requireKeys(requireObject(analysis, "asset"),
                {"schemaVersion", "converterVersion", "sourceSHA256", "sourceBytes", "sourceSampleRate",
                 "sourceChannels", "pcmSHA256", "pcmBytes", "frames", "sampleRate", "channels", "samplePeak",
                 "converterOS"});
    requireKeys(requireObject(analysis, "tool"), {"version", "sha256", "importerSHA256"});
    const JsonObjectReader measurements = requireObject(analysis, "measurements");
    requireKeys(measurements, {"stereo", "mono"});
    // The keys were just proved to be stereo and mono, so the loop covers exactly those two.
    for (const std::string& key : measurements.keys()) {
        requireKeys(requireObject(measurements, key),
                    {"state", "integratedLUFS", "truePeakDBTP", "loudnessRangeLU", "relativeThresholdLUFS"});
    }
}

void checkMeasurement(const CompactMP3Measurement& measurement) {
    // Both values are needed to count as measured: an integrated loudness of -14 without a true
    // peak must carry the state "unmeasurable". A value that is present is still range-checked
    // below.
    const bool measured = measurement.integratedLUFS.has_value() && measurement.truePeakDBTP.has_value();
    require(measurement.state == (measured ? "measured" : "unmeasurable"));
    for (const auto& value : {measurement.integratedLUFS, measurement.truePeakDBTP, measurement.loudnessRangeLU,
                              measurement.relativeThresholdLUFS}) {
        // For the loudness range and the relative threshold this is the sole check.
        require(!value || std::isfinite(*value));
    }
    if (measurement.integratedLUFS) require(*measurement.integratedLUFS >= -99 && *measurement.integratedLUFS <= 5);
    if (measurement.truePeakDBTP) require(*measurement.truePeakDBTP >= -99 && *measurement.truePeakDBTP <= 12);
}

// Besides ranges, this ties together facts the manifest states twice. The asset's source digest,
// size, rate and channels must equal the top-level ones, so comparing the top-level values with
// the MP3 later covers both copies.
void checkValues(const CompactMP3Manifest& manifest) {
    const CompactMP3Analysis& analysis = manifest.analysis;
    const AssetManifest& asset = analysis.asset;
    require(manifest.format == CompactMP3Manifest::formatIdentifier);
    require(HotelReleaseFiles::validHash(manifest.sourceSHA256));
    require(manifest.sourceBytes >= 1 && manifest.sourceBytes <= PreparedCompactMP3Asset::maximumSourceBytes);
    require(manifest.sourceSampleRate == 44100 || manifest.sourceSampleRate == 48000);
    require(manifest.sourceChannels == 1 || manifest.sourceChannels == 2);
    require(manifest.playbackQualification == "nativeDecoderMeasurementNotQualified");
    require(analysis.schemaVersion == 1);
    require(analysis.analysisVersion == "ffmpeg-loudnorm-input-pcm48-stereo-and-meanmono-v1");
    require(!analysis.gainApplied);
    require(!analysis.productionTargetLUFS.has_value());
    require(analysis.monoTransform == "(L+R)/2");
    require(asset.schemaVersion == 1);
    require(asset.converterVersion == "ffmpeg-pcm48-stereo-f32-v1");
    require(asset.sourceSHA256 == manifest.sourceSHA256);
    require(asset.sourceBytes == manifest.sourceBytes);
    // Both permitted rates are whole numbers that a double holds exactly, so plain equality is
    // enough.
    require(asset.sourceSampleRate == static_cast<double>(manifest.sourceSampleRate));
    require(static_cast<std::int64_t>(asset.sourceChannels) == manifest.sourceChannels);
    require(asset.sampleRate == 48000);
    require(asset.channels == 2);
    // 172800000 frames are 3600 seconds at 48000 frames per second, matching maximumSeconds.
    require(asset.frames >= 1 && asset.frames <= 172800000);
    require(asset.pcmBytes >= 1 && asset.pcmBytes <= 1383448576);
    require(std::isfinite(asset.samplePeak) && asset.samplePeak >= 0 && asset.samplePeak <= 1);
    require(HotelReleaseFiles::validHash(asset.pcmSHA256));
    // Binds the loudness figures to the PCM described by the asset record.
    require(analysis.measuredContentSHA256 == asset.pcmSHA256);
    require(HotelReleaseFiles::validHash(analysis.tool.sha256));
    require(HotelReleaseFiles::validHash(analysis.tool.importerSHA256));
    require(!analysis.tool.version.empty() && analysis.tool.version.size() <= 512);
    require(asset.converterOS == "ffmpeg-sha256:" + analysis.tool.sha256);
    // Must precede the two lookups below, because at throws its own exception for an absent key.
    require(analysis.measurements.size() == 2 && analysis.measurements.contains("stereo") &&
            analysis.measurements.contains("mono"));
    checkMeasurement(analysis.measurements.at("stereo"));
    checkMeasurement(analysis.measurements.at("mono"));
}

}  // namespace

PreparedCompactMP3Asset PreparedCompactMP3Asset::inspect(const std::filesystem::path& directory,
                                                         const std::string& expectedManifestSHA256,
                                                         std::shared_ptr<const MP3FilePlatform> platform) {
    // A malformed digest is refused before the directory is touched.
    require(HotelReleaseFiles::validHash(expectedManifestSHA256));
    require(HotelReleaseFiles::names(directory) == directoryEntries);
    const std::filesystem::path manifestURL = directory / "manifest.json";
    const std::vector<std::uint8_t> bytes = HotelReleaseFiles::read(manifestURL, maximumManifestBytes);
    // The digest is checked before parsing, so only the expected manifest reaches the JSON code.
    // The bytes are kept for the comparison after the decode.
    require(HotelReleaseFiles::hash(bytes) == expectedManifestSHA256, Case::hashMismatch);

    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    const JsonValueReader document = JsonValueReader::parse(text);
    require(document.json().is_object());
    const JsonObjectReader top = document.object();
    // Runs on the raw JSON, where a key's presence can still be told apart from its value.
    checkKeySets(top);
    CompactMP3Manifest manifest = CompactMP3Manifest::fromJson(top);
    checkValues(manifest);

    PlaybackMP3Pass pass = PlaybackMP3Pass::inspect((directory / "source.mp3").string(), manifest.sourceSHA256,
                                                    maximumSourceBytes, maximumSeconds, std::move(platform));
    const MP3AssetInspection& inspection = pass.native().inspection();
    // The manifest's claims about the source are held against what the decoder reported; any
    // difference counts as sourceChanged.
    require(inspection.sourceBytes == manifest.sourceBytes && inspection.sampleRate == manifest.sourceSampleRate &&
                inspection.channels == manifest.sourceChannels,
            Case::sourceChanged);
    // The decode is long: the manifest and the directory must be what they were before it.
    require(HotelReleaseFiles::read(manifestURL, maximumManifestBytes) == bytes, Case::sourceChanged);
    require(HotelReleaseFiles::names(directory) == directoryEntries, Case::sourceChanged);

    // The 48 kHz rendering may round either way when the source runs at 44.1 kHz.
    const std::int64_t rate = manifest.sourceSampleRate;
    const std::int64_t scaled = inspection.frames * 48000;
    // 1001 frames at 44100 Hz scale to about 1089.5, so 1089 and 1090 are both accepted. At 48000
    // Hz floor and ceiling are equal and the count must match exactly. The product for an hour of
    // 48 kHz frames is about 8.3e12, well within 64 bits.
    const std::int64_t floor = scaled / rate;
    const std::int64_t ceiling = (scaled + rate - 1) / rate;
    const std::int64_t frames = manifest.analysis.asset.frames;
    require(frames >= floor && frames <= ceiling, Case::invalidTimeline);

    // The manifest is moved out only here, after its last use; the expected digest is stored
    // because the manifest's bytes matched it.
    return PreparedCompactMP3Asset(std::move(manifest), expectedManifestSHA256, std::move(pass));
}

PreparedPlaybackMP3Asset PreparedCompactMP3Asset::preparePlayback48k() const {
    return pass_.prepare();
}

}  // namespace sorvanti
