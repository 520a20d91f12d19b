#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "SorvantiPlaybackLogging/ChimeJournalJob.h"
#include "SorvantiPlaybackLogging/OneShotWorker.h"

namespace sorvanti {

// Finds out on a background queue what the chime ledger says about one daily occurrence before
// it is admitted, writes the write-off where its time has passed, and publishes one outcome:
// - `Future`: the chime lies ahead (its fade start is not before `now`); the payload is the
//   revision to pass as the admission's expected revision (0 without a record); nothing written;
// - `Handled`: the ledger holds a completion or a skip, or a skip was just written (a reserved
//   occurrence is always skipped; a registered or unrecorded one once its fade start has passed);
// - `Failed`: the failure text (a non-finite clock gives "invalidEvidence").
// The worker opens the chime journal itself and closes it before it publishes.
//
// Ownership: held by std::shared_ptr; the queued work keeps the decision alive until it has
// published. It always runs on the queue it is given (shared with the owner's other chime
// workers, so they never hold the journal at once). Threads: `outcome` from any thread.
class DailyChimeDecision {
public:
    struct Future {
        std::int64_t expectedRevision = 0;
        friend bool operator==(const Future&, const Future&) = default;
    };
    struct Failed {
        std::string text;
        friend bool operator==(const Failed&, const Failed&) = default;
    };
    struct Handled {
        friend bool operator==(const Handled&, const Handled&) = default;
    };
    using Outcome = std::variant<Future, Failed, Handled>;

    // Submits the worker to `queue` and returns at once; never reports a failure here (a closed
    // queue publishes Failed "closed"). Throws std::invalid_argument for a null queue.
    static std::shared_ptr<DailyChimeDecision> make(ChimeJournalLocation journal, UUID runID, ChimeOccurrence occurrence,
                                                    WallClockReader clock, std::shared_ptr<SerialQueue> queue);

    // None until the worker has published.
    std::optional<Outcome> outcome() const {
        return worker_.withResult([](const auto& result) { return result; });
    }

private:
    DailyChimeDecision() = default;

    OneShotWorker<Outcome> worker_;
};

}  // namespace sorvanti
