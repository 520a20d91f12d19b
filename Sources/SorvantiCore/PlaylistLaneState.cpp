/*
 * Plays one lane's playlist frame by frame, drawing tracks from a bag of indices, holding one
 * opened clip in reserve and skipping tracks that fail. A lane begins with initial, which returns
 * the first clip and tries to fill the reserve; next then reads from the caller's clip and cursor
 * and switches to the reserve at a clip's end, while prepare can refill it earlier. Failures on
 * opening or reading enter one set that the drawing step consults, so a failed track is not drawn
 * again. The random state starts from the playlist's seed, which makes the shuffle repeatable.
 */
#include "SorvantiCore/PlaylistLaneState.h"

#include <algorithm>
#include <cmath>
#include <new>

#include "SorvantiCore/ErrorDescription.h"
#include "SorvantiCore/PCMPlaybackError.h"
#include "SorvantiSupport/CheckedMath.h"

namespace sorvanti {

namespace {

bool validSample(float x) { return std::isfinite(x) && std::fabs(x) <= 1.0f; }

// Gives failed() something to refer to while no set has been allocated.
const std::set<std::string, std::less<>>& noTracks() {
    static const std::set<std::string, std::less<>> none;
    return none;
}

std::exception_ptr playbackError(PCMPlaybackError::Case c) {
    return std::make_exception_ptr(PCMPlaybackError(c));
}

}  // namespace

PlaylistLaneState::PlaylistLaneState(PCMPlaylist definition)
    : definition_(std::move(definition)), randomState_(definition_.seed()) {}

std::vector<std::int64_t> PlaylistLaneState::bag() const {
    if (!bag_) return {};
    // Entries before bagStart_ have already been drawn, so only the rest counts as the bag.
    return std::vector<std::int64_t>(bag_->begin() + static_cast<std::ptrdiff_t>(bagStart_), bag_->end());
}

const std::set<std::string, std::less<>>& PlaylistLaneState::failed() const { return failed_ ? *failed_ : noTracks(); }

bool PlaylistLaneState::isFailed(std::string_view trackID) const {
    return failed_ && failed_->find(trackID) != failed_->end();
}

void PlaylistLaneState::markFailed(const std::string& trackID) {
    if (isFailed(trackID)) return;
    // Builds a new set instead of inserting into the current one, so another holder of the shared
    // pointer keeps the contents it had.
    auto next = failed_ ? std::make_shared<std::set<std::string, std::less<>>>(*failed_)
                        : std::make_shared<std::set<std::string, std::less<>>>();
    next->insert(trackID);
    failed_ = std::move(next);
}

std::uint64_t PlaylistLaneState::draw() {
    // SplitMix64; unsigned arithmetic wraps modulo 2^64 as intended.
    randomState_ += 0x9E3779B97F4A7C15ULL;
    std::uint64_t z = randomState_;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

std::optional<std::int64_t> PlaylistLaneState::nextIndex(std::optional<std::string_view> avoiding) {
    const auto& tracks = definition_.tracks();
    // Tracks may have failed since the bag was filled, so their indices are removed before
    // drawing. The kept list holds only undrawn entries, which is why the position returns to 0.
    if (failed_ && !failed_->empty() && bag_) {
        std::vector<std::int64_t> kept;
        bool removed = false;
        for (std::size_t i = bagStart_; i < bag_->size(); ++i) {
            const std::int64_t index = (*bag_)[i];
            if (isFailed(tracks[static_cast<std::size_t>(index)].id)) {
                removed = true;
            } else {
                kept.push_back(index);
            }
        }
        if (removed) {
            bag_ = std::make_shared<const std::vector<std::int64_t>>(std::move(kept));
            bagStart_ = 0;
        }
    }
    if (!bag_ || bagStart_ >= bag_->size()) {
        std::vector<std::int64_t> refill;
        refill.reserve(tracks.size());
        for (std::size_t i = 0; i < tracks.size(); ++i) {
            if (!isFailed(tracks[i].id)) refill.push_back(static_cast<std::int64_t>(i));
        }
        bag_.reset();
        bagStart_ = 0;
        if (refill.empty()) return std::nullopt;
        // A single entry needs no shuffle and uses up no random draw. The size test also keeps
        // size() - 1 from wrapping below.
        if (definition_.order() == PlaylistOrder::shuffle && refill.size() >= 2) {
            // Fisher-Yates from the back: three entries take two draws, for i = 2 and i = 1.
            for (std::size_t i = refill.size() - 1; i >= 1; --i) {
                const std::size_t j = static_cast<std::size_t>(draw() % (static_cast<std::uint64_t>(i) + 1));
                if (j != i) std::swap(refill[i], refill[j]);
            }
            // Keeps a fresh shuffle from opening with the track just played: avoiding track 2, the
            // order 2, 0, 1 becomes 0, 2, 1. If no other id is left, the track repeats.
            if (avoiding && tracks[static_cast<std::size_t>(refill[0])].id == *avoiding) {
                for (std::size_t k = 1; k < refill.size(); ++k) {
                    if (tracks[static_cast<std::size_t>(refill[k])].id != *avoiding) {
                        std::swap(refill[0], refill[k]);
                        break;
                    }
                }
            }
        }
        bag_ = std::make_shared<const std::vector<std::int64_t>>(std::move(refill));
    }
    return (*bag_)[bagStart_++];
}

PCMFrameSourceHandle PlaylistLaneState::openNext(std::optional<std::string_view> avoiding,
                                                 std::int64_t outputFrame) {
    const auto& tracks = definition_.tracks();
    const std::int64_t rate = definition_.sampleRate();
    // Each failed attempt marks its track, so as many attempts as there are tracks are enough to
    // try them all.
    for (std::size_t attempt = 0; attempt < tracks.size(); ++attempt) {
        const std::optional<std::int64_t> index = nextIndex(avoiding);
        if (!index) return nullptr;
        const PlaylistTrack& track = tracks[static_cast<std::size_t>(*index)];
        // Counted before opening, so failed attempts are included.
        checked::saturatingIncrement(openAttempts_);
        std::exception_ptr error;
        PCMFrameSourceHandle source;
        try {
            source = track.open();
            // The null test must come first, since the others read from the source.
            if (!source || source->id() != track.id || source->sampleRate() != rate ||
                source->frameCount() <= 0 || source->frameCount() > rate * 86400) {
                error = playbackError(PCMPlaybackError::Case::invalidClip);
            } else {
                // Reading one frame now catches an unreadable source before it is handed out or
                // held in reserve.
                const StereoFrame first = source->frame(0);
                if (!validSample(first.left) || !validSample(first.right)) {
                    error = playbackError(PCMPlaybackError::Case::invalidFrame);
                }
            }
        } catch (const std::bad_alloc&) {
            // Running out of memory says nothing about the track, so it is passed on without
            // marking the track as failed.
            throw;
        } catch (...) {
            error = std::current_exception();
        }
        if (!error) return source;
        markFailed(track.id);
        record("skipped", track.id, outputFrame, describeError(error));
    }
    return nullptr;
}

PCMFrameSourceHandle PlaylistLaneState::initial(std::int64_t outputFrame) {
    PCMFrameSourceHandle first = openNext(std::nullopt, outputFrame);
    if (!first) throw PCMPlaylistError(PCMPlaylistError::Case::noPlayableTracks);
    // An empty reserve is no error here, because next tries again when the clip ends. A playlist
    // with one track gets that track opened a second time.
    if (!prepared_) prepared_ = openNext(first->id(), outputFrame);
    return first;
}

void PlaylistLaneState::prepare(std::string_view currentClipID, std::int64_t outputFrame) {
    // Does nothing while a reserve is held, so repeated calls draw no extra tracks.
    if (!prepared_) prepared_ = openNext(currentClipID, outputFrame);
}

StereoFrame PlaylistLaneState::next(PCMFrameSourceHandle& clip, std::int64_t& cursor, std::int64_t outputFrame,
                                    PlaybackSource source, PCMTrackActivity& activity,
                                    PCMRenderEventCollector& events) {
    // Each failed read marks a track, so three tracks allow at most three failures; the extra pass
    // is the one that finds nothing left to open.
    const std::size_t passes = definition_.tracks().size() + 1;
    for (std::size_t pass = 0; pass < passes; ++pass) {
        // The end of a clip is acted on only at the call after its last frame, so until then the
        // caller's clip still names the finished track.
        if (cursor == clip->frameCount() || (failed_ && isFailed(clip->id()))) {
            if (!prepared_) prepared_ = openNext(clip->id(), outputFrame);
            if (!prepared_) throw PCMPlaylistError(PCMPlaylistError::Case::noPlayableTracks);
            clip = std::move(prepared_);
            prepared_ = nullptr;
            cursor = 0;
        }
        std::exception_ptr error;
        StereoFrame frame;
        try {
            frame = clip->frame(cursor);
            if (!validSample(frame.left) || !validSample(frame.right)) {
                error = playbackError(PCMPlaybackError::Case::invalidFrame);
            }
        } catch (const std::bad_alloc&) {
            throw;
        } catch (...) {
            error = std::current_exception();
        }
        if (!error) {
            const std::int64_t frameCount = clip->frameCount();
            if (cursor == 0) record("started", clip->id(), outputFrame);
            // Activity, not the cursor, selects the event: a clip continued after a pause reports
            // resumed, and an active, unpaused one reports nothing.
            if (!activity.active) {
                events.record(PCMTrackEventKind::started, source, clip->id(), outputFrame);
            } else if (activity.paused) {
                events.record(PCMTrackEventKind::resumed, source, clip->id(), outputFrame,
                              PCMTrackEventReason::chime);
            }
            activity.active = true;
            activity.paused = false;
            // Halving the length keeps the two fades from overlapping in short clips. With 1000
            // frames and a fade of 480, cursor 0 has gain 0, cursor 240 has 0.5 and cursor 999 has
            // 0 again. A clip of one frame gets edge 0, which skips the division and leaves it at
            // full level.
            const std::int64_t edge = std::min(frameCount / 2, definition_.edgeFadeFrames());
            if (edge >= 1) {
                const double fadeIn = static_cast<double>(cursor) / static_cast<double>(edge);
                const double fadeOut = static_cast<double>(frameCount - 1 - cursor) / static_cast<double>(edge);
                const float gain = static_cast<float>(std::min({fadeIn, fadeOut, 1.0}));
                frame.left *= gain;
                frame.right *= gain;
            }
            ++cursor;
            if (cursor == frameCount) {
                checked::saturatingIncrement(completedTracks_);
                // The completion is stamped with the frame after the last one played, as an
                // exclusive end.
                record("completed", clip->id(), outputFrame + 1);
                events.record(PCMTrackEventKind::ended, source, clip->id(), outputFrame + 1);
                activity.active = false;
                activity.paused = false;
            }
            return frame;
        }
        // A track that fails on its first frame was never reported as started, so it gets no
        // interrupted event.
        if (activity.active) {
            events.record(PCMTrackEventKind::interrupted, source, clip->id(), outputFrame,
                          PCMTrackEventReason::readFailure);
        }
        activity.active = false;
        activity.paused = false;
        markFailed(clip->id());
        record("skipped", clip->id(), outputFrame, describeError(error));
        // A reserve opened from the same track would bring the failure straight back, so it is
        // dropped and the next pass opens another.
        if (prepared_ && prepared_->id() == clip->id()) prepared_ = nullptr;
    }
    throw PCMPlaylistError(PCMPlaylistError::Case::noPlayableTracks);
}

// Keeps the pending indices and adds the new ones behind them, so the replacement must begin with
// the same tracks in the same order. Growing from 3 to 5 tracks with 2, 0 still undrawn gives 2,
// 0, 3, 4; the additions are shuffled only at the next refill.
void PlaylistLaneState::applyAppend(const PCMPlaylist& replacement) {
    const std::int64_t oldCount = definition_.trackCount();
    std::vector<std::int64_t> items = bag();
    for (std::int64_t i = oldCount; i < replacement.trackCount(); ++i) items.push_back(i);
    bag_ = std::make_shared<const std::vector<std::int64_t>>(std::move(items));
    bagStart_ = 0;
    definition_ = replacement;
}

void PlaylistLaneState::record(std::string kind, std::string trackID, std::int64_t outputFrame,
                               std::string detail) {
    if (events_.append(PlaylistEvent{std::move(kind), std::move(trackID), outputFrame, std::move(detail)})) {
        checked::saturatingIncrement(droppedEvents_);
    }
}

// Writes the same four keys that fromJson reads, so the two must change together.
JsonValue PlaylistEvent::json() const {
    JsonValue object = JsonValue::object();
    object["kind"] = kind;
    object["trackID"] = trackID;
    object["outputFrame"] = outputFrame;
    object["detail"] = detail;
    return object;
}

PlaylistEvent PlaylistEvent::fromJson(const JsonObjectReader& object) {
    return PlaylistEvent{object.string("kind"), object.string("trackID"), object.int64("outputFrame"),
                         object.string("detail")};
}

PlaylistDiagnostics PlaylistLaneState::diagnostics() const {
    const auto& f = failed();
    // The failed ids come out in the set's string order, not in the order in which they failed.
    return PlaylistDiagnostics{definition_.id(), std::vector<std::string>(f.begin(), f.end()),
                               openAttempts_,    completedTracks_,
                               events_.entries(), droppedEvents_};
}

}  // namespace sorvanti
