#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "SorvantiAudio/Output/AsyncCommandUpdate.h"
#include "SorvantiAudio/Output/AsyncPCMBufferSource.h"
#include "SorvantiCore/PlaybackExtent.h"
#include "SorvantiSupport/Uuid.h"

namespace sorvanti {

// The state of the output as a plan transport sees it. `active` carries the epoch of the
// playing output session's clock; the other cases carry nothing. Two values are equal when
// they are the same case and, for `active`, carry the same epoch. Plain value.
class HotelReleasePlanOutput {
public:
    enum class Kind { active, standalonePCM, waiting, finished, failed, cancelled };

    // An output session is playing on the clock `epoch`.
    static HotelReleasePlanOutput active(const UUID& epoch) { return HotelReleasePlanOutput(Kind::active, epoch); }
    // A producer without audio output is preparing or holding audio.
    static HotelReleasePlanOutput standalonePCM() { return HotelReleasePlanOutput(Kind::standalonePCM); }
    // Nothing plays yet: idle, preparing, between attempts or waiting for an output device.
    static HotelReleasePlanOutput waiting() { return HotelReleasePlanOutput(Kind::waiting); }
    // A finite extent was played or produced to its end.
    static HotelReleasePlanOutput finished() { return HotelReleasePlanOutput(Kind::finished); }
    // The output or producer failed for good.
    static HotelReleasePlanOutput failed() { return HotelReleasePlanOutput(Kind::failed); }
    static HotelReleasePlanOutput cancelled() { return HotelReleasePlanOutput(Kind::cancelled); }

    Kind kind() const { return kind_; }
    // The epoch of an `active` output; none for every other case.
    const std::optional<UUID>& epoch() const { return epoch_; }

    friend bool operator==(const HotelReleasePlanOutput&, const HotelReleasePlanOutput&) = default;

private:
    explicit HotelReleasePlanOutput(Kind kind, std::optional<UUID> epoch = std::nullopt)
        : kind_(kind), epoch_(epoch) {}

    Kind kind_;
    std::optional<UUID> epoch_;
};

// "active", "standalonePCM", "waiting", "finished", "failed", "cancelled".
std::string_view rawValue(HotelReleasePlanOutput::Kind kind);

// What a transport reports in one look: the output, the playback generation as the recovering
// player or producer counts it, and the producer's statistics when a producer exists.
struct HotelReleasePlanTransportSnapshot {
    HotelReleasePlanOutput output = HotelReleasePlanOutput::waiting();
    std::uint64_t generation = 0;
    std::optional<AsyncPCMStatistics> source;

    friend bool operator==(const HotelReleasePlanTransportSnapshot&,
                           const HotelReleasePlanTransportSnapshot&) = default;
};

// The narrow view through which the release plan controller (and the compact lifecycle, daily
// chime controller and compact hand-off) sees the audio output and the PCM producer: which
// output is live, how far production has got, one outstanding command rebuild at a time and its
// receipt. Implemented by StandaloneReleasePlanTransport (a bare producer) and by
// RecoveringPlayerPlanTransport, the adapter over the recovering audio player, which forwards:
// `extent` to the player's extent; the snapshot's
// output from the player's state (playing with a session: `active` with the session's epoch;
// playing without one, idle, preparing, waiting, waitingForOutput: `waiting`; exhausted:
// `failed`; finished, cancelled: the same), its generation from the player's and its source
// from the player's producer statistics (none without a producer); `lastCommandUpdate`,
// `invalidatePendingCommandUpdate` and `cancel` to the player's own; `submitReleasePlan`
// without an epoch throws AsyncCommandUpdateFailure::staleOutputClock and touches nothing, with
// one it is the player's reconcileUnpreparedCommands(generation, epoch, build).
//
// Threads: every operation is called on the owner's thread (the runtime loop). The build handed
// to `submitReleasePlan` runs later on the producer's preparation queue, so the caller builds it
// from immutable copies only and never from its own mutable state.
class HotelReleasePlanTransport {
public:
    virtual ~HotelReleasePlanTransport() = default;

    // Finite with an end frame, or continuous; fixed for the transport's life.
    virtual PlaybackExtent extent() const = 0;
    // Output, generation and producer statistics taken now. Never throws.
    virtual HotelReleasePlanTransportSnapshot releasePlanSnapshot() const = 0;
    // The receipt of the last command update submitted to the producer, or none. Never throws.
    virtual std::optional<AsyncCommandUpdateReceipt> lastCommandUpdate() const = 0;
    // Hands the producer `build`, which receives the planning state at the first unprepared
    // frame and returns every command from there on (or throws); the outcome shows later in
    // `lastCommandUpdate`. `generation` is the generation the caller believes current,
    // `outputEpoch` the epoch of the active output or none. Returns the update's id. Throws
    // AsyncCommandUpdateFailure (busy, unavailable, staleOutputClock) and AsyncPCMFailure
    // (cancelled, staleGeneration); nothing is queued when it throws.
    virtual UUID submitReleasePlan(std::uint64_t generation, const std::optional<UUID>& outputEpoch,
                                   PCMCommandBuilder build) = 0;
    // Ends an update that is still queued or being prepared: its receipt becomes `stale`.
    virtual void invalidatePendingCommandUpdate() = 0;
    // Stops the output and the producer for good; an outstanding update ends `cancelled`.
    virtual void cancel() = 0;
};

// A plan transport over a bare PCM producer with no audio output: its output is
// `standalonePCM` while the producer prepares or holds audio, then `finished`, `failed` or
// `cancelled` as its statistics say; it has no output clock, so a plan needs no epoch. Shares
// the producer with its owner; every producer field is read and changed under the producer's
// own lock (the producer's operations take it). Owner's thread, like the interface.
class StandaloneReleasePlanTransport final : public HotelReleasePlanTransport {
public:
    // Keeps the producer and copies its extent. The producer must not be null.
    explicit StandaloneReleasePlanTransport(std::shared_ptr<AsyncPCMBufferSource> source);

    const std::shared_ptr<AsyncPCMBufferSource>& source() const { return source_; }

    PlaybackExtent extent() const override { return extent_; }
    HotelReleasePlanTransportSnapshot releasePlanSnapshot() const override;
    std::optional<AsyncCommandUpdateReceipt> lastCommandUpdate() const override;
    // The producer's rebuild of every unprepared frame under `generation`; `outputEpoch` is not
    // used. The producer's refusals pass through unchanged.
    UUID submitReleasePlan(std::uint64_t generation, const std::optional<UUID>& outputEpoch,
                           PCMCommandBuilder build) override;
    void invalidatePendingCommandUpdate() override;
    // Marks the producer cancelled, drops its ready blocks and render events and ends its
    // outstanding update as `cancelled`.
    void cancel() override;

private:
    std::shared_ptr<AsyncPCMBufferSource> source_;
    PlaybackExtent extent_;
};

}  // namespace sorvanti
