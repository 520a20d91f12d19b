#include "SorvantiPlayer/ContinuousPlayer.h"

#include <limits>

#include "SorvantiAudio/Output/OutputDeviceInfo.h"
#include "SorvantiDelivery/Download/AutomaticHotelReleaseUpdater.h"
#include "SorvantiPlayer/PlayerFailure.h"
#include "SorvantiPlayer/PlayerPrivateFiles.h"
#include "SorvantiSupport/FileSystem.h"

namespace sorvanti {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t mebibyte = std::int64_t{1} << 20;
constexpr std::int64_t gibibyte = std::int64_t{1} << 30;
constexpr double pollStep = 0.01;
constexpr double startupDeadline = 30;
constexpr std::string_view builtInSpeakerUID = "BuiltInSpeakerDevice";

// The environment's clock and sleep where it gives them, the system's otherwise.
PlayerPolling pollingOf(const ContinuousPlayerEnvironment& environment) {
    PlayerPolling polling = PlayerPolling::system();
    if (environment.clock) polling.clock = environment.clock;
    if (environment.sleep) polling.sleep = environment.sleep;
    return polling;
}

std::optional<std::int64_t> statvfsFreeSpace(const fs::path& path) {
    const std::uint64_t free = posix::freeSpace(path);
    if (free > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return std::numeric_limits<std::int64_t>::max();
    }
    return static_cast<std::int64_t>(free);
}

}  // namespace

JournalLimits ContinuousPlayer::trialJournalLimits() {
    return JournalLimits(400000, 256 * mebibyte, 512 * mebibyte, gibibyte);
}

JournalLimits ContinuousPlayer::standardJournalLimits() {
    return JournalLimits(100000, 64 * mebibyte, 128 * mebibyte, 256 * mebibyte);
}

std::int64_t ContinuousPlayer::trialHeadroom() const {
    return journalLimits_.maximumDatabaseBytes() + journalLimits_.reserveFreeBytes() + 16 * mebibyte;
}

ContinuousPlayer::ContinuousPlayer(const PlayerConfiguration& configuration, PlayerSignals& signals,
                                   ContinuousPlayerEnvironment environment)
    : config_(configuration),
      root_(configuration.root),
      signals_(signals),
      environment_(std::move(environment)),
      polling_(pollingOf(environment_)),
      runID_(UUID::random()),
      begin_(polling_.clock->uptime()),
      journalLimits_(configuration.outputPolicy == PlayerOutputPolicy::headphoneJackTrial ? trialJournalLimits()
                                                                                           : standardJournalLimits()) {
    privateDirectory(root_);
    PlayerConfiguration expected = config_;
    expected.schemaVersion = 1;
    expected.credentialPath.reset();
    const fs::path identity = root_ / "player-identity.json";
    std::error_code error;
    if (fs::symlink_status(identity, error).type() == fs::file_type::not_found) {
        savePrivate(expected, identity);
    } else if (readPrivate<PlayerConfiguration>(identity) != expected) {
        throw PlayerFailure("runtime_identity_mismatch");
    }
    store_ = std::make_shared<AsyncHotelReleaseStore>(root_ / "player", config_.hotelID,
                                                      environment_.storeLimits.value_or(HotelReleaseLimits::standard()),
                                                      ReleaseQueueLimits(4, 4 * mebibyte));
}

ContinuousPlayer::~ContinuousPlayer() = default;

double ContinuousPlayer::uptime() const { return polling_.uptime(); }

bool ContinuousPlayer::storeEnded() const {
    const ReleaseWorkerState state = store_->snapshot().state;
    return state == ReleaseWorkerState::closed || state == ReleaseWorkerState::failed;
}

void ContinuousPlayer::sleep(double seconds) const { polling_.sleep(seconds); }

bool ContinuousPlayer::waitUntil(const std::function<bool()>& done, double seconds) {
    const double deadline = uptime() + seconds;
    while (!done()) {
        if (uptime() >= deadline) return false;
        sleep(pollStep);
    }
    return true;
}

HotelReleaseOperationResult ContinuousPlayer::complete(const HotelReleaseOperation& operation) {
    const UUID task = store_->submit(operation);
    const double deadline = uptime() + startupDeadline;
    while (true) {
        if (std::optional<ReleaseTaskOutcome> outcome = store_->takeResult(task)) {
            if (auto* completed = std::get_if<ReleaseTaskOutcome::Completed>(&outcome->value)) {
                return completed->result;
            }
            throw PlayerFailure("local_storage_failed");
        }
        if (stopRequested()) {
            store_->cancel(task);
            throw PlayerFailure("stop_during_startup");
        }
        if (uptime() >= deadline) {
            store_->cancel(task);
            throw PlayerFailure("worker_deadline");
        }
        sleep(pollStep);
    }
}

SelectedHotelRelease ContinuousPlayer::bootstrap() {
    const double deadline = uptime() + startupDeadline;
    while (store_->snapshot().state == ReleaseWorkerState::opening) {
        if (stopRequested()) throw PlayerFailure("stop_during_startup");
        if (uptime() >= deadline) throw PlayerFailure("worker_deadline");
        sleep(pollStep);
    }
    const DownloadedHotelReleaseRequest request(config_.inbox, config_.deviceID, config_.serverURL);

    const HotelReleaseOperationResult read = complete(HotelReleaseOperation::readSelection());
    const auto* observed = std::get_if<HotelReleaseOperationResult::Observed>(&read.payload);
    if (observed == nullptr) throw PlayerFailure("selection_unavailable");
    HotelReleaseSelection selection;
    if (observed->selection) {
        selection = *observed->selection;
        initialSource_ = sourceLocalSelection;
    } else {
        const HotelReleaseOperationResult installed =
            complete(HotelReleaseOperation::installDownloaded(request, std::nullopt));
        const auto* downloaded = std::get_if<HotelReleaseOperationResult::Downloaded>(&installed.payload);
        if (downloaded == nullptr) throw PlayerFailure("initial_download_required");
        receipt_ = downloaded->receipt;
        selection = downloaded->receipt.selection;
        initialSource_ = sourceCompleteLocalInbox;
    }

    const HotelReleaseOperationResult preparation = complete(
        HotelReleaseOperation::prepareSelected(selection, HotelReleasePreparationLimits(2 * mebibyte)));
    const auto* prepared = std::get_if<HotelReleaseOperationResult::Prepared>(&preparation.payload);
    if (prepared == nullptr) throw PlayerFailure("local_release_invalid");

    if (!receipt_) {
        try {
            const HotelReleaseOperationResult known = complete(HotelReleaseOperation::readDownloadedReceipt(request));
            if (const auto* found = std::get_if<HotelReleaseOperationResult::DownloadedReceipt>(&known.payload)) {
                receipt_ = found->receipt;
            }
        } catch (...) {
            // Playback does not depend on the delivery side; the health reports it.
            networkIssue_ = true;
        }
    }
    return prepared->release;
}

void ContinuousPlayer::run(std::optional<double> seconds, bool inspectOnly) {
    try {
        const SelectedHotelRelease release = bootstrap();
        if (inspectOnly) {
            inspect();
            return;
        }
        startPlayback(release);
    } catch (...) {
        fail(std::current_exception());
    }
    loop(seconds);
}

void ContinuousPlayer::fail(const std::exception_ptr& error) {
    std::string code = "player_failure";
    try {
        std::rethrow_exception(error);
    } catch (const PlayerFailure& failure) {
        code = failure.code;
    } catch (...) {
    }
    shutdown(code);
    throw PlayerFailure(code);
}

void ContinuousPlayer::inspect() {
    savePrivate(health("inspected"), root_ / "inspection.json");
    store_->finish();
    if (!waitUntil([this] { return storeEnded(); }, startupDeadline)) throw PlayerFailure("worker_deadline");
}

void ContinuousPlayer::checkOutput() {
    if (!config_.outputPolicy) {
        const OutputDeviceInfo device = environment_.hardware ? OutputDeviceInfo::systemDefault(*environment_.hardware)
                                                              : OutputDeviceInfo::systemDefault();
        if (!device.isBuiltIn() || device.uid != builtInSpeakerUID) throw PlayerFailure("builtin_output_required");
        speakerUID_ = device.uid;
        return;
    }
    if (*config_.outputPolicy == PlayerOutputPolicy::headphoneJackTrial) {
        const std::optional<std::int64_t> free =
            environment_.freeSpace ? environment_.freeSpace(root_) : statvfsFreeSpace(root_);
        if (!free || *free < trialHeadroom()) throw PlayerFailure("trial_journal_disk_headroom_required");
    }
    HeadphoneRouteMonitor::Inspect inspection;
    if (const std::shared_ptr<AudioHardware> hardware = environment_.hardware) {
        inspection = [hardware] { return HeadphoneOutputInspection::capture(*hardware); };
    }
    auto monitor = std::make_shared<HeadphoneRouteMonitor>(0.25, 1.0, std::move(inspection),
                                                           [clock = polling_.clock] { return clock->uptime(); });
    headphone_ = std::make_shared<HeadphoneOutputAdmission>(std::move(monitor));
}

HotelCalendarPlayer::SessionFactory ContinuousPlayer::sessionFactory() const {
    const BufferedAudioSession::Mode mode = config_.outputPolicy == PlayerOutputPolicy::headphoneJackTrial
                                                ? BufferedAudioSession::Mode::headphoneTrialDevice
                                                : BufferedAudioSession::Mode::mutedDevice;
    return [admission = headphone_, speaker = speakerUID_, mode, clock = polling_.clock, hardware = environment_.hardware](
               const PlaybackExtent& extent, BufferedAudioSession::AvailableProducer producer) {
        std::string device;
        if (admission) {
            device = admission->reserveUID(clock->uptime());
        } else if (speaker) {
            device = *speaker;
        } else {
            throw OutputDeviceFailure(OutputDeviceFailure::Case::unavailable);
        }
        try {
            return std::make_unique<BufferedAudioSession>(HotelCalendarPlayer::sampleRate, extent, mode, device, 1.0f,
                                                          std::move(producer), hardware);
        } catch (const OutputDeviceFailure& failure) {
            // The route sample that named this device is no longer to be trusted.
            if (admission && failure.errorCase() == OutputDeviceFailure::Case::unavailable) admission->bindingFailed();
            throw;
        }
    };
}

void ContinuousPlayer::buildDelivery() {
    if (!receipt_ || networkIssue_) {
        networkIssue_ = true;
        return;
    }
    const DownloadedHotelReleaseRequest request(config_.inbox, config_.deviceID, config_.serverURL);
    const fs::path credential = *config_.credentialPath;
    try {
        updater_ = std::make_unique<AutomaticHotelReleaseUpdater>(store_, controller_, request, credential, *receipt_,
                                                                  DevicePollingPolicy({.interval = 60, .initialRetry = 5, .maximumRetry = 300}));
    } catch (...) {
        // Playback goes on without updates; the health and status report the issue.
        networkIssue_ = true;
        return;
    }
    AsyncDeviceStatusReporter::Environment reporting = environment_.reporter;
    // Snapshots are stamped with the loop's uptime; their age must be read on the same clock.
    if (!reporting.clock) reporting.clock = polling_.clock;
    reporter_ = std::make_unique<AsyncDeviceStatusReporter>(credential, root_ / "status", DevicePollingPolicy({.interval = 15, .initialRetry = 5, .maximumRetry = 300}),
                                                            std::move(reporting));
}

void ContinuousPlayer::startPlayback(const SelectedHotelRelease& release) {
    if (stopRequested()) throw PlayerFailure("stop_during_startup");
    checkOutput();

    const JournalIdentity identity{.hotelID = config_.hotelID, .deviceID = config_.deviceID};
    eventJournal_.hold(std::make_shared<AsyncEventJournal>(root_ / "journal", identity, journalLimits_,
                                                           JournalQueueLimits(64, 1024, 4 * mebibyte, 5),
                                                           *polling_.clock),
                       polling_.clock);
    journal_ = std::make_shared<PlaybackJournalBridge>(identity, runID_, HotelCalendarPlayer::sampleRate,
                                                       eventJournal_.get(),
                                                       PlaybackEvidenceLimits(1024, 2 * mebibyte, 256));

    controller_ = std::make_shared<HotelCalendarPlayer>(
        release, polling_.clock->wallNow(), PlaybackExtent::continuous(),
        HotelCalendarPlayer::Output{.clock = HotelCalendarClock::native(),
                                    .wallTolerance = 0.05,
                                    .audioTolerance = 0.05,
                                    .evidenceSink = journal_,
                                    .evidenceClock = AudioPlaybackEvidenceClock::native(),
                                    .seams = environment_.audio},
        HotelCalendarPlayer::ReleasePlanning{
            .limits = HotelReleasePlanLimits({.maximumReleases = 8, .maximumMetadataBytes = 16 * mebibyte}),
            .rollingPlan = HotelReleaseRollingPlan({.horizonFrames = 288000, .refreshLeadFrames = 96000}),
            .retryResetAfterSeconds = 30},
        sessionFactory());
    if (headphone_) {
        controller_->audio().configureOutputAvailability(
            [admission = headphone_, clock = polling_.clock] { return admission->isAvailable(clock->uptime()); });
    } else if (speakerUID_) {
        // The speaker's card may be removed and put back: while it is not there the run waits for
        // it, as a headphone run waits for its route, instead of spending its retries on starts.
        controller_->audio().configureOutputAvailability([uid = *speakerUID_, hardware = environment_.hardware] {
            try {
                return (hardware ? OutputDeviceInfo::find(uid, *hardware) : OutputDeviceInfo::find(uid)).has_value();
            } catch (...) {
                return false;
            }
        });
    }
    if (config_.credentialPath) buildDelivery();

    savePrivate(health("starting"), root_ / "health.json");
    writer_ = std::make_unique<LatestHealthWriter<PlayerHealth>>(
        root_ / "health.json",
        environment_.healthWrite ? environment_.healthWrite : LatestHealthWriter<PlayerHealth>::defaultWrite());

    loopStart_ = uptime();
    if (headphone_) headphone_->tick(loopStart_, AsyncRecoveryState::idle);
    controller_->start(loopStart_);
}

}  // namespace sorvanti
