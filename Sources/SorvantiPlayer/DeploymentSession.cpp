/*
 * Assembles one playing deployment from a song journal, an evidence bridge, a route monitor with
 * its admission, and the calendar player that draws on them all. Each time the player wants
 * output, it calls back here: the admission says whether the device is available and reserves its
 * UID, and a new audio session is opened on it. Shutdown takes two steps: cancel() asks every part
 * to end, and drained() is then polled until they have.
 */
#include "SorvantiPlayer/DeploymentSession.h"

#include "SorvantiPlatform/AudioHardware.h"

namespace sorvanti {

namespace {

const JournalQueueLimits songQueueLimits() { return JournalQueueLimits(64, 1024, 4'194'304, 5.0); }
const PlaybackEvidenceLimits evidenceLimits() { return PlaybackEvidenceLimits(1024, 2'097'152, 256); }

}  // namespace

BufferedAudioSession::Mode DeploymentSession::outputMode(const std::optional<PlayerOutputPolicy>& policy) {
    return policy == PlayerOutputPolicy::headphoneJack ? BufferedAudioSession::Mode::headphoneDevice
                                                        : BufferedAudioSession::Mode::mutedDevice;
}

DeploymentSession::DeploymentSession(VerifiedCompactDeployment deployment, const PlayerConfiguration& config,
                                     const std::filesystem::path& root, const JournalLimits& storageLimits,
                                     DeploymentSessionSeams seams)
    : deployment_(std::move(deployment)), runID_(UUID::random()) {
    // The lambdas below copy this shared pointer, so the clock outlives whichever worker still
    // calls them.
    std::shared_ptr<const Clock> clock = seams.clock;
    if (!clock) clock = SystemClock::sharedPointer();
    const JournalIdentity identity{.hotelID = config.hotelID, .deviceID = config.deviceID};
    songJournal_.hold(
        std::make_shared<AsyncEventJournal>(root / "journal", identity, storageLimits, songQueueLimits(), *clock),
        clock);
    journal_ = std::make_shared<PlaybackJournalBridge>(identity, runID_, sampleRate, songJournal_.get(),
                                                       evidenceLimits());
    monitor_ = std::make_shared<HeadphoneRouteMonitor>(monitorInterval, monitorMaximumAge, seams.inspect,
                                                       [clock] { return clock->uptime(); });
    admission_ = std::make_unique<HeadphoneOutputAdmission>(monitor_);
    try {
        // A raw pointer is enough for the player's callbacks: admission_ is declared before
        // player_, so it is destroyed after it.
        HeadphoneOutputAdmission* admission = admission_.get();
        const BufferedAudioSession::Mode mode = outputMode(config.outputPolicy);
        // Reads the release from the member, because the constructor's parameter has already been
        // moved from.
        player_ = std::make_unique<CompactCalendarPlayer>(
            deployment_.release, clock->wallNow(), PlaybackExtent::continuous(),
            CompactCalendarJournal{.directory = root / "chime-journal",
                                   .identity = identity,
                                   .runID = runID_,
                                   .limits = storageLimits},
            journal_, [admission, clock] { return admission->isAvailable(clock->uptime()); },
            [admission, clock, mode, hardware = seams.hardware](const PlaybackExtent& extent,
                                                                BufferedAudioSession::AvailableProducer producer) {
                // The UID is reserved anew for each attempt, so a retry does not reuse the one
                // from a failed binding.
                const std::string uid = admission->reserveUID(clock->uptime());
                try {
                    return std::make_unique<BufferedAudioSession>(sampleRate, extent, mode, uid, 1.0F,
                                                                  std::move(producer), hardware);
                } catch (...) {
                    // Tells the admission that the reserved device could not be opened, then
                    // rethrows so that the player sees the attempt fail.
                    admission->bindingFailed();
                    throw;
                }
            },
            seams.calendar);
    } catch (...) {
        // A constructor that throws never gets its destructor body run, and cancel() needs a
        // player, so the two parts already started are ended here by hand.
        monitor_->stop();
        journal_->finish();
        throw;
    }
}

// The monitor queue and the chime workers hold only shared state, so dropping a session that did
// not drain never blocks on them; the song journal waits for a write under way unless it was
// left behind.
DeploymentSession::~DeploymentSession() = default;

void DeploymentSession::cancel() {
    player_->cancel();
    monitor_->stop();
    journal_->finish();
}

// Flushes first, so that the states read below take in work already handed over. It returns false
// instead of waiting for the workers to end, so the caller has to ask again.
bool DeploymentSession::drained() {
    player_->lifecycle()->flush();
    journal_->flush();
    if (!player_->workersDrained() || !monitor_->isIdle()) return false;
    const PlaybackJournalSaveState state = journal_->snapshot().saveState;
    // A failed save counts as drained too, since otherwise a broken journal would hold up the
    // shutdown for good.
    return state == PlaybackJournalSaveState::finished || state == PlaybackJournalSaveState::failed;
}

}  // namespace sorvanti
