/*
 * Plays rendered PCM through a replaceable output session and brings playback back after the
 * output fails or its device goes away. The caller drives everything by passing its own time to
 * start and then to tick, which runs one step of the current state. A run goes from preparing to
 * playing; a failure leads to waiting, then a rewind of the block source to its confirmed frame
 * and preparing again. The source lives for the whole run, while sessions come and go and are tied
 * to it by a generation number. No lock is taken here, so calls must not overlap.
 */
#include "SorvantiAudio/Output/AsyncRecoveringAudioPlayer.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "SorvantiAudio/Output/OutputDeviceInfo.h"
#include "SorvantiCore/BufferWindowError.h"
#include "SorvantiCore/ErrorDescription.h"
#include "SorvantiSupport/CheckedMath.h"
#include "SorvantiSupport/NameTable.h"

namespace sorvanti {

namespace {

using State = AsyncRecoveryState;
using RF = RecoveryPlayerFailure;

// rawValue indexes this table with the enumerator's numeric value, so the names must stand in the
// order in which AsyncRecoveryState declares its cases.
constexpr names::OrderedNames<8> stateNames{"idle",    "preparing", "playing",  "waiting",
                                            "waitingForOutput", "exhausted", "finished", "cancelled"};

bool inRange(double value, double low, double high) { return std::isfinite(value) && value >= low && value <= high; }

// Throws invalidConfiguration on the first setting out of range, before the player has acquired
// anything.
void validate(const AsyncRecoveringAudioPlayer::Settings& s) {
    const bool valid = [&] {
        if (s.sampleRate != 44100 && s.sampleRate != 48000) return false;
        // The rate has been checked by now, so the limit of one day is at most 48000 * 86400 =
        // 4,147,200,000 frames. A continuous extent has no end and skips this test.
        if (const auto end = s.extent.endFrame(); end && (*end < 1 || *end > s.sampleRate * 86400)) return false;
        if (s.readyCapacity < 4 || s.readyCapacity > 64) return false;
        if (!validRetryDelays(s.retryDelays)) return false;
        // This is the fade range rewindToConfirmed accepts. A longer fade let through here would
        // be refused at the first recovery, in the middle of a run.
        if (s.recoveryFadeFrames < 0 || s.recoveryFadeFrames > s.sampleRate * 10) return false;
        return inRange(s.preparationTimeout, 0.1, 60);
    }();
    if (!valid) throw RF(RF::Case::invalidConfiguration);
}

// Rethrowing is the way to get at the type inside an exception_ptr. An error of another type
// counts as no match, and the pointer must not be null, because rethrowing a null one is
// undefined.
template <typename Failure>
bool isCase(const std::exception_ptr& error, typename Failure::Case expected) {
    try {
        std::rethrow_exception(error);
    } catch (const Failure& failure) {
        return failure.errorCase() == expected;
    } catch (...) {
        return false;
    }
}

bool isUnavailableDevice(const std::exception_ptr& error) {
    return isCase<OutputDeviceFailure>(error, OutputDeviceFailure::Case::unavailable);
}

bool isMissedStart(const std::exception_ptr& error) {
    return isCase<AudioHostClockFailure>(error, AudioHostClockFailure::Case::missedStartDeadline);
}

bool isSlowCapture(const std::exception_ptr& error) {
    return isCase<AudioHostClockFailure>(error, AudioHostClockFailure::Case::slowCapture);
}

std::shared_ptr<const Clock> systemClock() {
    return SystemClock::sharedPointer();
}

}  // namespace

std::string_view rawValue(AsyncRecoveryState state) { return stateNames[static_cast<std::size_t>(state)]; }

std::optional<AsyncRecoveryState> asyncRecoveryStateFromRawValue(std::string_view text) {
    return names::caseNamed<AsyncRecoveryState>(stateNames, text);
}

// The comma expression runs validate before the extent is copied, so bad settings throw out of the
// constructor. It has to happen before retryDelays_ moves the delays out of settings.
AsyncRecoveringAudioPlayer::AsyncRecoveringAudioPlayer(Settings settings, PCMMixerFactory makeMixer,
                                                       std::shared_ptr<AudioPlaybackEvidenceSink> evidenceSink,
                                                       AudioPlaybackEvidenceClock evidenceClock,
                                                       SessionFactory factory, Seams seams)
    : extent_((validate(settings), settings.extent)),
      rate_(settings.sampleRate),
      capacity_(settings.readyCapacity),
      retryDelays_(std::move(settings.retryDelays)),
      recoveryFadeFrames_(settings.recoveryFadeFrames),
      preparationTimeout_(settings.preparationTimeout),
      makeMixer_(std::move(makeMixer)),
      factory_(std::move(factory)),
      retryWindow_(settings.sampleRate, settings.retryResetAfterSeconds),
      producerExecutor_(std::move(seams.producerExecutor)) {
    if (!makeMixer_ || !factory_) throw RF(RF::Case::invalidConfiguration);
    // Without a sink evidence_ stays null, and the rest of the class takes that as evidence being
    // switched off.
    if (evidenceSink) {
        evidence_ = std::make_unique<AudioEvidenceCoordinator>(std::move(evidenceSink), std::move(evidenceClock));
    }
    std::shared_ptr<const Clock> hostClock = seams.hostClock ? std::move(seams.hostClock) : systemClock();
    // The reader owns a share of the clock, so the clock lives at least as long as this function.
    // configureRecoveryScheduling may replace it.
    recoveryHostTimeNow_ = [hostClock] { return hostClock->hostTicks(); };
}

// Builds a player for a fixed number of frames by adapting the finite session factory to the
// general one.
std::unique_ptr<AsyncRecoveringAudioPlayer> AsyncRecoveringAudioPlayer::makeFinite(
    FiniteSettings settings, PCMMixerFactory makeMixer, std::shared_ptr<AudioPlaybackEvidenceSink> evidenceSink,
    AudioPlaybackEvidenceClock evidenceClock, FiniteSessionFactory factory, Seams seams) {
    SessionFactory adapted;
    // An empty factory must stay empty. Wrapped in the lambda it would look usable, and the
    // constructor could no longer refuse it.
    if (factory) {
        // A finite run only ever asks for finite sessions.
        adapted = [factory = std::move(factory)](const PlaybackExtent& extent,
                                                 BufferedAudioSession::AvailableProducer blockSource) {
            // The count passed on is the length asked for this session, which after a recovery is
            // the rest of the run and not its total.
            return factory(extent.endFrame().value_or(0), std::move(blockSource));
        };
    }
    return std::make_unique<AsyncRecoveringAudioPlayer>(
        Settings{.sampleRate = settings.sampleRate,
                 .extent = PlaybackExtent::finite(settings.totalFrames),
                 .readyCapacity = settings.readyCapacity,
                 .retryDelays = std::move(settings.retryDelays),
                 .recoveryFadeFrames = settings.recoveryFadeFrames,
                 .preparationTimeout = settings.preparationTimeout,
                 .retryResetAfterSeconds = std::nullopt},
        std::move(makeMixer), std::move(evidenceSink), std::move(evidenceClock), std::move(adapted), std::move(seams));
}

// Either pointer may be null, as the source exists from start on and a session from the first
// startOutput on. Cancelling the source first makes a later take by the session throw cancelled.
AsyncRecoveringAudioPlayer::~AsyncRecoveringAudioPlayer() {
    if (source_) source_->cancel();
    if (session_) session_->halt();
}

// Sets the gate that tells whether an output exists. It can be set once and only while idle, so
// the answer to "is there a gate" cannot change during a run.
void AsyncRecoveringAudioPlayer::configureOutputAvailability(OutputAvailability outputAvailable) {
    if (state_ != State::idle || outputAvailable_) throw RF(RF::Case::invalidState);
    if (!outputAvailable) throw RF(RF::Case::invalidConfiguration);
    outputAvailable_ = std::move(outputAvailable);
}

void AsyncRecoveringAudioPlayer::configureRecoveryScheduling(HostTimeReader hostTimeNow, RecoveryPreparer prepare) {
    if (state_ != State::idle || schedulingConfigured_) throw RF(RF::Case::invalidState);
    if (!prepare) throw RF(RF::Case::invalidConfiguration);
    schedulingConfigured_ = true;
    // A null reader keeps the clock chosen in the constructor; the preparer, in contrast, is
    // required.
    if (hostTimeNow) recoveryHostTimeNow_ = std::move(hostTimeNow);
    prepareRecovery_ = std::move(prepare);
}

void AsyncRecoveringAudioPlayer::checkTime(double now) const { checkRecoveryTime(now, lastTime_); }

// Works once per player, since no path leads back to idle. Creating the source already starts
// rendering on its worker, so blocks may be ready by the first tick.
void AsyncRecoveringAudioPlayer::start(double now) {
    if (state_ != State::idle) throw RF(RF::Case::invalidState);
    checkTime(now);
    lastTime_ = now;
    // Recovery must be enabled here, because confirm and rewindToConfirmed refuse to work without
    // it. outputBlocks is the session's largest window, so checkpoints survive for blocks the
    // output has taken but not yet rendered.
    source_ = std::make_shared<AsyncPCMBufferSource>(
        AsyncPCMBufferSource::Configuration{.sampleRate = rate_,
                                            .extent = extent_,
                                            .blockFrames = blockFrames,
                                            .capacity = capacity_,
                                            .recoveryEnabled = true,
                                            .eventBatchCapacity = eventBatchCapacity,
                                            .outputBlocks = AudioSessionTimeline::maximumBufferCapacity},
        makeMixer_, producerExecutor_);
    beginPreparation(now);
    // This must follow beginPreparation, which would otherwise set the state back to preparing.
    // Production goes on while the output is missing.
    if (outputUnavailable()) waitForOutput(now);
}

void AsyncRecoveringAudioPlayer::tick(double now) {
    checkTime(now);
    // The check compares now with the previous time, so lastTime_ may be replaced only afterwards.
    lastTime_ = now;
    bool gated = false;
    // In these four states source_ exists and the run is still open. Idle has no source yet, and
    // the end states must not be left through the gate.
    const bool live = state_ == State::preparing || state_ == State::playing || state_ == State::waiting ||
                      state_ == State::waitingForOutput;
    if (outputAvailable_ && live) {
        // Looked at before the gate: a failed producer ends the run even while the device is away,
        // instead of leaving the player waiting for an output it could no longer feed.
        if (source_->statistics().state == AsyncPCMState::failed) {
            exhaust(std::make_exception_ptr(AsyncRecoveryFailure(AsyncRecoveryFailure::Case::preparationFailed)), now);
            gated = true;
        } else if (!outputAvailable_()) {
            waitForOutput(now);
            gated = true;
        }
    }
    if (!gated) {
        switch (state_) {
        case State::preparing: prepareStep(now); break;
        case State::playing: playingStep(now); break;
        case State::waiting:
            if (nextAttemptAt_ && now >= *nextAttemptAt_) {
                // attempts_ counts repeated tries too, while usedRetries counts those that spend
                // the retry budget. The flag is cleared before resumePreparation, which may set it
                // again.
                checked::saturatingIncrement(attempts_);
                if (!repeatsTry_) checked::saturatingIncrement(retryWindow_.usedRetries);
                repeatsTry_ = false;
                resumePreparation(now);
            }
            break;
        case State::waitingForOutput:
            // The device came back during a retry delay, so the rest of that delay still holds. A
            // retry due at 12 stays at 12 if the output returns at 10, and becomes 15 if it
            // returns at 15. Without a suspended retry, preparation resumes at once and no attempt
            // is counted.
            if (suspendedRetryAt_) {
                nextAttemptAt_ = std::max(now, *suspendedRetryAt_);
                suspendedRetryAt_.reset();
                state_ = State::waiting;
            } else {
                resumePreparation(now);
            }
            break;
        case State::idle:
        case State::exhausted:
        case State::finished:
        case State::cancelled: break;
        }
    }
    if (evidence_) evidence_->sink().flush();
}

// Ends the run from whatever state it is in, even before start. The last evidence is read first
// because it needs the session that dropSession destroys.
void AsyncRecoveringAudioPlayer::cancel() {
    captureLastEvidence();
    if (evidence_) evidence_->end(source_.get(), AudioEvidenceOutputEnd::cancelled);
    dropSession();
    if (source_) source_->cancel();
    nextAttemptAt_.reset();
    recoveryHostTime_.reset();
    suspendedRetryAt_.reset();
    repeatsTry_ = false;
    state_ = State::cancelled;
    if (evidence_) {
        evidence_->endRun(AudioEvidenceRunEnd::cancelled);
        evidence_->sink().flush();
    }
}

// Waits until enough blocks are queued, then starts the output in the same tick.
void AsyncRecoveringAudioPlayer::prepareStep(double now) {
    const AsyncPCMStatistics statistics = source_->statistics();
    if (statistics.state == AsyncPCMState::failed) {
        exhaust(std::make_exception_ptr(AsyncRecoveryFailure(AsyncRecoveryFailure::Case::preparationFailed)), now);
        return;
    }
    // A busy machine prepares slowly; only a producer that stopped moving on has failed.
    if (statistics.producedFrames != preparationProduced_) {
        preparationProduced_ = statistics.producedFrames;
        preparationProgressAt_ = now;
    }
    // The timeout runs from the last progress seen, not from the start of preparation. With a
    // timeout of 5 and new frames last seen at 6, the run is given up at 11.
    if (now >= preparationProgressAt_ + preparationTimeout_) {
        exhaust(std::make_exception_ptr(AsyncRecoveryFailure(AsyncRecoveryFailure::Case::preparationTimedOut)), now);
        return;
    }
    std::int64_t needed = capacity_;
    if (const auto end = extent_.endFrame()) {
        // Rounds the remaining frames up to whole blocks. With blocks of 1000 frames and 2500
        // left, (2500 + 999) / 1000 gives 3. Without this limit a short remainder would wait for a
        // full queue that cannot come about.
        needed = std::min((*end - originFrame_ + blockFrames - 1) / blockFrames, capacity_);
    }
    if (statistics.queuedBlocks >= needed) startOutput(now);
}

// Makes a session for the rest of the run, checks it, and starts it. Errors on the way go to
// failStart and do not reach the caller of tick.
void AsyncRecoveringAudioPlayer::startOutput(double now) {
    std::unique_ptr<BufferedAudioSession> made;
    try {
        // A scheduled start that has already passed is found here, before a session is built for
        // it.
        if (recoveryHostTime_) {
            AudioHostClockBridge::validateStartDeadline(*recoveryHostTime_, recoveryHostTimeNow_(), std::nullopt);
        }
        // A session counts its frames from zero, so it gets the length from originFrame_ to the
        // end. With an end of 48000 and an origin of 8000 it is asked for 40000.
        const PlaybackExtent requested =
            extent_.endFrame() ? PlaybackExtent::finite(*extent_.endFrame() - originFrame_) : PlaybackExtent::continuous();
        // The weak pointer keeps a session from prolonging the source's life. The generation is
        // captured by value, so after a rewind an old session's take is refused as stale instead
        // of stealing blocks from the new one.
        made = factory_(requested, [weak = std::weak_ptr<AsyncPCMBufferSource>(source_),
                                    generation = generation_](std::int64_t frameCount) {
            const std::shared_ptr<AsyncPCMBufferSource> source = weak.lock();
            if (!source) throw AsyncPCMFailure(AsyncPCMFailure::Case::cancelled);
            return source->take(frameCount, generation);
        });
        // The session must match the extent and rate asked for and must not have been started,
        // since frame positions are computed from originFrame_ plus its own count.
        if (!made || made->window().extent() != requested ||
            made->format().sampleRate != static_cast<double>(rate_) ||
            made->state() != BufferedAudioSessionState::idle) {
            if (made) made->halt();
            throw AsyncRecoveryFailure(AsyncRecoveryFailure::Case::sessionContractMismatch);
        }
    } catch (...) {
        made.reset();
        failStart(std::current_exception(), now);
        return;
    }
    session_ = std::move(made);
    // The gate is asked again because the device may have gone while the session was being made.
    // session_ must be set by now, so that waitForOutput halts it.
    if (outputUnavailable()) {
        waitForOutput(now);
        return;
    }
    if (evidence_) evidence_->begin(*session_, *source_, generation_, originFrame_);
    try {
        session_->start(recoveryHostTime_);
    } catch (...) {
        failStart(std::current_exception(), now);
        return;
    }
    // From here on a rewind fades in. Until an output has begun there is nothing to resume from,
    // and resumePreparation asks for a fade of 0.
    outputBegan_ = true;
    captureEvidence();
    publishUpdate();
    state_ = State::playing;
    lastProgressAt_ = now;
    retryWindow_.begin(now, originFrame_);
    if (attempts_ > 0) checked::saturatingIncrement(successfulRecoveries_);
    std::string detail;
    if (recoveryHostTime_) detail = "scheduledHostStart=" + std::to_string(*recoveryHostTime_) + "; not observed playback";
    record(attempts_ > 0 ? "recovered" : "started", now, originFrame_, std::move(detail));
    // The host time belongs to this one start and is cleared after the log text has used it.
    recoveryHostTime_.reset();
}

// Sorts a failed start into three outcomes: wait for the device when the gate confirms it is gone,
// repeat the try for a missed schedule, or spend a retry for other errors.
void AsyncRecoveringAudioPlayer::failStart(const std::exception_ptr& error, double now) {
    if (isUnavailableDevice(error) && outputUnavailable()) {
        waitForOutput(now);
        return;
    }
    // The producer filled too late for the start its owner scheduled: the next recovery's lead
    // must cover a preparation as slow, or every retry on this machine misses its start too.
    // No output failed, so the try is repeated without spending a retry.
    const bool missed = recoveryHostTime_ && isMissedStart(error);
    if (missed) missedStartPreparation_ = now - preparationBegan_;
    if (evidence_) evidence_->end(source_.get(), AudioEvidenceOutputEnd::startFailed);
    dropSession();
    waitAfterFailure(error, now, !missed);
}

// Services the session, confirms what it rendered, and then looks for a renewed retry budget, the
// end and a stall, in that order. The end comes before the stall test because a finished output
// makes no more progress.
void AsyncRecoveringAudioPlayer::playingStep(double now) {
    captureEvidence();
    const std::int64_t previous = lastObservedFrame_;
    try {
        session_->service();
        observe(*session_);
    } catch (...) {
        failPlaying(std::current_exception(), now);
        return;
    }
    captureEvidence();
    if (lastObservedFrame_ > previous) lastProgressAt_ = now;
    if (retryWindow_.observe(now, lastObservedFrame_)) {
        // Lasting playback also drops the longer lead learned from a missed start, so
        // recoveryStartLead returns the normal value again.
        missedStartPreparation_.reset();
        checked::saturatingIncrement(retryBudgetResets_);
        record("retryBudgetRenewed", now, lastObservedFrame_);
    }
    if (session_->window().isFinished()) {
        try {
            session_->finish();
        } catch (...) {
            failPlaying(std::current_exception(), now);
            return;
        }
        state_ = State::finished;
        if (evidence_) {
            evidence_->end(source_.get(), AudioEvidenceOutputEnd::finished);
            evidence_->endRun(AudioEvidenceRunEnd::finished);
        }
        record("finished", now, lastObservedFrame_);
        return;
    }
    // A device with a long I/O buffer renders nothing for that long between its cycles.
    if (now - lastProgressAt_ >= stallSeconds + session_->outputIOBufferDuration()) {
        failPlaying(std::make_exception_ptr(RF(RF::Case::stalled)), now);
        return;
    }
    publishUpdate();
}

// Handles an output that broke while playing. If even its last position cannot be confirmed, the
// run ends with that newer error, as there is no reliable frame to resume from.
void AsyncRecoveringAudioPlayer::failPlaying(const std::exception_ptr& error, double now) {
    // The last rendered position is confirmed before the session goes.
    try {
        observe(*session_);
    } catch (...) {
        exhaust(std::current_exception(), now);
        return;
    }
    // The session fails first, before the route's next look can tell the gate; the hardware
    // already knows the device went away, and a device that went away is no failed output.
    if (session_->outputDeviceWentAway()) {
        waitForOutput(now);
        return;
    }
    if (evidence_) evidence_->end(source_.get(), AudioEvidenceOutputEnd::interrupted);
    dropSession();
    waitAfterFailure(error, now);
}

// Turns the session's own count into a frame of the run and confirms it to the source: an origin
// of 8000 and 1500 rendered frames give 9500.
void AsyncRecoveringAudioPlayer::observe(const BufferedAudioSession& session) {
    const std::int64_t rendered = session.window().renderedFrames();
    if (rendered < 0 || originFrame_ < 0) throw AudioHostClockFailure(AudioHostClockFailure::Case::invalidPlayerTime);
    const std::optional<std::int64_t> frame = checked::add(originFrame_, rendered);
    if (!frame) throw BufferWindowError(BufferWindowError::Case::positionLimitReached);
    // The position must not go back, because confirm refuses a frame below the last one confirmed.
    lastObservedFrame_ = std::max(lastObservedFrame_, *frame);
    source_->confirm(lastObservedFrame_, generation_);
}

// Common path after a failed start or broken playback. counts is false when the next try should
// not cost a retry.
void AsyncRecoveringAudioPlayer::waitAfterFailure(const std::exception_ptr& error, double now, bool counts) {
    recoveryHostTime_.reset();
    source_->invalidatePendingCommandUpdate();
    // False means accountReplay has already exhausted the run, and going on would put it back into
    // waiting.
    if (!accountReplay(now)) return;
    waitForRetry(error, now, !counts);
}

// Schedules the next try, or ends the run once the delays are used up. With delays of 1, 2 and 5
// seconds, no used retry waits 1 second and two wait 5; with three used the run is exhausted.
void AsyncRecoveringAudioPlayer::waitForRetry(const std::exception_ptr& error, double now, bool repeat) {
    record("interrupted", now, producerConfirmedFrame(), describeError(error));
    const auto used = static_cast<std::size_t>(std::max<std::int64_t>(retryWindow_.usedRetries, 0));
    if (!repeat && used >= retryDelays_.size()) {
        exhaust(error, now);
        return;
    }
    // A repeated try waits the delay of the retry it repeats: the try after a failure's first
    // retry waits the second delay, as that retry's next one would.
    state_ = State::waiting;
    // The clamp matters for a repeated try, which gets here even when all retries are used and
    // then waits the last delay.
    nextAttemptAt_ = now + retryDelays_[std::min(used, retryDelays_.size() - 1)];
    repeatsTry_ = repeat;
}

// Adds up the frames that were rendered and will be played again, since the source resumes at a
// block boundary. With 9500 observed and 8000 confirmed, 1500 are added. It must run before
// resumePreparation moves lastObservedFrame_ back. Returns false if the sum overflows and the run
// was ended.
bool AsyncRecoveringAudioPlayer::accountReplay(double now) {
    const std::int64_t replayed = lastObservedFrame_ - producerConfirmedFrame();
    if (replayed < 0) return true;
    const std::optional<std::int64_t> sum = checked::add(replayedObservedFrames_, replayed);
    if (!sum) {
        exhaust(std::make_exception_ptr(BufferWindowError(BufferWindowError::Case::positionLimitReached)), now);
        return false;
    }
    replayedObservedFrames_ = *sum;
    return true;
}

// Rewinds the source to its confirmed frame and starts a new preparation. The optional preparer
// runs first, because it supplies the rebuilt commands, the chime choice and the host time for the
// start.
void AsyncRecoveringAudioPlayer::resumePreparation(double now) {
    std::optional<AudioRecoveryPreparation> preparation;
    std::uint64_t generation = 0;
    try {
        if (prepareRecovery_) preparation = prepareRecovery_(producerConfirmedFrame());
        generation = source_->rewindToConfirmed(outputBegan_ ? recoveryFadeFrames_ : 0,
                                                preparation && preparation->skipInterruptedChime,
                                                preparation ? preparation->rebuild : nullptr);
    } catch (...) {
        const std::exception_ptr error = std::current_exception();
        // Nothing changed yet: a capture the machine was too slow for is made again later.
        if (isSlowCapture(error)) {
            waitForRetry(error, now, true);
        } else {
            exhaust(error, now);
        }
        return;
    }
    // Must take over the source's new number: confirm and take refuse the old one from now on.
    generation_ = generation;
    recoveryHostTime_.reset();
    if (preparation) recoveryHostTime_ = preparation->hostTime;
    // The next session's frame zero is this frame. lastObservedFrame_ goes back with it, so that
    // replayed frames count as progress in playingStep.
    originFrame_ = producerConfirmedFrame();
    lastObservedFrame_ = originFrame_;
    nextAttemptAt_.reset();
    beginPreparation(now);
}

void AsyncRecoveringAudioPlayer::beginPreparation(double now) {
    state_ = State::preparing;
    preparationBegan_ = now;
    preparationProgressAt_ = now;
    // Takes the current count as the baseline, so that a change after this point, and not earlier
    // production, moves the timeout.
    preparationProduced_ = source_->statistics().producedFrames;
}

// Suspends the run until the gate reports an output, without spending a retry. A repeated call
// returns at once, which keeps the suspended retry time and avoids a second log entry.
void AsyncRecoveringAudioPlayer::waitForOutput(double now) {
    if (state_ == State::waitingForOutput) return;
    suspendedRetryAt_ = state_ == State::waiting ? nextAttemptAt_ : std::nullopt;
    if (evidence_) evidence_->end(source_.get(), AudioEvidenceOutputEnd::interrupted);
    dropSession();
    source_->invalidatePendingCommandUpdate();
    // Replay is counted here only when leaving playing. In waiting, waitAfterFailure has already
    // counted it, and a second time would double the sum.
    if (state_ == State::playing && !accountReplay(now)) return;
    nextAttemptAt_.reset();
    recoveryHostTime_.reset();
    state_ = State::waitingForOutput;
    record("waitingForOutput", now, producerConfirmedFrame());
}

// Ends the run for good and logs the error's description; tick does not throw it. The source is
// cancelled but kept, so its statistics and the confirmed frame can still be read.
void AsyncRecoveringAudioPlayer::exhaust(const std::exception_ptr& error, double now) {
    captureLastEvidence();
    if (evidence_) evidence_->end(source_.get(), AudioEvidenceOutputEnd::exhausted);
    dropSession();
    if (source_) source_->cancel();
    state_ = State::exhausted;
    nextAttemptAt_.reset();
    recoveryHostTime_.reset();
    suspendedRetryAt_.reset();
    repeatsTry_ = false;
    if (evidence_) evidence_->endRun(AudioEvidenceRunEnd::exhausted);
    record("exhausted", now, producerConfirmedFrame(), describeError(error));
}

void AsyncRecoveringAudioPlayer::dropSession() {
    if (!session_) return;
    session_->halt();
    session_.reset();
}

void AsyncRecoveringAudioPlayer::captureEvidence() {
    if (evidence_ && session_ && source_) evidence_->capture(*session_, *source_);
}

void AsyncRecoveringAudioPlayer::captureLastEvidence() {
    captureEvidence();
    if (!evidence_ || !session_) return;
    // This reading comes after the last service pass, and the sink counts the output's boundaries
    // up to it: the frame reported as observed must reach as far.
    const std::optional<PlaybackClockObservation>& heard = evidence_->core().lastObservation();
    // The last observation may come from an earlier session, whose frames must not push this
    // session's position forward; the epochs tell them apart.
    if (heard && heard->outputEpoch() == session_->outputEpoch()) {
        lastObservedFrame_ = std::max(lastObservedFrame_, heard->frame());
    }
}

void AsyncRecoveringAudioPlayer::publishUpdate() {
    if (!evidence_) return;
    if (const std::optional<AudioEvidenceUpdate> update = evidence_->drain(source_.get())) {
        evidence_->sink().evidenceUpdated(*update);
    }
}

void AsyncRecoveringAudioPlayer::record(std::string_view kind, double now, std::int64_t frame, std::string detail) {
    log_.record(RecoveryEvent{.kind = std::string(kind),
                              .monotonicTime = now,
                              .frame = frame,
                              .attempt = attempts_,
                              .detail = std::move(detail)});
}

// Before start there is no source, and the position is 0.
std::int64_t AsyncRecoveringAudioPlayer::producerConfirmedFrame() const {
    return source_ ? source_->statistics().confirmedFrame : 0;
}

// Without a configured gate the output counts as available.
bool AsyncRecoveringAudioPlayer::outputUnavailable() const { return outputAvailable_ && !outputAvailable_(); }

UUID AsyncRecoveringAudioPlayer::replaceFutureCommands(std::int64_t fromFrame, std::uint64_t generation,
                                                       const UUID& outputEpoch,
                                                       std::function<std::vector<PCMPlaybackCommand>()> build) {
    // The caller worked out fromFrame against one output's clock. Once that output has been
    // replaced or has stopped playing, the frame no longer fits, so the update is refused before
    // it reaches the source.
    if (state_ != State::playing || !session_ || session_->outputEpoch() != outputEpoch || generation != generation_) {
        throw AsyncCommandUpdateFailure(AsyncCommandUpdateFailure::Case::staleOutputClock);
    }
    return source_->replaceFutureCommands(fromFrame, generation, std::move(build));
}

UUID AsyncRecoveringAudioPlayer::reconcileUnpreparedCommands(std::uint64_t generation, const UUID& outputEpoch,
                                                             PCMCommandBuilder build) {
    // The same check as in replaceFutureCommands: state, session, epoch and generation must all
    // still be those the caller saw.
    if (state_ != State::playing || !session_ || session_->outputEpoch() != outputEpoch || generation != generation_) {
        throw AsyncCommandUpdateFailure(AsyncCommandUpdateFailure::Case::staleOutputClock);
    }
    return source_->reconcileUnpreparedCommands(generation, std::move(build));
}

void AsyncRecoveringAudioPlayer::invalidatePendingCommandUpdate() {
    if (source_) source_->invalidatePendingCommandUpdate();
}

std::optional<AsyncPCMStatistics> AsyncRecoveringAudioPlayer::sourceStatistics() const {
    if (!source_) return std::nullopt;
    return source_->statistics();
}

std::optional<AsyncCommandUpdateReceipt> AsyncRecoveringAudioPlayer::lastCommandUpdate() const {
    return source_ ? source_->lastCommandUpdate() : std::nullopt;
}

std::int64_t AsyncRecoveringAudioPlayer::confirmedFrame() const { return producerConfirmedFrame(); }

std::optional<AudioEvidenceDiagnostics> AsyncRecoveringAudioPlayer::evidenceDiagnostics() const {
    if (!evidence_) return std::nullopt;
    return evidence_->core().diagnostics();
}

// Lengthens the lead for a scheduled restart by the time the late preparation took, up to a
// maximum. With a maximum of 10, a normal lead of 2 and a preparation of 3 give 5. The outer max
// keeps a normal lead that is itself above the maximum.
double AsyncRecoveringAudioPlayer::recoveryStartLead(double normal) const {
    if (!missedStartPreparation_) return normal;
    return std::max(normal, std::min(normal + *missedStartPreparation_, maximumRecoveryStartLead));
}

}  // namespace sorvanti
