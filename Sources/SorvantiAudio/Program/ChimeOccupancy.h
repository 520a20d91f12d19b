#pragma once

#include <cstdint>
#include <vector>

namespace sorvanti {

// Frames of one local day at 48 kHz: 86400 × 48000.
inline constexpr std::int64_t chimeDayFrames = 4'147'200'000;

// The frames of the local day a chime occupies: background fade-out, clip, background fade-in,
// as the half-open range [start, end). It may begin before 0 or end after midnight.
struct ChimeSpan {
    std::int64_t start = 0;
    std::int64_t end = 0;

    // The span of a clip starting at `startsAtSecond` (range-checked by the caller, so that the
    // arithmetic cannot overflow).
    static ChimeSpan of(std::int64_t startsAtSecond, std::int64_t fadeOutFrames, std::int64_t frames,
                        std::int64_t resumeFadeInFrames);

    friend bool operator==(const ChimeSpan&, const ChimeSpan&) = default;
};

// Chimes accepted so far on a daily schedule that repeats every day, so spans and schedule
// changes meet across midnight. A value used on one thread.
class ChimeOccupancy {
public:
    explicit ChimeOccupancy(std::vector<std::int64_t> scheduleFrames);

    // Accepts the span, or throws ChimeCandidateError::collision and keeps what it had when the
    // span lasts a day or more, holds a schedule change of this, the previous or the next day
    // (start ≤ change < end), or overlaps an accepted span of one of those days. Spans that only
    // touch do not overlap.
    void reserve(const ChimeSpan& span);

    const std::vector<ChimeSpan>& spans() const { return spans_; }

private:
    std::vector<std::int64_t> scheduleFrames_;
    std::vector<ChimeSpan> spans_;
};

}  // namespace sorvanti
