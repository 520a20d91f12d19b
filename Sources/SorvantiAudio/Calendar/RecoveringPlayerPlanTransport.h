#pragma once

#include <memory>
#include <optional>

#include "SorvantiAudio/Calendar/HotelReleasePlanTransport.h"
#include "SorvantiAudio/Output/AsyncRecoveringAudioPlayer.h"

namespace sorvanti {

// The plan transport over a recovering audio player: the release plan controller sees the
// player's output and producer through it. The output is `active` with the session's epoch
// while the player plays a session; `waiting` while it is idle, preparing, between attempts,
// waiting for its output (or playing without a session); `failed` once exhausted; `finished`
// and `cancelled` as the player is. The generation is the player's, the statistics its
// producer's (none before start). A plan without an output epoch is refused with
// AsyncCommandUpdateFailure staleOutputClock and touches nothing; with one it is the player's
// reconcileUnpreparedCommands, which also refuses an epoch or generation that is not current.
//
// Shares the player with its owner. Owner's thread only, like the player.
class RecoveringPlayerPlanTransport final : public HotelReleasePlanTransport {
public:
    // Throws std::invalid_argument for a null player.
    explicit RecoveringPlayerPlanTransport(std::shared_ptr<AsyncRecoveringAudioPlayer> player);

    const std::shared_ptr<AsyncRecoveringAudioPlayer>& player() const { return player_; }

    PlaybackExtent extent() const override { return player_->extent(); }
    HotelReleasePlanTransportSnapshot releasePlanSnapshot() const override;
    std::optional<AsyncCommandUpdateReceipt> lastCommandUpdate() const override {
        return player_->lastCommandUpdate();
    }
    UUID submitReleasePlan(std::uint64_t generation, const std::optional<UUID>& outputEpoch,
                           PCMCommandBuilder build) override;
    void invalidatePendingCommandUpdate() override { player_->invalidatePendingCommandUpdate(); }
    // Cancels the player (its producer and session with it).
    void cancel() override { player_->cancel(); }

private:
    std::shared_ptr<AsyncRecoveringAudioPlayer> player_;
};

}  // namespace sorvanti
