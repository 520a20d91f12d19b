#pragma once

#include <optional>
#include <string_view>

namespace sorvanti {

// The two background lanes.
enum class PlaybackSource { a, b };

// How the lanes reach the two output channels.
enum class PlaybackRoute { stereoA, independentMono, mix };

// The mixer's phases.
enum class PlaybackPhase { stopped, background, fadingForChime, chime, stoppingBackground, stoppingChime };

std::string_view rawValue(PlaybackRoute route);
// The route whose raw value equals the text exactly (case-sensitive), else nullopt.
std::optional<PlaybackRoute> playbackRouteFromRawValue(std::string_view text);

std::string_view rawValue(PlaybackPhase phase);
std::optional<PlaybackPhase> playbackPhaseFromRawValue(std::string_view text);

}  // namespace sorvanti
