/*
 * Checks that a group of chime requests is consistent in itself, without asking the ledger. One
 * pass in list order carries the previous span's end and the first request's clip frame and start
 * time. Each request is thus compared with its predecessor for overlap and with the first for
 * timing, and the first broken rule throws.
 */
#include "SorvantiPlaybackLogging/ChimeAdmissionRequest.h"

#include <cmath>
#include <unordered_set>

#include "SorvantiSupport/CheckedMath.h"

namespace sorvanti {

namespace {

constexpr std::size_t maximumBatch = 32;
// ChimeBatchEvidenceBridge passes a reservation's revision less one, so a record at revision 32
// arrives here as 31.
constexpr std::int64_t lastExpectedRevision = 31;
constexpr std::int64_t lastFrame = journalFrameLimit - 1;
constexpr double longestStartDistance = 172800;

[[noreturn]] void invalidEvidence() { throw ChimeLedgerError(ChimeLedgerError::Case::invalidEvidence); }

std::int64_t spanLength(const ChimeOccurrence& occurrence) {
    return occurrence.fadeOutFrames + occurrence.clipFrames + occurrence.resumeFadeInFrames;
}

}  // namespace

void validateChimeBatch(std::span<const ChimeAdmissionRequest> requests, const JournalIdentity& identity) {
    if (requests.empty() || requests.size() > maximumBatch) invalidEvidence();
    const ChimeAdmissionRequest& first = requests.front();
    std::unordered_set<UUID> occurrences;
    std::unordered_set<UUID> requestIDs;
    std::int64_t previousEnd = -1;
    std::int64_t firstChimeFrame = 0;
    WallInstant firstStart = 0;
    for (std::size_t index = 0; index < requests.size(); ++index) {
        const ChimeAdmissionRequest& request = requests[index];
        const ChimeOccurrence& occurrence = request.occurrence;
        occurrence.validate();
        if (occurrence.hotelID != identity.hotelID) invalidEvidence();
        if (request.expectedRevision < 0 || request.expectedRevision > lastExpectedRevision) invalidEvidence();
        if (!occurrences.insert(occurrence.id()).second) invalidEvidence();
        if (!requestIDs.insert(request.requestID).second) invalidEvidence();
        if (request.span.epoch != first.span.epoch || request.span.generation != first.span.generation) {
            invalidEvidence();
        }
        const std::int64_t fadeStart = request.span.fadeStartFrame;
        const auto end = checked::add(fadeStart, spanLength(occurrence));
        // The end is exclusive: after a span that starts at 0 and is 48000 frames long, the next
        // may start at 48000 but not at 47999. An addition that overflows leaves no end and is
        // refused.
        if (fadeStart < 0 || fadeStart < previousEnd || !end || *end > lastFrame) invalidEvidence();
        // The span fits, so the clip's first frame cannot overflow either.
        const std::int64_t chimeFrame = fadeStart + occurrence.fadeOutFrames;
        const WallInstant start = occurrence.startsAt();
        if (index == 0) {
            firstChimeFrame = chimeFrame;
            firstStart = start;
        }
        const double seconds = start - firstStart;
        // This must come before the cast below, which is undefined for a NaN or a value outside
        // the integer's range.
        if (!std::isfinite(seconds) || seconds < 0 || seconds > longestStartDistance || seconds != std::floor(seconds)) {
            invalidEvidence();
        }
        // Clip starts are compared, not fade starts, so fade-out lengths may differ between
        // requests. At 48000 frames per second, with the first clip at frame 96000, a chime due 10
        // seconds later must have its clip at 96000 + 480000 = 576000.
        if (chimeFrame - firstChimeFrame != static_cast<std::int64_t>(seconds) * ChimeOccurrence::rate) invalidEvidence();
        previousEnd = *end;
    }
}

}  // namespace sorvanti
