// The deployment job: server problems become attention texts and never stop the local load;
// the load, qualification and chime history check decide the outcome.
#include <gtest/gtest.h>

#include <atomic>

#include "DeploymentPlayerSite.h"
#include "Fixtures/ErrorCase.h"
#include "Fixtures/Eventually.h"
#include "SorvantiJournal/EventJournal.h"
#include "SorvantiPlayer/DeploymentJob.h"
#include "SorvantiPlaybackLogging/CompactChimeCompatibility.h"

namespace sorvanti {
namespace {

namespace fs = std::filesystem;

// Scripted server exchanges: each answers with its value or throws when it has none.
struct ScriptedServer {
    std::optional<bool> unchanged{};
    std::optional<CompactDeploymentSyncResult> synced{};
    std::optional<CompactActivationReportResult> reported{};
    // The counters are shared pointers because server() copies this struct into its functions: the
    // copies and the test's original then count in the same place. They are atomic because the job
    // may call from another thread while the test waits.
    std::shared_ptr<std::atomic<int>> syncs = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<std::atomic<int>> checks = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<std::atomic<int>> reports = std::make_shared<std::atomic<int>>(0);

    // Each function holds its own copy of the script, so it stays valid after the struct is gone,
    // but a result set after this call is not seen by it.
    DeploymentJob::Server server() const {
        return {.sync = [self = *this](const fs::path&, const fs::path&, const CancelToken&) {
                    // Counted before the possible throw, so a failed exchange counts as an attempt
                    // too.
                    ++*self.syncs;
                    if (!self.synced) throw SyncError(SyncError::Case::transport);
                    return *self.synced;
                },
                .unchanged = [self = *this](const fs::path&, const fs::path&, const CompactDeploymentRecord&,
                                            AutomaticJournalCollection*, const CancelToken&) {
                    ++*self.checks;
                    if (!self.unchanged) throw SyncError(SyncError::Case::transport);
                    return *self.unchanged;
                },
                .report = [self = *this](const fs::path&, const fs::path&, const fs::path&, const CancelToken&) {
                    ++*self.reports;
                    if (!self.reported) throw SyncError(SyncError::Case::transport);
                    return *self.reported;
                }};
    }
};

const CompactDeploymentSyncResult stored{.state = CompactDeploymentSyncResult::verifiedStored,
                                         .storedAcknowledged = true};
const CompactDeploymentSyncResult receiptPending{.state = CompactDeploymentSyncResult::receiptPending};
const CompactActivationReportResult nothingSaved{.state = CompactActivationReportResult::noSavedActivation};
const CompactActivationReportResult acknowledged{.state = CompactActivationReportResult::acknowledgedState,
                                                 .acknowledged = true,
                                                 .generation = 4};
const CompactActivationReportResult reportPending{.state = CompactActivationReportResult::pendingState,
                                                  .generation = 4};

struct DeploymentJobTest : ::testing::Test {
    testing::DeploymentPlayerSite site;

    DeploymentJobTest() {
        // The site leaves the runtime root uncreated, and no runtime is constructed in these tests
        // to prepare it.
        testing::DeploymentSite::makeDirectory(site.playerRoot);
        site.install(site.recordOf(4));
    }

    // Runs one job to its end and hands back a copy of its result, which holds either an outcome
    // or an error.
    DeploymentJob::Result run(DeploymentJob::Inputs inputs, DeploymentJob::Server server = {}) const {
        DeploymentJob::Seams seams;
        // An empty sync function means that the caller scripted no server, and the job keeps its
        // default one. The callers that do this leave network unset in their inputs.
        if (server.sync) seams.server = std::move(server);
        const auto job = DeploymentJob::start(std::move(inputs), std::move(seams));
        EXPECT_TRUE(testing::eventually([&] { return job->finished(); }));
        return *job->result();
    }
};

TEST_F(DeploymentJobTest, serverProblemsBecomeAttentionAndTheLoadStillRuns) {
    struct Case {
        std::string name;
        ScriptedServer server;
        // When true, the job is given generation 3 as the known deployment, which makes it ask
        // whether the assignment is unchanged before it syncs. Otherwise it syncs straight away.
        bool known;
        bool credential;
        // Holds one text at most. A pending report replaces an earlier receive problem, as in the
        // row where both the sync and the report fail.
        std::optional<std::string> attention;
        int syncs;
        int reports;
    };
    // Two rows show the order of the exchanges. With a failed check there is no sync (0) but still
    // a report (1), and the receive problem stays as attention because the report finds nothing
    // saved. With a failed sync the report also runs, so the counts are 1 and 1.
    const std::vector<Case> cases = {
        {"no credential: no server call", {.synced = stored, .reported = acknowledged}, false, false, std::nullopt, 0, 0},
        {"all went well", {.synced = stored, .reported = acknowledged}, false, true, std::nullopt, 1, 1},
        {"unchanged skips the sync, still reports", {.unchanged = true, .reported = acknowledged}, true, true,
         std::nullopt, 0, 1},
        {"changed assignment syncs", {.unchanged = false, .synced = stored, .reported = nothingSaved}, true, true,
         std::nullopt, 1, 1},
        {"stored but not acknowledged", {.synced = receiptPending, .reported = nothingSaved}, false, true,
         "compactStoredReceiptPending", 1, 1},
        {"failed check", {.reported = nothingSaved}, true, true, "compactReceiveDeferred", 0, 1},
        {"failed sync, nothing saved", {.reported = nothingSaved}, false, true, "compactReceiveDeferred", 1, 1},
        {"failed sync, failed report", {}, false, true, "compactActivationReportPending", 1, 1},
        {"report not acknowledged", {.synced = stored, .reported = reportPending}, false, true,
         "compactActivationReportPending", 1, 1},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        // Network is on in every row, so in the first one the missing credential alone keeps both
        // counts at 0.
        DeploymentJob::Inputs inputs{.config = site.configuration(item.credential), .network = true};
        if (item.known) inputs.known = site.recordOf(3);
        const DeploymentJob::Result result = run(inputs, item.server.server());
        ASSERT_TRUE(result.outcome.has_value());
        EXPECT_EQ(result.outcome->attention, item.attention);
        ASSERT_TRUE(result.outcome->candidate.has_value());
        // Generation 4 is installed by the fixture and newer than the known 3, so it is the
        // candidate in every row, whatever the server answered.
        EXPECT_EQ(result.outcome->candidate->record, site.recordOf(4));
        // The functions ran on copies of the script, but the shared counters make their calls
        // visible through the original.
        EXPECT_EQ(*item.server.syncs, item.syncs);
        EXPECT_EQ(*item.server.reports, item.reports);
    }
}

TEST_F(DeploymentJobTest, theLocalLoadDecidesTheCandidate) {
    // The stored deployment is the known one: no candidate.
    DeploymentJob::Result result = run({.config = site.configuration(), .known = site.recordOf(4)});
    ASSERT_TRUE(result.outcome.has_value());
    EXPECT_FALSE(result.outcome->candidate.has_value());
    // An older stored deployment than the known one fails the job.
    result = run({.config = site.configuration(), .known = site.recordOf(5)});
    // Generation 4 is stored and 5 is known. The job delivers its failure as an exception pointer,
    // which has to be rethrown for the helper to see its type and case.
    EXPECT_EQ(testing::errorCaseOf<SyncError>([&] { std::rethrow_exception(result.error); }),
              SyncError::Case::staleAssignment);
    // A start-up record is loaded exactly, even when another one is installed.
    site.authorize(site.recordOf(2));
    // Generation 4 stays installed while 2 is only authorized, so getting 2 back shows that the
    // start-up record was used and not the installed one.
    result = run({.config = site.configuration(), .startup = site.recordOf(2), .validateStartup = true});
    ASSERT_TRUE(result.outcome.has_value());
    EXPECT_EQ(result.outcome->candidate->record, site.recordOf(2));
    // Nothing stored at all fails the job.
    fs::remove(site.root / deployment::installedName);
    // Neither a known nor a start-up record is given, so the installed record just removed was the
    // only source.
    result = run({.config = site.configuration()});
    EXPECT_TRUE(result.error);
}

TEST_F(DeploymentJobTest, theChimeHistoryCheckRunsOnlyOnAnExistingJournal) {
    const fs::path chimes = site.playerRoot / "chime-journal";
    // Without the directory the candidate is accepted unchecked.
    DeploymentJob::Result result = run({.config = site.configuration(), .validateStartup = true});
    // The start-up check is asked for here too; it is the missing directory that lets the
    // candidate through.
    ASSERT_TRUE(result.outcome.has_value());
    EXPECT_TRUE(result.outcome->candidate.has_value());
    // A journal of another device makes the check fail, so the check ran.
    { EventJournal journal(chimes, {.hotelID = site.credential.hotelID, .deviceID = "device-2"},
                           CompactChimeCompatibility::defaultLimits()); }
    // The journal was closed at the end of its block, so the job does not meet another open
    // holder. It carries the site's hotel but a different device, hence the wrong identity.
    result = run({.config = site.configuration(), .validateStartup = true});
    EXPECT_EQ(testing::errorCaseOf<JournalError>([&] { std::rethrow_exception(result.error); }),
              JournalError::Case::wrongIdentity);
    // Without validateStartup the journal is not read.
    result = run({.config = site.configuration(), .validateStartup = false});
    // The foreign journal is still in place, so success here proves that it was not opened.
    EXPECT_TRUE(result.outcome.has_value());
}

TEST_F(DeploymentJobTest, aCancelledJobEndsBeforeItsLocalLoad) {
    // Shared with the sync function, which may run on another thread and sets it once the exchange
    // has begun.
    auto entered = std::make_shared<std::atomic<bool>>(false);
    DeploymentJob::Seams seams;
    seams.server.sync = [entered](const fs::path&, const fs::path&, const CancelToken& cancel) {
        *entered = true;
        // Waits on the job's own token, so cancel() ends the sleep early. That keeps the job
        // inside the sync for as long as the test needs.
        sleepFor(600, cancel);
        return stored;
    };
    seams.server.report = [](const fs::path&, const fs::path&, const fs::path&, const CancelToken&) {
        return nothingSaved;
    };
    const auto job = DeploymentJob::start({.config = site.configuration(), .network = true}, seams);
    // Cancelling before the sync has begun would test a different path, so the test waits for the
    // flag first.
    ASSERT_TRUE(testing::eventually([&] { return entered->load(); }));
    EXPECT_FALSE(job->finished());
    job->cancel();
    ASSERT_TRUE(testing::eventually([&] { return job->finished(); }));
    // Cancellation ends the job with an error, unlike a transport failure in the sync, which
    // becomes an attention text and lets the local load go on.
    EXPECT_THROW(std::rethrow_exception(job->result()->error), CancellationError);
}

}  // namespace
}  // namespace sorvanti
