#pragma once

#include <cstdint>
#include <vector>

#include "SorvantiCore/PCMPlaylist.h"
#include "SorvantiCore/PlaybackRoute.h"

namespace sorvanti {

class PCMPlaylistAppendError : public Error {
    SORVANTI_ERROR_CASES(PCMPlaylistAppendError, invalidReplacement, invalidTransaction, stalePlaylist)
};

// Extends the playlist a lane is playing without restarting it.
struct PCMPlaylistAppend {
    PlaybackSource source;
    PCMPlaylist expected;
    PCMPlaylist replacement;

    // Throws PCMPlaylistAppendError::invalidReplacement unless the replacement has the same
    // settings, strictly more tracks, and the expected tracks as its prefix (same ids and
    // revisions in the same order).
    PCMPlaylistAppend(PlaybackSource source, PCMPlaylist expected, PCMPlaylist replacement);

    const std::string& playlistID() const { return expected.id(); }
    const PCMPlaylistContentID& expectedContentID() const { return expected.contentID(); }
    const PCMPlaylistContentID& replacementContentID() const { return replacement.contentID(); }

    // Throws PCMPlaylistAppendError::invalidTransaction unless the list holds one or two appends
    // for different lanes, every replacement has `sampleRate`, and none is for lane b under
    // `stereoA`.
    static void validate(const std::vector<PCMPlaylistAppend>& appends, std::int64_t sampleRate,
                         PlaybackRoute route);
};

}  // namespace sorvanti
