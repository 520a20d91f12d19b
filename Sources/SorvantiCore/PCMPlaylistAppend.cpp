/*
 * Checks that a playlist replacement only adds tracks at the end, and that a group of such appends
 * fits the mixer's rate and route. The constructor compares each pair; the static check then
 * covers rules between appends.
 */
#include "SorvantiCore/PCMPlaylistAppend.h"

namespace sorvanti {

PCMPlaylistAppend::PCMPlaylistAppend(PlaybackSource source, PCMPlaylist expected, PCMPlaylist replacement)
    : source(source), expected(std::move(expected)), replacement(std::move(replacement)) {
    const auto fail = [] { throw PCMPlaylistAppendError(PCMPlaylistAppendError::Case::invalidReplacement); };
    // The parameters hide the members and have been moved from, so the members must be read
    // through `this->`.
    if (!this->replacement.sameSettings(this->expected)) fail();
    if (this->replacement.trackCount() <= this->expected.trackCount()) fail();
    const auto& old = this->expected.tracks();
    const auto& now = this->replacement.tracks();
    // The replacement is known to be longer here, so indexing it by the old size stays in range.
    for (std::size_t i = 0; i < old.size(); ++i) {
        if (old[i].id != now[i].id || old[i].contentRevision != now[i].contentRevision) fail();
    }
}

void PCMPlaylistAppend::validate(const std::vector<PCMPlaylistAppend>& appends, std::int64_t sampleRate,
                                 PlaybackRoute route) {
    const auto fail = [] { throw PCMPlaylistAppendError(PCMPlaylistAppendError::Case::invalidTransaction); };
    if (appends.empty() || appends.size() > 2) fail();
    if (appends.size() == 2 && appends[0].source == appends[1].source) fail();
    for (const PCMPlaylistAppend& append : appends) {
        if (append.replacement.sampleRate() != sampleRate) fail();
        if (route == PlaybackRoute::stereoA && append.source == PlaybackSource::b) fail();
    }
}

}  // namespace sorvanti
