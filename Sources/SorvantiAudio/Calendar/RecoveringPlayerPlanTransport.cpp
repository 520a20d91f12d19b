/*
 * Presents a recovering player to the release plan controller as a plan transport. Reading goes
 * through releasePlanSnapshot, which maps the player's recovery state to an output; writing goes
 * through submitReleasePlan, which passes the builder on to the player. A submission carries a
 * generation and an output epoch, both of which a snapshot of an active output supplies.
 */
#include "SorvantiAudio/Calendar/RecoveringPlayerPlanTransport.h"

#include <stdexcept>
#include <utility>

namespace sorvanti {
namespace {

HotelReleasePlanOutput planOutput(AsyncRecoveryState state, const BufferedAudioSession* session) {
    switch (state) {
        case AsyncRecoveryState::playing:
            return session ? HotelReleasePlanOutput::active(session->outputEpoch()) : HotelReleasePlanOutput::waiting();
        case AsyncRecoveryState::exhausted: return HotelReleasePlanOutput::failed();
        case AsyncRecoveryState::finished: return HotelReleasePlanOutput::finished();
        case AsyncRecoveryState::cancelled: return HotelReleasePlanOutput::cancelled();
        // Listed one by one and without a default, so a compiler can warn here when a state is
        // added. They all end in the waiting result below.
        case AsyncRecoveryState::idle:
        case AsyncRecoveryState::preparing:
        case AsyncRecoveryState::waiting:
        case AsyncRecoveryState::waitingForOutput: break;
    }
    return HotelReleasePlanOutput::waiting();
}

}  // namespace

RecoveringPlayerPlanTransport::RecoveringPlayerPlanTransport(std::shared_ptr<AsyncRecoveringAudioPlayer> player)
    : player_(std::move(player)) {
    if (!player_) throw std::invalid_argument("a plan transport over a recovering player needs the player");
}

HotelReleasePlanTransportSnapshot RecoveringPlayerPlanTransport::releasePlanSnapshot() const {
    return HotelReleasePlanTransportSnapshot{.output = planOutput(player_->state(), player_->session()),
                                             .generation = player_->generation(),
                                             .source = player_->sourceStatistics()};
}

UUID RecoveringPlayerPlanTransport::submitReleasePlan(std::uint64_t generation, const std::optional<UUID>& outputEpoch,
                                                      PCMCommandBuilder build) {
    // Tested before the dereference below, so the player is never asked to plan without an epoch.
    if (!outputEpoch) throw AsyncCommandUpdateFailure(AsyncCommandUpdateFailure::Case::staleOutputClock);
    return player_->reconcileUnpreparedCommands(generation, *outputEpoch, std::move(build));
}

}  // namespace sorvanti
