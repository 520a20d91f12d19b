// The automatic release updater with a scripted download worker and an asynchronous release
// store over a scripted storage: every pass outcome, install answer and uptime is the test's.

#include "SorvantiDelivery/Download/AutomaticHotelReleaseUpdater.h"

#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Fixtures/ErrorCase.h"
#include "Fixtures/Eventually.h"
#include "Fixtures/ScriptedReleaseStorage.h"
#include "SorvantiDelivery/Download/AsyncDeviceDownload.h"
#include "SorvantiDelivery/Transport/SyncError.h"

namespace sorvanti {
namespace {

using testing::eventually;
using fixtures::Gate;
using State = AutomaticReleaseUpdateState;
using Failure = AutomaticReleaseUpdateFailure;
using Kind = DeviceDownloadFailure::Case;
using Result = HotelReleaseOperationResult;

// Receipt, request and store are all built from these values. The updater compares the server URL
// as exact text: the construction test adds a single "/" and expects a refusal.
const std::string hotel = "hotel-tokyo";
const std::string device = "device-0001";
const std::string server = "https://manage.sorvanti.test";

// Sixty-four copies of one digit give an ID of the accepted length. Pass lowercase hexadecimal
// digits only, because the judging test shows that 'B' or a 63-character ID ends in
// invalidDownload.
std::string releaseID(char digit) { return std::string(64, digit); }

// The generation here belongs to the store's own selection. It is separate from the generation the
// server assigns, and the two may differ.
HotelReleaseSelection selection(std::int64_t generation, char digit) {
    return {.hotelID = hotel, .generation = generation, .currentReleaseID = releaseID(digit)};
}

// Two counters meet in a receipt: `generation` goes into the server's assignment and
// `localGeneration` into the store's selection. For example, receiptOf(3, 'c', 2) is assigned
// generation 3 installed as local selection 2.
DownloadedHotelReleaseReceipt receiptOf(std::int64_t generation, char digit, std::int64_t localGeneration) {
    return {.deviceID = device,
            .serverURL = server,
            .assignment = {.hotelID = hotel,
                           .generation = generation,
                           .releaseID = releaseID(digit),
                           .manifestBytes = 512,
                           .programSchema = 2},
            .selection = selection(localGeneration, digit)};
}

// `reused` keeps its default, so this describes a pass that reports a release without claiming it
// was already there.
DeviceDownloadOutcome installedPass(std::int64_t generation, char digit) {
    return DeviceDownloadOutcome::completed({.state = "installed", .releaseID = releaseID(digit), .generation = generation});
}
// Release and generation stay absent on purpose. An unassigned result that carries either one is
// judged invalid instead of quiet.
const DeviceDownloadOutcome unassignedPass = DeviceDownloadOutcome::completed({.state = "unassigned"});

// A worker whose passes end when the test says. Like the real one, a cancelled worker stays
// active until its pass ends and then publishes nothing.
class FakeWorker final : public DeviceDownloadWorker {
public:
    // Stays true from an accepted start until finish(), even across cancel(). The stop test
    // depends on that gap between being cancelled and being idle.
    bool active = false;
    // Nothing sets this back to false, so once cancelled this worker refuses every later start.
    bool cancelled = false;
    bool refuseStart = false;
    // Counts accepted starts only. A refused start leaves it unchanged, which lets tests prove
    // that no pass began.
    int starts = 0;
    std::optional<DeviceDownloadOutcome> outcome;

    bool workerActive() const override { return active; }
    bool start() override {
        // An uncollected outcome also blocks a start, so an updater that polled again before
        // taking the last result would be refused here and would show workerUnavailable.
        if (cancelled || refuseStart || active || outcome) return false;
        active = true;
        ++starts;
        return true;
    }
    // The exchange empties the slot, so one finished pass can be collected only once and the next
    // start becomes possible.
    std::optional<DeviceDownloadOutcome> takeResult() override { return std::exchange(outcome, std::nullopt); }
    void cancel() override {
        // `active` is left alone: cancelling asks the pass to end but does not end it. An outcome
        // that was waiting to be collected is dropped.
        cancelled = true;
        outcome.reset();
    }
    void finish(DeviceDownloadOutcome result) {
        active = false;
        // The result of a cancelled pass is discarded here, so after stop() the updater sees the
        // worker go idle without an outcome.
        if (!cancelled) outcome = std::move(result);
    }
};

// A target that plays what it was first given and records what it is told.
class FakeTarget final : public HotelReleaseUpdateTarget {
public:
    // Both members are set from the parameter, which hides the member of the same name. The target
    // therefore starts out consistent, and a test breaks one half by changing `playing` or
    // `observed` alone.
    explicit FakeTarget(HotelReleaseSelection playing) : playing(playing), observed(playing) {}
    std::optional<HotelReleaseSelection> playing;
    std::optional<HotelReleaseSelection> observed;
    bool refuseObserve = false;

    std::optional<HotelReleaseSelection> targetReleaseSelection() const override { return playing; }
    std::optional<HotelReleaseSelection> observedReleaseSelection() const override { return observed; }
    void observeReleaseSelection(const HotelReleaseSelection& s) override {
        // Throws a plain runtime error rather than one of the updater's own types, so the bridge
        // has to translate it. AFailingBridgeHolds expects it to come out as targetRejected.
        if (refuseObserve) throw std::runtime_error("refused");
        observed = s;
    }
    // The storage keeps reporting the selection that is already playing, so no release should be
    // offered. A call would mean the bridge saw a change that did not happen.
    void offerPreparedRelease(const SelectedHotelRelease&) override { throw std::logic_error("nothing to prepare"); }
};

// A storage whose live selection never changes (so the bridge only reads) and whose installs
// run the answers queued for them, in order; an install without an answer fails.
class InstallStorage final : public HotelReleaseWorkerStorage {
public:
    using Answer = std::function<Result()>;

    explicit InstallStorage(HotelReleaseSelection live) : live_(std::move(live)) {}

    // The lock is needed because the test queues answers on its own thread while the store's
    // worker may be inside perform().
    void answerInstall(Answer answer) {
        std::lock_guard lock(mutex_);
        answers_.push_back(std::move(answer));
    }
    // Returns a copy taken under the lock, so a test can inspect the list while the store is still
    // working.
    std::vector<HotelReleaseOperation::InstallDownloaded> installs() const {
        std::lock_guard lock(mutex_);
        return installs_;
    }
    // Null lets reads through at once. When set, it holds the bridge's read, and with it the
    // store's task slot, until the test opens it.
    std::shared_ptr<Gate> readGate;

    Result perform(const HotelReleaseOperation& operation, const HotelReleaseProgress&) override {
        if (std::holds_alternative<HotelReleaseOperation::ReadSelection>(operation.payload)) {
            if (readGate) readGate->pass();
            return {Result::Observed{live_}};
        }
        // Any operation other than a selection read must be an install: std::get throws
        // std::bad_variant_access for another kind, so an unexpected operation fails instead of
        // passing unnoticed.
        const auto& install = std::get<HotelReleaseOperation::InstallDownloaded>(operation.payload);
        // The answer is moved out under the lock but called after the lock is released. An answer
        // may wait at a gate, and if the mutex were still held then, installs() would block the
        // very test that has to open the gate.
        Answer answer;
        {
            std::lock_guard lock(mutex_);
            // Recorded before the answer runs, so installs that are held at a gate or fail are
            // counted too.
            installs_.push_back(install);
            if (!answers_.empty()) {
                answer = std::move(answers_.front());
                answers_.erase(answers_.begin());
            }
        }
        // With no answer queued, the install fails as a storage error. The "install failed" case
        // uses this by arranging nothing at all.
        if (!answer) throw HotelReleaseError(HotelReleaseError::Case::storage, "5");
        return answer();
    }
    void close() noexcept override {}

private:
    const HotelReleaseSelection live_;
    mutable std::mutex mutex_;
    std::vector<Answer> answers_;
    std::vector<HotelReleaseOperation::InstallDownloaded> installs_;
};

Result downloaded(DownloadedHotelReleaseReceipt receipt) { return {Result::Downloaded{std::move(receipt)}}; }

struct Rig {
    // The starting point of every test: release a, assigned as generation 1 and selected locally
    // as generation 1. Storage and target below are built from its selection, so it must be
    // declared before them.
    DownloadedHotelReleaseReceipt initial = receiptOf(1, 'a', 1);
    DownloadedHotelReleaseRequest request{"/srv/sorvanti/inbox", device, server};
    std::shared_ptr<InstallStorage> storage = std::make_shared<InstallStorage>(initial.selection);
    std::shared_ptr<AsyncHotelReleaseStore> store;
    std::shared_ptr<FakeTarget> target = std::make_shared<FakeTarget>(initial.selection);
    std::shared_ptr<FakeWorker> worker = std::make_shared<FakeWorker>();
    std::vector<std::shared_ptr<Gate>> gates;
    std::unique_ptr<AutomaticHotelReleaseUpdater> updater;

    explicit Rig(std::int64_t maximumTasks = 8) {
        // Only the first limit varies between tests. With a value of 1, a single outstanding read
        // is enough to make the store refuse an install.
        store = std::make_shared<AsyncHotelReleaseStore>(hotel, ReleaseQueueLimits(maximumTasks, 1 << 24),
                                                         [storage = storage] { return storage; });
        // The store opens its storage asynchronously. Waiting for `accepting` keeps a test's first
        // submission from racing with that opening.
        EXPECT_TRUE(eventually([&] { return store->snapshot().state == ReleaseWorkerState::accepting; }));
    }
    ~Rig() {
        // A worker held at a gate would hold up the store's close.
        for (const auto& gate : gates) gate->open();
        if (storage->readGate) storage->readGate->open();
    }

    // Kept apart from the constructor so that a test can change the receipt, target or worker
    // first. Changes to `initial` or `target` made after this call do not alter what the updater
    // was constructed with.
    AutomaticHotelReleaseUpdater& build() {
        // As the tests below show, the policy numbers are 60 between completed polls, 5 for the
        // first retry and 300 as the longest retry delay.
        updater = std::make_unique<AutomaticHotelReleaseUpdater>(store, target, request, initial,
                                                                 DevicePollingPolicy({60, 5, 300}), worker);
        return *updater;
    }
    // The gate is kept in `gates` as well as returned, so the destructor can open it even when a
    // failed assertion ends the test early.
    std::shared_ptr<Gate> gate() { return gates.emplace_back(std::make_shared<Gate>()); }
    // The install answers `result` once `gate` (if any) opens.
    void answerInstall(Result result, std::shared_ptr<Gate> at = nullptr) {
        storage->answerInstall([result = std::move(result), at] {
            if (at) at->pass();
            return result;
        });
    }
    // Lets the outstanding install finish in the store.
    void settleInstall() {
        // Call this only while an install is pending. It waits for the store alone: the updater
        // learns the result at its next tick, so its state, receipt and counters are still the old
        // ones when this returns.
        const std::optional<UUID> id = updater->pendingMutationID();
        ASSERT_TRUE(id.has_value());
        ASSERT_TRUE(eventually([&] {
            const std::optional<ReleaseTaskState> state = store->taskState(*id);
            return state && std::holds_alternative<ReleaseTaskState::Finished>(state->value);
        }));
    }
    // A pass started at `start` that ends with `outcome`, collected at `collect`.
    void pass(double start, const DeviceDownloadOutcome& outcome, double collect) {
        // Needs an updater that is due to poll at `start`. A fatal assertion in here leaves only
        // this helper, not the test that called it.
        updater->tick(start);
        ASSERT_EQ(updater->state(), State::downloading);
        worker->finish(outcome);
        updater->tick(collect);
    }
    // Gives "none" when there is no failure, so tests can compare one string whether or not a
    // failure is expected.
    std::string failure() const { return updater->failure() ? updater->failure()->describe() : "none"; }
};

TEST(AutomaticHotelReleaseUpdater, StateTextsReadBackExactly) {
    for (State state : {State::waiting, State::downloading, State::installing, State::needsAttention, State::stopped}) {
        EXPECT_EQ(automaticReleaseUpdateState(rawValue(state)), state);
    }
    EXPECT_EQ(rawValue(State::needsAttention), "needsAttention");
    // The lookup is case-sensitive and answers an unknown text with an empty optional rather than
    // a default state.
    EXPECT_EQ(automaticReleaseUpdateState("Waiting"), std::nullopt);
}

TEST(AutomaticHotelReleaseUpdater, ConstructionRefusesAReceiptThatDescribesAnotherDeviceServerHotelOrPlayingRelease) {
    struct Case {
        const char* name;
        std::function<void(Rig&)> change;
    };
    // Each change breaks one fact and leaves the others matching, so a refusal can be traced to
    // that check.
    const std::vector<Case> cases{
        {"another device", [](Rig& r) { r.initial.deviceID = "device-0002"; }},
        {"another server", [](Rig& r) { r.initial.serverURL = server + "/"; }},
        {"another hotel's assignment", [](Rig& r) { r.initial.assignment.hotelID = "hotel-osaka"; }},
        {"target plays nothing", [](Rig& r) { r.target->playing.reset(); }},
        {"target plays another selection", [](Rig& r) { r.target->playing = selection(2, 'b'); }},
        {"target observed nothing", [](Rig& r) { r.target->observed.reset(); }},
        {"target observed another selection",
         [](Rig& r) { r.target->observed->previousReleaseID = releaseID('0'); }},
    };
    for (const Case& c : cases) {
        Rig rig;
        // Must run before build(), because the receipt and target are examined during
        // construction.
        c.change(rig);
        EXPECT_EQ(testing::errorCaseOf<DeviceDownloadFailure>([&] { rig.build(); }), Kind::requiresAttention)
            << c.name;
        EXPECT_EQ(rig.worker->starts, 0) << c.name;
    }

    // The checks pass, the bridge refuses: its failure reaches the caller unchanged.
    Rig rig;
    // The target is rebuilt from the changed selection so that it still agrees with the receipt.
    // The only mismatch left is with the store, which was opened for hotel-tokyo, and that is for
    // the bridge to find.
    rig.initial.selection.hotelID = "hotel-osaka";
    rig.target = std::make_shared<FakeTarget>(rig.initial.selection);
    EXPECT_EQ(testing::errorCaseOf<HotelReleaseUpdateFailure>([&] { rig.build(); }),
              HotelReleaseUpdateFailure::Case::wrongHotel);

    Rig valid;
    const AutomaticHotelReleaseUpdater& updater = valid.build();
    EXPECT_EQ(updater.state(), State::waiting);
    EXPECT_EQ(updater.receipt(), valid.initial);
    // No poll time yet means that the first valid tick polls at once, whatever its uptime.
    EXPECT_EQ(updater.nextPollAt(), std::nullopt);
    EXPECT_EQ(updater.retryDelay(), 5);
    EXPECT_EQ(valid.worker->starts, 0);
    EXPECT_TRUE(updater.isQuiescent());
}

TEST(AutomaticHotelReleaseUpdater, TheFirstValidTickPollsAndABrokenClockHolds) {
    struct Case {
        std::vector<double> ticks;
        int starts;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double infinity = std::numeric_limits<double>::infinity();
    // The first four cases are broken on the first tick, so no pass starts. In the last two, 10 is
    // sound and starts a pass before 9.5 runs backwards or NaN arrives, hence one start.
    const std::vector<Case> cases{
        {{nan}, 0},         {{infinity}, 0},  {{-infinity}, 0}, {{-0.5}, 0},
        {{10, 9.5}, 1},     {{10, nan}, 1},
    };
    for (const Case& c : cases) {
        Rig rig;
        AutomaticHotelReleaseUpdater& updater = rig.build();
        for (double uptime : c.ticks) updater.tick(uptime);
        EXPECT_EQ(rig.failure(), "invalidClock") << c.ticks.back();
        EXPECT_EQ(updater.state(), State::needsAttention);
        EXPECT_EQ(rig.worker->starts, c.starts);
        // The worker is cancelled even in the cases where it was never started.
        EXPECT_TRUE(rig.worker->cancelled);
        EXPECT_EQ(updater.nextPollAt(), std::nullopt);
        // Held for good: a sound clock later changes nothing.
        updater.tick(1000);
        EXPECT_EQ(rig.worker->starts, c.starts);
    }

    // Equal uptimes are fine, and zero is a valid first uptime.
    Rig rig;
    AutomaticHotelReleaseUpdater& updater = rig.build();
    updater.tick(0);
    EXPECT_EQ(updater.state(), State::downloading);
    EXPECT_EQ(updater.attempts(), 1);
    // A second tick at the same uptime while the pass is running neither fails nor starts another
    // one. The outcome is then collected at 0, which puts the next poll at 0 + 60.
    updater.tick(0);
    rig.worker->finish(unassignedPass);
    updater.tick(0);
    EXPECT_EQ(rig.failure(), "none");
    EXPECT_EQ(updater.nextPollAt(), 60);
}

TEST(AutomaticHotelReleaseUpdater, RetryableFailuresBackOffByDoublingUpToTheMaximumAndACompletedPassResets) {
    Rig rig;
    AutomaticHotelReleaseUpdater& updater = rig.build();
    const DeviceDownloadOutcome retryable = DeviceDownloadOutcome::failed(Kind::retryable);

    // Collected at 1, 6 and 16: the next polls at 6, 16 and 36.
    rig.pass(0, retryable, 1);
    // The delay runs from the tick that collected the failure, not from the one that started the
    // pass: 1 + 5 = 6. The next two waits are 10 and 20.
    EXPECT_EQ(updater.nextPollAt(), 6);
    updater.tick(5.9);
    EXPECT_EQ(updater.state(), State::waiting);
    rig.pass(6, retryable, 6);
    EXPECT_EQ(updater.nextPollAt(), 16);
    rig.pass(16, retryable, 16);
    EXPECT_EQ(updater.nextPollAt(), 36);
    EXPECT_EQ(updater.retryableFailures(), 3);
    EXPECT_EQ(updater.attempts(), 3);

    // A completed pass collected later: next poll one interval on, the delay back to 5.
    rig.pass(36, unassignedPass, 40);
    EXPECT_EQ(updater.nextPollAt(), 100);
    // This is the delay the next retryable failure will use. A reset here is why the list of waits
    // below begins with 5 again.
    EXPECT_EQ(updater.retryDelay(), 5);
    EXPECT_EQ(updater.successfulDownloads(), 1);

    // From 5 the delays double up to the maximum and stay there.
    std::vector<double> waits;
    double now = 100;
    for (int i = 0; i < 9; ++i) {
        // Starting and collecting at the same uptime makes the difference to the next poll exactly
        // the retry delay. The seventh doubling step would give 320 and is cut to 300.
        rig.pass(now, retryable, now);
        waits.push_back(*updater.nextPollAt() - now);
        now = *updater.nextPollAt();
    }
    EXPECT_EQ(waits, (std::vector<double>{5, 10, 20, 40, 80, 160, 300, 300, 300}));
    // Retryable failures are counted and delayed, but even nine in a row do not set a failure.
    EXPECT_EQ(rig.failure(), "none");
}

TEST(AutomaticHotelReleaseUpdater, ACompletedPassIsJudgedAgainstTheInstalledReceipt) {
    using Pass = DeviceDownloadResult;
    struct Case {
        const char* name;
        Pass result;
        State state;
        std::string failure;
    };
    // Equal to the release in the rig's initial receipt, so the cases can tell "the same release
    // again" from a different release under the same generation.
    const std::string installedID = releaseID('a');
    // Fields left out of an initializer stay at their defaults, which is how the "without a
    // generation" and "without a release" cases are made. With generation 1 installed, generation
    // 2 is newer and 0 is older.
    const std::vector<Case> cases{
        {"nothing assigned", {.state = "unassigned"}, State::waiting, "none"},
        {"the installed release again", {.state = "installed", .releaseID = installedID, .generation = 1, .reused = true},
         State::waiting, "none"},
        {"a newer release", {.state = "installed", .releaseID = releaseID('b'), .generation = 2}, State::installing,
         "none"},
        {"unassigned with a release", {.state = "unassigned", .releaseID = installedID}, State::needsAttention,
         "invalidDownload"},
        {"unassigned with a generation", {.state = "unassigned", .generation = 1}, State::needsAttention,
         "invalidDownload"},
        {"the installed generation with another release",
         {.state = "installed", .releaseID = releaseID('b'), .generation = 1}, State::needsAttention,
         "invalidDownload"},
        {"an older generation", {.state = "installed", .releaseID = installedID, .generation = 0},
         State::needsAttention, "invalidDownload"},
        {"capital hexadecimal digits", {.state = "installed", .releaseID = std::string(64, 'B'), .generation = 2},
         State::needsAttention, "invalidDownload"},
        {"a short release ID", {.state = "installed", .releaseID = std::string(63, 'b'), .generation = 2},
         State::needsAttention, "invalidDownload"},
        {"a trailing line break", {.state = "installed", .releaseID = releaseID('b') + "\n", .generation = 2},
         State::needsAttention, "invalidDownload"},
        {"installed without a generation", {.state = "installed", .releaseID = releaseID('b')},
         State::needsAttention, "invalidDownload"},
        {"installed without a release", {.state = "installed", .generation = 2}, State::needsAttention,
         "invalidDownload"},
        {"an unknown state", {.state = "Installed", .releaseID = releaseID('b'), .generation = 2},
         State::needsAttention, "invalidDownload"},
    };
    for (const Case& c : cases) {
        Rig rig;
        AutomaticHotelReleaseUpdater& updater = rig.build();
        // The store's worker would otherwise finish the install before the state is read.
        if (c.state == State::installing) rig.answerInstall(downloaded(receiptOf(2, 'b', 2)), rig.gate());
        rig.pass(10, DeviceDownloadOutcome::completed(c.result), 12);
        EXPECT_EQ(updater.state(), c.state) << c.name;
        EXPECT_EQ(rig.failure(), c.failure) << c.name;
        // Counted before it was judged.
        EXPECT_EQ(updater.successfulDownloads(), 1) << c.name;
        if (c.state == State::waiting) {
            // The pass is collected at 12, so the next poll is due at 12 + 60 = 72 and not at 70,
            // sixty after its start.
            EXPECT_EQ(updater.nextPollAt(), 72) << c.name;
        }
        if (c.state == State::needsAttention) {
            EXPECT_EQ(updater.nextPollAt(), std::nullopt) << c.name;
            EXPECT_TRUE(rig.worker->cancelled) << c.name;
            // A result that fails the check must not reach the store, so no install request may
            // exist.
            EXPECT_EQ(updater.pendingMutationID(), std::nullopt) << c.name;
        }
    }
}

TEST(AutomaticHotelReleaseUpdater, FailedPassesThatRetryingCannotCureHold) {
    for (Kind kind : {Kind::requiresAttention, Kind::cancelled}) {
        Rig rig;
        AutomaticHotelReleaseUpdater& updater = rig.build();
        rig.pass(0, DeviceDownloadOutcome::failed(kind), 1);
        EXPECT_EQ(updater.state(), State::needsAttention);
        ASSERT_TRUE(updater.failure().has_value());
        EXPECT_EQ(*updater.failure(), Failure::makeDownload(kind));
        EXPECT_EQ(updater.failure()->downloadFailure(), kind);
        // These kinds go straight to needsAttention without passing through the back-off count.
        EXPECT_EQ(updater.retryableFailures(), 0);
        EXPECT_TRUE(rig.worker->cancelled);
    }
}

TEST(AutomaticHotelReleaseUpdater, AWorkerThatRefusesOrDeliversUnaskedHolds) {
    Rig refusing;
    refusing.worker->refuseStart = true;
    refusing.build().tick(0);
    EXPECT_EQ(refusing.failure(), "workerUnavailable");
    // An attempt is counted only once the worker accepts the start.
    EXPECT_EQ(refusing.updater->attempts(), 0);

    // An outcome while an install is outstanding: a pass the updater did not start.
    Rig rig;
    AutomaticHotelReleaseUpdater& updater = rig.build();
    rig.answerInstall(downloaded(receiptOf(2, 'b', 2)), rig.gate());
    rig.pass(0, installedPass(2, 'b'), 1);
    ASSERT_EQ(updater.state(), State::installing);
    // Set directly on the worker without a start, which is what makes this outcome one that nobody
    // asked for.
    rig.worker->outcome = unassignedPass;
    updater.tick(2);
    EXPECT_EQ(rig.failure(), "workerUnavailable");
    EXPECT_EQ(rig.worker->outcome, std::nullopt);
    // The install still outstanding is collected by later ticks.
    EXPECT_FALSE(updater.isQuiescent());
    rig.gates.back()->open();
    rig.settleInstall();
    updater.tick(3);
    // The install counts although the updater already holds: the store has changed its selection,
    // so the receipt has to follow. The state does not go back to waiting.
    EXPECT_EQ(updater.installations(), 1);
    EXPECT_EQ(updater.state(), State::needsAttention);
    EXPECT_TRUE(updater.isQuiescent());
}

TEST(AutomaticHotelReleaseUpdater, ANewerReleaseIsInstalledThroughOneRequestAndTheReceiptReplaced) {
    Rig rig;
    AutomaticHotelReleaseUpdater& updater = rig.build();
    const std::shared_ptr<Gate> gate = rig.gate();
    const DownloadedHotelReleaseReceipt installed = receiptOf(2, 'b', 2);
    rig.answerInstall(downloaded(installed), gate);

    rig.pass(0, installedPass(2, 'b'), 1);
    // Submitted in the tick that collected the pass.
    EXPECT_EQ(updater.state(), State::installing);
    const std::optional<UUID> request = updater.pendingMutationID();
    ASSERT_TRUE(request.has_value());
    // Makes sure the store's worker is inside the install before the extra ticks, so they meet a
    // request that is truly running.
    ASSERT_TRUE(gate->waitReached());
    for (double uptime : {2.0, 3.0, 4.0}) updater.tick(uptime);
    EXPECT_EQ(updater.pendingMutationID(), request);
    const auto installs = rig.storage->installs();
    ASSERT_EQ(installs.size(), 1u);
    EXPECT_EQ(installs[0].request, rig.request);
    // The install names the selection it expects to replace, taken from the receipt the updater
    // currently holds.
    EXPECT_EQ(installs[0].expected, rig.initial.selection);
    EXPECT_FALSE(updater.isQuiescent());

    gate->open();
    rig.settleInstall();
    updater.tick(5);
    EXPECT_EQ(updater.receipt(), installed);
    EXPECT_EQ(updater.installations(), 1);
    EXPECT_EQ(updater.state(), State::waiting);
    // The interval starts when the install is collected: 5 + 60 = 65. The tick at 1 that collected
    // the pass does not set it.
    EXPECT_EQ(updater.nextPollAt(), 65);
    EXPECT_EQ(updater.pendingMutationID(), std::nullopt);
    ASSERT_TRUE(updater.lastMutationOutcome().has_value());
    EXPECT_TRUE(std::holds_alternative<ReleaseTaskOutcome::Completed>(updater.lastMutationOutcome()->value));
    EXPECT_TRUE(updater.isQuiescent());

    // The next poll judges against the new receipt: release b at generation 2 is quiet now.
    rig.pass(65, installedPass(2, 'b'), 66);
    EXPECT_EQ(rig.failure(), "none");
    EXPECT_EQ(updater.nextPollAt(), 126);
    // The ticks made during the install started no pass, so only the polls at 0 and 65 count.
    EXPECT_EQ(updater.attempts(), 2);
}

TEST(AutomaticHotelReleaseUpdater, AnInstallReceiptMustComeFromThePendingAssignmentOrALaterOne) {
    struct Case {
        DownloadedHotelReleaseReceipt receipt;
        std::string failure;
    };
    // The pass announced generation 2 with release b. Generation 3 is later and may carry another
    // release; generation 2 with release c contradicts the announcement; generation 1 is older
    // than what was asked for.
    const std::vector<Case> cases{
        {receiptOf(3, 'c', 2), "none"},
        {receiptOf(2, 'c', 2), "invalidDownload"},
        {receiptOf(1, 'a', 2), "invalidDownload"},
    };
    for (const Case& c : cases) {
        Rig rig;
        AutomaticHotelReleaseUpdater& updater = rig.build();
        rig.answerInstall(downloaded(c.receipt));
        rig.pass(0, installedPass(2, 'b'), 1);
        rig.settleInstall();
        updater.tick(2);
        EXPECT_EQ(rig.failure(), c.failure) << c.receipt.assignment.generation;
        // The store installed it either way.
        EXPECT_EQ(updater.receipt(), c.receipt);
        // A receipt that fails the check still replaces the old one but is not counted as an
        // installation.
        EXPECT_EQ(updater.installations(), c.failure == "none" ? 1 : 0);
    }
}

TEST(AutomaticHotelReleaseUpdater, AnInstallThatIsRefusedOrEndsWithoutAReceiptHolds) {
    struct Case {
        const char* name;
        std::function<void(Rig&)> arrange;
    };
    // The first case is refused when the install is submitted, the second throws in storage, and
    // the third finishes normally with a result that holds no receipt. All three must end in the
    // same failure.
    const std::vector<Case> cases{
        {"store closed", [](Rig& r) { r.store->finish(); }},
        {"install failed", [](Rig&) {}},
        {"another kind of result", [](Rig& r) { r.answerInstall({Result::Observed{r.initial.selection}}); }},
    };
    for (const Case& c : cases) {
        Rig rig;
        AutomaticHotelReleaseUpdater& updater = rig.build();
        // The pass is started before the case is arranged, so a closed store is first met by the
        // install.
        updater.tick(0);
        c.arrange(rig);
        rig.worker->finish(installedPass(2, 'b'));
        updater.tick(1);
        // A refused submission leaves no request ID, so there is nothing to settle and no task
        // outcome to check. The other cases need one more tick to collect theirs.
        if (updater.pendingMutationID()) {
            rig.settleInstall();
            updater.tick(2);
            EXPECT_TRUE(updater.lastMutationOutcome().has_value()) << c.name;
        }
        EXPECT_EQ(rig.failure(), "mutation") << c.name;
        EXPECT_EQ(updater.state(), State::needsAttention) << c.name;
        EXPECT_EQ(updater.receipt(), rig.initial) << c.name;
        EXPECT_EQ(updater.installations(), 0) << c.name;
        EXPECT_TRUE(updater.isQuiescent()) << c.name;
    }
}

TEST(AutomaticHotelReleaseUpdater, AFullStoreQueueTakesTheInstallOnALaterTick) {
    // One task slot, held by the bridge's read until its result is taken.
    Rig rig(1);
    rig.storage->readGate = std::make_shared<Gate>();
    AutomaticHotelReleaseUpdater& updater = rig.build();
    rig.answerInstall(downloaded(receiptOf(2, 'b', 2)));
    updater.tick(0);
    ASSERT_TRUE(rig.storage->readGate->waitReached());

    rig.worker->finish(installedPass(2, 'b'));
    for (double uptime : {1.0, 2.0, 3.0}) {
        updater.tick(uptime);
        EXPECT_EQ(updater.state(), State::installing);
        // Installing without a request ID means the submission was turned away for lack of room.
        // The updater keeps the wish and tries again at the next tick instead of failing.
        EXPECT_EQ(updater.pendingMutationID(), std::nullopt);
    }
    rig.storage->readGate->open();
    // Which tick finds the slot free depends on when the bridge's result is taken, so the loop
    // ticks until an ID appears. Waiting for no active task lets each tick find finished work, and
    // the bound of 10000 stops a stuck test.
    for (double uptime = 4; !updater.pendingMutationID() && uptime < 10000; ++uptime) {
        ASSERT_TRUE(eventually([&] { return !rig.store->snapshot().activeTask; }));
        updater.tick(uptime);
        ASSERT_EQ(updater.state(), State::installing);
    }
    ASSERT_TRUE(updater.pendingMutationID().has_value());
    rig.settleInstall();
    // Later than any uptime the loop can reach, so the clock does not run backwards.
    updater.tick(20000);
    EXPECT_EQ(rig.failure(), "none");
    EXPECT_EQ(updater.installations(), 1);
    // The submissions refused while the queue was full did not reach the storage.
    EXPECT_EQ(rig.storage->installs().size(), 1u);
}

TEST(AutomaticHotelReleaseUpdater, AFailingBridgeHolds) {
    Rig rig;
    rig.target->refuseObserve = true;
    AutomaticHotelReleaseUpdater& updater = rig.build();
    updater.tick(0);
    double uptime = 0;
    // The read finishes on the store's worker at an unknown moment, so ticks are repeated until
    // its result reaches the target. The download pass stays active throughout, which shows that a
    // bridge failure holds without waiting for it.
    ASSERT_TRUE(eventually([&] {
        updater.tick(uptime += 1);
        return updater.failure().has_value();
    }));
    EXPECT_EQ(*updater.failure(), Failure::makeBridge(HotelReleaseUpdateFailure(HotelReleaseUpdateFailure::Case::targetRejected)));
    EXPECT_EQ(updater.failure()->describe(), "bridge(targetRejected)");
    EXPECT_TRUE(rig.worker->cancelled);
}

TEST(AutomaticHotelReleaseUpdater, StopLeavesAnOutstandingInstallToLaterTicks) {
    struct Case {
        const char* name;
        std::optional<DownloadedHotelReleaseReceipt> receipt;
        std::string failure;
        std::int64_t installations;
    };
    const std::vector<Case> cases{
        {"installed", receiptOf(2, 'b', 2), "none", 1},
        {"failed", std::nullopt, "mutation", 0},
    };
    for (const Case& c : cases) {
        Rig rig;
        AutomaticHotelReleaseUpdater& updater = rig.build();
        const std::shared_ptr<Gate> gate = rig.gate();
        // Queued directly on the storage because the rig's helper can only return a result, while
        // the second case has to throw.
        rig.storage->answerInstall([gate, receipt = c.receipt]() -> Result {
            gate->pass();
            if (!receipt) throw HotelReleaseError(HotelReleaseError::Case::corruptRelease);
            return downloaded(*receipt);
        });
        rig.pass(0, installedPass(2, 'b'), 1);
        // Stop must come while the install is already running in the storage, where stopping the
        // updater cannot take it back.
        ASSERT_TRUE(gate->waitReached());

        updater.stop();
        EXPECT_EQ(updater.state(), State::stopped);
        EXPECT_TRUE(rig.worker->cancelled);
        EXPECT_FALSE(updater.isQuiescent()) << c.name;
        updater.tick(2);
        EXPECT_FALSE(updater.isQuiescent()) << c.name;

        gate->open();
        // Works after stop() because the pending request ID is kept until a tick collects the
        // outcome.
        rig.settleInstall();
        updater.tick(3);
        EXPECT_EQ(updater.state(), State::stopped) << c.name;
        // A failed install is still reported through the failure text, although the state remains
        // stopped and does not become needsAttention.
        EXPECT_EQ(rig.failure(), c.failure) << c.name;
        EXPECT_EQ(updater.installations(), c.installations) << c.name;
        // A successful install replaces the receipt even after stop, since the store now holds
        // that release. A failed one leaves the initial receipt.
        EXPECT_EQ(updater.receipt(), c.receipt.value_or(rig.initial)) << c.name;
        EXPECT_EQ(updater.nextPollAt(), std::nullopt) << c.name;
        EXPECT_TRUE(updater.isQuiescent()) << c.name;
        EXPECT_EQ(rig.worker->starts, 1) << c.name;
    }
}

TEST(AutomaticHotelReleaseUpdater, StopDuringAPassIsQuiescentOnlyOnceThePassEnds) {
    Rig rig;
    AutomaticHotelReleaseUpdater& updater = rig.build();
    updater.tick(0);
    updater.stop();
    updater.tick(1);
    // The cancelled pass has not ended, so the updater still has work outside and must not be
    // thrown away as idle yet.
    EXPECT_TRUE(updater.workerActive());
    EXPECT_FALSE(updater.isQuiescent());

    rig.worker->finish(installedPass(2, 'b'));
    updater.tick(2);
    EXPECT_TRUE(updater.isQuiescent());
    EXPECT_EQ(updater.state(), State::stopped);
    // The pass did end as installed, but a cancelled worker publishes nothing, so there is nothing
    // to count or to install.
    EXPECT_EQ(updater.successfulDownloads(), 0);
    EXPECT_EQ(rig.failure(), "none");
}

TEST(AutomaticHotelReleaseUpdater, ASpentReceiverBudgetIsRetriedAndNeverNeedsAttention) {
    // The real worker classifies the pass's error; two passes run out of budget, the third
    // completes.
    std::mutex mutex;
    // Declared before the rig so that this counter and its mutex outlive the updater and worker
    // whose callback refers to them.
    int passes = 0;
    Rig rig;
    const auto worker = AsyncDeviceDownload::make(
        "/srv/credential.json", rig.request.inbox(),
        [&](const std::filesystem::path&, const std::filesystem::path&, const CancelToken&) -> DeviceDownloadResult {
            std::lock_guard lock(mutex);
            if (++passes < 3) throw SyncError::budgetExhausted();
            return {.state = "installed", .releaseID = releaseID('a'), .generation = 1, .reused = true};
        });
    // Built by hand because Rig::build() would pass in the scripted worker.
    rig.updater = std::make_unique<AutomaticHotelReleaseUpdater>(rig.store, rig.target, rig.request, rig.initial,
                                                                 DevicePollingPolicy({60, 5, 300}), worker);
    AutomaticHotelReleaseUpdater& updater = *rig.updater;
    double uptime = 0;
    // Time moves only between passes. While one is downloading, the loop waits for the real worker
    // and ticks again at the same uptime to collect it; otherwise it jumps to the next poll.
    while (updater.successfulDownloads() == 0 && uptime < 1000) {
        updater.tick(uptime);
        ASSERT_EQ(rig.failure(), "none");
        if (updater.state() == State::downloading) {
            ASSERT_TRUE(eventually([&] { return !worker->workerActive(); }));
        } else {
            uptime = updater.nextPollAt().value_or(uptime);
        }
    }
    EXPECT_EQ(updater.retryableFailures(), 2);
    EXPECT_EQ(updater.attempts(), 3);
    EXPECT_EQ(updater.state(), State::waiting);
    // The polls fall at 0, 5 and 15: the first failure waits 5, the second 10. The third pass
    // completes at 15 and the normal interval of 60 follows.
    EXPECT_EQ(updater.nextPollAt(), 15 + 60);
}

}  // namespace
}  // namespace sorvanti
