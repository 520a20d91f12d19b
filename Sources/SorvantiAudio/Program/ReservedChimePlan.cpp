/*
 * Converts plan states to and from text, and works out a reserved chime's end frame and its
 * playback command. The command is built only after a freshly made clip has been matched against
 * the plan's fields.
 */
#include "SorvantiAudio/Program/ReservedChimePlan.h"

#include "SorvantiSupport/CheckedMath.h"

namespace sorvanti {

std::string_view rawValue(ReservedChimePlanState state) {
    switch (state) {
        case ReservedChimePlanState::pending: return "pending";
        case ReservedChimePlanState::installed: return "installed";
        case ReservedChimePlanState::withdrawn: return "withdrawn";
    }
    // Reached only by a value outside the enumerators.
    return "pending";
}

std::optional<ReservedChimePlanState> reservedChimePlanState(std::string_view text) {
    for (auto state : {ReservedChimePlanState::pending, ReservedChimePlanState::installed,
                       ReservedChimePlanState::withdrawn}) {
        // Searching through rawValue keeps both directions in step.
        if (rawValue(state) == text) return state;
    }
    return std::nullopt;
}

// With frame 96000, fade-out 48000, clip 144000 and fade-in 24000 the result is 312000. After an
// overflow the remaining additions are skipped.
std::int64_t ReservedChimePlan::throughFrame() const {
    // A plan is built unchecked; an overflow must not become undefined behaviour.
    auto sum = checked::add(frame, fadeOutFrames);
    if (sum) sum = checked::add(*sum, clipFrames);
    if (sum) sum = checked::add(*sum, resumeFadeInFrames);
    if (!sum) throw ReservedChimePlanFailure(ReservedChimePlanFailure::Case::invalidReservation);
    return *sum;
}

PCMPlaybackCommand ReservedChimePlan::command() const {
    PCMFrameSourceHandle clip = makeClip();
    // The null test must come first, as the others dereference the clip.
    if (!clip || clip->id() != pcmID || clip->sampleRate() != 48000 || clip->frameCount() != clipFrames) {
        throw ReservedChimePlanFailure(ReservedChimePlanFailure::Case::wrongClip);
    }
    return PCMPlaybackCommand(requestID.uppercaseString(), frame,
                              PCMPlaybackCommand::Chime{std::move(clip), fadeOutFrames, resumeFadeInFrames});
}

}  // namespace sorvanti
