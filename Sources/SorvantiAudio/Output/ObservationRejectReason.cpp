/*
 * Converts stages, reasons and clock statuses to and from their text names, and derives a reason's
 * stage from its position in the enum. Each name table is indexed by the enum's numeric value:
 * writing a name indexes the table, reading one searches it and casts the found index back. The
 * order of names must therefore match the order of the enum cases.
 */
#include "SorvantiAudio/Output/ObservationRejectReason.h"

namespace sorvanti::observation {

namespace {

// Entry i is the name of the reason with value i, so a reason added to the enum needs its name at
// the same position here.
constexpr std::array<std::string_view, 35> reasonNames = {
    "sessionNotRunning",
    "requiresDeviceOutput",
    "configurationChanged",
    "configurationChangedDuringConversion",
    "engineStopped",
    "outputDeviceMismatch",
    "outputDeviceUnavailable",
    "sampleRateMismatch",
    "invalidCapture",
    "slowCapture",
    "staleRenderTime",
    "projectionTooFar",
    "coverageOutsideSubmitted",
    "invalidPlayerPosition",
    "invalidObservationValue",
    "positionLimit",
    "offlineFrameOrEpochMismatch",
    "unclassifiedAcquisition",
    "epochMismatch",
    "generationMismatch",
    "beforeOrigin",
    "beyondDelivered",
    "invalidWallTime",
    "frameRegression",
    "uptimeRegression",
    "upstreamRejected",
    "journalInvalidWallTime",
    "journalNoActiveEpoch",
    "journalWrongEpoch",
    "journalSourceIncomplete",
    "journalInvalidInput",
    "journalFrameRegression",
    "journalUptimeRegression",
    "journalBeyondProduced",
    "unclassifiedJournal",
};
// Ties the table size to the last reason (34 + 1 = 35); it checks the size only, not the order or
// spelling of the names.
static_assert(static_cast<std::size_t>(ObservationRejectReason::unclassifiedJournal) + 1 == reasonNames.size());

constexpr std::array<std::string_view, 3> stageNames = {"acquisition", "validation", "journal"};
constexpr std::array<std::string_view, 3> statusNames = {"observed", "unavailable", "rejected"};

// The match is exact and case-sensitive. For example "validation" is found at index 1 of
// stageNames and becomes ObservationStage::validation.
template <typename T, std::size_t N>
std::optional<T> fromRaw(const std::array<std::string_view, N>& names, std::string_view raw) {
    for (std::size_t i = 0; i < N; ++i) {
        if (names[i] == raw) return static_cast<T>(i);
    }
    return std::nullopt;
}

}  // namespace

const std::array<ObservationRejectReason, 35>& allReasons() {
    // Built once on the first call; the static lifetime keeps the returned reference valid.
    static const auto all = [] {
        std::array<ObservationRejectReason, 35> reasons{};
        for (std::size_t i = 0; i < reasons.size(); ++i) reasons[i] = static_cast<ObservationRejectReason>(i);
        return reasons;
    }();
    return all;
}

// Relies on the enum being grouped by stage and compares with the last reason of a group: values 0
// to 17 are acquisition, 18 to 24 validation, the rest journal. A reason placed after a group's
// last case would fall into the next stage.
ObservationStage stage(ObservationRejectReason reason) {
    const auto index = static_cast<int>(reason);
    if (index <= static_cast<int>(ObservationRejectReason::unclassifiedAcquisition)) return ObservationStage::acquisition;
    if (index <= static_cast<int>(ObservationRejectReason::uptimeRegression)) return ObservationStage::validation;
    return ObservationStage::journal;
}

// A value outside the enum makes at() throw std::out_of_range instead of reading past the table.
std::string_view rawValue(ObservationStage stage) { return stageNames.at(static_cast<std::size_t>(stage)); }
std::string_view rawValue(ObservationRejectReason reason) { return reasonNames.at(static_cast<std::size_t>(reason)); }
std::string_view rawValue(AudioEvidenceClockStatus status) { return statusNames.at(static_cast<std::size_t>(status)); }

std::optional<ObservationStage> stageFromRaw(std::string_view raw) { return fromRaw<ObservationStage>(stageNames, raw); }
std::optional<ObservationRejectReason> reasonFromRaw(std::string_view raw) {
    return fromRaw<ObservationRejectReason>(reasonNames, raw);
}
std::optional<AudioEvidenceClockStatus> clockStatusFromRaw(std::string_view raw) {
    return fromRaw<AudioEvidenceClockStatus>(statusNames, raw);
}

}  // namespace sorvanti::observation
