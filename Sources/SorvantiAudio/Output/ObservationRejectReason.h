#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace sorvanti {

// Where a reading of the output clock can be refused. Raw values equal the case names.
enum class ObservationStage { acquisition, validation, journal };

// Why a reading of the output clock did not become playback evidence. Raw values equal the case
// names; the order is fixed (documents count reasons in it).
enum class ObservationRejectReason {
    // acquisition
    sessionNotRunning,
    requiresDeviceOutput,
    configurationChanged,
    configurationChangedDuringConversion,
    engineStopped,
    outputDeviceMismatch,
    outputDeviceUnavailable,
    sampleRateMismatch,
    invalidCapture,
    slowCapture,
    staleRenderTime,
    projectionTooFar,
    coverageOutsideSubmitted,
    invalidPlayerPosition,
    invalidObservationValue,
    positionLimit,
    offlineFrameOrEpochMismatch,
    unclassifiedAcquisition,
    // validation
    epochMismatch,
    generationMismatch,
    beforeOrigin,
    beyondDelivered,
    invalidWallTime,
    frameRegression,
    uptimeRegression,
    // journal
    upstreamRejected,
    journalInvalidWallTime,
    journalNoActiveEpoch,
    journalWrongEpoch,
    journalSourceIncomplete,
    journalInvalidInput,
    journalFrameRegression,
    journalUptimeRegression,
    journalBeyondProduced,
    unclassifiedJournal,
};

// What the latest capture of the output clock produced.
enum class AudioEvidenceClockStatus { observed, unavailable, rejected };

namespace observation {

// All 35 reasons in their order.
const std::array<ObservationRejectReason, 35>& allReasons();

ObservationStage stage(ObservationRejectReason reason);

std::string_view rawValue(ObservationStage stage);
std::string_view rawValue(ObservationRejectReason reason);
std::string_view rawValue(AudioEvidenceClockStatus status);

// The case of a raw value, or nothing for a text outside the table.
std::optional<ObservationStage> stageFromRaw(std::string_view raw);
std::optional<ObservationRejectReason> reasonFromRaw(std::string_view raw);
std::optional<AudioEvidenceClockStatus> clockStatusFromRaw(std::string_view raw);

}  // namespace observation

}  // namespace sorvanti
