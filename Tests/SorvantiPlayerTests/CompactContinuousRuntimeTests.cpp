/*
 * Takes CompactContinuousRuntime through whole runs over a site on disk and judges each by the
 * error code it gives and the JSON documents it leaves in the root. The fixture writes a release
 * into the inbox first; scripted() then supplies seams whose playback reports to a Log the test
 * can still read once the runtime is gone. Tests replace further seams, such as qualification or
 * the clock, to reach one stage. Together they pin the order of a run: root check on construction,
 * qualification, binding of the root, then journal and playback, then a shutdown that writes the
 * last record.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "CompactRuntimeSite.h"
#include "Fixtures/Eventually.h"
#include "Fixtures/HeldSqliteWrites.h"
#include "SorvantiDelivery/Download/PreparedCompactCompleteDownload.h"
#include "SorvantiPlayer/CompactContinuousRuntime.h"
#include "SorvantiPlayer/CompactRuntimeRoot.h"
#include "SorvantiPlayer/PlayerPrivateFiles.h"
#include "SorvantiSupport/Error.h"
#include "SorvantiSupport/FileLock.h"

namespace sorvanti {
namespace {

namespace fs = std::filesystem;
using testing::codeOf;
using testing::CompactRuntimeSite;

// Plays nothing: reports `playing` until the tick that exhausts it (none: never), and stops the
// run at a chosen tick as a signal would.
class ScriptedPlayback final : public CompactRuntimePlayback {
public:
    struct Script {
        // Ticks count from 1, so a value of 3 takes effect during the third call of tick().
        std::optional<int> exhaustAtTick{};
        std::optional<int> stopAtTick{};
        // Must be set whenever stopAtTick is, because tick() dereferences it at that point. It is
        // borrowed and has to outlive the playback.
        PlayerSignals* signals = nullptr;
    };
    // Shared between the fixture and each playback built from it, so a test can read what happened
    // without holding the playback itself.
    struct Log {
        bool started = false;
        int ticks = 0;
        bool cancelled = false;
    };

    ScriptedPlayback(Script script, std::shared_ptr<Log> log, std::string releaseID)
        : script_(script), log_(std::move(log)), releaseID_(std::move(releaseID)) {}

    void start(double) override {
        log_->started = true;
        state_ = AsyncRecoveryState::playing;
    }
    void tick(double) override {
        // Counted before the comparisons, so the tick in progress is included. Both use >= and
        // therefore stay true on later ticks.
        ++log_->ticks;
        if (script_.exhaustAtTick && log_->ticks >= *script_.exhaustAtTick) state_ = AsyncRecoveryState::exhausted;
        if (script_.stopAtTick && log_->ticks >= *script_.stopAtTick) script_.signals->request();
    }
    void cancel() override {
        log_->cancelled = true;
        // Exhaustion survives the cancel that follows it in a shutdown; otherwise the final record
        // would say cancelled and hide why the run ended.
        if (state_ != AsyncRecoveryState::exhausted) state_ = AsyncRecoveryState::cancelled;
    }
    void flushLifecycle() override {}
    // Playback never holds up a shutdown here, so a record with workersDrained false has to get it
    // from another worker, such as the journal's.
    bool workersDrained() const override { return true; }
    AsyncRecoveryState audioState() const override { return state_; }
    CompactAudioView audio() const override {
        // The frame grows by 4096 a tick: after 3 ticks it is 12288. Widening to 64 bits before
        // the multiplication keeps it from being done in int.
        return {.state = state_, .generation = 1, .lastObservedFrame = 4096 * std::int64_t{log_->ticks}};
    }
    CompactLifecycleStatus lifecycleStatus() const override {
        CompactLifecycleStatus status;
        status.releaseID = releaseID_;
        // Follows the cancelled flag rather than the audio state, so an exhausted playback still
        // counts as active until the shutdown cancels it.
        status.state = log_->cancelled ? "ended" : "active";
        status.workersDrained = true;
        return status;
    }

private:
    Script script_;
    std::shared_ptr<Log> log_;
    std::string releaseID_;
    AsyncRecoveryState state_ = AsyncRecoveryState::idle;
};

class CompactContinuousRuntimeTest : public ::testing::Test {
protected:
    // Has to run before scripted(), which copies releaseID into the playback factory.
    void SetUp() override { releaseID = site.writeInbox(); }

    QualifiedCompactStartup loaded() const {
        // Loaded once for the whole test program, from the inbox of whichever test asks first.
        // Later calls copy that same release and do not read their own inbox.
        static const PreparedCompactCompleteRelease release = PreparedCompactCompleteDownload::load(
            site.site.inbox, site.identity.hotelID, site.identity.deviceID, site.identity.serverURL);
        return {.release = release, .audition = release.quietAuditionLevel()};
    }

    // Seams that never touch the audio hardware: no headphone output, scripted playback.
    CompactContinuousRuntime::Seams scripted(ScriptedPlayback::Script script) {
        CompactContinuousRuntime::Seams seams;
        seams.inspect = [] { return HeadphoneOutputInspection::unavailable(); };
        // Everything is captured by value, the log as a shared pointer, so the factory does not
        // refer back to the fixture. Each playback it makes writes to the same log.
        seams.playback = [script, log = log, id = releaseID](const CompactPlaybackRequest&) {
            return std::make_unique<ScriptedPlayback>(script, log, id);
        };
        // A fixed number, so that the pid in a written record can be compared exactly.
        seams.pid = 4242;
        return seams;
    }

    CompactRuntimeSite site;
    std::string releaseID;
    // Stop requests in these tests are made by calling request(): from a test body, from a qualify
    // job or from a scripted tick.
    PlayerSignals signals{PlayerSignals::Watching::none};
    std::shared_ptr<ScriptedPlayback::Log> log = std::make_shared<ScriptedPlayback::Log>();
};

TEST_F(CompactContinuousRuntimeTest, RootMayHoldOnlyTheRuntimesOwnEntries) {
    // An empty entry leaves the root empty. The directory flag matters as much as the name:
    // health.json.tmp-812-3 is accepted as a file and refused as a directory.
    struct Case {
        std::string entry;
        bool directory;
        std::string code;
    };
    const std::vector<Case> cases{
        {"", false, "ok"},
        {"compact-runtime-identity.json", false, "ok"},
        {"last-run.json", false, "ok"},
        {"journal", true, "ok"},
        {"chime-journal", true, "ok"},
        {"health.json.tmp-812-3", false, "ok"},  // left by a kill during a health write
        {"releases", true, "compact_requires_separate_runtime"},
        {"player-identity.json", false, "compact_requires_separate_runtime"},
        {".DS_Store", false, "compact_requires_separate_runtime"},
        {"health.json.tmp-812-x", false, "compact_requires_separate_runtime"},
        {"health.json.tmp-812-3", true, "compact_requires_separate_runtime"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entry);
        // A fresh root for each case, so that neither the previous entry nor anything the previous
        // runtime made can decide this one.
        fs::remove_all(site.site.root);
        fs::create_directory(site.site.root);
        // Replaces the mode outright, so group and others have no access whatever the umask left.
        fs::permissions(site.site.root, fs::perms::owner_all, fs::perm_options::replace);
        if (!c.entry.empty()) {
            if (c.directory) {
                fs::create_directory(site.site.root / c.entry);
            } else {
                testing::writeTestFile(site.site.root / c.entry, "{}");
            }
        }
        // Only constructs the runtime: the refusal comes before any run begins.
        EXPECT_EQ(codeOf([&] { CompactContinuousRuntime(site.configuration(), signals); }), c.code);
    }
}

TEST_F(CompactContinuousRuntimeTest, InspectionBindsTheRootAndWritesItsDocumentOnly) {
    signals.request();  // an inspection does not look at the stop request
    // A run without a duration is an inspection; a number of seconds asks for playback.
    CompactContinuousRuntime(site.configuration(), signals).run(std::nullopt);

    const JsonValue identity = site.readDocument("compact-runtime-identity.json");
    EXPECT_EQ(identity["schemaVersion"], 1);
    EXPECT_EQ(identity["releaseID"], releaseID);
    // The whole configuration is kept in the binding, so a later run can tell when any part of it
    // differs.
    EXPECT_EQ(identity["configuration"], site.configuration().toJson());

    const JsonValue inspection = site.readDocument("inspection.json");
    EXPECT_EQ(inspection["phase"], "inspected");
    EXPECT_EQ(inspection["releaseID"], releaseID);
    EXPECT_EQ(inspection["audioState"], "notStarted");
    EXPECT_EQ(inspection["journalState"], "notStarted");
    EXPECT_EQ(inspection["outputMode"], "muted");
    EXPECT_EQ(inspection["workersDrained"], true);
    EXPECT_FALSE(inspection.contains("reason"));
    EXPECT_FALSE(inspection.contains("lifecycle"));
    EXPECT_EQ(inspection["auditionLevel"], loaded().audition.json());
    // An inspection opens neither journal and leaves no record that could be taken for that of a
    // played run.
    for (const char* absent : {"journal", "chime-journal", "health.json", "last-run.json"}) {
        EXPECT_FALSE(fs::exists(site.site.root / absent)) << absent;
    }

    // The same configuration and release again.
    EXPECT_EQ(codeOf([&] { CompactContinuousRuntime(site.configuration(), signals).run(std::nullopt); }), "ok");
}

TEST_F(CompactContinuousRuntimeTest, ABoundRootRefusesAnotherConfigurationOrRelease) {
    // Binds the root to this configuration and release; the three attempts below each differ from
    // the binding in one respect.
    CompactContinuousRuntime(site.configuration(), signals).run(std::nullopt);
    const std::string bound = testing::readTestFile(site.site.root / "compact-runtime-identity.json");
    const auto mismatch = [&] {
        return codeOf([&] {
            // Differs from the bound configuration in its output policy alone, which is enough to
            // be refused.
            CompactContinuousRuntime(site.configuration(PlayerOutputPolicy::headphoneJackTrial), signals)
                .run(std::nullopt);
        });
    };
    EXPECT_EQ(mismatch(), "compact_runtime_release_identity_mismatch");

    JsonValue stored = parseJson(bound);
    // Release and configuration still match here, so the refusal rests on the schema version
    // alone.
    stored["schemaVersion"] = 2;
    fs::remove(site.site.root / "compact-runtime-identity.json");
    savePrivate(stored, site.site.root / "compact-runtime-identity.json");
    EXPECT_EQ(codeOf([&] { CompactContinuousRuntime(site.configuration(), signals).run(std::nullopt); }),
              "compact_runtime_release_identity_mismatch");

    fs::remove(site.site.root / "compact-runtime-identity.json");
    // Puts the original binding back byte for byte, so that the new release is the only difference
    // left.
    testing::writeTestFile(site.site.root / "compact-runtime-identity.json", bound);
    fixtures::CompactCompletePackage newer = CompactRuntimeSite::playablePackage();
    newer.hotelRevision = 8;
    site.writeInbox(newer);
    EXPECT_EQ(codeOf([&] { CompactContinuousRuntime(site.configuration(), signals).run(std::nullopt); }),
              "compact_runtime_release_identity_mismatch");
    // A refusal must not rebind the root: the stored identity is still exactly the first one.
    EXPECT_EQ(testing::readTestFile(site.site.root / "compact-runtime-identity.json"), bound);
}

TEST_F(CompactContinuousRuntimeTest, AnAudibleTrialNeedsABoundedRunOfAnAudibleProgram) {
    const QualifiedCompactStartup audible = loaded();
    QualifiedCompactStartup silent = loaded();
    silent.audition = CompactAuditionLevel(0, 1, 0);
    struct Case {
        QualifiedCompactStartup qualified;
        double seconds;
        std::string code;
    };
    // Each case breaks one condition. The silent program has an acceptable length of 10 seconds,
    // and the audible one gets lengths that are too short, too long or not a number. NaN needs its
    // own case because it compares false with both limits, so a plain below-or-above test would
    // let it pass.
    const std::vector<Case> cases{
        {silent, 10, "compact_audition_requires_nonzero_finite_program"},
        {audible, 0.5, "compact_audition_requires_nonzero_finite_program"},
        {audible, 301, "compact_audition_requires_nonzero_finite_program"},
        {audible, std::nan(""), "compact_audition_requires_nonzero_finite_program"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.seconds);
        CompactContinuousRuntime::Seams seams = scripted({});
        seams.qualify = [qualified = c.qualified](const CancelToken&) { return qualified; };
        // The trial policy is what brings these conditions into play; the muted policy runs for
        // 0.1 seconds in another test and succeeds.
        CompactContinuousRuntime runtime(site.configuration(PlayerOutputPolicy::headphoneJackTrial), signals, seams);
        EXPECT_EQ(codeOf([&] { runtime.run(c.seconds); }), c.code);
        // The refusal comes before the journal is opened and before playback starts, so nothing
        // has to be shut down.
        EXPECT_FALSE(fs::exists(site.site.root / "journal"));
        EXPECT_FALSE(log->started);
    }
}

TEST_F(CompactContinuousRuntimeTest, AStopDuringQualificationIsNoticedOnlyAfterBinding) {
    CompactContinuousRuntime::Seams seams = scripted({});
    // The stop arrives while qualification is under way, yet the job still hands back a good
    // release, so the run goes on as far as the binding.
    seams.qualify = [this](const CancelToken&) {
        signals.request();
        return loaded();
    };
    CompactContinuousRuntime runtime(site.configuration(), signals, seams);
    EXPECT_EQ(codeOf([&] { runtime.run(30); }), "stop_during_startup");
    // The identity exists and the journal does not, which places the stop check between the two
    // steps.
    EXPECT_TRUE(fs::exists(site.site.root / "compact-runtime-identity.json"));
    EXPECT_FALSE(fs::exists(site.site.root / "journal"));
    EXPECT_FALSE(fs::exists(site.site.root / "last-run.json"));
    EXPECT_FALSE(log->started);
}

TEST_F(CompactContinuousRuntimeTest, AQualificationStillRunningAtTheDeadlineIsLeftBehind) {
    // This state is held by shared pointers because the job runs on after run() has given up on it
    // and must not depend on the test's stack.
    auto clock = std::make_shared<ManualClock>();
    auto release = std::make_shared<std::promise<void>>();
    auto finished = std::make_shared<std::atomic<bool>>(false);
    auto cancelledWhenReleased = std::make_shared<std::atomic<bool>>(false);
    CompactContinuousRuntime::Seams seams = scripted({});
    // Each sleep moves the clock 10 seconds without real waiting, so the deadline arrives at once.
    seams.polling = PlayerPolling{.clock = clock, .sleep = [clock](double) { clock->advance(10); }};
    // The job touches nothing of the test once it is released: the test may be over by then.
    seams.qualify = [qualified = loaded(), gate = release->get_future().share(), finished,
                     cancelledWhenReleased](const CancelToken& cancel) {
        gate.wait();
        // Stored before finished, so once the test sees finished set, this value is there to read.
        cancelledWhenReleased->store(cancel.isCancelled());
        QualifiedCompactStartup result = qualified;
        finished->store(true);
        return result;
    };
    {
        CompactContinuousRuntime runtime(site.configuration(), signals, seams);
        const double before = clock->uptime();
        EXPECT_EQ(codeOf([&] { runtime.run(30); }), "compact_worker_deadline");
        // The wait lasts 120 seconds of the manual clock. In steps of 10, a check can come at most
        // one step late, hence the upper limit of 130.
        EXPECT_GE(clock->uptime() - before, 120);
        EXPECT_LE(clock->uptime() - before, 130);
    }  // the runtime is gone while the job still waits: nobody joins it
    // Checked while the job is still blocked: a run that gave up on qualification has bound
    // nothing.
    EXPECT_FALSE(fs::exists(site.site.root / "compact-runtime-identity.json"));
    release->set_value();
    EXPECT_TRUE(testing::eventually([&] { return finished->load(); }));
    EXPECT_TRUE(cancelledWhenReleased->load()) << "the abandoned job is told to stop";
}

TEST_F(CompactContinuousRuntimeTest, TheInboxJobLoadsUntilItIsCancelled) {
    // The job is called directly, without a runtime: once with a default token, which loads, and
    // once with a token cancelled beforehand, which throws instead of returning a release.
    const CompactStartup::Qualify job = CompactStartup::loadingInbox(site.configuration());
    EXPECT_EQ(job({}).release.releaseID(), releaseID);
    CancelSource cancel;
    cancel.cancel();
    EXPECT_THROW((void)job(cancel.token()), CancellationError);
}

// A starved machine holds the song journal's write up past the shutdown's wait for it (SQLite
// rereading what reclaim dropped). The run ends within its deadlines, unclean, with its last-run
// record, and the runtime's end leaves the journal to its worker instead of waiting for the held
// write: once that write ends, the journal closes on its own.
TEST_F(CompactContinuousRuntimeTest, AJournalWriteHeldUpPastTheShutdownIsLeftBehind) {
    auto clock = std::make_shared<ManualClock>();
    CompactContinuousRuntime::Seams seams = scripted({});
    // Each sleep gives the worker threads a real millisecond and moves the deadlines on by a
    // second, so a shutdown's waits run out within a short test.
    seams.polling = PlayerPolling{.clock = clock, .sleep = [clock](double) {
                                      std::this_thread::sleep_for(std::chrono::milliseconds(1));
                                      clock->advance(1);
                                  }};
    testing::HeldSqliteWrites writes;
    writes.hold();  // the journal's first write, as it opens
    {
        CompactContinuousRuntime runtime(site.configuration(), signals, seams);
        // The run reached its full length, but the reason comes out as an error because the
        // shutdown was not clean. After a clean one the same reason is only recorded and run()
        // returns normally.
        EXPECT_EQ(codeOf([&] { runtime.run(3); }), "duration");
    }
    // Must be asked after the runtime's scope has closed and before open(), or it would say
    // nothing about whether the destructor waited.
    EXPECT_FALSE(writes.guardOpened()) << "the runtime's end waited for the held journal write";
    EXPECT_TRUE(writes.held());
    writes.open();
    const JsonValue last = site.readDocument("last-run.json");
    EXPECT_EQ(last["phase"], "stopped");
    EXPECT_EQ(last["reason"], "duration");
    EXPECT_EQ(last["workersDrained"], false);
    // The lock can be taken only once the abandoned worker has let go of it, so getting it shows
    // that the journal closed by itself.
    EXPECT_TRUE(testing::eventually(
        [&] { return FileLock::tryAcquire(site.site.root / "journal" / "journal.lock").has_value(); }));
}

TEST_F(CompactContinuousRuntimeTest, ExhaustedAudioEndsTheRunAfterTheWholeShutdown) {
    // Exhausts at the third tick of a run meant to last 600 seconds, so the duration cannot be
    // what ends it.
    CompactContinuousRuntime runtime(site.configuration(), signals, scripted({.exhaustAtTick = 3}));
    EXPECT_EQ(codeOf([&] { runtime.run(600); }), "compact_audio_unavailable");
    EXPECT_TRUE(log->cancelled);
    // The run stops ticking as soon as it sees the exhaustion; the shutdown adds no ticks.
    EXPECT_EQ(log->ticks, 3);

    // The health file and the last-run file both end up with the final, stopped record.
    for (const char* name : {"health.json", "last-run.json"}) {
        SCOPED_TRACE(name);
        const JsonValue record = site.readDocument(name);
        EXPECT_EQ(record["phase"], "stopped");
        EXPECT_EQ(record["reason"], "compact_audio_unavailable");
        EXPECT_EQ(record["workersDrained"], true);
        EXPECT_EQ(record["audioState"], "exhausted");
        EXPECT_EQ(record["journalState"], "finished");
        EXPECT_EQ(record["pid"], 4242);
        EXPECT_EQ(record["runID"], runtime.runID().uppercaseString());
        EXPECT_EQ(record["lifecycle"]["state"], "ended");
        EXPECT_EQ(record["outputRoute"]["decision"], "stopped");
    }
}

TEST_F(CompactContinuousRuntimeTest, ACleanStopReturnsWithItsReason) {
    struct Case {
        ScriptedPlayback::Script script;
        double seconds;
        std::string reason;
    };
    // The signal case has to come last: both runs share signals, and nothing withdraws the request
    // in between. The second run also reuses the root bound by the first, which matches.
    const std::vector<Case> cases{
        {{}, 0.1, "duration"},
        {{.stopAtTick = 2, .signals = &signals}, 600, "signal"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        *log = {};
        CompactContinuousRuntime runtime(site.configuration(), signals, scripted(c.script));
        // Returning without an error is the sign of a clean stop; its reason is found only in the
        // records.
        EXPECT_EQ(codeOf([&] { runtime.run(c.seconds); }), "ok");
        const JsonValue lastRun = site.readDocument("last-run.json");
        EXPECT_EQ(lastRun["phase"], "stopped");
        EXPECT_EQ(lastRun["reason"], c.reason);
        EXPECT_EQ(lastRun["workersDrained"], true);
        // The same record but for the moment it was captured.
        JsonValue health = site.readDocument("health.json");
        JsonValue outcome = lastRun;
        health.erase("capturedAtUTC");
        outcome.erase("capturedAtUTC");
        EXPECT_EQ(health, outcome);

        // Asked after the run has ended: a record for the running phase still leaves out the
        // outcome, even though one exists by now.
        const JsonValue running = runtime.health("running").toJson();
        EXPECT_FALSE(running.contains("reason"));
        EXPECT_FALSE(running.contains("workersDrained"));
    }
}

}  // namespace
}  // namespace sorvanti
