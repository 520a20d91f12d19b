/*
 * Holds track boundaries from the moment their audio is produced until their journal events are
 * saved. An epoch is opened first, then batches are staged end to end, each boundary becoming an
 * entry with bytes reserved for its event. An observation of the output position turns the entries
 * it has passed into events, which are handed out from the front and removed once acknowledged.
 * Ending an epoch or marking its source incomplete discards the entries still waiting but keeps
 * finished events. The stages share one queue in playback order, and the byte total changes
 * together with it.
 */
#include "SorvantiJournal/PlaybackEvidenceBuffer.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <utility>

#include "SorvantiSupport/CheckedMath.h"
#include "SorvantiSupport/Json.h"

namespace sorvanti {

namespace {

constexpr std::size_t maximumBatchBoundaries = 64;
constexpr std::int64_t maximumReadyLimit = 64;
// The last millisecond of 2099 UTC: the latest time an event can carry, used to size the
// reservation of an event before its observation is known.
constexpr std::int64_t latestRecordedAt = journalRecordedAtLimit - 1;
constexpr const char* observedDetail = "time=output-observation; not acoustic onset";

[[noreturn]] void fail(PlaybackEvidenceError::Case errorCase) { throw PlaybackEvidenceError(errorCase); }

// Frame, kind, lane and asset, joined by NUL; the reason is not part of it.
std::string boundaryKey(const ProducedTrackBoundary& boundary) {
    // Two boundaries that differ only in their reason therefore count as duplicates.
    std::string key = std::to_string(boundary.frame);
    key.push_back('\0');
    key += toText(boundary.kind);
    key.push_back('\0');
    key += toText(boundary.lane);
    key.push_back('\0');
    key += boundary.assetID;
    return key;
}

// Bytes of a text as a JSON string, quotes included.
std::int64_t jsonTextLength(const std::string& text) { return static_cast<std::int64_t>(writeJson(JsonValue(text)).size()); }

// The longest 64-bit number takes 20 characters with its sign, so 24 are enough. No terminator is
// written, and the pointer difference is the length: 48000 gives 5.
std::int64_t decimalLength(std::int64_t number) {
    char digits[24];
    return std::to_chars(digits, digits + sizeof digits, number).ptr - digits;
}

bool closesTrack(TrackBoundaryKind kind) { return !needsSamplePastBoundary(kind); }

// An opening boundary at frame 480 needs output through 481, because its first sample must have
// gone out; a closing one at 480 counts as soon as 480 is reached.
bool played(const ProducedTrackBoundary& boundary, std::int64_t throughFrame) {
    return needsSamplePastBoundary(boundary.kind) ? boundary.frame < throughFrame : boundary.frame <= throughFrame;
}

}  // namespace

PlaybackEvidenceLimits::PlaybackEvidenceLimits(std::int64_t maximumEvents, std::int64_t maximumReservedBytes,
                                               std::int64_t maximumEpochs)
    : maximumEvents_(maximumEvents), maximumReservedBytes_(maximumReservedBytes), maximumEpochs_(maximumEpochs) {
    const bool valid = maximumEvents >= 1 && maximumEvents <= 4096 && maximumReservedBytes >= 8192 &&
                       maximumReservedBytes <= 16777216 && maximumEpochs >= 1 && maximumEpochs <= 256;
    if (!valid) throw JournalError(JournalError::Case::invalidLimits);
}

PlaybackEvidenceBuffer::PlaybackEvidenceBuffer(JournalIdentity identity, UUID runID, std::int64_t sampleRate,
                                               PlaybackEvidenceLimits limits)
    : identity_(std::move(identity)), runID_(runID), limits_(limits) {
    if (!JournalIdentity::validID(identity_.hotelID) || !JournalIdentity::validID(identity_.deviceID)) {
        throw JournalError(JournalError::Case::invalidEvent);
    }
    // The rate no longer bounds the frames (see maximumFrame), but only these two are outputs.
    if (sampleRate != 44100 && sampleRate != 48000) fail(PlaybackEvidenceError::Case::invalidInput);

    // Each part ends in NUL. Valid IDs hold no control characters, so different identities or runs
    // cannot run together into the same prefix.
    idPrefix_ = "sorvanti.playback-evidence.v1";
    for (const std::string& part : {identity_.hotelID, identity_.deviceID, runID_.uppercaseString()}) {
        idPrefix_.push_back('\0');
        idPrefix_ += part;
    }
    idPrefix_.push_back('\0');

    // A JSON object is as long as its members together, so the worst-case event of a boundary
    // differs from a reference event of its kind and reason only by the lengths of the asset
    // ID and the frame. One real encoding per kind and reason gives the rest.
    for (std::size_t kind = 0; kind < 5; ++kind) {
        for (std::size_t reason = 0; reason < 5; ++reason) {
            // Index 0 stands for no reason and 1 to 4 for the enumerators in order, so a kind has
            // five neighbouring slots: kind 2 with reason index 1 is slot 11.
            const auto reasonCase = reason == 0 ? std::nullopt : std::optional(static_cast<JournalTrackReason>(reason - 1));
            const Entry entry{.epoch = UUID(),
                              .boundary = {static_cast<TrackBoundaryKind>(kind), 0, JournalLane::a, "a", reasonCase},
                              .id = UUID(),
                              .reserved = 0,
                              .record = std::nullopt};
            if (!accepts(journalEventKind(entry.boundary.kind), entry.boundary.reason)) {
                // A negative base marks a pair the journal refuses; `reservation` throws when it
                // meets one.
                reservationBases_[kind * 5 + reason] = -1;
                continue;
            }
            // The reference asset takes 3 bytes with its quotes and frame 0 takes 1, so 4 bytes
            // are taken off and the real lengths added back for each boundary. The lane needs no
            // such correction, as both lane texts have one letter.
            const auto variable = jsonTextLength(entry.boundary.assetID) + decimalLength(0);
            reservationBases_[kind * 5 + reason] =
                record(entry, latestRecordedAt, maximumFrame).encodedByteCount() - variable;
        }
    }
}

// Adds the two varying lengths to the base of the kind and reason. A five-letter asset ID at frame
// 48000 adds 7 + 5 = 12 bytes; characters that JSON escapes count at their escaped length.
std::int64_t PlaybackEvidenceBuffer::reservation(const ProducedTrackBoundary& boundary) const {
    const auto reason = boundary.reason ? static_cast<std::size_t>(*boundary.reason) + 1 : 0;
    const auto base = reservationBases_.at(static_cast<std::size_t>(boundary.kind) * 5 + reason);
    if (base < 0) throw JournalError(JournalError::Case::invalidEvent);
    return base + jsonTextLength(boundary.assetID) + decimalLength(boundary.frame);
}

// All checks come before the first change, so a refused call leaves the buffer as it was.
void PlaybackEvidenceBuffer::beginEpoch(const UUID& epoch, std::uint64_t generation, std::int64_t fromFrame) {
    if (current_) fail(PlaybackEvidenceError::Case::epochAlreadyActive);
    if (fromFrame < 0 || fromFrame > maximumFrame) fail(PlaybackEvidenceError::Case::invalidInput);
    // Generations must rise strictly, though gaps are fine. An epoch ID stays used after its epoch
    // ends, so it cannot be opened a second time.
    if (usedEpochs_.contains(epoch) || (lastGeneration_ && *lastGeneration_ >= generation)) {
        fail(PlaybackEvidenceError::Case::invalidGeneration);
    }
    // Counts the epochs opened over the buffer's whole life; ending one does not free a place.
    if (static_cast<std::int64_t>(usedEpochs_.size()) >= limits_.maximumEpochs()) {
        fail(PlaybackEvidenceError::Case::epochLimit);
    }
    usedEpochs_.insert(epoch);
    lastGeneration_ = generation;
    current_.emplace();
    current_->id = epoch;
    current_->generation = generation;
    // With all three positions equal, the first batch must start exactly at `fromFrame`, and
    // nothing can be observed until it is staged except that frame itself.
    current_->origin = current_->produced = current_->observed = fromFrame;
}

// An epoch marked incomplete stays current but is refused here, so neither staging nor observing
// works again until it is ended and another begun.
PlaybackEvidenceBuffer::Epoch& PlaybackEvidenceBuffer::activeFor(const UUID& epoch, std::uint64_t generation) {
    if (!current_) fail(PlaybackEvidenceError::Case::noActiveEpoch);
    if (current_->id != epoch || current_->generation != generation) fail(PlaybackEvidenceError::Case::wrongEpoch);
    if (!current_->complete) fail(PlaybackEvidenceError::Case::sourceIncomplete);
    return *current_;
}

void PlaybackEvidenceBuffer::checkBoundaries(const ProducedBoundaryBatch& batch) const {
    std::vector<std::string> keys;
    const ProducedTrackBoundary* previous = nullptr;
    for (const ProducedTrackBoundary& boundary : batch.boundaries) {
        // Frames may repeat but never fall, starting from the beginning of the batch. `observe`
        // and `ready` depend on this order.
        bool valid = JournalIdentity::validID(boundary.assetID) &&
                     accepts(journalEventKind(boundary.kind), boundary.reason) &&
                     boundary.frame >= (previous ? previous->frame : batch.fromFrame) &&
                     boundary.frame <= batch.throughFrame;
        // An opening boundary needs a frame after it in the batch, a closing `ended` one before.
        if (needsSamplePastBoundary(boundary.kind) && boundary.frame >= batch.throughFrame) valid = false;
        // In a batch from 0 to 480, `ended` at 0 is refused because none of the track's frames lie
        // in the batch before it.
        if (boundary.kind == TrackBoundaryKind::ended && boundary.frame <= batch.fromFrame) valid = false;
        // Within one frame the boundaries that close come first.
        if (previous && previous->frame == boundary.frame && needsSamplePastBoundary(previous->kind) &&
            closesTrack(boundary.kind)) {
            valid = false;
        }
        auto key = boundaryKey(boundary);
        // The linear search stays short because `stage` limits the number of boundaries before
        // calling this.
        if (!valid || std::find(keys.begin(), keys.end(), key) != keys.end()) {
            fail(PlaybackEvidenceError::Case::invalidInput);
        }
        keys.push_back(std::move(key));
        previous = &boundary;
    }
}

// Returns true when the batch was added and false when it exactly repeats the last one. Every
// check that can refuse a batch comes before the queue or the epoch is changed.
bool PlaybackEvidenceBuffer::stage(const ProducedBoundaryBatch& batch) {
    Epoch& epoch = activeFor(batch.epoch, batch.generation);
    // The highest sequence number is refused because the increment after it would wrap to 0.
    if (batch.boundaries.size() > maximumBatchBoundaries || batch.sequence == std::numeric_limits<std::uint64_t>::max() ||
        batch.fromFrame < 0 || batch.throughFrame <= batch.fromFrame || batch.throughFrame > maximumFrame) {
        fail(PlaybackEvidenceError::Case::invalidInput);
    }
    checkBoundaries(batch);

    BatchIdentity identity;
    // An empty batch is compared by its range alone and gets no digest; none is needed, since the
    // loop that builds IDs from it then has nothing to do.
    if (batch.boundaries.empty()) {
        identity.fromFrame = batch.fromFrame;
        identity.throughFrame = batch.throughFrame;
    } else {
        identity.digest = Sha256::digest(batch.json());
    }
    // Tested before the order check, which a repeat would fail: with 5 expected next, sequence 4
    // is a repeat if its content matches and a conflict if not. Returning here also keeps a repeat
    // from reserving bytes twice.
    if (epoch.nextSequence > 0 && batch.sequence == epoch.nextSequence - 1) {
        if (epoch.lastBatch == identity) return false;
        fail(PlaybackEvidenceError::Case::conflictingBatch);
    }
    // Batches must join without gap or overlap: after one through frame 480, the next starts at
    // 480.
    if (batch.sequence != epoch.nextSequence || batch.fromFrame != epoch.produced) {
        fail(PlaybackEvidenceError::Case::outOfOrderBatch);
    }
    // The frame where two batches meet belongs to both, so a closing boundary there could arrive
    // twice. The check within one batch cannot see that.
    for (const ProducedTrackBoundary& boundary : batch.boundaries) {
        if (epoch.trailingBoundaries.contains(boundaryKey(boundary))) fail(PlaybackEvidenceError::Case::invalidInput);
    }

    // Entries are built aside and totalled first, so a batch is added whole or not at all.
    std::vector<Entry> added;
    std::int64_t addedBytes = 0;
    for (std::size_t index = 0; index < batch.boundaries.size(); ++index) {
        // Sized once, as the longest the real event can encode: latest time, highest frame.
        Entry entry{.epoch = epoch.id, .boundary = batch.boundaries[index], .id = makeID(*identity.digest, index),
                    .reserved = reservation(batch.boundaries[index]), .record = std::nullopt};
        addedBytes += entry.reserved;
        added.push_back(std::move(entry));
    }
    // Finished events count too, until they are acknowledged, so slow saving can fill the buffer
    // as much as unobserved audio can.
    if (static_cast<std::int64_t>(entries_.size() + added.size()) > limits_.maximumEvents() ||
        reservedBytes_ + addedBytes > limits_.maximumReservedBytes()) {
        fail(PlaybackEvidenceError::Case::capacityReached);
    }

    for (Entry& entry : added) entries_.push_back(std::move(entry));
    reservedBytes_ += addedBytes;
    // Only the end of the newest batch can meet the next one, so older keys are dropped, also when
    // this batch is empty.
    epoch.trailingBoundaries.clear();
    for (const ProducedTrackBoundary& boundary : batch.boundaries) {
        if (boundary.frame == batch.throughFrame) epoch.trailingBoundaries.insert(boundaryKey(boundary));
    }
    epoch.produced = batch.throughFrame;
    epoch.nextSequence += 1;
    epoch.lastBatch = identity;
    return true;
}

void PlaybackEvidenceBuffer::observe(const UUID& epochID, std::uint64_t generation, std::int64_t throughFrame,
                                     std::int64_t wallTimeMilliseconds, double uptime) {
    Epoch& epoch = activeFor(epochID, generation);
    if (wallTimeMilliseconds < 0 || wallTimeMilliseconds >= journalRecordedAtLimit || !std::isfinite(uptime) ||
        uptime < 0) {
        fail(PlaybackEvidenceError::Case::invalidInput);
    }
    // Repeating the same position or uptime is allowed; only going back is refused.
    if (throughFrame < epoch.observed || (epoch.uptime && uptime < *epoch.uptime)) {
        fail(PlaybackEvidenceError::Case::backwardsObservation);
    }
    if (throughFrame > epoch.produced) fail(PlaybackEvidenceError::Case::beyondProducedAudio);
    // At the origin no frame of this epoch has been output yet. A closing boundary placed exactly
    // there would already pass `played`, so this keeps it waiting until the output moves on.
    if (throughFrame > epoch.origin) {
        for (Entry& entry : entries_) {
            // Entries without a record belong to the current epoch, since ending an epoch drops
            // its waiting ones. All events made by one call carry the same observation time and
            // position.
            if (!entry.record && played(entry.boundary, throughFrame)) {
                entry.record = record(entry, wallTimeMilliseconds, throughFrame);
            }
        }
    }
    epoch.observed = throughFrame;
    epoch.uptime = uptime;
}

// Removes nothing, so the same events come back until they are acknowledged.
std::vector<JournalEvent> PlaybackEvidenceBuffer::ready(std::int64_t limit) const {
    if (limit < 1 || limit > maximumReadyLimit) fail(PlaybackEvidenceError::Case::invalidInput);
    std::vector<JournalEvent> events;
    for (const Entry& entry : entries_) {
        // Stopping at the first waiting entry loses nothing: frames never fall and closing
        // boundaries precede opening ones within a frame, so an observation always finishes
        // entries from the front.
        if (!entry.record || static_cast<std::int64_t>(events.size()) == limit) break;
        events.push_back(*entry.record);
    }
    return events;
}

// The IDs must follow the order of `ready` from its first event, though they may stop early. With
// A, B and C ready, A and B can be acknowledged, but B alone is refused.
void PlaybackEvidenceBuffer::acknowledgeSaved(std::span<const UUID> ids) {
    const std::set<UUID> distinct(ids.begin(), ids.end());
    if (ids.empty() || ids.size() > static_cast<std::size_t>(maximumReadyLimit) || distinct.size() != ids.size() ||
        ids.size() > entries_.size()) {
        fail(PlaybackEvidenceError::Case::invalidAcknowledgement);
    }
    // Ready entries always lead, so the acknowledged ones are the first entries.
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (!entries_[i].record || entries_[i].id != ids[i]) fail(PlaybackEvidenceError::Case::invalidAcknowledgement);
    }
    // Runs only after every ID has matched, so a refused acknowledgement removes nothing. Each
    // entry gives back exactly the amount reserved for it, not the length of its event.
    for (std::size_t i = 0; i < ids.size(); ++i) {
        reservedBytes_ -= entries_.front().reserved;
        entries_.pop_front();
        checked::saturatingIncrement(acknowledged_);
    }
}

void PlaybackEvidenceBuffer::dropWaiting() noexcept {
    std::erase_if(entries_, [&](const Entry& entry) {
        if (entry.record) return false;
        reservedBytes_ -= entry.reserved;
        checked::saturatingIncrement(discarded_);
        return true;
    });
}

// Does nothing without an epoch or on a second call, so an epoch is counted as incomplete at most
// once.
void PlaybackEvidenceBuffer::markSourceIncomplete() noexcept {
    if (!current_ || !current_->complete) return;
    current_->complete = false;
    checked::saturatingIncrement(incomplete_);
    dropWaiting();
}

// The used epoch IDs and the last generation are kept, as `beginEpoch` still checks against them.
void PlaybackEvidenceBuffer::endEpoch() noexcept {
    dropWaiting();
    current_.reset();
}

PlaybackEvidenceSnapshot PlaybackEvidenceBuffer::snapshot() const {
    PlaybackEvidenceSnapshot result;
    // Without an epoch these fields keep their defaults, while the counts below still cover events
    // left from earlier epochs.
    if (current_) {
        result.epoch = current_->id;
        result.generation = current_->generation;
        result.producedThroughFrame = current_->produced;
        result.observedThroughFrame = current_->observed;
        result.observedUptime = current_->uptime;
        result.sourceComplete = current_->complete;
    }
    result.readyEvents = std::count_if(entries_.begin(), entries_.end(), [](const Entry& entry) { return entry.record.has_value(); });
    result.waitingEvents = static_cast<std::int64_t>(entries_.size()) - result.readyEvents;
    result.reservedBytes = reservedBytes_;
    result.acknowledgedSavedEvents = acknowledged_;
    result.discardedUnobservedEvents = discarded_;
    result.incompleteSourceEpochs = incomplete_;
    return result;
}

UUID PlaybackEvidenceBuffer::makeID(const Sha256Digest& digest, std::size_t index) const {
    // The index tells apart boundaries of one batch, which share a digest. Its NUL keeps the
    // digits from running into the raw digest bytes.
    std::string text = idPrefix_;
    text += std::to_string(index);
    text.push_back('\0');
    text.append(reinterpret_cast<const char*>(digest.data()), digest.size());
    return UUID::derived(text);
}

// The constructor measures its reference events through this same function, so a field changed
// here also changes the reservations. A new field of varying length would need its own term in
// `reservation`.
JournalEvent PlaybackEvidenceBuffer::record(const Entry& entry, std::int64_t time, std::int64_t observed) const {
    const ProducedTrackBoundary& boundary = entry.boundary;
    return JournalEvent(entry.id, identity_, runID_, journalEventKind(boundary.kind), JournalEvidence::observedOutput,
                        time, boundary.frame, entry.epoch, boundary.lane, boundary.assetID, observedDetail, observed,
                        boundary.reason);
}

}  // namespace sorvanti
