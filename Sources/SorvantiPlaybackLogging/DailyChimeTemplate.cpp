/*
 * Turns a release's chime rules into templates and applies the limits and ordering that go with
 * them. validate covers policies, lead, rule count and horizon fit, while templates parses the
 * rule ids and builds the occurrences; the functions keep no state between calls.
 */
#include "SorvantiPlaybackLogging/DailyChimeTemplate.h"

#include <cmath>

#include "SorvantiSupport/CheckedMath.h"

namespace sorvanti::DailyChimeRules {

// For example, 30 seconds give 1440000 frames, and 1.00001 seconds give 48000 because the fraction
// is dropped.
std::int64_t leadFrames(double leadSeconds) {
    return static_cast<std::int64_t>(leadSeconds * static_cast<double>(ChimeOccurrence::rate));
}

void checkLead(double leadSeconds) {
    // The finite test is needed for NaN, which would pass both range comparisons.
    if (!std::isfinite(leadSeconds) || leadSeconds < 1 || leadSeconds > 300) {
        throw DailyChimeFailure(DailyChimeFailure::Case::invalidLimits);
    }
}

void checkFitsHorizon(std::int64_t fadeOutFrames, std::int64_t clipFrames, std::int64_t resumeFadeInFrames,
                      std::int64_t leadFrames, const HotelReleaseRollingPlan& rolling) {
    // An overflow leaves sum empty, which skips the remaining additions and is refused below. Two
    // fades of 48000, a clip of 480000 and a lead of 1440000 make 2016000, so a horizon of 2016000
    // is refused and 2016001 fits.
    std::optional<std::int64_t> sum = checked::add(fadeOutFrames, clipFrames);
    if (sum) sum = checked::add(*sum, resumeFadeInFrames);
    if (sum) sum = checked::add(*sum, leadFrames);
    if (!sum || *sum >= rolling.horizonFrames()) throw DailyChimeFailure(DailyChimeFailure::Case::invalidLimits);
}

void validate(const ChimeCandidatePolicies& policies, std::span<const CompactChimeRule> rules,
              const HotelReleaseRollingPlan& rolling, double leadSeconds) {
    if (policies.missedEvent != "skip" || policies.interruptedEvent != "skip" ||
        (policies.scheduleOverlap != "resumePaused" && policies.scheduleOverlap != "useCurrentSlot")) {
        throw DailyChimeFailure(DailyChimeFailure::Case::unsupportedPolicy);
    }
    // Must precede leadFrames, whose cast to an integer is undefined for NaN or an out-of-range
    // value.
    checkLead(leadSeconds);
    if (rules.empty() || static_cast<std::int64_t>(rules.size()) > maximumRules) {
        throw DailyChimeFailure(DailyChimeFailure::Case::invalidLimits);
    }
    const std::int64_t lead = leadFrames(leadSeconds);
    for (const CompactChimeRule& rule : rules) {
        checkFitsHorizon(rule.fadeOutFrames, rule.frames, rule.resumeFadeInFrames, lead, rolling);
    }
}

AudioRepresentation representation(PlaybackRoute route) {
    return route == PlaybackRoute::independentMono ? AudioRepresentation::mono : AudioRepresentation::stereo;
}

std::vector<DailyChimeTemplate> templates(const std::string& hotelID, std::span<const CompactChimeRule> rules,
                                          PlaybackRoute route, const DailyChimeClipSource& clips) {
    const AudioRepresentation chosen = representation(route);
    std::vector<DailyChimeTemplate> result;
    result.reserve(rules.size());
    for (const CompactChimeRule& rule : rules) {
        const std::optional<UUID> ruleID = UUID::parse(rule.id);
        if (!ruleID) throw DailyChimeFailure(DailyChimeFailure::Case::invalidProgram);
        ChimeOccurrence occurrence(hotelID, *ruleID, DailyChimeTemplate::placeholderDate, rule.startsAtSecond,
                                   rule.sourceSHA256, rule.pcmSHA256, rule.fadeOutFrames, rule.frames,
                                   rule.resumeFadeInFrames);
        // Copies the clip source, id and representation, so the maker does not refer to the
        // arguments after this call returns.
        result.emplace_back(std::move(occurrence), [clips, id = rule.id, chosen] { return clips(id, chosen); });
    }
    return result;
}

bool decidedBefore(const ChimeOccurrence& a, const ChimeOccurrence& b) {
    const WallInstant fadeA = a.fadeStartsAt();
    const WallInstant fadeB = b.fadeStartsAt();
    // Equal fade starts fall through to the id, and equal ids compare false both ways, as a sort
    // requires.
    if (fadeA != fadeB) return fadeA < fadeB;
    return a.id() < b.id();
}

}  // namespace sorvanti::DailyChimeRules
