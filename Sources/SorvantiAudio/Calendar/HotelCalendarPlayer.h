#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "SorvantiAudio/Calendar/HotelReleasePlanController.h"
#include "SorvantiAudio/Calendar/HotelReleaseUpdateTarget.h"
#include "SorvantiAudio/Output/AsyncRecoveringAudioPlayer.h"
#include "SorvantiAudio/Program/LocalHotelProgram.h"
#include "SorvantiCore/PlaybackClockMapping.h"
#include "SorvantiSupport/Clock.h"
#include "SorvantiSupport/Error.h"

namespace sorvanti {

// Raw values equal the case names.
enum class HotelCalendarState {
    idle,
    waitingForClock,
    waitingForRelease,
    updating,
    scheduled,
    draining,
    needsAttention,
    finished,
    cancelled
};

std::string_view rawValue(HotelCalendarState state);
// The case whose raw value is exactly `text`; none for any other text.
std::optional<HotelCalendarState> hotelCalendarState(std::string_view text);

// One recorded event: what happened, its reason or release ID (at most 512 characters) and the
// frame an applied command update took effect from, when known.
struct HotelCalendarEvent {
    std::string kind;
    std::string detail;
    std::optional<std::int64_t> cutoff;

    friend bool operator==(const HotelCalendarEvent&, const HotelCalendarEvent&) = default;
};

// Where the calendar player reads the output clock: a test function that gives the observation
// for a frame and output epoch of an offline session (it may throw), or the output device's own
// clock through the session.
struct HotelCalendarClock {
    using OfflineObservation = std::function<PlaybackClockObservation(std::int64_t frame, const UUID& outputEpoch)>;
    struct OfflineTest {
        OfflineObservation observe;
    };
    struct Native {};

    std::variant<OfflineTest, Native> source = Native{};

    static HotelCalendarClock offlineTest(OfflineObservation observe) { return {OfflineTest{std::move(observe)}}; }
    static HotelCalendarClock native() { return {Native{}}; }
};

// A release update offered to a player that plays a programme, not releases.
class HotelCalendarReleaseFailure : public Error {
    SORVANTI_ERROR_CASES(HotelCalendarReleaseFailure, releaseUpdatesNotEnabled)
};

// Plays a hotel's day-long calendar on one 48 kHz recovering audio player that it creates and
// owns. Two modes, fixed at construction:
// - release mode: a release plan controller owns the installed release, the wall-clock-to-frame
//   mapping and the rolling plan submissions; each tick ticks the audio player, hands the
//   controller a clock observation of the running output and mirrors the controller's state,
//   counters and mapping, recording an event whenever something changes;
// - programme mode: the player keeps its own mapping and clears and re-plans the not yet
//   prepared commands of one programme on a finite output.
// Events are kept in a log of 128 entries (oldest dropped and counted), details cut to 512
// characters, so a player that runs for months keeps a fixed footprint.
//
// Threads: not thread-safe; every operation on the owner's thread (the runtime loop). The
// recovery preparation runs when the audio player asks for it, on the same thread; the builds
// it and the plans hand out run later on the PCM producer's queue and use only captured copies.
// Not copyable or movable: the recovery preparation refers back to the player weakly.
class HotelCalendarPlayer final : public HotelReleaseUpdateTarget {
public:
    static constexpr std::size_t maximumEvents = 128;
    static constexpr std::size_t maximumDetailCharacters = 512;
    static constexpr std::int64_t sampleRate = 48000;
    using SessionFactory = AsyncRecoveringAudioPlayer::SessionFactory;
    using FiniteSessionFactory = AsyncRecoveringAudioPlayer::FiniteSessionFactory;

    // What every constructor shares: the clock, the two tolerances (seconds) of every mapping,
    // the evidence sink and clock handed to the audio player unchanged, and the audio player's
    // seams (its producer's executor and host clock; the host clock also times recoveries).
    struct Output {
        HotelCalendarClock clock;
        double wallTolerance;
        double audioTolerance;
        std::shared_ptr<AudioPlaybackEvidenceSink> evidenceSink;
        AudioPlaybackEvidenceClock evidenceClock = AudioPlaybackEvidenceClock::native();
        AsyncRecoveringAudioPlayer::Seams seams{};
    };
    // The release plan controller's limits and rolling plan, and the audio player's retry budget
    // renewal period.
    struct ReleasePlanning {
        HotelReleasePlanLimits limits;
        HotelReleaseRollingPlan rollingPlan;
        std::optional<double> retryResetAfterSeconds;
    };

    // Release mode over `extent` (the classic runtime's form), playing the release's programme
    // from `startingAt`. Throws, leaving nothing behind: the schedule window's error for
    // startingAt, PlaybackClockError invalidTolerance, the audio player's configuration errors,
    // the recovery scheduling's, and the controller's (HotelReleasePlanFailure retentionLimit
    // when the release does not fit the limits).
    HotelCalendarPlayer(const SelectedHotelRelease& release, WallInstant startingAt, const PlaybackExtent& extent,
                        const Output& output, const ReleasePlanning& planning, SessionFactory factory);
    // Release mode over `totalFrames` with the one-hour rolling plan renewed five minutes ahead
    // and no retry budget renewal; the factory is given the session's frame count.
    HotelCalendarPlayer(const SelectedHotelRelease& release, WallInstant startingAt, std::int64_t totalFrames,
                        const Output& output, const HotelReleasePlanLimits& limits, FiniteSessionFactory factory);
    // Programme mode over `totalFrames`, no retry budget renewal. Throws as above.
    HotelCalendarPlayer(const LocalHotelProgram& program, WallInstant startingAt, std::int64_t totalFrames,
                        const Output& output, FiniteSessionFactory factory);
    ~HotelCalendarPlayer() override;
    HotelCalendarPlayer(const HotelCalendarPlayer&) = delete;
    HotelCalendarPlayer& operator=(const HotelCalendarPlayer&) = delete;

    AsyncRecoveringAudioPlayer& audio() const { return *audio_; }
    HotelCalendarState state() const { return state_; }
    const std::deque<HotelCalendarEvent>& events() const { return events_; }
    std::int64_t droppedEvents() const { return droppedEvents_; }
    std::int64_t appliedPlans() const { return appliedPlans_; }
    std::int64_t clearedPlans() const { return clearedPlans_; }
    const std::optional<PlaybackClockMapping>& mapping() const { return mapping_; }
    const LocalHotelProgram& program() const { return *program_; }
    // The release plan controller of release mode (shared, for a chime release plan bridge over
    // the same plan); null in programme mode.
    const std::shared_ptr<HotelReleasePlanController>& releasePlanController() const { return releasePlans_; }

    // Release mode: the controller's; programme mode: none, `finite` and 0.
    std::optional<HotelReleaseSelection> installedReleasePlanSelection() const;
    HotelReleasePlanningCoverage planningCoverage() const;
    std::int64_t retainedReleaseCount() const;

    // Starts the audio player at uptime `now` (seconds). Throws RecoveryPlayerFailure
    // invalidState unless idle, and the audio player's start errors (the player stays idle).
    void start(double now);
    // One step: nothing while idle or cancelled; else the audio player's tick (whose failure
    // passes through and ends the step), then the mode's step. Release mode absorbs every
    // controller and clock problem into the state; programme mode fails the tick only when a new
    // clock mapping cannot be made.
    void tick(double now);
    // Cancels the controller (and with it the output) or the audio player; from then on ticks do
    // nothing.
    void cancel();

    // ---- HotelReleaseUpdateTarget (programme mode: none, or
    // HotelCalendarReleaseFailure releaseUpdatesNotEnabled) ----

    std::optional<HotelReleaseSelection> targetReleaseSelection() const override;
    std::optional<HotelReleaseSelection> observedReleaseSelection() const override;
    // The controller's observeSelection; its refusals pass through.
    void observeReleaseSelection(const HotelReleaseSelection& selection) override;
    // The controller's offer; its refusals pass through.
    void offerPreparedRelease(const SelectedHotelRelease& release) override;

    // The recovery preparation installed in the audio player (none with the offline test clock),
    // so that tests can call it outside a real recovery.
    const AsyncRecoveringAudioPlayer::RecoveryPreparer& recoveryPreparerForTesting() const { return preparer_; }

private:
    enum class UpdateKind { clear, plan };
    struct PendingUpdate {
        UUID id;
        UpdateKind kind;
    };

    // Programme mode with an extent: the construction every other one runs.
    HotelCalendarPlayer(const LocalHotelProgram& program, WallInstant startingAt, const PlaybackExtent& extent,
                        const Output& output, std::optional<double> retryResetAfterSeconds, SessionFactory factory);
    static AudioRecoveryPreparation prepareRecovery(HotelCalendarPlayer* self, std::int64_t restartFrame,
                                                    const Clock& hostClock);

    void record(std::string_view kind, std::optional<std::int64_t> cutoff, std::string_view detail);
    std::optional<PlaybackClockObservation> observation(BufferedAudioSession& session) const;
    void tickReleasePlans();

    // Programme scheduling (HotelCalendarProgramScheduling.cpp).
    void tickProgram(double now);
    void hold(const std::string& reason);
    void invalidate(const std::string& reason);
    void clearIfNeeded(const UUID& epoch, double now);
    void consumeReceipt(double now);
    bool canSubmit(double now) const;

    std::shared_ptr<AsyncRecoveringAudioPlayer> audio_;
    HotelCalendarState state_ = HotelCalendarState::idle;
    std::deque<HotelCalendarEvent> events_;
    std::int64_t droppedEvents_ = 0;
    std::int64_t appliedPlans_ = 0;
    std::int64_t clearedPlans_ = 0;
    std::optional<PlaybackClockMapping> mapping_;
    std::shared_ptr<HotelReleasePlanController> releasePlans_;
    // Shared with the builds in flight; never changed.
    std::shared_ptr<const LocalHotelProgram> program_;
    HotelCalendarClock clock_;
    double wallTolerance_;
    double audioTolerance_;
    std::optional<PendingUpdate> pending_;
    bool needsClear_ = false;
    bool needsPlan_ = true;
    double retryAt_ = 0;
    std::int64_t transitionRetries_ = 0;
    bool stoppedScheduling_ = false;
    std::optional<std::string> lastInvalidation_;
    bool invalidationActive_ = false;
    std::optional<PlaybackClockObservation> lastObservation_;
    // Points at this player until it is destroyed; the recovery preparation holds a copy.
    std::shared_ptr<HotelCalendarPlayer*> self_;
    AsyncRecoveringAudioPlayer::RecoveryPreparer preparer_;
};

}  // namespace sorvanti

// Hashes the raw text, so that equal states hash alike wherever the text is the key.
template <>
struct std::hash<sorvanti::HotelCalendarState> {
    std::size_t operator()(sorvanti::HotelCalendarState state) const noexcept {
        return std::hash<std::string_view>{}(sorvanti::rawValue(state));
    }
};
