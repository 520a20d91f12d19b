#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "SorvantiCore/PCMPlaybackMixer.h"
#include "SorvantiJournal/ChimeExecutionLedger.h"

namespace sorvanti {

class DurableChimeError : public Error {
public:
    // invalidInput: the mixer, clip or span does not fit the occurrence (construction);
    // staleOutput: an observation of another output epoch or generation;
    // invalidObservation: a malformed or backwards observation, or one beyond the rendered frames;
    // notGenerated: the output passed the chime's end but the mixer shows no applied chime
    // command or not exactly one completed chime; closed: after finish().
    SORVANTI_ERROR_CASES(DurableChimeError, invalidInput, staleOutput, invalidObservation, notGenerated, closed)
};

// Plays one chime occurrence through a mixer of its own and keeps the chime ledger in step: it
// is created reserved (or, for a restart after a lost execution, resolved as missing) and
// playing; once the output has been heard through the chime's audible end and the mixer shows
// the chime command applied and exactly one chime completed, it saves the completion once.
//
// Ownership: shares the mixer, which only this renderer uses while it lives; the ledger's
// journal must outlive the renderer. Threads: not thread-safe; one owner thread calls every
// operation, and ledger writes are synchronous on it.
class DurableChimeRenderer {
public:
    // What the construction writes to the ledger with.
    struct Reservation {
        std::int64_t expectedRevision = 0;
        UUID requestID;  // the reservation; the chime command's id is its uppercase text
        UUID runID;
        WallInstant at = 0;  // the wall-clock time of the decision
        std::optional<ChimeMissedPolicy> missed;
        std::optional<ChimeInterruptedPolicy> interrupted;
    };

    // Validates the occurrence (invalidOccurrence); checks that the mixer never rendered, holds no
    // commands and runs at 48000 Hz, that the clip runs at 48000 Hz, has `clipFrames` frames and
    // the id `pcmSHA256`, and that the span's fade start lies in 0...4147199999 (invalidInput,
    // before the ledger is touched). An open reservation continues only as a restart of another
    // request (executionUnknown otherwise). Then reserves (resolveMissing under
    // restartFromBeginning when there is no record: staleRevision unless the expected revision
    // is 0), installs the one chime command at the span's fade start and starts the mixer
    // without fade-in. Ledger and mixer failures pass through; a failure after the ledger write
    // leaves that revision in place.
    DurableChimeRenderer(ChimeExecutionLedger ledger, ChimeOccurrence occurrence,
                         std::shared_ptr<PCMPlaybackMixer> mixer, PCMFrameSourceHandle clip, ChimeOutputSpan span,
                         const Reservation& reservation);
    DurableChimeRenderer(const DurableChimeRenderer&) = delete;
    DurableChimeRenderer& operator=(const DurableChimeRenderer&) = delete;

    // The mixer's next frames. Throws closed, or the mixer's errors.
    std::vector<StereoFrame> render(std::int64_t frameCount);

    // Records that the output of `epoch`/`generation` was heard through `throughFrame`, and saves
    // the completion once that reaches the audible end. Returns whether the completion is saved.
    // Throws closed, staleOutput, invalidObservation (a non-finite or negative uptime, one
    // smaller than the last, a frame smaller than the last or beyond the rendered frames, a
    // non-finite wall time), notGenerated, or the ledger's errors; a failure changes nothing.
    bool observe(const UUID& epoch, std::uint64_t generation, std::int64_t throughFrame, double uptime,
                 WallInstant wallTime);

    // Closes the renderer; render and observe fail with closed from then on. No ledger write.
    void finish() noexcept { closed_ = true; }

    bool completionSaved() const { return completionSaved_; }
    std::int64_t generatedThroughFrame() const { return mixer_->snapshot().renderedFrames; }
    PlaybackSnapshot playbackSnapshot() const { return mixer_->snapshot(); }
    // The first frame after the chime's audio: fade start + fade-out + clip.
    std::int64_t audibleEndFrame() const;
    // The ledger revision after the last write (0 when the ledger returned no record).
    std::int64_t revision() const { return revision_; }

private:
    ChimeExecutionLedger ledger_;
    ChimeOccurrence occurrence_;
    std::shared_ptr<PCMPlaybackMixer> mixer_;
    ChimeOutputSpan span_;
    UUID reservation_;
    UUID runID_;
    std::int64_t revision_ = 0;
    std::int64_t observed_ = 0;
    std::optional<double> uptime_;
    bool closed_ = false;
    bool completionSaved_ = false;
};

}  // namespace sorvanti
