/*
 * Places each chime on the frame line of a repeating day and admits it only while it stays clear
 * of schedule changes and of chimes admitted earlier.
 */
#include "SorvantiAudio/Program/ChimeOccupancy.h"

#include <algorithm>

#include "SorvantiAudio/Program/ChimeCandidateError.h"

namespace sorvanti {

namespace {

// A chime from second 86390 lasting 20 s covers frames 4146720000 to 4147680000; a change at frame
// 0 meets it only once shifted to 4147200000.
constexpr std::int64_t dayShifts[] = {-chimeDayFrames, 0, chimeDayFrames};

[[noreturn]] void collision() { throw ChimeCandidateError(ChimeCandidateError::Case::collision); }

}  // namespace

ChimeSpan ChimeSpan::of(std::int64_t startsAtSecond, std::int64_t fadeOutFrames, std::int64_t frames,
                        std::int64_t resumeFadeInFrames) {
    const std::int64_t start = startsAtSecond * 48000;
    return {start - fadeOutFrames, start + frames + resumeFadeInFrames};
}

ChimeOccupancy::ChimeOccupancy(std::vector<std::int64_t> scheduleFrames)
    : scheduleFrames_(std::move(scheduleFrames)) {}

void ChimeOccupancy::reserve(const ChimeSpan& span) {
    // Such a span would run into its own repeat the next day, which the loop over accepted spans
    // cannot notice.
    if (span.end - span.start >= chimeDayFrames) collision();
    for (const std::int64_t change : scheduleFrames_) {
        for (const std::int64_t shift : dayShifts) {
            const std::int64_t shifted = change + shift;
            if (span.start <= shifted && shifted < span.end) collision();
        }
    }
    for (const ChimeSpan& other : spans_) {
        for (const std::int64_t shift : dayShifts) {
            const std::int64_t start = std::max(span.start, other.start + shift);
            const std::int64_t end = std::min(span.end, other.end + shift);
            if (start < end) collision();
        }
    }
    spans_.push_back(span);
}

}  // namespace sorvanti
