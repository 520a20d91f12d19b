/*
 * Carries clock readings from a session into the capture core and hands the results on as evidence
 * updates. A capture goes through read, which turns a thrown error into a rejected input for
 * core_; drain joins the producer's render events with what core_ last held and numbers the
 * update. All of this hangs on output_, which begin sets and end clears. An update from drain goes
 * back to the caller, while the start and end of an output and the end of the run go straight to
 * sink_.
 */
#include "SorvantiAudio/Output/AudioEvidenceCoordinator.h"

#include <exception>
#include <utility>

#include "SorvantiAudio/Output/ObservationClassifier.h"
#include "SorvantiCore/BufferWindowError.h"
#include "SorvantiSupport/CheckedMath.h"

namespace sorvanti {

namespace {

// The program frame of a position counted from the output's origin.
std::int64_t programFrame(std::int64_t position, std::int64_t origin) {
    // Both errors thrown here end in read's outer handler and become a rejected reading. Position
    // 480 with origin 48000 gives 48480.
    if (position < 0 || origin < 0) throw AudioHostClockFailure(AudioHostClockFailure::Case::invalidPlayerTime);
    const std::optional<std::int64_t> frame = checked::add(position, origin);
    if (!frame) throw BufferWindowError(BufferWindowError::Case::positionLimitReached);
    return *frame;
}

}  // namespace

AudioEvidenceCoordinator::AudioEvidenceCoordinator(std::shared_ptr<AudioPlaybackEvidenceSink> sink,
                                                   AudioPlaybackEvidenceClock clock)
    : sink_(std::move(sink)), clock_(std::move(clock)) {}

void AudioEvidenceCoordinator::begin(const BufferedAudioSession& session, const AsyncPCMBufferSource& source,
                                     std::uint64_t generation, std::int64_t origin) {
    // The epoch is taken from the session here, and capture later compares it to tell whether a
    // session still belongs to this output.
    output_ = AudioEvidenceOutput{.producerID = source.eventFeedStatistics().producerID,
                                  .epoch = session.outputEpoch(),
                                  .generation = generation,
                                  .originFrame = origin};
    // Reset before the sink is told, so a sink that looks at the core during the call sees the new
    // output's empty state.
    core_.begin();
    sink_->evidenceBegan(*output_);
}

AudioEvidenceCaptureInput AudioEvidenceCoordinator::read(BufferedAudioSession& session,
                                                         const AudioEvidenceOutput& output,
                                                         std::optional<NativeEvidenceReadProbe>& probe) const {
    try {
        if (const auto* offline = clock_.offline()) {
            const std::int64_t frame = programFrame(session.readOfflineEvidencePositionForTesting(), output.originFrame);
            const std::optional<PlaybackClockObservation> observation = offline->read(frame, output.epoch);
            if (!observation) return AudioEvidenceCaptureInput::unavailable();
            // The clock was asked about one frame and epoch, so an answer about another is refused
            // here. It counts as an acquisition rejection and does not reach the core's
            // validation.
            if (observation->frame() != frame || observation->outputEpoch() != output.epoch) {
                return AudioEvidenceCaptureInput::failed(ObservationRejectReason::offlineFrameOrEpochMismatch);
            }
            return AudioEvidenceCaptureInput::observed(*observation);
        }
        std::optional<NativeAudioEvidenceReading> reading;
        try {
            reading = session.readNativeEvidenceClock();
        } catch (...) {
            // The failing path needs the probe too, since the outer handler classifies the error
            // with its step. The bare throw passes the original exception on.
            probe = session.lastNativeEvidenceProbe();
            throw;
        }
        probe = session.lastNativeEvidenceProbe();
        if (!reading) return AudioEvidenceCaptureInput::unavailable();
        const PlaybackClockObservation& native = reading->nativeClock.observation;
        // Only the frame changes, from a player position to a program frame. native refers into
        // reading, so this has to be built before reading is moved away below.
        PlaybackClockObservation observation(native.wallTime(), native.uptime(),
                                             programFrame(native.frame(), output.originFrame), native.outputEpoch());
        return AudioEvidenceCaptureInput::observed(std::move(observation), std::move(reading));
    } catch (...) {
        // The step stays empty on the offline path, which sets no probe. A failure in programFrame
        // after a successful native read is classified with that read's step.
        std::optional<NativeEvidenceReadProbe::Step> step;
        if (probe) step = probe->step;
        return AudioEvidenceCaptureInput::failed(ObservationClassifier::acquisition(std::current_exception(), step));
    }
}

void AudioEvidenceCoordinator::capture(BufferedAudioSession& session, const AsyncPCMBufferSource& source) {
    // Returns before anything is read or counted, so an ignored session uses up no capture number.
    if (!output_ || session.outputEpoch() != output_->epoch) return;
    std::optional<NativeEvidenceReadProbe> probe;
    const AudioEvidenceCaptureInput input = read(session, *output_, probe);
    if (std::holds_alternative<AudioEvidenceCaptureInput::Unavailable>(input.outcome)) {
        core_.recordUnavailable();
        return;
    }
    // Fetched after the clock read, so the delivered count is no older than the position it is
    // checked against.
    const AsyncPCMStatistics statistics = source.statistics();
    core_.record(input, probe,
                 AudioEvidenceCaptureContext{.outputEpoch = output_->epoch,
                                             .outputGeneration = output_->generation,
                                             .originFrame = output_->originFrame,
                                             .sourceGeneration = statistics.generation,
                                             .deliveredFrames = statistics.deliveredFrames});
}

std::optional<AudioEvidenceUpdate> AudioEvidenceCoordinator::drain(AsyncPCMBufferSource* source) {
    if (!output_) return std::nullopt;
    std::optional<PCMEventFeedDrain> feed;
    // A null source and a drain that throws end alike: the update goes out without a feed and one
    // failed feed read is counted.
    if (source != nullptr) {
        try {
            feed = source->drainRenderEvents(output_->generation);
        } catch (...) {
            feed.reset();
        }
    }
    if (!feed) core_.failedFeedRead();
    AudioEvidenceUpdate update{.output = *output_,
                               .feed = std::move(feed),
                               .observation = core_.lastObservation(),
                               .nativeReading = core_.lastNativeReading(),
                               .clockStatus = core_.clockStatus()};
    // Called once for each update, because it raises the sequence and resets the capture count.
    update.correlation = core_.notification();
    return update;
}

void AudioEvidenceCoordinator::end(AsyncPCMBufferSource* source, AudioEvidenceOutputEnd reason) {
    std::optional<AudioEvidenceUpdate> last = drain(source);
    if (!last) return;
    // The output is closed before the sink is told, so a nested call to end from the sink finds
    // nothing to do. The final update was built beforehand and is not touched by the reset.
    output_.reset();
    core_.end();
    sink_->evidenceEnded(*last, reason);
}

void AudioEvidenceCoordinator::endRun(AudioEvidenceRunEnd reason) {
    // The mark is set before the sink is called, so a nested call does not report twice. An output
    // still in progress is not ended here.
    if (core_.runEnded()) sink_->evidenceRunEnded(reason);
}

}  // namespace sorvanti
