/*
 * Collects track and chime events into two lists and turns them into one batch for a rendered
 * block. Both lists share a single cap, and refused events are counted so that the batch can
 * report itself incomplete. Name tables translate the event enums to and from text. Sorting waits
 * until the end, so events may be recorded in any frame order.
 */
#include "SorvantiCore/PCMRenderEventCollector.h"

#include <algorithm>
#include <utility>

#include "SorvantiSupport/CheckedMath.h"
#include "SorvantiSupport/NameTable.h"
#include "SorvantiSupport/Text.h"

namespace sorvanti {

namespace {
using names::nameOf;
using names::valueOf;

// Counts UTF-8 bytes, not characters: 64 two-byte letters just fit.
constexpr std::size_t maximumIDBytes = 128;

constexpr names::Table<PCMTrackEventKind, 5> trackKinds{{
    {PCMTrackEventKind::started, "started"},
    {PCMTrackEventKind::ended, "ended"},
    {PCMTrackEventKind::interrupted, "interrupted"},
    {PCMTrackEventKind::paused, "paused"},
    {PCMTrackEventKind::resumed, "resumed"},
}};
constexpr names::Table<PCMTrackEventReason, 4> reasons{{
    {PCMTrackEventReason::replacement, "replacement"},
    {PCMTrackEventReason::readFailure, "readFailure"},
    {PCMTrackEventReason::stop, "stop"},
    {PCMTrackEventReason::chime, "chime"},
}};
constexpr names::Table<PCMChimeEventKind, 2> chimeKinds{{
    {PCMChimeEventKind::started, "started"},
    {PCMChimeEventKind::completed, "completed"},
}};

// Unlike record, this does not refuse an id made only of spaces.
bool acceptableID(std::string_view id) {
    return !id.empty() && id.size() <= maximumIDBytes && !text::containsControl(id, true);
}

// Orders events at the same frame: if one track ends at 1000 and the next starts at 1000, the end
// sorts first even when it was recorded second.
int rank(PCMTrackEventKind kind) {
    return (kind == PCMTrackEventKind::started || kind == PCMTrackEventKind::resumed) ? 1 : 0;
}

}  // namespace

std::string_view rawValue(PCMTrackEventKind kind) { return nameOf(trackKinds, kind); }
std::optional<PCMTrackEventKind> trackEventKindFromRawValue(std::string_view text) {
    return valueOf(trackKinds, text);
}
std::string_view rawValue(PCMTrackEventReason reason) { return nameOf(reasons, reason); }
std::optional<PCMTrackEventReason> trackEventReasonFromRawValue(std::string_view text) {
    return valueOf(reasons, text);
}
std::string_view rawValue(PCMChimeEventKind kind) { return nameOf(chimeKinds, kind); }
std::optional<PCMChimeEventKind> chimeEventKindFromRawValue(std::string_view text) {
    return valueOf(chimeKinds, text);
}

// Saturating, so the count stays at its maximum rather than wrapping to a value that could look
// complete.
void PCMRenderEventCollector::omit() { checked::saturatingIncrement(omitted_); }

void PCMRenderEventCollector::record(PCMTrackEventKind kind, PlaybackSource source,
                                     std::string_view assetID, std::int64_t frame,
                                     std::optional<PCMTrackEventReason> reason) {
    // The cap is tested first, so once the collector is full even an event with a bad id counts as
    // omitted.
    if (full()) return omit();
    // The length test comes first so that the Unicode scans never see more than 128 bytes.
    if (assetID.size() > maximumIDBytes || text::isBlank(assetID) ||
        text::containsControl(assetID, true)) {
        return omit();
    }
    track_.push_back(PCMTrackEvent{kind, source, std::string(assetID), frame, reason});
}

void PCMRenderEventCollector::chime(PCMChimeEventKind kind,
                                    const std::optional<std::string>& commandID,
                                    std::string_view assetID, std::int64_t frame) {
    // A chime without a command id is ignored and not counted, so the batch can still be complete.
    if (!commandID) return;
    if (full()) return omit();
    if (!acceptableID(*commandID) || !acceptableID(assetID)) return omit();
    chime_.push_back(PCMChimeEvent{kind, *commandID, std::string(assetID), frame});
}

// Works on a copy and leaves the collector unchanged. The stable sort keeps recording order for
// events equal in frame and rank.
PCMRenderEventBatch PCMRenderEventCollector::finish(std::int64_t from, std::int64_t through) const {
    std::vector<PCMTrackEvent> ordered = track_;
    std::stable_sort(ordered.begin(), ordered.end(), [](const PCMTrackEvent& l, const PCMTrackEvent& r) {
        if (l.frame != r.frame) return l.frame < r.frame;
        return rank(l.kind) < rank(r.kind);
    });
    return PCMRenderEventBatch(from, through, std::move(ordered), chime_, omitted_);
}

}  // namespace sorvanti
