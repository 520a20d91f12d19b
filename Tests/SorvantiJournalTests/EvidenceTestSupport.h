/*
 * Supplies fixed identifiers, short builders and an error helper, so that an evidence test spells
 * out only the values it is about. Everything is inline or a template, so several test sources can
 * include it.
 */
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "SorvantiJournal/PlaybackEvidenceBuffer.h"
#include "SorvantiJournalTests/JournalTestSupport.h"

// Builders shared by the playback evidence tests.
namespace sorvanti::evidencetest {

inline const UUID runID = journaltest::uuid("11111111-2222-4333-8444-555555555555");
inline const UUID epochA = journaltest::uuid("0000000E-0000-4000-8000-00000000000E");
inline const UUID epochB = journaltest::uuid("0000000F-0000-4000-8000-00000000000F");

inline ProducedTrackBoundary boundary(TrackBoundaryKind kind, std::int64_t frame, std::string assetID = "asset-1",
                                      JournalLane lane = JournalLane::a,
                                      std::optional<JournalTrackReason> reason = std::nullopt) {
    return ProducedTrackBoundary{kind, frame, lane, std::move(assetID), reason};
}

// Epoch and generation come last with defaults, so a series of calls that varies only the sequence
// and frames stays within epochA, generation 1.
inline ProducedBoundaryBatch batch(std::uint64_t sequence, std::int64_t fromFrame, std::int64_t throughFrame,
                                   std::vector<ProducedTrackBoundary> boundaries = {}, UUID epoch = epochA,
                                   std::uint64_t generation = 1) {
    return ProducedBoundaryBatch{epoch, generation, sequence, fromFrame, throughFrame, std::move(boundaries)};
}

inline PlaybackEvidenceLimits playerLimits() { return PlaybackEvidenceLimits(1024, 2097152, 256); }

// Returns an empty optional when nothing is thrown and records no failure, so callers can also
// expect success. Exceptions of other types pass through.
template <typename Operation>
std::optional<PlaybackEvidenceError::Case> evidenceErrorOf(Operation&& operation) {
    try {
        operation();
    } catch (const PlaybackEvidenceError& error) {
        return error.errorCase();
    }
    return std::nullopt;
}

}  // namespace sorvanti::evidencetest
