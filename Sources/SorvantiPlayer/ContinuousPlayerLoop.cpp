/*
 * Runs the player on the calling thread: loop() repeats pass() until a stop request, the end of
 * the duration or an exception, then hands over to shutdown(). Each pass moves the components
 * forward first and reports afterwards, so reports describe the state just reached. Once the
 * passes have ended, the waits in shutdown() must do the ticking and flushing themselves, which is
 * why drained() and the acknowledgement wait do more than test a condition.
 */
#include "SorvantiPlayer/ContinuousPlayer.h"

#include "SorvantiDelivery/Download/AutomaticHotelReleaseUpdater.h"
#include "SorvantiPlayer/PlayerFailure.h"
#include "SorvantiPlayer/PlayerPrivateFiles.h"

namespace sorvanti {
namespace {

constexpr double passSleep = 0.005;
constexpr double waitingForOutputSleep = 0.05;
constexpr double statusInterval = 15;
constexpr double healthInterval = 5;
// Each wait in shutdown() has its own limit in seconds: together at most 15 + 10 + 2 + 5 + 5 = 37
// s of polling, with the time of the calls between them on top.
constexpr double drainDeadline = 15;
constexpr double storeCloseDeadline = 10;
constexpr double acknowledgementWait = 2;
constexpr double statusSenderDeadline = 5;
constexpr double healthFlushDeadline = 5;

}  // namespace

// Needs the calendar player, the journal bridge and loopStart_ in place, since the passes use them
// unconditionally.
void ContinuousPlayer::loop(std::optional<double> seconds) {
    // Both due times start at the loop's start, so the first pass already reports.
    double nextStatus = loopStart_;
    double nextHealth = loopStart_;
    if (!stopRequested()) {
        while (true) {
            const double now = uptime();
            // Checked before the pass, so a duration of 0 runs no pass and goes straight to
            // shutdown.
            if (seconds && now - loopStart_ >= *seconds) break;
            try {
                pass(now, nextStatus, nextHealth);
            } catch (...) {
                fail(std::current_exception());
            }
            sleep(controller_->audio().state() == AsyncRecoveryState::waitingForOutput ? waitingForOutputSleep
                                                                                        : passSleep);
            if (stopRequested()) break;
        }
    }
    // The request is read again here: one that arrives just as the duration ends counts as
    // "signal".
    const std::string reason = stopRequested() ? "signal" : "duration";
    if (!shutdown(reason)) throw PlayerFailure(reason);
}

// The order matters: headphone admission is ticked before the calendar player and sees the audio
// state the previous pass left, and observe() follows both so that the reports below use fresh
// frames.
void ContinuousPlayer::pass(double now, double& nextStatus, double& nextHealth) {
    if (updater_) updater_->tick(now);
    if (headphone_) headphone_->tick(now, controller_->audio().state());
    controller_->tick(now);
    journal_->flush();
    observe();
    if (now >= nextStatus) {
        if (reporter_) reporter_->submit(snapshot(false), now);
        // Counted from this pass, not from the missed due time, so a delay causes no burst: due at
        // 15 s but run at 17 s, the next is due at 32 s.
        nextStatus = now + statusInterval;
    }
    if (reporter_) reporter_->tick(now);
    if (now >= nextHealth) {
        if (writer_) writer_->submit(health("running"));
        nextHealth = now + healthInterval;
    }
    // Tested last, so the pass that finds the audio ended has still flushed the journal and
    // offered its reports.
    const AsyncRecoveryState state = controller_->audio().state();
    if (state == AsyncRecoveryState::exhausted || state == AsyncRecoveryState::finished) {
        throw PlayerFailure("audio_unavailable");
    }
}

// Each poll also advances the updater and the journal, which would otherwise stand still now that
// no pass runs.
bool ContinuousPlayer::drained() {
    if (updater_) updater_->tick(uptime());
    if (journal_) journal_->flush();
    if (updater_ && !updater_->isQuiescent()) return false;
    if (controller_) {
        const std::optional<AsyncPCMStatistics> statistics = controller_->audio().sourceStatistics();
        if (statistics && statistics->workerActive) return false;
    }
    if (headphone_ && !headphone_->monitor()->isIdle()) return false;
    if (journal_) {
        const PlaybackJournalSaveState state = journal_->snapshot().saveState;
        // A failed save ends the wait as well, since waiting longer would not help; shutdown()
        // then marks the run as not clean.
        if (state != PlaybackJournalSaveState::finished && state != PlaybackJournalSaveState::failed) return false;
    }
    return true;
}

bool ContinuousPlayer::shutdown(const std::string& reason) {
    bool clean = true;
    try {
        // Records the current epoch while the session still exists; the observe() after the cancel
        // needs it to attribute the last clock reading.
        observe();

        // Stop producing. The output's last clock reading, as it stops, counts as observed.
        if (controller_) controller_->cancel();
        observe();
        if (headphone_) headphone_->monitor()->stop();
        if (journal_) journal_->finish();
        if (updater_) updater_->stop();

        clean = waitUntil([this] { return drained(); }, drainDeadline);
        // A write held up on a starved machine (SQLite rereading what reclaim dropped) may last
        // far beyond the deadline.
        eventJournal_.leaveBehindIfWriting();

        // Asked to finish only after the drain wait, and cancelled only if it then overruns its
        // own limit.
        store_->finish();
        if (!waitUntil([this] { return storeEnded(); }, storeCloseDeadline)) {
            store_->cancelAndClose();
            clean = false;
        }
        if (journal_ && journal_->snapshot().saveState == PlaybackJournalSaveState::failed) {
            clean = false;
        } else {
            const AsyncReleaseSnapshot store = store_->snapshot();
            if (store.heldTasks != 0 || !storeEnded()) clean = false;
        }
    } catch (...) {
        clean = false;
    }

    std::optional<bool> acknowledged;
    if (reporter_) {
        try {
            std::optional<UUID> submission;
            try {
                submission = reporter_->submit(snapshot(true), uptime());
                // The last report may not wait out the interval after the previous one.
                reporter_->expedite();
            } catch (...) {
                // No random identifier: the final report is simply not acknowledged.
            }
            waitUntil(
                [&] {
                    if (reporter_->lastAcknowledgedSubmission() == submission) return true;
                    reporter_->tick(uptime());
                    return false;
                },
                acknowledgementWait);
            // An empty submission does not count as acknowledged. A missing acknowledgement is
            // recorded but leaves the shutdown clean.
            acknowledged = submission && submission == reporter_->lastAcknowledgedSubmission();
            reporter_->stop();
            if (!waitUntil([this] { return !reporter_->workerActive(); }, statusSenderDeadline)) clean = false;
        } catch (...) {
            clean = false;
        }
    }

    if (writer_) {
        // A record still being written past the deadline is left behind: it never lands after
        // the last one, which says the run stopped.
        if (!waitUntil([this] { return writer_->idle(); }, healthFlushDeadline)) clean = false;
        if (writer_->failed()) clean = false;
        try {
            writer_->finish(health("stopped", reason, clean, acknowledged));
        } catch (...) {
            clean = false;
        }
    }

    try {
        // Written after the health writer has finished, so unlike that last record it also shows a
        // failure of the writer's finish.
        savePrivate(health("stopped", reason, clean, acknowledged), root_ / "last-run.json");
    } catch (...) {
        clean = false;
    }
    return clean;
}

}  // namespace sorvanti
