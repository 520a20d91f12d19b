#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "SorvantiAudio/Calendar/HotelCalendarPlayer.h"
#include "SorvantiAudio/Output/HeadphoneRouteMonitor.h"
#include "SorvantiAudio/ReleaseStore/AsyncHotelReleaseStore.h"
#include "SorvantiDelivery/Download/AutomaticHotelReleaseUpdater.h"
#include "SorvantiDelivery/Status/AsyncDeviceStatusReporter.h"
#include "SorvantiJournal/AsyncEventJournal.h"
#include "SorvantiPlayer/LatestHealthWriter.h"
#include "SorvantiPlayer/PlayerConfiguration.h"
#include "SorvantiPlayer/PlayerHealth.h"
#include "SorvantiPlayer/PlayerRuntime.h"
#include "SorvantiPlayer/PlayerPolling.h"
#include "SorvantiPlayer/PlayerSignals.h"
#include "SorvantiPlaybackLogging/PlaybackJournalBridge.h"
#include "SorvantiSupport/Clock.h"

namespace sorvanti {

// What the classic runtime takes from its surroundings. The program uses the defaults; tests
// step time, render on simulated hardware and replace slow or failing parts.
struct ContinuousPlayerEnvironment {
    // Uptime (loop, deadlines, workers) and wall time (calendar, documents). Null: the system
    // clock (CLOCK_MONOTONIC and the real-time clock).
    std::shared_ptr<const Clock> clock;
    // Sleeps the calling thread for the given seconds. Null: nanosleep.
    std::function<void(double seconds)> sleep;
    // Free bytes of the file system holding a path; none when unknown. Null: statvfs. Its
    // errors fail the run.
    std::function<std::optional<std::int64_t>(const std::filesystem::path&)> freeSpace;
    // The audio hardware of the default-output check and of every output session. Null: the
    // process-wide hardware.
    std::shared_ptr<AudioHardware> hardware;
    // The audio player's producer executor and host clock (defaults as that player has them).
    AsyncRecoveringAudioPlayer::Seams audio;
    // How the status reporter starts its workers (default as it has it) and reads uptime
    // (default: the runtime's clock above).
    AsyncDeviceStatusReporter::Environment reporter;
    // Limits of the release store. None: 64 GiB per release, 32 releases, 32 staging entries and
    // 1 GiB kept free (tests on a small file system lower the reserve).
    std::optional<HotelReleaseLimits> storeLimits;
    // How the health writer saves a record. Null: savePrivate.
    LatestHealthWriter<PlayerHealth>::Write healthWrite;
};

// The classic runtime of the player: plays the release installed in its own release store
// (root/"player"), taking the first one from the configuration's download inbox when the store
// has none; journals what was heard (root/"journal"); with a credential and a known download
// receipt keeps the release current through the automatic updater and reports status
// (root/"status"); writes "health.json", "inspection.json" and "last-run.json" (PlayerHealth).
// The root is bound to the configuration by "player-identity.json": the configuration with
// schema version 1 and without its credential path.
//
// run() polls on the calling thread: every pass ticks the updater, the headphone admission and
// the calendar player, flushes the journal bridge and follows the output clock; a status
// snapshot goes to the reporter every 15 s and a health record to the writer every 5 s. It ends
// on a stop request, at the end of the duration or on a failure, then shuts every worker down
// in order, each wait bounded by its deadline; a worker that misses its deadline is left behind,
// and the runtime's end never waits for it.
//
// Threads: construction, run() and every view on one thread (the program's main thread); the
// components it builds run their own queues and are only polled. Not copyable.
class ContinuousPlayer final : public PlayerRuntime {
public:
    // Where the playing release came from.
    static constexpr std::string_view sourceNone = "none";
    static constexpr std::string_view sourceLocalSelection = "localSelection";
    static constexpr std::string_view sourceCompleteLocalInbox = "completeLocalInbox";

    // Makes the root private, binds it to the configuration's identity and opens the release
    // store. Throws the private files' codes (PlayerFailure "unsafe_directory",
    // "unreadable_configuration", ...), PlayerFailure "runtime_identity_mismatch", JsonError of
    // an identity document that does not decode, and the store's construction errors.
    ContinuousPlayer(const PlayerConfiguration& configuration, PlayerSignals& signals,
                     ContinuousPlayerEnvironment environment = {});
    ~ContinuousPlayer() override;
    ContinuousPlayer(const ContinuousPlayer&) = delete;
    ContinuousPlayer& operator=(const ContinuousPlayer&) = delete;

    // Bootstraps, then inspects (writes "inspection.json" and closes the store) or plays until
    // the stop request, `seconds` of uptime after the loop began, or a failure. Returns after a
    // successful inspection or a clean shutdown; otherwise throws PlayerFailure: the failure's
    // code ("player_failure" for an error of a component), or "signal"/"duration" when the
    // shutdown after a normal end was not clean. Call once.
    void run(std::optional<double> seconds, bool inspect) override;

    // Runs one store operation to its end: PlayerFailure "stop_during_startup" on a stop
    // request, "worker_deadline" after 30 s (both cancel the task first), "local_storage_failed"
    // unless it completed; the admission error passes through.
    HotelReleaseOperationResult complete(const HotelReleaseOperation& operation);
    // Establishes the release to play: the store's selection, or the inbox's release installed
    // into an empty store. Throws the codes of complete(), "selection_unavailable",
    // "initial_download_required", "local_release_invalid", and the inbox request's error.
    SelectedHotelRelease bootstrap();
    // Stops everything in order and says whether it all ended cleanly; writes the final health
    // and "last-run.json". Never throws.
    bool shutdown(const std::string& reason);

    // Follows the output clock and the installed plan. Never throws.
    void observe();
    // The device status as the server is told it. Never throws.
    DeviceStatusSnapshot snapshot(bool stopped) const;
    // The runtime's health record. Never throws.
    PlayerHealth health(const std::string& phase, std::optional<std::string> reason = std::nullopt,
                        std::optional<bool> drained = std::nullopt,
                        std::optional<bool> acknowledged = std::nullopt) const;

    // ---- Views ----
    const UUID& runID() const { return runID_; }
    const std::filesystem::path& root() const { return root_; }
    const std::string& initialSource() const { return initialSource_; }
    bool networkIssue() const { return networkIssue_; }
    const JournalLimits& journalLimits() const { return journalLimits_; }
    const std::optional<DownloadedHotelReleaseReceipt>& receipt() const { return receipt_; }
    const std::shared_ptr<AsyncHotelReleaseStore>& store() const { return store_; }
    const std::shared_ptr<HotelCalendarPlayer>& controller() const { return controller_; }
    const std::shared_ptr<PlaybackJournalBridge>& journal() const { return journal_; }
    const std::unique_ptr<AutomaticHotelReleaseUpdater>& updater() const { return updater_; }
    const std::unique_ptr<AsyncDeviceStatusReporter>& reporter() const { return reporter_; }
    const std::shared_ptr<HeadphoneOutputAdmission>& headphone() const { return headphone_; }
    const std::optional<DevicePlanStatus>& plan() const { return plan_; }
    const std::optional<DeviceOutputStatus>& output() const { return output_; }
    // The UID of the built-in speaker found by the output check; none with a headphone policy.
    const std::optional<std::string>& speakerUID() const { return speakerUID_; }

    // The trial journal limits and the standard ones.
    static JournalLimits trialJournalLimits();
    static JournalLimits standardJournalLimits();
    // Free bytes a trial needs on the root's file system: the journal's largest database, its
    // reserve and 16 MiB.
    std::int64_t trialHeadroom() const;

private:
    double uptime() const;
    void sleep(double seconds) const;
    // The audio player's observed frame as the output of `epoch`'s, once it has played.
    void followObservedFrame(const UUID& epoch);
    bool stopRequested() const { return signals_.requested(); }
    // The store's worker is closed or failed.
    bool storeEnded() const;
    // Polls `done` every 0.01 s; false when `seconds` passed first.
    bool waitUntil(const std::function<bool()>& done, double seconds);

    void inspect();
    void startPlayback(const SelectedHotelRelease& release);
    void checkOutput();
    void buildDelivery();
    HotelCalendarPlayer::SessionFactory sessionFactory() const;
    void loop(std::optional<double> seconds);
    void pass(double now, double& nextStatus, double& nextHealth);
    bool drained();
    [[noreturn]] void fail(const std::exception_ptr& error);

    PlayerConfiguration config_;
    std::filesystem::path root_;
    PlayerSignals& signals_;
    ContinuousPlayerEnvironment environment_;
    PlayerPolling polling_;
    UUID runID_;
    double begin_ = 0;
    // Uptime read once after the calendar player started.
    double loopStart_ = 0;
    std::shared_ptr<AsyncHotelReleaseStore> store_;
    JournalLimits journalLimits_;
    // Before every other holder of the journal, so that it goes last.
    OwnedEventJournal eventJournal_;
    std::shared_ptr<PlaybackJournalBridge> journal_;
    std::shared_ptr<HotelCalendarPlayer> controller_;
    std::unique_ptr<AutomaticHotelReleaseUpdater> updater_;
    std::unique_ptr<AsyncDeviceStatusReporter> reporter_;
    std::optional<DownloadedHotelReleaseReceipt> receipt_;
    std::string initialSource_{sourceNone};
    bool networkIssue_ = false;
    std::optional<DevicePlanStatus> plan_;
    std::optional<DeviceOutputStatus> output_;
    std::optional<UUID> lastEpoch_;
    std::optional<HotelReleaseSelection> lastPlan_;
    std::unique_ptr<LatestHealthWriter<PlayerHealth>> writer_;
    std::shared_ptr<HeadphoneOutputAdmission> headphone_;
    std::optional<std::string> speakerUID_;
};

}  // namespace sorvanti
