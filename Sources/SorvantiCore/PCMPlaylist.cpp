/*
 * Builds validated, immutable playlists and gives each a content identity derived from its values.
 * The constructor checks the settings and tracks first, then hashes them, then moves everything
 * into one shared body. The hash covers order text, seed and track revisions but not the openers,
 * so two playlists that differ only in how tracks are opened have the same identity.
 */
#include "SorvantiCore/PCMPlaylist.h"

#include <unordered_set>

#include "SorvantiSupport/Sha256.h"

namespace sorvanti {

namespace {

void appendInteger(Sha256& hash, std::uint64_t value) {
    std::uint8_t bytes[8];
    // Filled from the last byte backwards, which gives the same bytes on any host: 258 ends in 01
    // 02 after six zero bytes.
    for (int i = 7; i >= 0; --i) {
        bytes[i] = static_cast<std::uint8_t>(value & 0xFF);
        value >>= 8;
    }
    hash.update(bytes, sizeof bytes);
}

void appendText(Sha256& hash, std::string_view text) {
    // The length prefix keeps neighbouring texts apart: "ab" then "c" hashes differently from "a"
    // then "bc".
    appendInteger(hash, static_cast<std::uint64_t>(text.size()));
    hash.update(text);
}

[[noreturn]] void invalid() { throw PCMPlaylistError(PCMPlaylistError::Case::invalidConfiguration); }

}  // namespace

std::string_view rawValue(PlaylistOrder order) {
    return order == PlaylistOrder::shuffle ? "shuffle" : "inOrder";
}

// The match is exact and case-sensitive; other text gives nullopt, not a default order.
std::optional<PlaylistOrder> playlistOrderFromRawValue(std::string_view text) {
    if (text == "shuffle") return PlaylistOrder::shuffle;
    if (text == "inOrder") return PlaylistOrder::inOrder;
    return std::nullopt;
}

PCMPlaylistContentID makePCMPlaylistContentID(std::string_view id, std::int64_t sampleRate,
                                              PlaylistOrder order, std::uint64_t seed,
                                              std::int64_t edgeFadeFrames,
                                              const std::vector<PlaylistTrack>& tracks) {
    Sha256 hash;
    // The sequence and encoding of the fields below are part of the identity; changing either
    // gives existing playlists new identities.
    appendText(hash, "sorvanti.pcm-playlist.v1");
    appendText(hash, id);
    appendInteger(hash, static_cast<std::uint64_t>(sampleRate));
    appendText(hash, rawValue(order));
    appendInteger(hash, seed);
    appendInteger(hash, static_cast<std::uint64_t>(edgeFadeFrames));
    appendInteger(hash, static_cast<std::uint64_t>(tracks.size()));
    for (const PlaylistTrack& track : tracks) {
        appendText(hash, track.id);
        appendText(hash, track.contentRevision);
    }
    return PCMPlaylistContentID{hash.finishHex()};
}

PCMPlaylist::PCMPlaylist(std::string id, std::int64_t sampleRate, std::vector<PlaylistTrack> tracks,
                         PlaylistOrder order, std::uint64_t seed, std::int64_t edgeFadeFrames) {
    if (id.empty()) invalid();
    if (sampleRate < minimumPCMSampleRate || sampleRate > maximumPCMSampleRate) invalid();
    if (tracks.empty() || tracks.size() > maximumTracks) invalid();
    for (const PlaylistTrack& track : tracks) {
        if (track.id.empty() || track.contentRevision.empty()) invalid();
    }
    // Views avoid copying the ids, so `tracks` must keep its strings unchanged while the set is in
    // use.
    std::unordered_set<std::string_view> seen;
    seen.reserve(tracks.size());
    for (const PlaylistTrack& track : tracks) {
        if (!seen.insert(track.id).second) invalid();
    }
    // Both ends are allowed: at 48000 Hz the longest fade is 480000 frames, ten seconds.
    if (edgeFadeFrames < 0 || edgeFadeFrames > sampleRate * 10) invalid();
    // Must run before the body is built, because that step moves `id` and `tracks` away.
    PCMPlaylistContentID contentID =
        makePCMPlaylistContentID(id, sampleRate, order, seed, edgeFadeFrames, tracks);
    body_ = std::make_shared<const Body>(Body{std::move(id), sampleRate, order, seed, edgeFadeFrames,
                                              std::move(contentID), std::move(tracks)});
}

bool PCMPlaylist::sameSettings(const PCMPlaylist& other) const {
    return id() == other.id() && sampleRate() == other.sampleRate() && order() == other.order() &&
           seed() == other.seed() && edgeFadeFrames() == other.edgeFadeFrames();
}

}  // namespace sorvanti
