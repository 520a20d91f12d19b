/*
 * Turns each tick into a fixed sequence over three polled partners: the store, the download worker
 * and the bridge. A finished install is collected first, even after a hold or stop; then the clock
 * is checked, a finished pass is judged, a newer release is submitted, the bridge is ticked and a
 * due pass is started. pending_ carries a judged download from judge through submitInstall to
 * collectInstall, and mutation_ marks the single install request outstanding. A step that returns
 * false has already called hold, and the tick ends there.
 */
#include "SorvantiDelivery/Download/AutomaticHotelReleaseUpdater.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>

#include "SorvantiDelivery/Download/AsyncDeviceDownload.h"
#include "SorvantiDelivery/Download/DeviceDownload.h"
#include "SorvantiSupport/CheckedMath.h"
#include "SorvantiSupport/NameTable.h"

namespace sorvanti {
namespace {

using State = AutomaticReleaseUpdateState;
using Failure = AutomaticReleaseUpdateFailure;
using checked::saturatingIncrement;

// rawValue indexes this table with the enum's numeric value, so the order must match the enum's
// declaration: installing is 2 and must find "installing" at index 2.
constexpr names::OrderedNames<5> stateNames{"waiting", "downloading", "installing", "needsAttention", "stopped"};

// Hands the pointer back so that the check can sit inside a member initializer, before the
// constructor's body dereferences store_.
template <class T>
std::shared_ptr<T> required(std::shared_ptr<T> pointer) {
    if (!pointer) throw std::invalid_argument("an automatic release updater needs a store, a target and a worker");
    return pointer;
}

void requireThat(bool condition) {
    if (!condition) throw DeviceDownloadFailure(DeviceDownloadFailure::Case::requiresAttention);
}

// Accepts exactly 64 lowercase hex digits; 63 digits, or a single uppercase letter, fail.
bool isReleaseID(const std::string& text) {
    return text.size() == 64 &&
           std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The receipt of a completed installDownloaded task; none for every other outcome.
const DownloadedHotelReleaseReceipt* installedReceipt(const ReleaseTaskOutcome& outcome) {
    // get_if yields null when another alternative is held. The pointer returned here leads into
    // `outcome`, so the outcome must outlive its use; collectInstall passes a member for that
    // reason.
    const auto* completed = std::get_if<ReleaseTaskOutcome::Completed>(&outcome.value);
    if (completed == nullptr) return nullptr;
    const auto* downloaded = std::get_if<HotelReleaseOperationResult::Downloaded>(&completed->result.payload);
    return downloaded == nullptr ? nullptr : &downloaded->receipt;
}

// The install's receipt must come from the pending pass's assignment or a later one.
bool fitsPending(const DownloadedHotelAssignment& installed, const std::optional<DeviceDownloadResult>& pending) {
    // With nothing pending, as after a hold or stop, any installed assignment fits. Otherwise, for
    // a pending generation 7, an installed 8 fits with any release ID, 7 fits only with the same
    // ID, and 6 does not fit.
    if (!pending || !pending->generation) return true;
    if (installed.generation > *pending->generation) return true;
    return installed.generation == *pending->generation && pending->releaseID == installed.releaseID;
}

// Passes write into the inbox of the same request that submitInstall later gives to the store. The
// lambda captures nothing, so a pass that outlives the updater touches none of its members.
std::shared_ptr<DeviceDownloadWorker> downloadWorker(const std::filesystem::path& credentialURL,
                                                     const DownloadedHotelReleaseRequest& request) {
    return AsyncDeviceDownload::make(credentialURL, request.inbox(),
                                     [](const std::filesystem::path& credential, const std::filesystem::path& root,
                                        const CancelToken& cancel) { return DeviceDownload::run(credential, root, cancel); });
}

}  // namespace

std::string_view rawValue(AutomaticReleaseUpdateState state) { return stateNames[static_cast<std::size_t>(state)]; }

std::optional<AutomaticReleaseUpdateState> automaticReleaseUpdateState(std::string_view text) {
    return names::caseNamed<AutomaticReleaseUpdateState>(stateNames, text);
}

// The base class gets the kind's name as payload text, while the typed kind is kept beside it for
// downloadFailure().
AutomaticReleaseUpdateFailure AutomaticReleaseUpdateFailure::makeDownload(DeviceDownloadFailure::Case kind) {
    Failure result(Case::download, DeviceDownloadFailure(kind).caseName());
    result.downloadFailure_ = kind;
    return result;
}

AutomaticReleaseUpdateFailure AutomaticReleaseUpdateFailure::makeBridge(const HotelReleaseUpdateFailure& failure) {
    Failure result(Case::bridge, failure.describe());
    result.bridgeFailure_ = failure;
    return result;
}

// `request` is copied into the delegated call, not moved, because downloadWorker reads it in the
// same argument list and the evaluation order there is unspecified.
AutomaticHotelReleaseUpdater::AutomaticHotelReleaseUpdater(std::shared_ptr<AsyncHotelReleaseStore> store,
                                                           std::shared_ptr<HotelReleaseUpdateTarget> target,
                                                           DownloadedHotelReleaseRequest request,
                                                           const std::filesystem::path& credentialURL,
                                                           DownloadedHotelReleaseReceipt initialReceipt,
                                                           DevicePollingPolicy policy)
    : AutomaticHotelReleaseUpdater(std::move(store), std::move(target), request, std::move(initialReceipt), policy,
                                   downloadWorker(credentialURL, request)) {}

AutomaticHotelReleaseUpdater::AutomaticHotelReleaseUpdater(std::shared_ptr<AsyncHotelReleaseStore> store,
                                                           std::shared_ptr<HotelReleaseUpdateTarget> target,
                                                           DownloadedHotelReleaseRequest request,
                                                           DownloadedHotelReleaseReceipt initialReceipt,
                                                           DevicePollingPolicy policy,
                                                           std::shared_ptr<DeviceDownloadWorker> downloader)
    : receipt_(std::move(initialReceipt)),
      downloader_(required(std::move(downloader))),
      store_(required(std::move(store))),
      request_(std::move(request)),
      policy_(policy),
      retryDelay_(policy.initialRetry()) {
    // The target is not kept as a member, so its null check stands here, ahead of the first
    // dereference below.
    required(target);
    requireThat(receipt_.deviceID == request_.deviceID());
    requireThat(receipt_.serverURL == request_.serverURL());
    requireThat(receipt_.assignment.hotelID == store_->hotelID());
    // Later install requests carry receipt_.selection as the current selection, so the receipt
    // must agree with the target from the start.
    requireThat(target->targetReleaseSelection() == receipt_.selection);
    requireThat(target->observedReleaseSelection() == receipt_.selection);
    // Built last because the move empties `target`, which the checks above still need.
    bridge_ = std::make_unique<HotelReleaseUpdateBridge>(store_, std::move(target),
                                                         HotelReleasePreparationLimits(maximumMetadataBytes));
}

AutomaticHotelReleaseUpdater::~AutomaticHotelReleaseUpdater() {
    // Nobody will take a pass's outcome any more.
    downloader_->cancel();
}

std::int64_t AutomaticHotelReleaseUpdater::acceptedPreparations() const { return bridge_->acceptedPreparations(); }

bool AutomaticHotelReleaseUpdater::workerActive() const { return downloader_->workerActive(); }

// mutation_ is cleared only in collectInstall, so an owner that stops with an install outstanding
// must keep ticking until this turns true.
bool AutomaticHotelReleaseUpdater::isQuiescent() const { return !downloader_->workerActive() && !mutation_; }

// An exception that escaped tickSteps would terminate the process, so a step that can throw has to
// turn it into a hold, as submitInstall does.
void AutomaticHotelReleaseUpdater::tick(double uptime) noexcept { tickSteps(uptime); }

void AutomaticHotelReleaseUpdater::tickSteps(double uptime) {
    // Runs ahead of the stopped and failure check below; otherwise an install still outstanding at
    // a hold or stop would never be collected.
    if (!collectInstall(uptime)) return;
    if (state_ == State::stopped || failure_) return;

    // Comparisons with NaN are false, so only the isfinite test catches it. Equal times pass:
    // after 10.0, another 10.0 is fine and 9.9 holds. An install collected just above may have set
    // nextPollAt_ from a bad uptime; the hold clears it again.
    if (!std::isfinite(uptime) || uptime < 0 || (previousTime_ && uptime < *previousTime_)) {
        hold(Failure(Failure::Case::invalidClock));
        return;
    }
    previousTime_ = uptime;

    // Collecting before submitting lets a newer release go from finished pass to install request
    // within one tick.
    if (!collectDownload(uptime)) return;
    if (!submitInstall()) return;

    bridge_->tick();
    // Checked before poll so that no new pass starts once the bridge has failed.
    if (const auto& bridgeFailure = bridge_->failure()) {
        hold(Failure::makeBridge(*bridgeFailure));
        return;
    }
    poll(uptime);
}

bool AutomaticHotelReleaseUpdater::collectInstall(double uptime) {
    if (!mutation_) return true;
    std::optional<ReleaseTaskOutcome> outcome = store_->takeResult(*mutation_);
    if (!outcome) return true;
    // Cleared before the outcome is examined, so the request no longer counts as outstanding
    // however it ended.
    mutation_.reset();
    lastMutationOutcome_ = std::move(outcome);

    const DownloadedHotelReleaseReceipt* installed = installedReceipt(*lastMutationOutcome_);
    if (installed == nullptr) {
        // hold would replace stopped with needsAttention, so after stop() only the failure is
        // recorded.
        if (state_ == State::stopped) {
            failure_ = Failure(Failure::Case::mutation);
        } else {
            hold(Failure(Failure::Case::mutation));
        }
        return true;
    }
    // The store has installed it whatever the comparison says: the receipt names what is live.
    receipt_ = *installed;
    if (!fitsPending(receipt_.assignment, pending_)) {
        hold(Failure(Failure::Case::invalidDownload));
        return false;
    }
    saturatingIncrement(installations_);
    pending_.reset();
    // After a hold or stop the receipt and the counter are still updated, but no new poll is
    // scheduled. Otherwise an install collected at uptime 100 with an interval of 60 sets the next
    // poll to 160.
    if (state_ != State::stopped && !failure_) {
        state_ = State::waiting;
        nextPollAt_ = uptime + policy_.interval();
    }
    return true;
}

bool AutomaticHotelReleaseUpdater::collectDownload(double uptime) {
    std::optional<DeviceDownloadOutcome> outcome = downloader_->takeResult();
    if (!outcome) return true;
    // Only poll enters downloading, right after a successful start, so an outcome in another state
    // belongs to no pass this updater is waiting for.
    if (state_ != State::downloading) {
        hold(Failure(Failure::Case::workerUnavailable));
        return false;
    }
    if (const DeviceDownloadResult* result = outcome->result()) {
        saturatingIncrement(successfulDownloads_);
        retryDelay_ = policy_.initialRetry();
        return judge(*result, uptime);
    }
    const DeviceDownloadFailure::Case kind = *outcome->failure();
    if (kind != DeviceDownloadFailure::Case::retryable) {
        hold(Failure::makeDownload(kind));
        return false;
    }
    saturatingIncrement(retryableFailures_);
    // The current delay is used first and doubled afterwards. With initialRetry 5 and maximumRetry
    // 60, failures in a row wait 5, 10, 20, 40, 60 and 60 seconds.
    nextPollAt_ = uptime + retryDelay_;
    retryDelay_ = std::min(retryDelay_ * 2, policy_.maximumRetry());
    state_ = State::waiting;
    return true;
}

// With an installed generation 4, a result of generation 5 with a well-formed ID goes to
// installing, and 4 with the same ID is a quiet pass. Generation 3, or 4 with another ID, holds as
// invalidDownload. So does an "unassigned" result that still carries a release ID or a generation.
bool AutomaticHotelReleaseUpdater::judge(const DeviceDownloadResult& result, double uptime) {
    const DownloadedHotelAssignment& current = receipt_.assignment;
    const bool unassigned = result.state == "unassigned" && !result.releaseID && !result.generation;
    const bool installed = result.state == "installed" && result.releaseID && result.generation;
    if (installed && *result.generation > current.generation && isReleaseID(*result.releaseID)) {
        pending_ = result;
        state_ = State::installing;
        return true;
    }
    const bool sameAsReceipt = installed && *result.generation == current.generation &&
                               isReleaseID(*result.releaseID) && *result.releaseID == current.releaseID;
    if (!unassigned && !sameAsReceipt) {
        hold(Failure(Failure::Case::invalidDownload));
        return false;
    }
    // An unassigned result removes nothing: the installed release and its receipt stay as they
    // are.
    state_ = State::waiting;
    nextPollAt_ = uptime + policy_.interval();
    return true;
}

bool AutomaticHotelReleaseUpdater::submitInstall() {
    // The mutation_ test keeps later ticks from submitting again while the state is still
    // installing.
    if (state_ != State::installing || !pending_ || mutation_) return true;
    try {
        // Nothing from pending_ goes into the request, which is why collectInstall compares the
        // returned receipt with pending_ afterwards.
        mutation_ = bridge_->submitMutation(HotelReleaseOperation::installDownloaded(request_, receipt_.selection));
    } catch (const ReleaseAdmissionError& error) {
        // A busy or still opening queue takes the request on a later tick.
        if (error == ReleaseAdmissionError::Case::notReady || error == ReleaseAdmissionError::Case::full) return true;
        hold(Failure(Failure::Case::mutation));
        return false;
    } catch (...) {
        hold(Failure(Failure::Case::mutation));
        return false;
    }
    return true;
}

void AutomaticHotelReleaseUpdater::poll(double uptime) {
    // The due time is inclusive: with nextPollAt_ at 160, a tick at 160 starts the pass. An empty
    // value means due now, as on the first tick.
    if (state_ != State::waiting || (nextPollAt_ && *nextPollAt_ > uptime)) return;
    if (!downloader_->start()) {
        hold(Failure(Failure::Case::workerUnavailable));
        return;
    }
    saturatingIncrement(attempts_);
    nextPollAt_.reset();
    state_ = State::downloading;
}

// mutation_ is deliberately left alone, so that later ticks can still collect an outstanding
// install. Clearing pending_ lets that late install pass fitsPending.
void AutomaticHotelReleaseUpdater::hold(AutomaticReleaseUpdateFailure failure) noexcept {
    failure_ = std::move(failure);
    state_ = State::needsAttention;
    pending_.reset();
    nextPollAt_.reset();
    downloader_->cancel();
    bridge_->stop();
}

// Unlike hold, this keeps a failure recorded earlier; a stop after a hold changes needsAttention
// to stopped.
void AutomaticHotelReleaseUpdater::stop() noexcept {
    state_ = State::stopped;
    pending_.reset();
    nextPollAt_.reset();
    downloader_->cancel();
    bridge_->stop();
}

}  // namespace sorvanti
