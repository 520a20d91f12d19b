/*
 * Presents a bare PCM producer as a plan transport by forwarding calls to it and translating its
 * state into an output. The producer is shared and holds the changing state, while the transport
 * keeps only the pointer and an extent copied at construction.
 */
#include "SorvantiAudio/Calendar/HotelReleasePlanTransport.h"

#include <stdexcept>
#include <utility>

#include "SorvantiSupport/NameTable.h"

namespace sorvanti {
namespace {

// Indexed by the enum value in rawValue, so the order must follow the declaration of Kind.
constexpr names::OrderedNames<6> outputNames{"active", "standalonePCM", "waiting", "finished", "failed", "cancelled"};

HotelReleasePlanOutput outputOf(AsyncPCMState state) {
    switch (state) {
        case AsyncPCMState::cancelled: return HotelReleasePlanOutput::cancelled();
        case AsyncPCMState::failed: return HotelReleasePlanOutput::failed();
        case AsyncPCMState::finished: return HotelReleasePlanOutput::finished();
        case AsyncPCMState::preparing:
        case AsyncPCMState::buffered: break;
    }
    return HotelReleasePlanOutput::standalonePCM();
}

// Returns the reference it was given, so the argument must outlive the use of the result.
const std::shared_ptr<AsyncPCMBufferSource>& required(const std::shared_ptr<AsyncPCMBufferSource>& source) {
    if (!source) throw std::invalid_argument("a standalone plan transport needs a producer");
    return source;
}

}  // namespace

std::string_view rawValue(HotelReleasePlanOutput::Kind kind) { return outputNames[static_cast<std::size_t>(kind)]; }

// Relies on source_ being declared before extent_: the pointer is moved in first, and the null
// check then reads the member, not the emptied parameter.
StandaloneReleasePlanTransport::StandaloneReleasePlanTransport(std::shared_ptr<AsyncPCMBufferSource> source)
    : source_(std::move(source)), extent_(required(source_)->extent()) {}

HotelReleasePlanTransportSnapshot StandaloneReleasePlanTransport::releasePlanSnapshot() const {
    // Read once, so that output, generation and source describe the same moment.
    AsyncPCMStatistics statistics = source_->statistics();
    HotelReleasePlanOutput output = outputOf(statistics.state);
    // Copied out before the statistics are moved into the snapshot.
    const std::uint64_t generation = statistics.generation;
    return HotelReleasePlanTransportSnapshot{
        .output = std::move(output), .generation = generation, .source = std::move(statistics)};
}

std::optional<AsyncCommandUpdateReceipt> StandaloneReleasePlanTransport::lastCommandUpdate() const {
    return source_->lastCommandUpdate();
}

UUID StandaloneReleasePlanTransport::submitReleasePlan(std::uint64_t generation, const std::optional<UUID>&,
                                                       PCMCommandBuilder build) {
    return source_->reconcileUnpreparedCommands(generation, std::move(build));
}

void StandaloneReleasePlanTransport::invalidatePendingCommandUpdate() { source_->invalidatePendingCommandUpdate(); }

void StandaloneReleasePlanTransport::cancel() { source_->cancel(); }

}  // namespace sorvanti
