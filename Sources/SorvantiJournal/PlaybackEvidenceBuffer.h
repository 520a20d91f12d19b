#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "SorvantiJournal/JournalEvent.h"
#include "SorvantiJournal/ProducedBoundaryBatch.h"
#include "SorvantiSupport/Error.h"
#include "SorvantiSupport/Sha256.h"
#include "SorvantiSupport/Uuid.h"

namespace sorvanti {

// Bounds of one buffer; a value is always valid.
class PlaybackEvidenceLimits {
public:
    // maximumEvents 1..4096 (entries held, waiting and ready together), maximumReservedBytes
    // 8192..16777216 (sum of the entries' reservations), maximumEpochs 1..256 (epochs begun in
    // the buffer's life). Throws JournalError invalidLimits otherwise.
    PlaybackEvidenceLimits(std::int64_t maximumEvents, std::int64_t maximumReservedBytes, std::int64_t maximumEpochs);

    std::int64_t maximumEvents() const noexcept { return maximumEvents_; }
    std::int64_t maximumReservedBytes() const noexcept { return maximumReservedBytes_; }
    std::int64_t maximumEpochs() const noexcept { return maximumEpochs_; }

    friend bool operator==(const PlaybackEvidenceLimits&, const PlaybackEvidenceLimits&) = default;

private:
    std::int64_t maximumEvents_;
    std::int64_t maximumReservedBytes_;
    std::int64_t maximumEpochs_;
};

struct PlaybackEvidenceSnapshot {
    // The active epoch; all absent (and sourceComplete false) without one.
    std::optional<UUID> epoch;
    std::optional<std::uint64_t> generation;
    std::optional<std::int64_t> producedThroughFrame;
    std::optional<std::int64_t> observedThroughFrame;
    // Absent also before the epoch's first accepted observation.
    std::optional<double> observedUptime;
    std::int64_t waitingEvents = 0;
    // Finished events of any epoch, not yet acknowledged.
    std::int64_t readyEvents = 0;
    std::int64_t reservedBytes = 0;
    std::uint64_t acknowledgedSavedEvents = 0;
    std::uint64_t discardedUnobservedEvents = 0;
    std::uint64_t incompleteSourceEpochs = 0;
    bool sourceComplete = false;

    friend bool operator==(const PlaybackEvidenceSnapshot&, const PlaybackEvidenceSnapshot&) = default;
};

class PlaybackEvidenceError : public Error {
public:
    SORVANTI_ERROR_CASES(PlaybackEvidenceError, invalidInput, wrongEpoch, epochAlreadyActive, epochLimit,
                         noActiveEpoch, invalidGeneration, outOfOrderBatch, conflictingBatch, capacityReached,
                         backwardsObservation, beyondProducedAudio, sourceIncomplete, invalidAcknowledgement)
};

// Turns rendered track boundaries into journal events of evidence observedOutput once the
// output clock has been observed past them, and holds each event until the journal confirms
// it saved. Events leave in rendering order; their IDs are a pure function of the journal
// identity, the run, the batch and the boundary's position in it, so a replayed run gives the
// same IDs. Bounded by its limits; counts what it gave up.
//
// Output frames may run up to 2^62 - 1 (the journal's own frame bound), not one day: frames
// count from the start of a run, and a run lasts months.
//
// A plain in-memory object: no clock, no file, no thread, no lock. One owner calls it from one
// thread at a time. Every failing operation throws before it changes anything.
class PlaybackEvidenceBuffer {
public:
    static constexpr std::int64_t maximumFrame = journalFrameLimit - 1;

    // Throws JournalError invalidEvent when hotelID or deviceID is not a valid identifier
    // (checked first), then PlaybackEvidenceError invalidInput unless `sampleRate` is 44100 or
    // 48000.
    PlaybackEvidenceBuffer(JournalIdentity identity, UUID runID, std::int64_t sampleRate, PlaybackEvidenceLimits limits);

    const JournalIdentity& identity() const noexcept { return identity_; }
    const UUID& runID() const noexcept { return runID_; }
    const PlaybackEvidenceLimits& limits() const noexcept { return limits_; }

    // Opens an output epoch starting at `fromFrame` (0..maximumFrame). Throws
    // epochAlreadyActive, invalidInput, invalidGeneration (a UUID begun before, or a
    // generation not above the last one begun), epochLimit.
    void beginEpoch(const UUID& epoch, std::uint64_t generation, std::int64_t fromFrame);
    // Stages the next batch of the active epoch: true when staged, false when it repeats the
    // last staged batch exactly (nothing changes). Throws noActiveEpoch, wrongEpoch,
    // sourceIncomplete, invalidInput, outOfOrderBatch, conflictingBatch, capacityReached (no
    // part of the batch is staged), or the JournalError of encoding an event.
    bool stage(const ProducedBoundaryBatch& batch);
    // The output has played the frames before `throughFrame`: finishes the event of every
    // boundary this shows played. Throws noActiveEpoch, wrongEpoch, sourceIncomplete,
    // invalidInput (wall time outside 1970..2099, uptime not finite or negative),
    // backwardsObservation, beyondProducedAudio.
    void observe(const UUID& epoch, std::uint64_t generation, std::int64_t throughFrame,
                 std::int64_t wallTimeMilliseconds, double uptime);
    // The oldest finished events, at most `limit` (1..64, else invalidInput), stopping at the
    // first waiting one. Removes nothing.
    std::vector<JournalEvent> ready(std::int64_t limit) const;
    // Removes saved events: `ids` must be exactly the IDs of `ready(ids.size())`, in order,
    // 1..64 of them, else invalidAcknowledgement.
    void acknowledgeSaved(std::span<const UUID> ids);
    // The active epoch's source lost render events: its waiting entries are dropped and it takes
    // no more batches or observations. Nothing without an active, complete epoch.
    void markSourceIncomplete() noexcept;
    // Drops the waiting entries and ends the active epoch, if any; ready events stay until
    // acknowledged. An ended epoch can never begin again.
    void endEpoch() noexcept;

    PlaybackEvidenceSnapshot snapshot() const;

private:
    struct BatchIdentity {
        std::optional<Sha256Digest> digest;  // none for a batch without boundaries
        std::int64_t fromFrame = 0;
        std::int64_t throughFrame = 0;
        friend bool operator==(const BatchIdentity&, const BatchIdentity&) = default;
    };
    struct Epoch {
        UUID id;
        std::uint64_t generation = 0;
        std::int64_t origin = 0;
        std::int64_t produced = 0;
        std::int64_t observed = 0;
        std::optional<double> uptime;
        std::uint64_t nextSequence = 0;
        std::optional<BatchIdentity> lastBatch;
        bool complete = true;
        std::set<std::string> trailingBoundaries;
    };
    struct Entry {
        UUID epoch;
        ProducedTrackBoundary boundary;
        UUID id;
        std::int64_t reserved = 0;
        std::optional<JournalEvent> record;
    };

    // Bytes of a boundary's worst-case event apart from its asset ID and frame, per kind and
    // reason (none first); -1 for a pair the journal refuses.
    using ReservationBases = std::array<std::int64_t, 5 * 5>;

    Epoch& activeFor(const UUID& epoch, std::uint64_t generation);
    std::int64_t reservation(const ProducedTrackBoundary& boundary) const;
    void checkBoundaries(const ProducedBoundaryBatch& batch) const;
    UUID makeID(const Sha256Digest& digest, std::size_t index) const;
    JournalEvent record(const Entry& entry, std::int64_t time, std::int64_t observed) const;
    void dropWaiting() noexcept;

    JournalIdentity identity_;
    UUID runID_;
    PlaybackEvidenceLimits limits_;
    // The constant start of every event ID's hashed text (domain, identity, run).
    std::string idPrefix_;
    ReservationBases reservationBases_{};
    std::optional<Epoch> current_;
    std::set<UUID> usedEpochs_;
    std::optional<std::uint64_t> lastGeneration_;
    std::deque<Entry> entries_;
    std::int64_t reservedBytes_ = 0;
    std::uint64_t acknowledged_ = 0;
    std::uint64_t discarded_ = 0;
    std::uint64_t incomplete_ = 0;
};

}  // namespace sorvanti
