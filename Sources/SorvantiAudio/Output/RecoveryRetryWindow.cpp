#include "SorvantiAudio/Output/RecoveryRetryWindow.h"

#include <cmath>

#include "SorvantiAudio/Output/RecoveryEvent.h"
#include "SorvantiSupport/CheckedMath.h"

namespace sorvanti {

RecoveryRetryWindow::RecoveryRetryWindow(std::int64_t sampleRate, std::optional<double> resetSeconds)
    : seconds(resetSeconds) {
    const bool rateValid = sampleRate == 44100 || sampleRate == 48000;
    const bool periodValid = !resetSeconds || (std::isfinite(*resetSeconds) && *resetSeconds >= 1 && *resetSeconds <= 3600);
    if (!rateValid || !periodValid) throw RecoveryPlayerFailure(RecoveryPlayerFailure::Case::invalidConfiguration);
    // At most 48000 * 3600 frames: exact in a double, well inside the range.
    if (resetSeconds) frames = static_cast<std::int64_t>(std::ceil(static_cast<double>(sampleRate) * *resetSeconds));
}

void RecoveryRetryWindow::begin(double now, std::int64_t frame) { anchor = Anchor{now, frame}; }

bool RecoveryRetryWindow::observe(double now, std::int64_t frame) {
    if (usedRetries <= 0 || !seconds || !anchor || !std::isfinite(now) || now < anchor->time ||
        frame < anchor->frame || frame < 0) {
        return false;
    }
    const std::optional<std::int64_t> progress = checked::subtract(frame, anchor->frame);
    if (now - anchor->time < *seconds || !progress || *progress < frames) return false;
    usedRetries = 0;
    anchor.reset();
    return true;
}

}  // namespace sorvanti
