#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "SorvantiAudio/Calendar/HotelReleaseRollingPlan.h"
#include "SorvantiAudio/Packages/PreparedCompactCompleteRelease.h"
#include "SorvantiCore/AudioRepresentation.h"
#include "SorvantiCore/PCMFrameSource.h"
#include "SorvantiCore/PlaybackRoute.h"
#include "SorvantiJournal/ChimeOccurrence.h"
#include "SorvantiPlaybackLogging/DailyChimeFailure.h"

namespace sorvanti {

// One chime rule of a release as the daily chime controller uses it: a template occurrence (the
// rule's fields on the placeholder local date "2026-01-01") and the maker of the chime's clip.
// An immutable value; `makeClip` may be called from any thread and makes a fresh source each
// time (or throws the clip's own error).
class DailyChimeTemplate {
public:
    using ClipMaker = std::function<PCMFrameSourceHandle()>;

    static inline const std::string placeholderDate = "2026-01-01";

    DailyChimeTemplate(ChimeOccurrence occurrence, ClipMaker makeClip)
        : occurrence_(std::move(occurrence)), makeClip_(std::move(makeClip)) {}

    const ChimeOccurrence& occurrence() const { return occurrence_; }
    const ClipMaker& makeClip() const { return makeClip_; }

private:
    ChimeOccurrence occurrence_;
    ClipMaker makeClip_;
};

// Makes a chime clip of a rule (by its id text) in a representation; the release's
// makeChimeClip in production.
using DailyChimeClipSource = std::function<PCMFrameSourceHandle(const std::string& ruleID, AudioRepresentation)>;

namespace DailyChimeRules {

// The lead time a controller enumerates ahead with unless told otherwise.
inline constexpr double defaultLeadSeconds = 30;
inline constexpr std::int64_t maximumRules = 32;

// Lead seconds × 48000, truncated; the caller has checked the lead (1 ... 300 s).
std::int64_t leadFrames(double leadSeconds);

// Throws DailyChimeFailure::invalidLimits unless the lead is finite within 1 ... 300 s.
void checkLead(double leadSeconds);

// Throws DailyChimeFailure::invalidLimits unless fade-out + clip + resume fade-in + lead frames
// (each added with overflow checks) stays strictly below the rolling plan's horizon.
void checkFitsHorizon(std::int64_t fadeOutFrames, std::int64_t clipFrames, std::int64_t resumeFadeInFrames,
                      std::int64_t leadFrames, const HotelReleaseRollingPlan& rolling);

// The runtime check of a release's chime settings, first failure thrown: policies "skip",
// "skip" and "resumePaused" or "useCurrentSlot" (else unsupportedPolicy); the lead; 1 ... 32
// rules; every rule's span plus the lead below the horizon (else invalidLimits). Pure.
void validate(const ChimeCandidatePolicies& policies, std::span<const CompactChimeRule> rules,
              const HotelReleaseRollingPlan& rolling, double leadSeconds);

// `mono` for the route "independentMono", `stereo` for "stereoA" and "mix".
AudioRepresentation representation(PlaybackRoute route);

// One template per rule, in the rules' order: the rule's id parsed as UUID text in either
// letter case (else DailyChimeFailure::invalidProgram), the occurrence validated (its
// ChimeLedgerError passes through), and a clip maker asking `clips` for the rule's id in the
// route's representation on every call. Stops at the first failing rule.
std::vector<DailyChimeTemplate> templates(const std::string& hotelID, std::span<const CompactChimeRule> rules,
                                          PlaybackRoute route, const DailyChimeClipSource& clips);

// The order candidates are decided in: earlier fade start first; on equal fade starts the
// smaller id in its canonical upper-case text (which is the order of the id's bytes).
bool decidedBefore(const ChimeOccurrence& a, const ChimeOccurrence& b);

}  // namespace DailyChimeRules

}  // namespace sorvanti
