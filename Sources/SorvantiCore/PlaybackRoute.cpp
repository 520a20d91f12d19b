/*
 * Converts routes and phases to and from their text names through one table per enum, so that both
 * directions rely on the same pairs.
 */
#include "SorvantiCore/PlaybackRoute.h"

#include <utility>

#include "SorvantiSupport/NameTable.h"

namespace sorvanti {

namespace {
using names::nameOf;
using names::valueOf;

// A new route needs an entry here and a larger count, or the lookups have no pair for it.
constexpr names::Table<PlaybackRoute, 3> routes{{
    {PlaybackRoute::stereoA, "stereoA"},
    {PlaybackRoute::independentMono, "independentMono"},
    {PlaybackRoute::mix, "mix"},
}};
// These strings are also what parsing looks up, so changing one changes which texts are
// recognised.
constexpr names::Table<PlaybackPhase, 6> phases{{
    {PlaybackPhase::stopped, "stopped"},
    {PlaybackPhase::background, "background"},
    {PlaybackPhase::fadingForChime, "fadingForChime"},
    {PlaybackPhase::chime, "chime"},
    {PlaybackPhase::stoppingBackground, "stoppingBackground"},
    {PlaybackPhase::stoppingChime, "stoppingChime"},
}};

}  // namespace

std::string_view rawValue(PlaybackRoute route) { return nameOf(routes, route); }
std::optional<PlaybackRoute> playbackRouteFromRawValue(std::string_view text) {
    return valueOf(routes, text);
}
std::string_view rawValue(PlaybackPhase phase) { return nameOf(phases, phase); }
std::optional<PlaybackPhase> playbackPhaseFromRawValue(std::string_view text) {
    return valueOf(phases, text);
}

}  // namespace sorvanti
