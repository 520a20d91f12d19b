/*
 * Runs a hotel's calendar on one recovering audio player and, when built from a release, a plan
 * controller over the same player. Whether that controller exists selects the mode in each
 * operation: with it, a tick passes on a clock reading and copies back the controller's state;
 * without it, the programme scheduling does the work. Each tick steps the audio player first, so
 * the mode's step sees the output as it now stands. After an interruption the audio player calls
 * back for a host start time and a command builder. That callback reaches the player through a
 * shared cell which the destructor empties.
 */
#include "SorvantiAudio/Calendar/HotelCalendarPlayer.h"

#include <utility>

#include "SorvantiAudio/Calendar/RecoveringPlayerPlanTransport.h"
#include "SorvantiCore/BufferWindowError.h"
#include "SorvantiCore/HotelPlaybackReplanner.h"
#include "SorvantiCore/PlaybackPlannedStart.h"
#include "SorvantiSupport/CheckedMath.h"
#include "SorvantiSupport/NameTable.h"
#include "SorvantiSupport/Text.h"

namespace sorvanti {
namespace {

using State = HotelCalendarState;
using PlanState = HotelReleasePlanState;

// Indexed by the enum's numeric value, so the order here must follow HotelCalendarState exactly:
// draining is 5 and picks the sixth name. Inserting a state in one place only would shift the
// names after it.
constexpr names::OrderedNames<9> stateNames{"idle",      "waitingForClock", "waitingForRelease",
                                            "updating",  "scheduled",       "draining",
                                            "needsAttention", "finished",   "cancelled"};
// In seconds, like the preparation timeout below.
const std::vector<double> retryDelays{0.2, 0.5, 1.0};
constexpr std::int64_t readyCapacity = 16;
constexpr double preparationTimeout = 5.0;
// How far ahead of the capture a recovered output is scheduled to start, unless a slow
// preparation missed such a start (AsyncRecoveringAudioPlayer::recoveryStartLead).
constexpr double recoveryLead = 0.4;

// No plan state maps to idle, so once a release-mode tick has mirrored the controller the player
// cannot look startable again. The switch has no default, which lets a compiler warn when a plan
// state is added without a mapping.
State calendarState(PlanState state) {
    switch (state) {
        case PlanState::waitingForClock: return State::waitingForClock;
        case PlanState::waitingForPreparedRelease: return State::waitingForRelease;
        case PlanState::updating: return State::updating;
        case PlanState::scheduled: return State::scheduled;
        case PlanState::draining: return State::draining;
        case PlanState::finished: return State::finished;
        case PlanState::needsAttention: return State::needsAttention;
        case PlanState::cancelled: return State::cancelled;
    }
    // Reached only by a value outside the enumerators; it is reported as a problem and not as a
    // working state.
    return State::needsAttention;
}

// Prefers the clock given in the seams, so that recoveries are timed on the same clock the audio
// player was handed.
std::shared_ptr<const Clock> hostClockOf(const AsyncRecoveringAudioPlayer::Seams& seams) {
    if (seams.hostClock) return seams.hostClock;
    // The process's own clock, which lives for the whole run.
    return SystemClock::sharedPointer();
}

// A factory of finite sessions asked for the extent's frame count; a continuous extent breaks
// the contract of a finite player.
AsyncRecoveringAudioPlayer::SessionFactory finiteOnly(AsyncRecoveringAudioPlayer::FiniteSessionFactory factory) {
    // The extent is checked when a session is made, not when the factory is wrapped, so a
    // continuous extent fails at session creation and the wrapped factory is not called.
    return [factory = std::move(factory)](const PlaybackExtent& extent,
                                          BufferedAudioSession::AvailableProducer producer) {
        const std::optional<std::int64_t> end = extent.endFrame();
        if (!end) throw AsyncRecoveryFailure(AsyncRecoveryFailure::Case::sessionContractMismatch);
        return factory(*end, std::move(producer));
    };
}

// At 48000 frames a second, 172800000 frames are 3600 s and 14400000 frames are 300 s. The frame
// counts hold for that rate only and must change with it.
HotelCalendarPlayer::ReleasePlanning finitePlanning(const HotelReleasePlanLimits& limits) {
    // One hour of plan, renewed five minutes before it runs out.
    return {.limits = limits,
            .rollingPlan = HotelReleaseRollingPlan({.horizonFrames = 172800000, .refreshLeadFrames = 14400000}),
            .retryResetAfterSeconds = std::nullopt};
}

}  // namespace

std::string_view rawValue(HotelCalendarState state) { return stateNames[static_cast<std::size_t>(state)]; }

std::optional<HotelCalendarState> hotelCalendarState(std::string_view text) {
    return names::caseNamed<HotelCalendarState>(stateNames, text);
}

// Common base of the other constructors. The start and the tolerances are checked before the
// programme is copied or the audio player built, so bad arguments fail before there is any audio
// object to undo.
HotelCalendarPlayer::HotelCalendarPlayer(const LocalHotelProgram& program, WallInstant startingAt,
                                         const PlaybackExtent& extent, const Output& output,
                                         std::optional<double> retryResetAfterSeconds, SessionFactory factory)
    : clock_(output.clock), wallTolerance_(output.wallTolerance), audioTolerance_(output.audioTolerance),
      self_(std::make_shared<HotelCalendarPlayer*>(this)) {
    // Both only validate: the programme must answer for its start, the tolerances must do.
    (void)program.schedule().window(startingAt, startingAt + 1);
    (void)HotelPlaybackReplanner(program.schedule(), sampleRate, output.wallTolerance, output.audioTolerance);
    // One immutable copy, shared with the mixer factory and with the command builders. They
    // capture this pointer and not the player, so a build still in flight keeps its programme
    // alive after the player is gone.
    program_ = std::make_shared<const LocalHotelProgram>(program);

    // The mixer lambda keeps its own startingAt and programme, so each mixer it makes begins from
    // the same wall instant. A recovery fades in over the same number of frames as the programme's
    // startup.
    audio_ = std::make_shared<AsyncRecoveringAudioPlayer>(
        AsyncRecoveringAudioPlayer::Settings{.sampleRate = sampleRate,
                                             .extent = extent,
                                             .readyCapacity = readyCapacity,
                                             .retryDelays = retryDelays,
                                             .recoveryFadeFrames = program.definition().startupFadeFrames,
                                             .preparationTimeout = preparationTimeout,
                                             .retryResetAfterSeconds = retryResetAfterSeconds},
        [program = program_, startingAt] { return program->makeMixer(startingAt); }, output.evidenceSink,
        output.evidenceClock, std::move(factory), output.seams);

    // Recovery scheduling needs real host times, so it is set up only for the device clock. With
    // the offline test clock preparer_ stays empty.
    if (std::holds_alternative<HotelCalendarClock::Native>(clock_.source)) {
        // Captures the shared cell instead of this: the audio player is also held by the plan
        // transport, and callers can keep the controller, so the callback may outlive the player.
        // The host clock is captured as a shared pointer for the same reason.
        preparer_ = [self = self_, hostClock = hostClockOf(output.seams)](std::int64_t restartFrame) {
            return prepareRecovery(*self, restartFrame, *hostClock);
        };
        // No host-time reader: the audio player keeps its own.
        audio_->configureRecoveryScheduling({}, preparer_);
    }
}

// The delegated constructor must finish first because the transport needs audio_. The recovery
// callback is already installed by then, but it looks at releasePlans_ when called, so it still
// finds the controller set here. If creating the controller throws, the destructor runs, since the
// delegated constructor has completed, and empties the shared cell.
HotelCalendarPlayer::HotelCalendarPlayer(const SelectedHotelRelease& release, WallInstant startingAt,
                                         const PlaybackExtent& extent, const Output& output,
                                         const ReleasePlanning& planning, SessionFactory factory)
    : HotelCalendarPlayer(release.release.program(), startingAt, extent, output, planning.retryResetAfterSeconds,
                          std::move(factory)) {
    releasePlans_ = std::make_shared<HotelReleasePlanController>(
        release, std::make_shared<RecoveringPlayerPlanTransport>(audio_),
        HotelReleasePlanController::Settings{.limits = planning.limits,
                                             .rollingPlan = planning.rollingPlan,
                                             .wallTolerance = output.wallTolerance,
                                             .audioTolerance = output.audioTolerance});
}

HotelCalendarPlayer::HotelCalendarPlayer(const SelectedHotelRelease& release, WallInstant startingAt,
                                         std::int64_t totalFrames, const Output& output,
                                         const HotelReleasePlanLimits& limits, FiniteSessionFactory factory)
    : HotelCalendarPlayer(release, startingAt, PlaybackExtent::finite(totalFrames), output, finitePlanning(limits),
                          finiteOnly(std::move(factory))) {}

// Leaves releasePlans_ null, which is what puts the player in programme mode. The extent is finite
// here, as that mode's planning needs an end frame.
HotelCalendarPlayer::HotelCalendarPlayer(const LocalHotelProgram& program, WallInstant startingAt,
                                         std::int64_t totalFrames, const Output& output, FiniteSessionFactory factory)
    : HotelCalendarPlayer(program, startingAt, PlaybackExtent::finite(totalFrames), output, std::nullopt,
                          finiteOnly(std::move(factory))) {}

// Empties the cell that copies of the recovery callback share. A later recovery then fails with
// invalidState instead of following a dangling pointer.
HotelCalendarPlayer::~HotelCalendarPlayer() { *self_ = nullptr; }

// Pairs the restart frame with one future instant, expressed both as wall time for planning and as
// host time for the output. Both come from a single clock capture, so they cannot drift apart.
// With a lead of 0.4 s, restart frame 480000 is planned for the captured wall time plus 0.4 s, and
// hostTime names that same moment.
AudioRecoveryPreparation HotelCalendarPlayer::prepareRecovery(HotelCalendarPlayer* self, std::int64_t restartFrame,
                                                              const Clock& hostClock) {
    if (self == nullptr) throw RecoveryPlayerFailure(RecoveryPlayerFailure::Case::invalidState);
    const AudioHostClockBridge bridge = AudioHostClockBridge::capture(hostClock);
    const WallInstant plannedWall = bridge.wallTime() + self->audio_->recoveryStartLead(recoveryLead);
    const std::uint64_t hostTime = bridge.futureHostTime(plannedWall);
    const PlaybackExtent extent = self->audio_->extent();
    const PlaybackPlannedStart plannedStart(plannedWall, restartFrame, sampleRate, extent);

    PCMCommandBuilder rebuild;
    if (self->releasePlans_) {
        // The controller builds for the release plans it holds; program_ is only the programme the
        // player was constructed with and would miss later releases.
        rebuild = self->releasePlans_->recoveryCommands(plannedStart);
    } else {
        // Checked now, on the owner's thread, so the builder can carry a plain end frame and has
        // no need to ask the audio player when it runs.
        const std::optional<std::int64_t> end = extent.endFrame();
        if (!end) throw RecoveryPlayerFailure(RecoveryPlayerFailure::Case::invalidState);
        rebuild = [program = self->program_, plannedStart, end = *end](const PCMPlanningState& state) {
            // During a transition the builder returns no commands, as the rebuild does not plan
            // against a half-changed state.
            if (state.transitionInProgress) return std::vector<PCMPlaybackCommand>{};
            return program->reconcile(state, plannedStart, end);
        };
    }
    return AudioRecoveryPreparation{.hostTime = hostTime, .skipInterruptedChime = false, .rebuild = std::move(rebuild)};
}

std::optional<HotelReleaseSelection> HotelCalendarPlayer::installedReleasePlanSelection() const {
    if (!releasePlans_) return std::nullopt;
    return releasePlans_->installedPlanSelection();
}

HotelReleasePlanningCoverage HotelCalendarPlayer::planningCoverage() const {
    return releasePlans_ ? releasePlans_->planningCoverage() : HotelReleasePlanningCoverage::finite;
}

std::int64_t HotelCalendarPlayer::retainedReleaseCount() const {
    return releasePlans_ ? releasePlans_->retainedReleases() : 0;
}

std::optional<HotelReleaseSelection> HotelCalendarPlayer::targetReleaseSelection() const {
    if (!releasePlans_) return std::nullopt;
    return releasePlans_->targetSelection();
}

std::optional<HotelReleaseSelection> HotelCalendarPlayer::observedReleaseSelection() const {
    if (!releasePlans_) return std::nullopt;
    return releasePlans_->observedSelection();
}

void HotelCalendarPlayer::observeReleaseSelection(const HotelReleaseSelection& selection) {
    if (!releasePlans_) throw HotelCalendarReleaseFailure(HotelCalendarReleaseFailure::Case::releaseUpdatesNotEnabled);
    releasePlans_->observeSelection(selection);
}

void HotelCalendarPlayer::offerPreparedRelease(const SelectedHotelRelease& release) {
    if (!releasePlans_) throw HotelCalendarReleaseFailure(HotelCalendarReleaseFailure::Case::releaseUpdatesNotEnabled);
    releasePlans_->offer(release);
}

void HotelCalendarPlayer::start(double now) {
    if (state_ != State::idle) throw RecoveryPlayerFailure(RecoveryPlayerFailure::Case::invalidState);
    // Goes before the state change: if it throws, the state is still idle and start may be tried
    // again.
    audio_->start(now);
    state_ = State::waitingForClock;
}

// A finished player or one in needsAttention is still ticked, so the audio player keeps running
// and outstanding clears can complete.
void HotelCalendarPlayer::tick(double now) {
    if (state_ == State::idle || state_ == State::cancelled) return;
    audio_->tick(now);
    if (releasePlans_) {
        tickReleasePlans();
    } else {
        tickProgram(now);
    }
}

// Allowed in any state, also before start. In release mode the call goes to the controller alone,
// because cancelling it also cancels the output. Since the state does not return to idle, a
// cancelled player cannot be started again.
void HotelCalendarPlayer::cancel() {
    if (releasePlans_) {
        releasePlans_->cancel();
    } else {
        audio_->cancel();
    }
    pending_.reset();
    mapping_.reset();
    stoppedScheduling_ = true;
    state_ = State::cancelled;
}

// Makes room before appending, so the log does not exceed its limit even briefly: the 129th event
// drops the first and raises the dropped count to 1. That count stops at its maximum instead of
// wrapping.
void HotelCalendarPlayer::record(std::string_view kind, std::optional<std::int64_t> cutoff, std::string_view detail) {
    if (events_.size() >= maximumEvents) {
        events_.pop_front();
        checked::saturatingIncrement(droppedEvents_);
    }
    events_.push_back(HotelCalendarEvent{std::string(kind), text::prefixCharacters(detail, maximumDetailCharacters), cutoff});
}

// Gives the output's position in the audio player's frames, whatever session is running. Empty
// means that the device clock has no reading yet; an exception means that the reading is unusable.
// Callers treat requiresDeviceOutput apart from other failures, because waiting cannot cure a
// mismatch between clock and session.
std::optional<PlaybackClockObservation> HotelCalendarPlayer::observation(BufferedAudioSession& session) const {
    if (const auto* offline = std::get_if<HotelCalendarClock::OfflineTest>(&clock_.source)) {
        if (session.mode() != BufferedAudioSession::Mode::offline) {
            throw AudioHostClockFailure(AudioHostClockFailure::Case::requiresDeviceOutput);
        }
        const std::int64_t frame = audio_->lastObservedFrame();
        PlaybackClockObservation observed = offline->observe(frame, session.outputEpoch());
        // The test function must answer for exactly the frame and epoch it was asked about;
        // otherwise a mapping would be anchored to another position or output.
        if (observed.frame() != frame || observed.outputEpoch() != session.outputEpoch()) {
            throw PlaybackClockError(PlaybackClockError::Case::invalidObservation);
        }
        return observed;
    }
    const std::optional<NativeAudioClockReading> reading = session.readNativeClock();
    if (!reading) return std::nullopt;
    const std::int64_t sessionFrame = reading->observation.frame();
    const std::int64_t origin = audio_->originFrame();
    // Negative positions are refused before the addition, since the sum could hide them: -100 plus
    // origin 480000 would look like the valid frame 479900.
    if (sessionFrame < 0 || origin < 0) throw AudioHostClockFailure(AudioHostClockFailure::Case::invalidPlayerTime);
    // A session's frames are relative to its origin, so session frame 4800 with origin 480000
    // becomes 484800. An overflowing sum is reported instead of wrapping.
    const std::optional<std::int64_t> frame = checked::add(sessionFrame, origin);
    if (!frame) throw BufferWindowError(BufferWindowError::Case::positionLimitReached);
    return PlaybackClockObservation(reading->observation.wallTime(), reading->observation.uptime(), *frame,
                                    reading->observation.outputEpoch());
}

// Mirrors the controller after stepping it. A reading is taken only while a session is playing,
// but the controller is ticked in any case, so it also learns of ticks without a clock.
void HotelCalendarPlayer::tickReleasePlans() {
    HotelReleasePlanController& controller = *releasePlans_;
    std::optional<PlaybackClockObservation> observed;
    if (audio_->state() == AsyncRecoveryState::playing && audio_->session() != nullptr) {
        try {
            observed = observation(*audio_->session());
        } catch (const AudioHostClockFailure& failure) {
            // A device clock asked of an offline session (or the reverse) will never work.
            if (failure == AudioHostClockFailure::Case::requiresDeviceOutput) controller.recordFailure("clockModeMismatch");
        } catch (...) {
            // Any other clock trouble: the controller simply goes without a reading this tick.
        }
    }
    controller.tick(observed, audio_->generation());
    mapping_ = controller.mapping();
    // Compares totals, so several installs between two ticks give one event, naming the selection
    // installed last. Copying the total first keeps the next tick from recording the same change
    // again.
    if (controller.installedPlans() != appliedPlans_) {
        appliedPlans_ = controller.installedPlans();
        const std::optional<HotelReleaseSelection>& installed = controller.installedPlanSelection();
        record("releasePlanInstalled", std::nullopt, installed ? installed->currentReleaseID : std::string());
    }
    if (controller.clearedPlans() != clearedPlans_) {
        clearedPlans_ = controller.clearedPlans();
        record("unpreparedPlanCleared", std::nullopt, "");
    }
    // Remembered so that only entering needsAttention is recorded. A player stuck there for hours
    // adds one event and does not push the rest out of the log.
    const State previous = state_;
    state_ = calendarState(controller.state());
    if (state_ == State::needsAttention && previous != State::needsAttention) {
        record("needsAttention", std::nullopt, controller.failure().value_or(std::string()));
    }
}

}  // namespace sorvanti
