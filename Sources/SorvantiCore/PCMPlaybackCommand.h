#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "SorvantiCore/PCMPlaylistAppend.h"
#include "SorvantiSupport/Uuid.h"

namespace sorvanti {

// A frame-stamped instruction to the mixer. Copies keep `identity`, which tells apart two
// commands that carry the same `id`. A value; its sources and playlists are shared handles read
// only on the mixer owner's thread once installed.
struct PCMPlaybackCommand {
    struct Chime {
        PCMFrameSourceHandle source;
        std::int64_t fadeOutFrames = 0;
        std::int64_t resumeFadeInFrames = 0;
    };
    struct SwitchPlaylist {
        PCMPlaylist playlist;
        PlaybackSource source = PlaybackSource::a;
        std::int64_t fadeOutFrames = 0;
        std::int64_t fadeInFrames = 0;
    };
    struct AppendPlaylists {
        std::vector<PCMPlaylistAppend> appends;
    };
    struct Stop {
        std::int64_t fadeOutFrames = 0;
    };
    using Action = std::variant<Chime, SwitchPlaylist, AppendPlaylists, Stop>;

    UUID identity;
    std::string id;
    std::int64_t frame = 0;
    Action action;

    // Stores the values and draws a new identity; validates nothing.
    PCMPlaybackCommand(std::string id, std::int64_t frame, Action action)
        : identity(UUID::random()), id(std::move(id)), frame(frame), action(std::move(action)) {}

    // The frame at which the command's transition ends. Throws PCMCommandError::invalidPlan for a
    // negative duration or an overflow.
    std::int64_t blockingEndFrame() const;
};

}  // namespace sorvanti
