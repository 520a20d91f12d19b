#pragma once

#include <cstdint>
#include <optional>

#include "SorvantiAudio/Output/ObservationRejectReason.h"

namespace sorvanti {

// Ties one evidence update to the clock captures before it, so that later stages can name the
// capture that caused a refusal. Made by the capture core for every update it numbers.
struct AudioEvidenceCorrelation {
    // The latest capture before this update; 0 when none happened since the output began or ended.
    std::uint64_t captureID = 0;
    // The update's number; the first update of a player carries 1.
    std::uint64_t notificationSequence = 0;
    // Captures made since the previous update (or since the output began or ended).
    std::uint64_t capturesSinceLastNotification = 0;
    // The latest capture's reason when the clock status is rejected; absent otherwise.
    std::optional<ObservationRejectReason> rejectReason{};

    friend bool operator==(const AudioEvidenceCorrelation&, const AudioEvidenceCorrelation&) = default;
};

}  // namespace sorvanti
