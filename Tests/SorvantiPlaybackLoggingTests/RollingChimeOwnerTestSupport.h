#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "SorvantiPlaybackLogging/RollingChimeLedgerOwner.h"
#include "SorvantiPlaybackLoggingTests/ChimeEvidenceTestSupport.h"

// The rolling chime ledger owner on the sample output, with chimes on one wall-clock grid.
namespace sorvanti::chimetest {

// Chime `index` of a day: its own rule at 12:00 local plus `index` minutes, fading out for 2 s,
// playing 1 s and resuming over 1 s; on the sample output its fade starts at 480000 + index x
// 2880000 frames, so every chime of one day sits on the anchor grid of chime 0.
inline ChimeAdmissionRequest gridChime(int index, const std::string& localDate = "2025-01-02") {
    const UUID rule = UUID::derived("rolling-chime-rule-" + std::to_string(index));
    ChimeOccurrence occurrence(chimeHotel, rule, localDate, 43200 + 60 * index, std::string(64, 'a'),
                               std::string(64, 'b'), 96000, 48000, 48000);
    return ChimeAdmissionRequest{std::move(occurrence), 0, UUID::random(), sampleSpan(480000 + 2880000LL * index)};
}

// The chime's clip start and end frames on its span.
inline std::int64_t clipStart(const ChimeAdmissionRequest& request) {
    return request.span.fadeStartFrame + request.occurrence.fadeOutFrames;
}
inline std::int64_t clipEnd(const ChimeAdmissionRequest& request) {
    return clipStart(request) + request.occurrence.clipFrames;
}

class RollingChimeOwnerTest : public ChimeEvidenceTest {
protected:
    // The wall clock the owner and its workers read; an hour before the sample chime's fade.
    std::shared_ptr<std::atomic<double>> now_ = std::make_shared<std::atomic<double>>(fade_ - 3600);
    std::shared_ptr<RollingChimeLedgerOwner> owner_ = makeOwner();
    OutputScript script_{sampleOutput()};

    WallClockReader clock() const {
        return [now = now_] { return now->load(); };
    }
    std::shared_ptr<RollingChimeLedgerOwner> makeOwner(std::int64_t capacity = 4,
                                                       ChimeObservationMode mode = ChimeObservationMode::offlineTest) {
        return std::make_shared<RollingChimeLedgerOwner>(files_.directory(), files_.identity(), chimeRunID, mode,
                                                         capacity, files_.limits(), clock(), queue_);
    }

    // Lets the queue run everything queued so far, then flushes.
    void settle() {
        drainQueue();
        owner_->flush();
    }
    // Renders one batch through `through` with the events given and delivers it, observed at
    // `observed` when given.
    void deliver(std::int64_t through, std::vector<PCMChimeEvent> events = {},
                 std::optional<std::int64_t> observed = std::nullopt) {
        owner_->evidenceUpdated(script_.render(through, std::move(events)).update(observed));
    }
    // Admits the request and lets its admission run.
    void admit(const ChimeAdmissionRequest& request) {
        owner_->request(request);
        settle();
    }
    // Admits the request and takes its reservation, which must be handed out.
    ChimeLedgerRecord admitAndTake(const ChimeAdmissionRequest& request) {
        admit(request);
        auto record = owner_->takeReservation(request.requestID);
        if (!record) throw std::logic_error("no reservation handed out");
        return *record;
    }
    std::optional<RollingChimeSnapshot> snapshotOf(const UUID& requestID) const {
        for (const auto& snapshot : owner_->snapshots()) {
            if (snapshot.requestID == requestID) return snapshot;
        }
        return std::nullopt;
    }
    RollingChimeState stateOf(const ChimeAdmissionRequest& request) const {
        return snapshotOf(request.requestID).value().state;
    }
};

}  // namespace sorvanti::chimetest
