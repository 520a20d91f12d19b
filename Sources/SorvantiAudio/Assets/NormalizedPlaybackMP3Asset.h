#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "SorvantiAudio/Assets/CompactMP3Manifest.h"
#include "SorvantiAudio/Assets/NormalizedPCMSource.h"
#include "SorvantiAudio/Assets/PreparedPlaybackMP3Asset.h"
#include "SorvantiCore/NormalizationPlanner.h"

namespace sorvanti {

// The loudness measurement receipt an outside measuring program returns for a prepared playback
// MP3: it repeats the device's inspection and gives the stereo and mono loudness.
struct PlaybackMP3MeasurementReceipt {
    static constexpr std::int64_t currentSchemaVersion = 1;
    static constexpr const char* analysisVersionText = "native-mp3-pcm48-f32le-loudnorm-v1";
    static constexpr const char* monoTransformText = "float32:(L+R)*0.5";

    struct Producer {
        std::string assetToolSHA256;
        std::string ffmpegSHA256;
        std::string ffmpegVersion;
        friend bool operator==(const Producer&, const Producer&) = default;
    };

    std::int64_t schemaVersion = 0;
    std::string analysisVersion;
    PlaybackMP3Inspection inspection;
    Producer producer;
    std::map<std::string, CompactMP3Measurement> measurements;
    bool gainApplied = false;
    std::optional<double> productionTargetLUFS;
    std::string monoTransform;

    // Keyed decoding: every key but productionTargetLUFS required with its JSON type, other keys
    // ignored, no value checks. Throws JsonError.
    static PlaybackMP3MeasurementReceipt fromJson(const JsonObjectReader& object);
    // Leaves productionTargetLUFS out when absent. Throws JsonError nonFinite.
    JsonValue toJson() const;
    friend bool operator==(const PlaybackMP3MeasurementReceipt&, const PlaybackMP3MeasurementReceipt&) = default;
};

// A prepared playback MP3 with the loudness gains its accepted receipt gives. Immutable; built
// only by `prepare`. Both gains are exact 32-bit floats, and gain × peak never exceeds 1.
class NormalizedPlaybackMP3Asset {
public:
    static constexpr std::size_t maximumReceiptBytes = 65536;

    // Accepts the receipt only when its bytes hash to the expected digest, its shape and fixed
    // values are right and it was made for exactly this decoded audio; then plans both
    // representations and caps each gain at the peak. Throws PlaylistNormalizationError
    // (invalidMetadata: size, digest, top-level shape; contentMismatch: versions, inspection,
    // flags, producer; missingMeasurement: a measurement unusable for planning), JsonError from
    // parsing and decoding, NormalizationError from the planner. Pure; any thread.
    static NormalizedPlaybackMP3Asset prepare(const PreparedPlaybackMP3Asset& asset,
                                              std::span<const std::uint8_t> receiptData,
                                              const std::string& expectedReceiptSHA256,
                                              const NormalizationPolicy& policy);

    // Conservative bound of the gained sample peak of a representation.
    double samplePeakUpperBound(AudioRepresentation representation) const;
    // A new 48 kHz source with the representation's gain. Throws what the asset's makeSource
    // throws.
    std::shared_ptr<NormalizedPCMSource> makeSource(AudioRepresentation representation) const;

    const NormalizationPlan& stereoPlan() const { return stereoPlan_; }
    const NormalizationPlan& monoPlan() const { return monoPlan_; }
    double stereoGain() const { return stereoGain_; }
    double monoGain() const { return monoGain_; }
    const std::string& receiptSHA256() const { return receiptSHA256_; }
    const PreparedPlaybackMP3Asset& asset() const { return asset_; }

    // The largest 32-bit float not above min(plan gain, 1 / peak) (min(plan gain, 1) for
    // silence), widened back.
    static double cappedGain(double linearGain, double peak);

private:
    NormalizedPlaybackMP3Asset(NormalizationPlan stereoPlan, NormalizationPlan monoPlan, double stereoGain,
                               double monoGain, std::string receiptSHA256, PreparedPlaybackMP3Asset asset)
        : stereoPlan_(std::move(stereoPlan)), monoPlan_(std::move(monoPlan)), stereoGain_(stereoGain),
          monoGain_(monoGain), receiptSHA256_(std::move(receiptSHA256)), asset_(std::move(asset)) {}

    NormalizationPlan stereoPlan_;
    NormalizationPlan monoPlan_;
    double stereoGain_;
    double monoGain_;
    std::string receiptSHA256_;
    PreparedPlaybackMP3Asset asset_;
};

}  // namespace sorvanti
