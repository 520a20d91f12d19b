// The release update bridge over the asynchronous release store, whose storage is scripted: every
// answer, gate and failure of the worker is the test's choice; the target is a recording fake.

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include "CalendarTestSupport.h"
#include "Fixtures/ErrorCase.h"
#include "Fixtures/Eventually.h"
#include "Fixtures/ScriptedReleaseStorage.h"
#include "SorvantiAudio/Calendar/HotelReleaseUpdateBridge.h"

namespace sorvanti {
namespace {

using namespace testing;
using fixtures::Gate;
using fixtures::ScriptStep;
using Failure = HotelReleaseUpdateFailure;
using State = HotelReleaseUpdateState;
using Result = HotelReleaseOperationResult;

const std::string hotel = fixtures::ReleaseFixture::hotelID;
// Indices of HotelReleaseOperation::Payload, as the scripted storage logs them.
const std::string performRead = "perform 7";
const std::string performPrepare = "perform 1";

// The same generation yields an equal selection on repeated calls, which lets tests compare by
// value. The 64-character text follows from the generation too: 1 gives a run of 'b', 2 a run of
// 'c'.
HotelReleaseSelection selection(std::int64_t generation, std::string hotelID = hotel) {
    HotelReleaseSelection s = PlanReleases::selection(generation, std::string(64, static_cast<char>('a' + generation)));
    s.hotelID = std::move(hotelID);
    return s;
}

// One prepared release for every test; the bridge never looks inside it.
const PreparedHotelRelease& someRelease() {
    // Both statics are built once, on the first call, and live until the program ends, so the
    // returned reference stays valid for later tests.
    static PlanReleases releases(1);
    static const SelectedHotelRelease prepared = releases.selected(releases.definition({0}), 1);
    return prepared.release;
}

Result observed(std::optional<HotelReleaseSelection> s) { return {Result::Observed{std::move(s)}}; }
// The selection is the caller's choice while the release stays the same, so a test can answer with
// a preparation for the wrong selection.
Result prepared(const HotelReleaseSelection& s) { return {Result::Prepared{SelectedHotelRelease{s, someRelease()}}}; }

// A target that plays what it accepted; its refusals are scripted.
class FakeTarget final : public HotelReleaseUpdateTarget {
public:
    // Playing and observed both start at generation 1. A read that answers selection(1) therefore
    // asks for no work, and one that answers selection(2) leads to a preparation.
    std::optional<HotelReleaseSelection> playing = selection(1);
    std::optional<HotelReleaseSelection> observed = selection(1);
    std::function<void()> refuseObserve;
    std::function<void()> refuseOffer;
    std::vector<HotelReleaseSelection> offers;

    std::optional<HotelReleaseSelection> targetReleaseSelection() const override { return playing; }
    std::optional<HotelReleaseSelection> observedReleaseSelection() const override { return observed; }
    void observeReleaseSelection(const HotelReleaseSelection& s) override {
        // The refusal runs before the assignment, so a throw leaves the observed selection as it
        // was.
        if (refuseObserve) refuseObserve();
        observed = s;
    }
    void offerPreparedRelease(const SelectedHotelRelease& release) override {
        // A refused offer is neither recorded nor played, which lets tests read an empty offers
        // list as proof that nothing was accepted.
        if (refuseOffer) refuseOffer();
        offers.push_back(release.selection);
        playing = release.selection;
    }
};

// False covers both a task that has not ended and an id for which the store reports no state. A
// finished task still holds its result until someone takes it.
bool finished(const AsyncHotelReleaseStore& store, const UUID& id) {
    const std::optional<ReleaseTaskState> state = store.taskState(id);
    return state && std::holds_alternative<ReleaseTaskState::Finished>(state->value);
}

// Members are destroyed in reverse order, so the bridge goes first, while the target and the store
// it was given are still held here.
struct BridgeRig {
    std::shared_ptr<fixtures::ScriptedReleaseStorage> storage = std::make_shared<fixtures::ScriptedReleaseStorage>();
    std::shared_ptr<Gate> opening = std::make_shared<Gate>();
    std::shared_ptr<AsyncHotelReleaseStore> store;
    std::shared_ptr<FakeTarget> target = std::make_shared<FakeTarget>();
    std::unique_ptr<HotelReleaseUpdateBridge> bridge;

    // The store opens at once unless `holdOpening`; then the test opens `opening`.
    explicit BridgeRig(ReleaseQueueLimits limits = ReleaseQueueLimits(8, 1 << 24), bool holdOpening = false) {
        // The callback captures its own shared pointers to the storage and the gate, so it does
        // not depend on the rig's lifetime. It waits at the gate before handing out the storage,
        // which keeps the store in its opening state for as long as a test wants.
        store = std::make_shared<AsyncHotelReleaseStore>(
            hotel, limits, [storage = storage, gate = opening]() -> std::shared_ptr<HotelReleaseWorkerStorage> {
                gate->pass();
                return storage;
            });
        if (!holdOpening) open();
        bridge = std::make_unique<HotelReleaseUpdateBridge>(store, target, HotelReleasePreparationLimits(1 << 16));
    }

    // Waiting for the store to leave its opening state matters: without it, the next tick could
    // still find the store opening and submit nothing.
    void open() {
        opening->open();
        EXPECT_TRUE(eventually([&] { return store->snapshot().state != ReleaseWorkerState::opening; }));
    }
    // Lets the pending task end in the worker, then ticks.
    void settleAndTick() {
        // The wait looks at the task's state and leaves the result in the store, since the tick
        // that follows has to collect it. With nothing pending this is a plain tick.
        if (const std::optional<UUID> id = bridge->pendingTaskID()) {
            EXPECT_TRUE(eventually([&] { return finished(*store, *id); }));
        }
        bridge->tick();
    }
    // Answers are used in the order they are queued, one for each operation performed. Queue them
    // before the tick or gate that lets the worker run, or the operation may arrive before its
    // answer.
    void answerNext(const Result& result) { storage->expect({ScriptStep::answering(result)}); }
    // Other lines of the storage log are dropped, and the order is kept, so a test can compare the
    // exact sequence of operations that ran.
    std::vector<std::string> performs() const {
        std::vector<std::string> result;
        for (const std::string& line : storage->log()) {
            if (line.starts_with("perform")) result.push_back(line);
        }
        return result;
    }
    std::string failure() const { return bridge->failure() ? bridge->failure()->describe() : "none"; }
};

TEST(HotelReleaseUpdateBridge, StateTextsReadBackExactly) {
    for (State state : {State::waitingForStore, State::readingSelection, State::preparing, State::targetReady,
                        State::needsAttention, State::stopped}) {
        EXPECT_EQ(hotelReleaseUpdateState(rawValue(state)), state);
    }
    EXPECT_EQ(rawValue(State::targetReady), "targetReady");
    EXPECT_EQ(hotelReleaseUpdateState("TargetReady"), std::nullopt);
}

// Each case spoils one field of an otherwise valid target, so the failure can be traced to that
// field. A missing selection and a foreign hotel are told apart.
TEST(HotelReleaseUpdateBridge, ConstructionNeedsTargetAndObservedSelectionsOfTheStoresHotel) {
    struct Case {
        const char* name;
        std::function<void(FakeTarget&)> change;
        Failure::Case expected;
    };
    const std::vector<Case> cases{
        {"no target selection", [](FakeTarget& t) { t.playing.reset(); }, Failure::Case::missingReleaseTarget},
        {"no observed selection", [](FakeTarget& t) { t.observed.reset(); }, Failure::Case::missingReleaseTarget},
        {"target of another hotel", [](FakeTarget& t) { t.playing = selection(1, "hotel-osaka"); },
         Failure::Case::wrongHotel},
        {"observed of another hotel", [](FakeTarget& t) { t.observed = selection(1, "hotel-osaka"); },
         Failure::Case::wrongHotel},
    };
    BridgeRig rig;
    for (const Case& c : cases) {
        auto target = std::make_shared<FakeTarget>();
        c.change(*target);
        EXPECT_EQ(fixtures::errorCaseOf<Failure>([&] {
                      HotelReleaseUpdateBridge(rig.store, target, HotelReleasePreparationLimits(1 << 16));
                  }),
                  c.expected)
            << c.name;
    }
}

// Ticking before the store has opened leaves the read owed without a task. After opening, one tick
// submits the read and the next takes its result; as selection(1) already plays, no preparation
// follows.
TEST(HotelReleaseUpdateBridge, TypicalCycleReadsTheSelectionThatPlaysAndOwesNothing) {
    BridgeRig rig(ReleaseQueueLimits(8, 1 << 24), true);
    rig.bridge->tick();
    EXPECT_EQ(rig.bridge->state(), State::waitingForStore);
    EXPECT_EQ(rig.bridge->pendingTaskID(), std::nullopt);

    rig.open();
    rig.answerNext(observed(selection(1)));
    rig.bridge->tick();
    EXPECT_EQ(rig.bridge->state(), State::readingSelection);
    ASSERT_TRUE(rig.bridge->pendingTaskID());

    rig.settleAndTick();
    EXPECT_EQ(rig.bridge->state(), State::targetReady);
    EXPECT_EQ(rig.bridge->pendingTaskID(), std::nullopt);
    EXPECT_EQ(rig.bridge->acceptedPreparations(), 0);
    EXPECT_EQ(rig.target->observed, selection(1));
    // A further tick in the ready state must not read again, so the log still shows a single read.
    // The store holding no task shows that the bridge took its result.
    rig.bridge->tick();
    EXPECT_EQ(rig.performs(), std::vector<std::string>{performRead});
    EXPECT_EQ(rig.store->snapshot().heldTasks, 0);
}

// The path takes three ticks: the first submits the read, the second passes selection(2) to the
// target as observed and submits the preparation, and the third offers the prepared release.
TEST(HotelReleaseUpdateBridge, NewerSelectionIsPreparedAndOffered) {
    BridgeRig rig;
    rig.answerNext(observed(selection(2)));
    rig.answerNext(prepared(selection(2)));
    rig.bridge->tick();
    rig.settleAndTick();
    // The read's result makes the preparation owed, and the same tick submits it.
    EXPECT_EQ(rig.bridge->state(), State::preparing);
    // The observation reaches the target before the preparation is done, while the offer still has
    // to wait for it.
    EXPECT_EQ(rig.target->observed, selection(2));
    EXPECT_TRUE(rig.target->offers.empty());

    rig.settleAndTick();
    EXPECT_EQ(rig.bridge->state(), State::targetReady);
    EXPECT_EQ(rig.bridge->acceptedPreparations(), 1);
    EXPECT_EQ(rig.target->offers, std::vector<HotelReleaseSelection>{selection(2)});
    EXPECT_EQ(rig.performs(), (std::vector<std::string>{performRead, performPrepare}));
    EXPECT_EQ(rig.failure(), "none");
}

TEST(HotelReleaseUpdateBridge, MutationDuringAReadDropsTheStaleReadAndReadsAgain) {
    BridgeRig rig;
    auto gate = std::make_shared<Gate>();
    // Both steps belong to one operation: the read stops at the gate and answers selection(1)
    // after the gate opens.
    rig.storage->expect({ScriptStep::waitingAt(gate), ScriptStep::answering(observed(selection(1)))});
    rig.bridge->tick();
    const UUID staleRead = *rig.bridge->pendingTaskID();
    // The read must already be running when the mutation is submitted; otherwise the test would
    // not show a selection changing under a read in progress.
    ASSERT_TRUE(gate->waitReached());

    // Submitting a mutation marks the running read as outdated but does not replace it: the read
    // stays the pending task until a tick collects and drops it.
    const UUID mutation = rig.bridge->submitMutation(HotelReleaseOperation::activate(std::string(64, 'c'), std::nullopt));
    EXPECT_NE(mutation, staleRead);
    EXPECT_EQ(rig.bridge->pendingTaskID(), staleRead);
    // These answers serve the mutation, the second read and the preparation, in that order. They
    // are queued before the gate opens because the worker moves on at once.
    rig.answerNext({Result::Selected{selection(3)}});
    rig.answerNext(observed(selection(3)));
    rig.answerNext(prepared(selection(3)));
    gate->open();

    rig.settleAndTick();
    EXPECT_EQ(rig.bridge->discardedResults(), 1);
    // The new read is submitted in the tick that dropped the old one; the store ran the
    // mutation before it.
    EXPECT_EQ(rig.bridge->state(), State::readingSelection);
    ASSERT_TRUE(rig.bridge->pendingTaskID());
    EXPECT_NE(*rig.bridge->pendingTaskID(), staleRead);
    EXPECT_TRUE(rig.target->offers.empty());

    // The first of these ticks takes the new read and submits the preparation; the second offers
    // it. Selection(1) from the dropped read never reaches the offers.
    rig.settleAndTick();
    rig.settleAndTick();
    EXPECT_EQ(rig.bridge->state(), State::targetReady);
    EXPECT_EQ(rig.target->offers, std::vector<HotelReleaseSelection>{selection(3)});
    EXPECT_TRUE(rig.store->takeResult(mutation).has_value());  // the caller's to take
}

// The queue has room for one task, so a single mutation is enough to fill it. Refusals by the
// bridge arrive as its own failure type, while a full queue surfaces as the store's admission
// error.
TEST(HotelReleaseUpdateBridge, SubmitMutationRefusesReadsAndClosedBridgesAndPassesStoreRefusals) {
    BridgeRig rig(ReleaseQueueLimits(1, 1 << 24));
    const HotelReleasePreparationLimits limits(1 << 16);
    for (const HotelReleaseOperation& read :
         {HotelReleaseOperation::readSelection(), HotelReleaseOperation::prepareSelected(selection(1), limits),
          HotelReleaseOperation::readDownloadedReceipt(
              DownloadedHotelReleaseRequest("/tmp/inbox", "device-1", "https://example.invalid"))}) {
        EXPECT_EQ(fixtures::errorCaseOf<Failure>([&] { rig.bridge->submitMutation(read); }),
                  Failure::Case::readOperationNotAllowed);
    }
    const auto activate = HotelReleaseOperation::activate(std::string(64, 'c'), std::nullopt);
    const UUID first = rig.bridge->submitMutation(activate);
    // A finished task keeps its slot until its result is taken, which is why the next submission
    // is refused although the worker is idle.
    EXPECT_TRUE(eventually([&] { return finished(*rig.store, first); }));
    EXPECT_EQ(fixtures::errorCaseOf<ReleaseAdmissionError>([&] { rig.bridge->submitMutation(activate); }),
              ReleaseAdmissionError::Case::full);
    // A refused mutation is the caller's matter and leaves the bridge's state alone.
    EXPECT_EQ(rig.bridge->state(), State::waitingForStore);

    rig.bridge->stop();
    EXPECT_EQ(fixtures::errorCaseOf<Failure>([&] { rig.bridge->submitMutation(activate); }), Failure::Case::closed);
    EXPECT_EQ(fixtures::errorCaseOf<Failure>([&] { rig.bridge->requestRefresh(); }), Failure::Case::closed);
    // Stopping does not discard the mutation: its result stays in the store for the caller.
    EXPECT_EQ(rig.store->snapshot().heldTasks, 1);
}

// A full queue counts as a delay, not a failure. The slot is held by a finished task the bridge
// does not own, so the bridge has to try again on later ticks until someone takes that result.
TEST(HotelReleaseUpdateBridge, FullQueueKeepsTheReadOwedUntilASlotFrees) {
    BridgeRig rig(ReleaseQueueLimits(1, 1 << 24));
    const UUID other = rig.store->submit(HotelReleaseOperation::activate(std::string(64, 'c'), std::nullopt));
    EXPECT_TRUE(eventually([&] { return finished(*rig.store, other); }));
    for (int tick = 0; tick < 3; ++tick) {
        rig.bridge->tick();
        EXPECT_EQ(rig.bridge->state(), State::waitingForStore);
        EXPECT_EQ(rig.bridge->pendingTaskID(), std::nullopt);
    }
    ASSERT_TRUE(rig.store->takeResult(other));
    rig.answerNext(observed(selection(1)));
    rig.bridge->tick();
    EXPECT_EQ(rig.bridge->state(), State::readingSelection);
    rig.settleAndTick();
    EXPECT_EQ(rig.bridge->state(), State::targetReady);
}

// After the first failure the bridge must stay in needsAttention, submit nothing more and offer
// nothing. The table covers failures of the store, of the answers and of the match with the
// target.
TEST(HotelReleaseUpdateBridge, WorkerTroubleIsRecordedOnceAndStopsTheBridge) {
    const HotelReleaseError brokenStore(HotelReleaseError::Case::staleSelection);
    // The expected text is built from the same error the storage throws, so the cases follow any
    // change in how failures are described.
    const std::string storageFailure = Failure::makeStorage(ReleaseTaskFailure(brokenStore)).describe();
    struct Case {
        const char* name;
        std::function<void(BridgeRig&)> arrange;  // runs before the first tick
        std::function<void(BridgeRig&)> afterSubmit;
        std::string expected;
    };
    // The store has to reach its failed state before the first tick, so that the bridge meets a
    // worker broken by a task that is not its own.
    const auto failOtherTask = [&](BridgeRig& rig) {
        rig.storage->expect({ScriptStep::throwing(brokenStore)});
        rig.store->submit(HotelReleaseOperation::activate(std::string(64, 'c'), std::nullopt));
        EXPECT_TRUE(eventually([&] { return rig.store->snapshot().state == ReleaseWorkerState::failed; }));
    };
    const std::vector<Case> cases{
        {"the read fails", [&](BridgeRig& rig) { rig.storage->expect({ScriptStep::throwing(brokenStore)}); }, {},
         storageFailure},
        {"a failed read after a refresh still counts",
         [&](BridgeRig& rig) { rig.storage->expect({ScriptStep::throwing(brokenStore)}); },
         [](BridgeRig& rig) {
             // This hook runs after each tick, including the one that records the failure, hence
             // the guard. A refresh makes a successful read outdated, but an error from that read
             // must still be reported.
             if (!rig.bridge->failure()) rig.bridge->requestRefresh();
         },
         storageFailure},
        {"worker failed by another task", failOtherTask, {}, storageFailure},
        {"worker closed", [](BridgeRig& rig) { rig.store->cancelAndClose(); }, {}, "workerUnavailable"},
        {"the read never ran",
         [](BridgeRig& rig) {
             // Another task occupies the worker at the gate, so the bridge's read stays queued
             // behind it and can be cancelled before it starts. Opening the gate first would let
             // the read run.
             auto gate = std::make_shared<Gate>();
             rig.storage->expect({ScriptStep::waitingAt(gate)});
             rig.store->submit(HotelReleaseOperation::activate(std::string(64, 'c'), std::nullopt));
             EXPECT_TRUE(gate->waitReached());
             rig.bridge->tick();
             rig.store->cancel(*rig.bridge->pendingTaskID());
             gate->open();
         },
         {}, "workerUnavailable"},
        {"the read answers something else", [](BridgeRig& rig) { rig.answerNext({Result::Selected{selection(1)}}); },
         {}, "unexpectedResult"},
        {"the read finds no selection", [](BridgeRig& rig) { rig.answerNext(observed(std::nullopt)); }, {},
         "missingSelection"},
        {"the preparation is for another selection",
         [](BridgeRig& rig) {
             rig.answerNext(observed(selection(2)));
             rig.answerNext(prepared(selection(3)));
         },
         {}, "unexpectedResult"},
        {"the target observed another selection meanwhile",
         [](BridgeRig& rig) {
             rig.answerNext(observed(selection(2)));
             rig.answerNext(prepared(selection(2)));
         },
         [](BridgeRig& rig) {
             // The state becomes preparing on the second tick. Moving the observed selection to 4
             // at that point means the preparation for 2 no longer matches when the third tick
             // collects it.
             if (rig.bridge->state() == State::preparing) rig.target->observed = selection(4);
         },
         "unexpectedResult"},
    };
    for (const Case& c : cases) {
        BridgeRig rig;
        c.arrange(rig);
        // The longest path needs three ticks: read, preparation, failure. The limit of four keeps
        // a bridge that never fails from looping forever, and the checks below then report it.
        for (int tick = 0; tick < 4 && !rig.bridge->failure(); ++tick) {
            rig.bridge->tick();
            if (c.afterSubmit) c.afterSubmit(rig);
            if (const std::optional<UUID> id = rig.bridge->pendingTaskID()) {
                EXPECT_TRUE(eventually([&] { return finished(*rig.store, *id); })) << c.name;
            }
        }
        EXPECT_EQ(rig.bridge->state(), State::needsAttention) << c.name;
        EXPECT_EQ(rig.failure(), c.expected) << c.name;
        // Two more ticks must leave this count unchanged, which shows that a failed bridge does
        // not retry.
        const std::size_t performed = rig.performs().size();
        rig.bridge->tick();
        rig.bridge->tick();
        EXPECT_EQ(rig.performs().size(), performed) << c.name;
        EXPECT_EQ(rig.bridge->state(), State::needsAttention) << c.name;
        EXPECT_TRUE(rig.target->offers.empty()) << c.name;
    }
}

// An exception from the target keeps its detail when it is a plan failure or a hand-off error;
// anything else becomes targetRejected.
TEST(HotelReleaseUpdateBridge, TargetRefusalsAreClassified) {
    struct Case {
        const char* name;
        bool atOffer;
        std::function<void()> refuse;
        std::string expected;
    };
    const std::vector<Case> cases{
        {"plan failure at the offer", true,
         [] { throw HotelReleasePlanFailure(HotelReleasePlanFailure::Case::retentionLimit); },
         "planRejected(retentionLimit)"},
        {"hand-off error at the observation", false,
         [] { throw HotelReleaseHandoffError(HotelReleaseHandoffError::Case::backwardsSelection); },
         "handoffRejected(backwardsSelection)"},
        {"any other error", true, [] { throw std::runtime_error("no"); }, "targetRejected"},
    };
    for (const Case& c : cases) {
        BridgeRig rig;
        (c.atOffer ? rig.target->refuseOffer : rig.target->refuseObserve) = c.refuse;
        rig.answerNext(observed(selection(2)));
        rig.answerNext(prepared(selection(2)));
        // With nothing pending, the first round just submits the read. A refused observation shows
        // in the second round and a refused offer in the third, so three rounds are enough for
        // both.
        for (int tick = 0; tick < 3 && !rig.bridge->failure(); ++tick) rig.settleAndTick();
        EXPECT_EQ(rig.failure(), c.expected) << c.name;
        EXPECT_EQ(rig.bridge->state(), State::needsAttention) << c.name;
        // The count rises after the target has accepted, so a preparation refused at the offer is
        // not included.
        EXPECT_EQ(rig.bridge->acceptedPreparations(), 0) << c.name;
    }
    // Equality looks at the wrapped failure as well: two plan rejections with different causes are
    // not equal.
    EXPECT_EQ(Failure::makePlanRejected(HotelReleasePlanFailure(HotelReleasePlanFailure::Case::retentionLimit)),
              Failure::makePlanRejected(HotelReleasePlanFailure(HotelReleasePlanFailure::Case::retentionLimit)));
    EXPECT_FALSE(Failure::makePlanRejected(HotelReleasePlanFailure(HotelReleasePlanFailure::Case::retentionLimit)) ==
                 Failure::makePlanRejected(HotelReleasePlanFailure(HotelReleasePlanFailure::Case::closed)));
}

// The read is held at the gate when stop is called. The bridge forgets the task at once, although
// the worker is still inside it.
TEST(HotelReleaseUpdateBridge, StopDiscardsThePendingReadInTheStore) {
    BridgeRig rig;
    auto gate = std::make_shared<Gate>();
    rig.storage->expect({ScriptStep::waitingAt(gate)});
    rig.bridge->tick();
    ASSERT_TRUE(rig.bridge->pendingTaskID());
    ASSERT_TRUE(gate->waitReached());

    rig.bridge->stop();
    EXPECT_EQ(rig.bridge->state(), State::stopped);
    EXPECT_EQ(rig.bridge->pendingTaskID(), std::nullopt);
    gate->open();
    // No one takes this result, so the held count can reach zero only if the store itself drops
    // the task once it ends.
    EXPECT_TRUE(eventually([&] { return rig.store->snapshot().heldTasks == 0; }));
    rig.bridge->tick();
    EXPECT_EQ(rig.bridge->state(), State::stopped);
    EXPECT_EQ(rig.performs().size(), 1U);
}

// Destroying the bridge without calling stop must give up its read too, or the store would keep a
// slot for a result no one can collect.
TEST(HotelReleaseUpdateBridge, DestructionDiscardsThePendingRead) {
    BridgeRig rig;
    auto gate = std::make_shared<Gate>();
    rig.storage->expect({ScriptStep::waitingAt(gate)});
    rig.bridge->tick();
    ASSERT_TRUE(gate->waitReached());
    rig.bridge.reset();
    gate->open();
    EXPECT_TRUE(eventually([&] { return rig.store->snapshot().heldTasks == 0; }));
}

}  // namespace
}  // namespace sorvanti
