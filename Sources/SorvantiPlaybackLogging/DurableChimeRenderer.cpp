/*
 * Ties the audio of a single chime to its ledger record, so that the ledger write comes before the
 * first frame can be rendered. The constructor checks all inputs, writes the reservation, and only
 * then installs the command and starts the mixer. After that the caller alternates render, which
 * advances the mixer, with observe, which compares the frame reported as heard with the chime's
 * end and writes the completion. The revision from the first write is kept in revision_ and handed
 * to the second, and closed_ gates both operations.
 */
#include "SorvantiPlaybackLogging/DurableChimeRenderer.h"

#include <algorithm>
#include <cmath>

namespace sorvanti {

namespace {

constexpr std::int64_t chimeRate = ChimeOccurrence::rate;
constexpr std::int64_t lastFadeStartFrame = ChimeOccurrence::dayFrames - 1;

[[noreturn]] void fail(DurableChimeError::Case errorCase) { throw DurableChimeError(errorCase); }

bool fitsOccurrence(const PCMPlaybackMixer* mixer, const PCMFrameSource* clip, const ChimeOccurrence& occurrence,
                    const ChimeOutputSpan& span) {
    if (mixer == nullptr || clip == nullptr) return false;
    // The mixer has to start from zero because observe later reads its totals as this chime's own:
    // one earlier chime would already spoil the test for exactly one completed.
    const auto snapshot = mixer->snapshot();
    return snapshot.renderedFrames == 0 && snapshot.phase == PlaybackPhase::stopped &&
           mixer->retainedCommandCount() == 0 && mixer->sampleRate() == chimeRate && clip->sampleRate() == chimeRate &&
           clip->frameCount() == occurrence.clipFrames && clip->id() == occurrence.pcmSHA256 &&
           span.fadeStartFrame >= 0 && span.fadeStartFrame <= lastFadeStartFrame;
}

}  // namespace

DurableChimeRenderer::DurableChimeRenderer(ChimeExecutionLedger ledger, ChimeOccurrence occurrence,
                                           std::shared_ptr<PCMPlaybackMixer> mixer, PCMFrameSourceHandle clip,
                                           ChimeOutputSpan span, const Reservation& reservation)
    : ledger_(ledger),
      occurrence_(std::move(occurrence)),
      mixer_(std::move(mixer)),
      span_(span),
      reservation_(reservation.requestID),
      runID_(reservation.runID) {
    occurrence_.validate();
    if (!fitsOccurrence(mixer_.get(), clip.get(), occurrence_, span_)) fail(DurableChimeError::Case::invalidInput);

    const auto before = ledger_.snapshot(occurrence_);
    // An absent policy compares unequal here, so it counts as no restart.
    const bool restart = reservation.interrupted == ChimeInterruptedPolicy::restartFromBeginning;
    // With an open reservation by request A, constructing again as A throws even under the restart
    // policy, while request B with that policy goes on to reserve below.
    if (before.record && before.record->state == ChimeLedgerState::reserved &&
        (!restart || before.record->requestID == reservation_)) {
        throw ChimeLedgerError(ChimeLedgerError::Case::executionUnknown);
    }
    ChimeLedgerSnapshot written;
    if (!before.record && restart) {
        // A revision other than 0 means the caller decided on a record that the ledger does not
        // have.
        if (reservation.expectedRevision != 0) throw ChimeLedgerError(ChimeLedgerError::Case::staleRevision);
        written = ledger_.resolveMissing(occurrence_, reservation_, ChimeInterruptedPolicy::restartFromBeginning,
                                         reservation.at, runID_, span_);
    } else {
        written = ledger_.reserve(occurrence_, reservation.expectedRevision, reservation_, span_, reservation.at, runID_,
                                  reservation.missed, reservation.interrupted);
    }
    revision_ = written.revision();

    // The mixer is first changed here, so a refused ledger write leaves it stopped and without
    // commands.
    std::vector<PCMPlaybackCommand> commands;
    commands.emplace_back(reservation_.uppercaseString(), span_.fadeStartFrame,
                          PCMPlaybackCommand::Chime{std::move(clip), occurrence_.fadeOutFrames,
                                                    occurrence_.resumeFadeInFrames});
    mixer_->installCommands(std::move(commands));
    mixer_->start(0);
}

std::int64_t DurableChimeRenderer::audibleEndFrame() const {
    // Both terms are below one day of frames (checked at construction), so the sum is small.
    return span_.fadeStartFrame + occurrence_.fadeOutFrames + occurrence_.clipFrames;
}

std::vector<StereoFrame> DurableChimeRenderer::render(std::int64_t frameCount) {
    if (closed_) fail(DurableChimeError::Case::closed);
    return mixer_->render(frameCount);
}

bool DurableChimeRenderer::observe(const UUID& epoch, std::uint64_t generation, std::int64_t throughFrame,
                                   double uptime, WallInstant wallTime) {
    if (closed_) fail(DurableChimeError::Case::closed);
    if (epoch != span_.epoch || generation != span_.generation) fail(DurableChimeError::Case::staleOutput);
    const auto snapshot = mixer_->snapshot();
    // Equal values pass, so the same frame and uptime may be reported twice; the first observation
    // has no earlier uptime to compare with.
    const bool wellFormed = std::isfinite(uptime) && uptime >= 0 && (!uptime_ || uptime >= *uptime_) &&
                            throughFrame >= observed_ && snapshot.renderedFrames >= throughFrame &&
                            std::isfinite(wallTime);
    if (!wellFormed) fail(DurableChimeError::Case::invalidObservation);
    if (throughFrame >= audibleEndFrame() && !completionSaved_) {
        const std::string commandID = reservation_.uppercaseString();
        const auto events = mixer_->commandDiagnostics().events;
        // The constructor gave the command this same uppercase text as its id, so both places must
        // format it alike.
        const bool applied = std::any_of(events.begin(), events.end(), [&](const PCMCommandEvent& event) {
            return event.id == commandID && event.result == "applied";
        });
        if (!applied || snapshot.chimesCompleted != 1) fail(DurableChimeError::Case::notGenerated);
        const auto completed =
            ledger_.complete(occurrence_, revision_, reservation_, span_, throughFrame, wallTime, runID_);
        revision_ = completed.revision();
        completionSaved_ = true;
    }
    // Stored only after everything that can throw, so a failed completion can be tried again with
    // the same observation.
    observed_ = throughFrame;
    uptime_ = uptime;
    return completionSaved_;
}

}  // namespace sorvanti
