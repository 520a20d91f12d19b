#include "SorvantiAudio/Output/RecoveringAudioPlayer.h"

#include <algorithm>
#include <exception>
#include <string>
#include <utility>

#include "SorvantiCore/ErrorDescription.h"
#include "SorvantiSupport/CheckedMath.h"
#include "SorvantiSupport/NameTable.h"

namespace sorvanti {

namespace {

using State = RecoveryPlayerState;
using RF = RecoveryPlayerFailure;

constexpr names::OrderedNames<6> stateNames{"idle", "playing", "waiting", "exhausted", "finished", "cancelled"};

}  // namespace

std::string_view rawValue(RecoveryPlayerState state) { return stateNames[static_cast<std::size_t>(state)]; }

std::optional<RecoveryPlayerState> recoveryPlayerStateFromRawValue(std::string_view text) {
    return names::caseNamed<RecoveryPlayerState>(stateNames, text);
}

// The player's state, held by the player and (weakly) by every block source it hands out.
struct RecoveringAudioPlayer::Run {
    State state = State::idle;
    std::unique_ptr<BufferedAudioSession> session;
    RecoveryEventLog log;
    std::int64_t attempts = 0;
    std::int64_t successfulRecoveries = 0;
    std::int64_t originFrame = 0;
    std::int64_t lastObservedFrame = 0;
    std::int64_t confirmedFrame = 0;
    std::optional<double> nextAttemptAt;
    std::int64_t peakCheckpoints = 1;
    std::int64_t replayedObservedFrames = 0;
    std::int64_t totalFrames = 0;
    std::shared_ptr<PCMPlaybackMixer> mixer;
    SessionFactory factory;
    std::vector<double> retryDelays;
    std::int64_t recoveryFadeFrames = 0;
    std::map<std::int64_t, PCMPlaybackCheckpoint> saved;
    PCMPlaybackCheckpoint confirmed;
    std::optional<double> lastTime;
    double lastProgressAt = 0;
    // The fade of the output in progress.
    std::int64_t fadeFrames = 0;

    void checkTime(double now) const { checkRecoveryTime(now, lastTime); }

    void record(std::string_view kind, double now, std::int64_t frame, std::string detail = {}) {
        log.record(RecoveryEvent{.kind = std::string(kind),
                                 .monotonicTime = now,
                                 .frame = frame,
                                 .attempt = attempts,
                                 .detail = std::move(detail)});
    }

    // Renders the next block for the session: checkpoints after it and fades it in after a
    // restart. Runs inside the session's start or service, on the player's thread.
    std::vector<StereoFrame> renderBlock(std::int64_t frameCount) {
        const std::int64_t start = mixer->snapshot().renderedFrames;
        std::vector<StereoFrame> block = mixer->render(frameCount);
        PCMPlaybackCheckpoint checkpoint = mixer->checkpoint();
        const std::int64_t frame = checkpoint.renderedFrames();
        saved.insert_or_assign(frame, std::move(checkpoint));
        peakCheckpoints = std::max(peakCheckpoints, static_cast<std::int64_t>(saved.size()));
        if (fadeFrames > 0) {
            const auto fade = static_cast<double>(fadeFrames);
            for (std::size_t i = 0; i < block.size(); ++i) {
                const double position = static_cast<double>(start - originFrame) + static_cast<double>(i) + 1;
                if (position >= fade) break;  // gain 1 from here on
                const auto gain = static_cast<float>(std::min(position / fade, 1.0));
                block[i].left *= gain;
                block[i].right *= gain;
            }
        }
        return block;
    }

    void dropSession() {
        if (!session) return;
        session->halt();
        session.reset();
    }

    void observe() {
        lastObservedFrame = std::max(lastObservedFrame, originFrame + session->window().renderedFrames());
        auto above = saved.upper_bound(lastObservedFrame);
        if (above == saved.begin()) return;
        auto found = std::prev(above);
        confirmedFrame = found->first;
        confirmed = found->second;
        saved.erase(saved.begin(), found);
    }

    void startAttempt(double now, const std::weak_ptr<Run>& self) {
        try {
            mixer->restore(confirmed);
            originFrame = confirmedFrame;
            lastObservedFrame = confirmedFrame;
            saved.clear();
            saved.emplace(confirmedFrame, confirmed);
            fadeFrames = attempts >= 1 ? recoveryFadeFrames : 0;
            session = factory(totalFrames - originFrame, [self](std::int64_t frameCount) {
                const std::shared_ptr<Run> run = self.lock();
                if (!run) throw RF(RF::Case::invalidState);
                return run->renderBlock(frameCount);
            });
            if (!session) throw RF(RF::Case::invalidState);
            session->start(std::nullopt);
        } catch (...) {
            dropSession();
            handleFailure(std::current_exception(), now);
            return;
        }
        state = State::playing;
        nextAttemptAt.reset();
        lastProgressAt = now;
        if (attempts > 0) checked::saturatingIncrement(successfulRecoveries);
        record(attempts > 0 ? "recovered" : "started", now, originFrame);
    }

    void playingStep(double now) {
        const std::int64_t previous = lastObservedFrame;
        try {
            session->service();
            observe();
            if (lastObservedFrame > previous) lastProgressAt = now;
            if (session->window().isFinished()) {
                session->finish();
                state = State::finished;
                record("finished", now, lastObservedFrame);
                return;
            }
            // A device with a long I/O buffer renders nothing for that long between its cycles.
            if (now - lastProgressAt >= stallSeconds + session->outputIOBufferDuration()) throw RF(RF::Case::stalled);
        } catch (...) {
            const std::exception_ptr error = std::current_exception();
            observe();
            dropSession();
            handleFailure(error, now);
        }
    }

    void handleFailure(const std::exception_ptr& error, double now) {
        replayedObservedFrames = checked::saturatingAdd<std::int64_t>(
            replayedObservedFrames, std::max<std::int64_t>(0, lastObservedFrame - confirmedFrame));
        try {
            mixer->restore(confirmed);
        } catch (...) {
            state = State::exhausted;
            nextAttemptAt.reset();
            return;
        }
        saved.clear();
        saved.emplace(confirmedFrame, confirmed);
        record("interrupted", now, confirmedFrame, describeError(error));
        if (attempts < static_cast<std::int64_t>(retryDelays.size())) {
            state = State::waiting;
            nextAttemptAt = now + retryDelays[static_cast<std::size_t>(attempts)];
        } else {
            state = State::exhausted;
            nextAttemptAt.reset();
            record("retryBudgetExhausted", now, confirmedFrame);
        }
    }
};

RecoveringAudioPlayer::RecoveringAudioPlayer(std::shared_ptr<PCMPlaybackMixer> mixer, std::int64_t totalFrames,
                                             std::vector<double> retryDelays, std::int64_t recoveryFadeFrames,
                                             SessionFactory factory)
    : run_(std::make_shared<Run>()) {
    const bool valid = [&] {
        if (totalFrames < 1 || totalFrames > maximumTotalFrames || !mixer || !factory) return false;
        const PlaybackSnapshot snapshot = mixer->snapshot();
        if (snapshot.renderedFrames != 0 || snapshot.phase == PlaybackPhase::stopped) return false;
        if (!validRetryDelays(retryDelays)) return false;
        return recoveryFadeFrames >= 0 && recoveryFadeFrames <= mixer->sampleRate() * 10;
    }();
    if (!valid) throw RF(RF::Case::invalidConfiguration);
    Run& run = *run_;
    run.totalFrames = totalFrames;
    run.factory = std::move(factory);
    run.retryDelays = std::move(retryDelays);
    run.recoveryFadeFrames = recoveryFadeFrames;
    run.confirmed = mixer->checkpoint();
    run.saved.emplace(0, mixer->checkpoint());
    run.mixer = std::move(mixer);
}

RecoveringAudioPlayer::~RecoveringAudioPlayer() = default;

void RecoveringAudioPlayer::start(double now) {
    Run& run = *run_;
    if (run.state != State::idle) throw RF(RF::Case::invalidState);
    run.checkTime(now);
    run.lastTime = now;
    run.startAttempt(now, run_);
}

void RecoveringAudioPlayer::tick(double now) {
    Run& run = *run_;
    run.checkTime(now);
    run.lastTime = now;
    switch (run.state) {
    case State::playing: run.playingStep(now); break;
    case State::waiting:
        if (run.nextAttemptAt && now >= *run.nextAttemptAt) {
            checked::saturatingIncrement(run.attempts);
            run.startAttempt(now, run_);
        }
        break;
    case State::idle:
    case State::exhausted:
    case State::finished:
    case State::cancelled: break;
    }
}

void RecoveringAudioPlayer::cancel() {
    run_->dropSession();
    run_->nextAttemptAt.reset();
    run_->state = State::cancelled;
}

RecoveryPlayerState RecoveringAudioPlayer::state() const { return run_->state; }
BufferedAudioSession* RecoveringAudioPlayer::session() const { return run_->session.get(); }
const std::deque<RecoveryEvent>& RecoveringAudioPlayer::events() const { return run_->log.events(); }
std::int64_t RecoveringAudioPlayer::droppedEvents() const { return run_->log.droppedEvents(); }
std::int64_t RecoveringAudioPlayer::attempts() const { return run_->attempts; }
std::int64_t RecoveringAudioPlayer::successfulRecoveries() const { return run_->successfulRecoveries; }
std::int64_t RecoveringAudioPlayer::originFrame() const { return run_->originFrame; }
std::int64_t RecoveringAudioPlayer::lastObservedFrame() const { return run_->lastObservedFrame; }
std::int64_t RecoveringAudioPlayer::confirmedFrame() const { return run_->confirmedFrame; }
std::optional<double> RecoveringAudioPlayer::nextAttemptAt() const { return run_->nextAttemptAt; }
std::int64_t RecoveringAudioPlayer::peakCheckpoints() const { return run_->peakCheckpoints; }
std::int64_t RecoveringAudioPlayer::replayedObservedFrames() const { return run_->replayedObservedFrames; }
std::int64_t RecoveringAudioPlayer::totalFrames() const { return run_->totalFrames; }

std::vector<std::int64_t> RecoveringAudioPlayer::checkpointFrames() const {
    std::vector<std::int64_t> frames;
    frames.reserve(run_->saved.size());
    for (const auto& entry : run_->saved) frames.push_back(entry.first);
    return frames;
}

}  // namespace sorvanti
