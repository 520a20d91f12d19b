#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace sorvanti {

// How far one native clock read of the output session got, and the raw values it saw up to
// there. Values of later steps stay absent. A plain value.
struct NativeEvidenceReadProbe {
    // The checks of a native read in the order the session performs them. Raw values equal the
    // case names.
    enum class Step {
        state,
        mode,
        configuration,
        engine,
        outputIdentity,
        renderTime,
        scheduledStart,
        sampleRate,
        hostCapture,
        conversion,
        configurationAfterConversion,
        complete,
    };

    Step step;
    std::optional<std::uint64_t> renderHostTime;
    std::optional<std::int64_t> playerSampleTime;
    std::optional<double> playerSampleRate;
    std::optional<double> formatSampleRate;
    std::optional<std::int64_t> submittedFrames;
    std::optional<std::uint64_t> captureHostTime;
    std::optional<double> captureSpanSeconds;
    // Capture minus render host time, in seconds; negative when the render lies after it.
    std::optional<double> renderToCaptureSeconds;

    // A probe at `step` with every value absent.
    explicit NativeEvidenceReadProbe(Step step) : step(step) {}

    static std::string_view rawValue(Step step);
    static std::optional<Step> stepFromRaw(std::string_view raw);

    friend bool operator==(const NativeEvidenceReadProbe&, const NativeEvidenceReadProbe&) = default;
};

}  // namespace sorvanti
