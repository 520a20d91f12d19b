/*
 * Translates read steps to and from their text names through one table indexed by the enum value.
 */
#include "SorvantiAudio/Output/NativeEvidenceReadProbe.h"

#include <array>

namespace sorvanti {

namespace {
constexpr std::array<std::string_view, 12> stepNames = {
    "state",      "mode",          "configuration", "engine",     "outputIdentity",
    "renderTime", "scheduledStart", "sampleRate",   "hostCapture", "conversion",
    "configurationAfterConversion", "complete",
};
// Compares the count only: swapped names would still compile, so the table must follow the enum's
// order. Text that matches no name gives nullopt in stepFromRaw.
static_assert(static_cast<std::size_t>(NativeEvidenceReadProbe::Step::complete) + 1 == stepNames.size());
}  // namespace

std::string_view NativeEvidenceReadProbe::rawValue(Step step) { return stepNames.at(static_cast<std::size_t>(step)); }

std::optional<NativeEvidenceReadProbe::Step> NativeEvidenceReadProbe::stepFromRaw(std::string_view raw) {
    for (std::size_t i = 0; i < stepNames.size(); ++i) {
        if (stepNames[i] == raw) return static_cast<Step>(i);
    }
    return std::nullopt;
}

}  // namespace sorvanti
