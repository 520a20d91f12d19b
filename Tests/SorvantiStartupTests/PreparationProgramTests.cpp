/*
 * Runs the launcher as a separate program against one lane on disk and checks its exit status and
 * both output streams. The steps share one journal and build on each other: a good request,
 * refusals that are each undone before the next, then a migration and its restore. The interrupted
 * transaction comes last because nothing clears it.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Fixtures/ScratchDirectory.h"
#include "Fixtures/VaultFixture.h"
#include "PreparationSupport.h"
#include "ProgramRun.h"
#include "ServiceSite.h"
#include "SorvantiStartup/Lease.h"
#include "SorvantiSupport/Sha256.h"
#include "TemporaryDirectory.h"

namespace sorvanti {
namespace {

using testing::notStarted;
using testing::RetentionLaneFixture;
using testing::runProgram;
using testing::TemporaryDirectory;

// The preparation modes as the launcher runs them: one result line on standard output, or the
// failure object on standard error and nothing printed. Every run takes the real player lease.
TEST(PreparationProgram, RequestAndRestoreThroughTheLauncher) {
    testing::UserLeaseTurn turn;
    // Stops the test here, since a run that cannot take the player lease would fail for a reason
    // unrelated to the step being checked.
    ASSERT_TRUE(turn.leasesFree()) << "the player lease stays taken";
    TemporaryDirectory dir;
    RetentionLaneFixture lane{dir.path()};
    lane.journal.append(30);
    const auto files = testing::writeRetentionPlan(dir.path(), {&lane.lane});
    const std::vector<std::string> request = {"--preparation-request", "--config", files.configuration,
                                              "--maintenance-plan", files.plan};
    // Expects the failure contract in full: exit status 1, nothing on standard output and exactly
    // the failure object for the code on standard error.
    const auto failsWith = [&](const std::vector<std::string>& words, const std::string& code) {
        const auto output = runProgram(dir, words);
        EXPECT_EQ(output.exitStatus, 1) << code;
        EXPECT_EQ(output.out, "") << code;
        EXPECT_EQ(output.err, notStarted(code));
    };

    const auto printed = runProgram(dir, request);
    EXPECT_EQ(printed.exitStatus, 0) << printed.err;
    // Nothing has been archived yet, so the request starts after sequence 0 although the journal
    // holds 30 events.
    EXPECT_EQ(printed.out, testing::retentionRequest({testing::retentionLaneRequest(lane.lane.binding,
                                                                                      lane.journal.sourceKey(),
                                                                                      lane.journal.anchor(), 0)})
                                   .text() +
                               "\n");
    {
        // The block ends the lease before the next step, which must get past the lock to reach its
        // own refusal.
        Lease player(lane.lane.journal + "/journal.lock");
        failsWith(request, "owner_busy");
    }
    testing::writeTestFile(lane.lane.databasePath() + "-wal", "");
    failsWith(request, "database_mode");
    std::filesystem::remove(lane.lane.databasePath() + "-wal");
    lane.journal.execute("UPDATE identity SET hotel='hotel-2'");
    failsWith(request, "foreign_source");
    lane.journal.execute("UPDATE identity SET hotel='hotel-1'");

    // Read after the identity is put back and before the migration, because the restore must
    // report the hash of exactly these bytes.
    const std::string original = testing::readTestFile(lane.lane.databasePath());
    const J migrated = testing::migrateLane(lane.lane);
    const auto restored = runProgram(dir, {"--restore-retention", "--config", files.configuration, "--maintenance-plan",
                                           files.plan});
    EXPECT_EQ(restored.exitStatus, 0) << restored.err;
    // The preserved file is named after the hash the migration reported for its result, while
    // sourceSHA256 is the hash of the journal from before it.
    EXPECT_EQ(restored.out, "{\"audioOpened\":false,\"lanes\":[{\"lane\":\"song\",\"result\":{\"preservedSchema2\":\"" +
                                lane.lane.vault + "/schema2-before-restore-" + *migrated.find("afterSHA256")->asString() +
                                ".sqlite\",\"sourceSHA256\":\"" + Sha256::hex(original) +
                                "\",\"state\":\"restored\"}}],\"state\":\"restored\"}\n");

    // A hot rollback journal: the request does not recover it and prints nothing.
    lane.journal.leaveInterruptedTransaction("UPDATE events SET acknowledged=1", true);
    failsWith(request, "database_statement");
}

}  // namespace
}  // namespace sorvanti
