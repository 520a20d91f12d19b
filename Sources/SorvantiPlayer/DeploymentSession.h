#pragma once

#include <filesystem>
#include <memory>

#include "SorvantiAudio/Output/HeadphoneRouteMonitor.h"
#include "SorvantiJournal/AsyncEventJournal.h"
#include "SorvantiDelivery/Deployment/PreparedCompactDeployment.h"
#include "SorvantiPlaybackLogging/CompactCalendarPlayer.h"
#include "SorvantiPlaybackLogging/PlaybackJournalBridge.h"
#include "SorvantiPlayer/PlayerConfiguration.h"
#include "SorvantiSupport/Clock.h"

namespace sorvanti {

class AudioHardware;

// What a deployment session takes from its surroundings; the defaults are the site's: the
// system clock, the process-wide audio hardware, the default headphone inspection and the
// calendar player's own defaults.
struct DeploymentSessionSeams {
    std::shared_ptr<const Clock> clock;
    std::shared_ptr<AudioHardware> hardware;
    HeadphoneRouteMonitor::Inspect inspect;
    CompactCalendarSeams calendar{};
};

// One server-deployed compact release playing on the site's headphone output: a fresh run
// identity, the song journal ("journal" under the runtime root) with its evidence bridge, the
// headphone route monitor with its output admission, and the compact calendar player (chime
// journal "chime-journal"). A session is never restarted: a new deployment or a restart gets a
// new session.
//
// Output: the device is reserved through the admission at every output attempt; the session is
// audible ("headphoneDevice") only with the output policy headphoneJack, muted otherwise (also
// for headphoneJackTrial and without a policy). A reservation or session that fails only fails
// that attempt, which the audio player retries; a failed binding makes the monitor sample
// afresh.
//
// Threads: the runtime's polling thread only. The monitor inspects, the journal writes and the
// chime controllers work on their own queues; drained() is where the session waits for them.
class DeploymentSession {
public:
    static constexpr std::int64_t sampleRate = 48000;
    static constexpr double monitorInterval = 0.25;
    static constexpr double monitorMaximumAge = 1.0;

    // Builds, in order: the song journal (its errors pass through), the evidence bridge
    // (JournalError wrongIdentity, ...), the route monitor and admission, the calendar player.
    // When the player cannot be built, the monitor is stopped and the bridge finished before its
    // error passes on.
    DeploymentSession(VerifiedCompactDeployment deployment, const PlayerConfiguration& config,
                      const std::filesystem::path& root, const JournalLimits& storageLimits,
                      DeploymentSessionSeams seams = {});
    ~DeploymentSession();
    DeploymentSession(const DeploymentSession&) = delete;
    DeploymentSession& operator=(const DeploymentSession&) = delete;

    // headphoneDevice (audible) for the policy headphoneJack; mutedDevice for every other
    // policy and without one.
    static BufferedAudioSession::Mode outputMode(const std::optional<PlayerOutputPolicy>& policy);

    const VerifiedCompactDeployment& deployment() const { return deployment_; }
    std::int64_t generation() const { return deployment_.record.assignment.generation; }
    const UUID& runID() const { return runID_; }
    CompactCalendarPlayer& player() const { return *player_; }
    AsyncRecoveringAudioPlayer& audio() const { return player_->audio(); }
    CompactPlaybackLifecycle& lifecycle() const { return *player_->lifecycle(); }
    PlaybackJournalBridge& journal() const { return *journal_; }
    HeadphoneOutputAdmission& admission() const { return *admission_; }

    // The player's cancel, the monitor's stop, then the bridge's finish (no final feed or
    // observation). Repeatable.
    void cancel();
    // Flushes the lifecycle and the bridge; then true when the player's workers drained, the
    // monitor is idle and the bridge's save state is finished or failed.
    bool drained();
    // For the runtime's end, past its wait for the session: a song journal still writing is left
    // to its worker when the session goes, instead of being waited for.
    void leaveJournalBehindIfWriting() { songJournal_.leaveBehindIfWriting(); }

private:
    VerifiedCompactDeployment deployment_;
    UUID runID_;
    // Before every other holder of the journal, so that it goes last.
    OwnedEventJournal songJournal_;
    std::shared_ptr<PlaybackJournalBridge> journal_;
    std::shared_ptr<HeadphoneRouteMonitor> monitor_;
    std::unique_ptr<HeadphoneOutputAdmission> admission_;
    std::unique_ptr<CompactCalendarPlayer> player_;
};

}  // namespace sorvanti
