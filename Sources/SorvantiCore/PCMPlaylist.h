#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "SorvantiCore/PCMFrameSource.h"
#include "SorvantiCore/PCMPlaylistContentID.h"
#include "SorvantiSupport/Error.h"

namespace sorvanti {

enum class PlaylistOrder { shuffle, inOrder };

std::string_view rawValue(PlaylistOrder order);
std::optional<PlaylistOrder> playlistOrderFromRawValue(std::string_view text);

class PCMPlaylistError : public Error {
    SORVANTI_ERROR_CASES(PCMPlaylistError, invalidConfiguration, noPlayableTracks)
};

// One track: its asset id, the revision of the content behind it, and the operation that opens
// a fresh source for it (may throw any error). The opened source must report `id`.
struct PlaylistTrack {
    using Opener = std::function<PCMFrameSourceHandle()>;

    std::string id;
    std::string contentRevision;
    Opener open;

    // `contentRevision` defaults to `id`.
    PlaylistTrack(std::string id, std::optional<std::string> contentRevision, Opener open)
        : id(std::move(id)), contentRevision(contentRevision ? std::move(*contentRevision) : this->id),
          open(std::move(open)) {}
};

// An immutable playlist. Copies share one validated body, so lanes, commands and checkpoints
// hold a playlist for the cost of a pointer whatever its length. Safe to share between threads.
class PCMPlaylist {
public:
    static constexpr std::size_t maximumTracks = 10000;

    // Throws PCMPlaylistError::invalidConfiguration unless: id non-empty; rate in
    // [8000, 192000]; 1...10000 tracks; every track id and revision non-empty; track ids unique;
    // edgeFadeFrames in [0, rate × 10]. Checked in that order.
    PCMPlaylist(std::string id, std::int64_t sampleRate, std::vector<PlaylistTrack> tracks,
                PlaylistOrder order, std::uint64_t seed, std::int64_t edgeFadeFrames);

    const std::string& id() const { return body_->id; }
    std::int64_t sampleRate() const { return body_->sampleRate; }
    PlaylistOrder order() const { return body_->order; }
    std::uint64_t seed() const { return body_->seed; }
    std::int64_t edgeFadeFrames() const { return body_->edgeFadeFrames; }
    const PCMPlaylistContentID& contentID() const { return body_->contentID; }
    const std::vector<PlaylistTrack>& tracks() const { return body_->tracks; }
    std::int64_t trackCount() const { return static_cast<std::int64_t>(body_->tracks.size()); }

    // Same id, rate, order, seed and edge fade; tracks are not compared.
    bool sameSettings(const PCMPlaylist& other) const;

private:
    struct Body {
        std::string id;
        std::int64_t sampleRate;
        PlaylistOrder order;
        std::uint64_t seed;
        std::int64_t edgeFadeFrames;
        PCMPlaylistContentID contentID;
        std::vector<PlaylistTrack> tracks;
    };
    std::shared_ptr<const Body> body_;
};

// The content identity of the given playlist values (see PCMPlaylist): SHA-256 over the domain
// "sorvanti.pcm-playlist.v1", id, rate, order text, seed, edge fade, track count and each
// track's id and revision; texts as 8-byte big-endian byte counts plus bytes, integers as 8
// bytes big-endian.
PCMPlaylistContentID makePCMPlaylistContentID(std::string_view id, std::int64_t sampleRate,
                                              PlaylistOrder order, std::uint64_t seed,
                                              std::int64_t edgeFadeFrames,
                                              const std::vector<PlaylistTrack>& tracks);

}  // namespace sorvanti
