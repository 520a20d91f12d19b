#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "SorvantiCore/PCMFrameSource.h"
#include "SorvantiCore/PCMPlaybackCommand.h"
#include "SorvantiSupport/Clock.h"
#include "SorvantiSupport/Error.h"
#include "SorvantiSupport/Uuid.h"

namespace sorvanti {

// The failures that owners of reserved chime plans share. `command()` raises only `wrongClip`.
class ReservedChimePlanFailure : public Error {
    SORVANTI_ERROR_CASES(ReservedChimePlanFailure, invalidReservation, missedBoundary,
                         recoveryRequiresDecision, wrongClip)
};

// Where a plan stands with its owner.
enum class ReservedChimePlanState { pending, installed, withdrawn };

// "pending", "installed", "withdrawn".
std::string_view rawValue(ReservedChimePlanState state);
// Exactly the three raw values (case-sensitive); anything else yields nothing.
std::optional<ReservedChimePlanState> reservedChimePlanState(std::string_view text);

// A chime occurrence reserved in the ledger, on its way to the mixer. An immutable value that
// may be handed to any thread; `makeClip` may be called from any thread. Built with named
// fields ({.requestID = ..., .frame = ..., .clipFrames = ...}), so that its many counts of
// frames cannot be swapped by position.
struct ReservedChimePlan {
    using ClipMaker = std::function<PCMFrameSourceHandle()>;

    UUID requestID;
    UUID epoch;
    std::uint64_t generation = 0;
    std::string hotelID;
    std::string pcmID;
    WallInstant startsAt = 0;
    std::int64_t frame = 0;
    std::int64_t fadeOutFrames = 0;
    std::int64_t clipFrames = 0;
    std::int64_t resumeFadeInFrames = 0;
    ClipMaker makeClip;

    // The first frame after the background fade-out, the clip and the fade-in. Owners keep the
    // sum within range; an overflow throws ReservedChimePlanFailure::invalidReservation.
    std::int64_t throughFrame() const;

    // Makes the clip and returns the chime command at `frame`, with the request ID's upper-case
    // text as `id` and a fresh identity; the command owns the clip. Throws the clip maker's own
    // error, or ReservedChimePlanFailure::wrongClip when the clip's id differs from `pcmID`
    // (exact text), its rate is not 48000 or its length is not `clipFrames`.
    PCMPlaybackCommand command() const;
};

}  // namespace sorvanti
