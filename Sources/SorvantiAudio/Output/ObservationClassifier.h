#pragma once

#include <cstdint>
#include <exception>
#include <optional>

#include "SorvantiAudio/Output/NativeEvidenceReadProbe.h"
#include "SorvantiAudio/Output/ObservationRejectReason.h"
#include "SorvantiCore/PlaybackClockObservation.h"
#include "SorvantiSupport/Uuid.h"

namespace sorvanti {

// Decides what a clock reading means for the evidence: why a failed read is refused, and
// whether an observation fits the output it claims to come from. Pure and total: neither
// function throws or keeps state.
struct ObservationClassifier {
    ObservationClassifier() = delete;

    // The acquisition-stage reason for a failed read, from the thrown error's type and case and,
    // where that decides, the step of the session's last read probe (absent without a probe).
    // Errors of other components, and a null pointer, are unclassifiedAcquisition.
    static ObservationRejectReason acquisition(const std::exception_ptr& error,
                                               std::optional<NativeEvidenceReadProbe::Step> step) noexcept;

    // The validation-stage reason that refuses `observation`, or nothing when it is accepted.
    // Checks in order: its epoch is the output's, the output's generation is the producer's,
    // its frame lies within originFrame...deliveredFrames, its wall time lies in
    // [1970-01-01, 2100-01-01) UTC to the millisecond, and (with a previous accepted
    // observation) neither its frame nor its uptime went back. Equal frames and uptimes pass.
    static std::optional<ObservationRejectReason> validation(
        const PlaybackClockObservation& observation, const UUID& outputEpoch, std::uint64_t outputGeneration,
        std::uint64_t sourceGeneration, std::int64_t originFrame, std::int64_t deliveredFrames,
        const std::optional<PlaybackClockObservation>& previous) noexcept;

    // 2100-01-01T00:00:00Z in milliseconds since 1970: the first wall time that is refused.
    static constexpr double wallTimeLimitMilliseconds = 4102444800000.0;
};

}  // namespace sorvanti
