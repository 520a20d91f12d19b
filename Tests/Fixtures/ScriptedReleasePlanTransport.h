#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "SorvantiAudio/Calendar/HotelReleasePlanTransport.h"

namespace sorvanti::fixtures {

// A release plan transport whose every answer the test writes: the snapshot it reports, the
// refusals of the next submissions and the receipt of the last one. It records each accepted
// submission with its build, and runs a recorded build on a thread of its own when asked, so
// that a build which reaches into its submitter's state instead of copies shows up under the
// sanitizers. For the release plan controller, the daily chime controller, the compact
// lifecycle and the runtimes' tests.
//
//   auto transport = std::make_shared<ScriptedReleasePlanTransport>();
//   transport->setFrames(4096, 4096);                   // produced, delivered
//   controller.tick(observation, 0);                    // submits a plan
//   auto outcome = transport->runLast(planningState);   // the commands it builds, or its error
//   controller.tick(observation, 0);                    // reads the `applied` receipt
//
// Defaults: the given extent, output `standalonePCM`, generation 0 and statistics of a buffering
// producer at frame 0 of generation 0. Like the producer, an accepted submission makes the last
// receipt `queued` with the new id; invalidation ends a queued or preparing receipt `stale`,
// cancellation `cancelled` (and the output and statistics turn cancelled). The scripted
// receipt is reported as it is, whatever submission it names.
//
// Threads: every operation takes the fixture's lock, so any thread may call them; builds run
// outside it.
class ScriptedReleasePlanTransport final : public HotelReleasePlanTransport {
public:
    struct Submission {
        UUID id;
        std::uint64_t generation = 0;
        std::optional<UUID> outputEpoch;
        PCMCommandBuilder build;
    };

    // What a build came to: its commands, or the error it threw with the receipt detail the
    // producer would give it.
    struct BuildOutcome {
        std::vector<PCMPlaybackCommand> commands;
        std::exception_ptr error;
        std::string detail;

        bool succeeded() const { return !error; }
        // The commands' ids in order.
        std::vector<std::string> ids() const;
    };

    explicit ScriptedReleasePlanTransport(PlaybackExtent extent = PlaybackExtent::continuous());

    // ---- What the transport reports ----

    void setSnapshot(HotelReleasePlanTransportSnapshot snapshot);
    void setOutput(HotelReleasePlanOutput output);
    // Sets the snapshot's generation and, when there are statistics, theirs too.
    void setGeneration(std::uint64_t generation);
    // Sets the statistics' produced and delivered frames (statistics made when there are none).
    void setFrames(std::int64_t produced, std::int64_t delivered);
    // None: a snapshot without producer statistics.
    void setStatistics(std::optional<AsyncPCMStatistics> statistics);
    // Edits the statistics in place (made first when there are none).
    void editStatistics(const std::function<void(AsyncPCMStatistics&)>& edit);

    // ---- Submissions ----

    // The next submission throws `error` instead of being accepted; several queue up in order.
    void refuseNextSubmission(std::exception_ptr error);
    template <typename E>
    void refuseNextSubmission(const E& error) {
        refuseNextSubmission(std::make_exception_ptr(error));
    }
    // Runs `action` when the next submission arrives, before it is refused or accepted and
    // without the fixture's lock: the producer moving on while its owner decides.
    void whenNextSubmitted(std::function<void()> action);
    // Every accepted submission, oldest first.
    std::vector<Submission> submissions() const;
    std::size_t submissionCount() const;
    // Calls of invalidatePendingCommandUpdate() and cancel().
    std::size_t invalidations() const;
    std::size_t cancellations() const;

    // ---- Receipts ----

    void setLastCommandUpdate(std::optional<AsyncCommandUpdateReceipt> receipt);
    // Sets the receipt of the last accepted submission (its id and generation) to `state`.
    void finishLast(AsyncCommandUpdateState state, std::optional<std::int64_t> fromFrame = std::nullopt,
                    std::optional<std::int64_t> preparedThroughFrame = std::nullopt, std::string detail = {});
    // `applied` from and prepared through `frame`, as the producer reports an applied rebuild.
    void applyLast(std::int64_t frame);
    void rejectLast(std::string detail, std::optional<std::int64_t> fromFrame = std::nullopt);

    // Runs the build of submission `index` with `state` on a new thread and returns what it
    // made; the receipt is left alone.
    BuildOutcome run(std::size_t index, const PCMPlanningState& state) const;
    // Runs the last submission's build the same way and finishes it as the producer would:
    // `applied` at state.frame, or `rejected` from state.frame with the error's detail.
    BuildOutcome runLast(const PCMPlanningState& state);

    // ---- HotelReleasePlanTransport ----

    PlaybackExtent extent() const override { return extent_; }
    HotelReleasePlanTransportSnapshot releasePlanSnapshot() const override;
    std::optional<AsyncCommandUpdateReceipt> lastCommandUpdate() const override;
    UUID submitReleasePlan(std::uint64_t generation, const std::optional<UUID>& outputEpoch,
                           PCMCommandBuilder build) override;
    void invalidatePendingCommandUpdate() override;
    void cancel() override;

private:
    void endOutstandingLocked(AsyncCommandUpdateState state);
    AsyncPCMStatistics& statisticsLocked();
    const Submission& lastLocked() const;

    const PlaybackExtent extent_;
    mutable std::mutex mutex_;
    HotelReleasePlanTransportSnapshot snapshot_;
    std::deque<std::exception_ptr> refusals_;
    std::deque<std::function<void()>> submissionActions_;
    std::vector<Submission> submissions_;
    std::optional<AsyncCommandUpdateReceipt> receipt_;
    std::size_t invalidations_ = 0;
    std::size_t cancellations_ = 0;
};

// A planning state at `frame` with the given lane playlists and content identifiers.
PCMPlanningState planningStateAt(std::int64_t frame, std::optional<std::string> playlistA = std::nullopt,
                                 std::optional<PCMPlaylistContentID> contentA = std::nullopt,
                                 std::optional<std::string> playlistB = std::nullopt,
                                 std::optional<PCMPlaylistContentID> contentB = std::nullopt);

}  // namespace sorvanti::fixtures
