#include "SorvantiCore/PlaybackRoute.h"

#include <array>
#include <utility>

namespace sorvanti {

namespace {
constexpr std::array<std::pair<PlaybackRoute, std::string_view>, 3> routes{{
    {PlaybackRoute::stereoA, "stereoA"},
    {PlaybackRoute::independentMono, "independentMono"},
    {PlaybackRoute::mix, "mix"},
}};
constexpr std::array<std::pair<PlaybackPhase, std::string_view>, 6> phases{{
    {PlaybackPhase::stopped, "stopped"},
    {PlaybackPhase::background, "background"},
    {PlaybackPhase::fadingForChime, "fadingForChime"},
    {PlaybackPhase::chime, "chime"},
    {PlaybackPhase::stoppingBackground, "stoppingBackground"},
    {PlaybackPhase::stoppingChime, "stoppingChime"},
}};

template <typename E, std::size_t N>
std::string_view nameOf(const std::array<std::pair<E, std::string_view>, N>& table, E value) {
    for (const auto& [v, name] : table) {
        if (v == value) return name;
    }
    return {};
}

template <typename E, std::size_t N>
std::optional<E> valueOf(const std::array<std::pair<E, std::string_view>, N>& table,
                         std::string_view text) {
    for (const auto& [v, name] : table) {
        if (name == text) return v;
    }
    return std::nullopt;
}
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
