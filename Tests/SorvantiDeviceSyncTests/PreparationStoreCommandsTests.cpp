// The preparation store commands against a real store: what they print, the revision guard, the
// missing store, a busy or anchor-bound store, the uncertain outcomes and when the store closes.
#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "DeviceSyncRunSupport.h"
#include "Fixtures/SystemCallFaultInjector.h"
#include "SorvantiDelivery/Deployment/PreparedCompactDeployment.h"
#include "SorvantiDeliveryTests/Deployment/PreparationStoreSite.h"
#include "SorvantiSupport/FileLock.h"

namespace sorvanti {
namespace {

namespace fs = std::filesystem;
using testing::DeviceSyncRun;
using Inbox = testing::PreparationStoreSite::Inbox;

// Start of the error output under --diagnostics, up to the value of "code"; each expectation
// appends the number, domain and type. Without the flag only the line "device_sync_failed" is
// printed.
const std::string diagnosticsPrefix = "device_sync_failed\n{\"code\":";

// Each helper builds one command line from the site's identity and runs it in this process. The
// revision a helper passes is the one the caller believes the store is at, not the one it wants to
// reach.
struct PreparationStoreCommandsTest : ::testing::Test {
    testing::PreparationStoreSite site;
    DeviceSyncOperations operations = builtInDeviceSyncOperations();
    std::string hash = deploymentIdentityHash(site.identity);

    // The command word and the three identity arguments that every store command here begins with;
    // callers append the rest, whose order matters.
    std::vector<std::string> identity(const std::string& word) const {
        return {word, site.identity.hotelID, site.identity.deviceID, site.identity.serverURL};
    }
    // The flag has to come before the command word. The arguments are taken by value, so inserting
    // it leaves the caller's list alone.
    DeviceSyncRun run(std::vector<std::string> arguments, bool diagnostics = false) const {
        if (diagnostics) arguments.insert(arguments.begin(), "--diagnostics");
        return testing::runInProcess(arguments, operations);
    }
    // Publishes the inbox into the store and selects it. With nothing selected yet the revision is
    // 0; a change of selection leaves the store at one more than the revision given.
    DeviceSyncRun pin(const Inbox& inbox, std::int64_t revision, const fs::path& store, bool diagnostics = false) {
        std::vector<std::string> arguments = identity("--pin-compact-complete-preparation");
        arguments.insert(arguments.end(), {inbox.root.string(), store.string(), inbox.releaseID,
                                           std::to_string(revision)});
        return run(arguments, diagnostics);
    }
    DeviceSyncRun pin(const Inbox& inbox, std::int64_t revision) { return pin(inbox, revision, site.directory); }
    DeviceSyncRun select(const std::string& releaseID, std::int64_t revision, bool diagnostics = false) const {
        std::vector<std::string> arguments = identity("--select-retained-compact-preparation");
        arguments.insert(arguments.end(), {site.directory.string(), releaseID, std::to_string(revision)});
        return run(arguments, diagnostics);
    }
    DeviceSyncRun verify(std::int64_t revision, const fs::path& store, bool diagnostics = false) const {
        std::vector<std::string> arguments = identity("--verify-selected-compact-preparation");
        arguments.insert(arguments.end(), {store.string(), std::to_string(revision)});
        return run(arguments, diagnostics);
    }
    DeviceSyncRun verify(std::int64_t revision) const { return verify(revision, site.directory); }

    // The printed result, byte for byte.
    std::string printed(const std::string& state, std::int64_t revision, const std::string& releaseID,
                        const std::string& previous = {}) const {
        // The keys stand in alphabetical order, and "previousReleaseID" is left out altogether
        // when there is none, as after a first pin. "inbox" is the published copy under the
        // store's "versions" directory, not the directory that was pinned.
        return R"({"inbox":")" + (site.directory / "versions" / releaseID).string() +
               R"(","playbackAdopted":false,"preparationOnly":true,"selection":{"identitySHA256":")" + hash +
               R"(","localRevision":)" + std::to_string(revision) +
               (previous.empty() ? "" : R"(,"previousReleaseID":")" + previous + "\"") +
               R"(,"purpose":"compact-complete-preparation-only","releaseID":")" + releaseID +
               R"(","schemaVersion":1},"state":")" + state + "\"}\n";
    }
    std::string selectionBytes() const { return testing::readTestFile(site.directory / "selected-preparation.json"); }
};

void expectSuccess(const DeviceSyncRun& run, const std::string& out) {
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out, out);
}

TEST_F(PreparationStoreCommandsTest, pinSelectAndVerifyPrintTheSelectionTheyLeave) {
    const Inbox& a = site.inbox(7);
    const Inbox& b = site.inbox(8);
    const std::string selected = "compactPreparationSelected";
    expectSuccess(pin(a, 0), printed(selected, 1, a.releaseID));
    expectSuccess(verify(1), printed("compactPreparationVerifiedOffline", 1, a.releaseID));
    // Pinning b at revision 1 gives revision 2 and names a as the previous release; selecting a at
    // 2 then gives revision 3 with b as the previous one.
    expectSuccess(pin(b, 1), printed(selected, 2, b.releaseID, a.releaseID));
    expectSuccess(select(a.releaseID, 2), printed(selected, 3, a.releaseID, b.releaseID));
    // Selecting what is selected changes nothing.
    expectSuccess(select(a.releaseID, 3), printed(selected, 3, a.releaseID, b.releaseID));

    // A stale or unknown request fails without touching the selection.
    const std::string before = selectionBytes();
    // Holds a finished run: all four commands execute while the list is being built, before the
    // loop checks the first of them.
    struct Row {
        std::string name;
        DeviceSyncRun run;
        std::string err;
    };
    // The selection stands at revision 3 here, so 2, 0 and 4 all miss it, whether too low or too
    // high. The last row gives the right revision and fails only because the store has no such
    // release.
    const std::vector<Row> rows = {
        {"verify, stale", verify(2, site.directory, true), diagnosticsPrefix + "5,\"domain\":\"internal\",\"type\":\"SorvantiDelivery.CompactPreparationFailure\"}\n"},
        {"select, stale", select(b.releaseID, 0), "device_sync_failed\n"},
        {"pin, stale", pin(b, 4), "device_sync_failed\n"},
        {"select, never published", select(std::string(64, 'f'), 3), "device_sync_failed\n"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(row.run.status, 1) << row.name;
        EXPECT_EQ(row.run.out, "") << row.name;
        EXPECT_EQ(row.run.err, row.err) << row.name;
    }
    EXPECT_EQ(selectionBytes(), before);
}

TEST_F(PreparationStoreCommandsTest, onlyPinMakesAStoreWhereNothingIs) {
    // A missing store has its own failure type, unlike the other refusals in these tests, which
    // are CompactPreparationFailure cases.
    const std::string missing = diagnosticsPrefix + "1,\"domain\":\"internal\",\"type\":\"SorvantiDelivery.DeviceDownloadFailure\"}\n";
    // Both commands have run before the first pass of the loop, so each check that the directory
    // is absent covers the two of them.
    for (const DeviceSyncRun& run : {verify(0, site.directory, true), select(std::string(64, 'a'), 0, true)}) {
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, missing);
        EXPECT_FALSE(fs::exists(site.directory)) << "no store, no lock file";
    }

    // An empty directory is there: it is opened (and bound) and has nothing selected.
    fs::create_directory(site.directory);
    // The mode of a newly created directory depends on the umask; this makes it owner-only
    // whatever that is.
    fs::permissions(site.directory, fs::perms::owner_all, fs::perm_options::replace);
    // Revision 0 does not count as a match for an empty store: having nothing selected is code 6,
    // distinct from the stale code 5. The command fails, yet the binding file it wrote on opening
    // remains.
    const DeviceSyncRun empty = verify(0, site.directory, true);
    EXPECT_EQ(empty.status, 1);
    EXPECT_EQ(empty.err, diagnosticsPrefix + "6,\"domain\":\"internal\",\"type\":\"SorvantiDelivery.CompactPreparationFailure\"}\n");
    EXPECT_TRUE(fs::exists(site.directory / "preparation-store.json"));

    const Inbox& a = site.inbox(7);
    const fs::path fresh = site.scratch / "fresh-store";
    const DeviceSyncRun pinned = pin(a, 0, fresh);
    EXPECT_EQ(pinned.status, 0) << pinned.err;
    EXPECT_TRUE(fs::exists(fresh / "versions" / a.releaseID));
}

TEST_F(PreparationStoreCommandsTest, aBusyOrAnchorBoundStoreIsRefusedWithItsCase) {
    const Inbox& a = site.inbox(7);
    ASSERT_EQ(pin(a, 0).status, 0);
    {
        // Keeps the store open for this block. Revision 1 is the current one, so the open store is
        // the only reason for the refusals below.
        const auto holder = site.open();
        const DeviceSyncRun busy = verify(1, site.directory, true);
        EXPECT_EQ(busy.status, 1);
        EXPECT_EQ(busy.out, "");
        EXPECT_EQ(busy.err, R"(device_sync_failed
{"code":3,"domain":"internal","type":"SorvantiDelivery.CompactPreparationFailure"}
)");
        EXPECT_EQ(verify(1).err, "device_sync_failed\n");
    }
    // A store bound with a trust-anchor digest (as a deployment's retained store is) is another
    // identity for these commands, which open stores without one.
    const fs::path anchored = site.scratch / "anchored";
    // Closed at once so that its lock is free; otherwise the next command would report the busy
    // code 3 instead of the identity code 4.
    CompactCompletePreparationStore(anchored, site.identity.hotelID, site.identity.deviceID, site.identity.serverURL,
                                    std::string(64, 'a'))
        .close();
    // Nothing was ever selected in this store, so code 4 rather than 6 also shows that the
    // identity is checked before the selection.
    const DeviceSyncRun foreign = verify(1, anchored, true);
    EXPECT_EQ(foreign.status, 1);
    EXPECT_EQ(foreign.err, diagnosticsPrefix + "4,\"domain\":\"internal\",\"type\":\"SorvantiDelivery.CompactPreparationFailure\"}\n");
}

// Fails the first open after a rename to `target`: the directory sync that confirms it.
testing::ScopedSystemCallHook failConfirmationOf(const fs::path& target) {
    // 0 waits for the rename, 1 fails the next open, 2 is spent, so exactly one call fails. The
    // state is shared because the hook outlives this function.
    auto armed = std::make_shared<std::atomic<int>>(0);
    return testing::ScopedSystemCallHook([armed, target = target.string()](posix::SystemCall call, std::string_view path) {
        if (call == posix::SystemCall::rename && path == target) armed->store(1);
        // The path is not compared: whichever open follows the rename gets the error. Returning 0
        // lets a call go ahead.
        if (call == posix::SystemCall::open && armed->load() == 1) {
            armed->store(2);
            return EIO;
        }
        return 0;
    });
}

TEST_F(PreparationStoreCommandsTest, unconfirmedPublicationOrSelectionExitsWithTwoAndOneLineOnly) {
    const Inbox& a = site.inbox(7);
    const Inbox& b = site.inbox(8);
    {
        // The hook lasts only for this block, so the pin after it runs without a fault. That pin
        // still passes revision 0, as the interrupted one stopped before selecting anything.
        const auto fault = failConfirmationOf(site.directory / "versions" / a.releaseID);
        const DeviceSyncRun run = pin(a, 0, site.directory, true);
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, "compact_preparation_publication_uncertain_inspect_before_retry\n");
    }
    // The version was published; pinning again selects it.
    ASSERT_EQ(pin(a, 0).status, 0);
    // Brings the store to revision 2 with b selected, so that selecting a below is a real change
    // and has to replace the selection file.
    ASSERT_EQ(pin(b, 1).status, 0);
    {
        const auto fault = failConfirmationOf(site.directory / "selected-preparation.json");
        // Diagnostics are requested, but an uncertain outcome prints its single line without the
        // JSON object, and status 2 sets it apart from a plain refusal.
        const DeviceSyncRun run = select(a.releaseID, 2, true);
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, "compact_preparation_selection_uncertain_inspect_before_retry\n");
    }
    // The selection did take effect: revision 3 verifies.
    expectSuccess(verify(3), printed("compactPreparationVerifiedOffline", 3, a.releaseID, b.releaseID));
}

TEST_F(PreparationStoreCommandsTest, theStoreStaysLockedUntilPrintedAndIsClosedBeforeAFailureIsReported) {
    const Inbox& a = site.inbox(7);
    ASSERT_EQ(pin(a, 0).status, 0);
    // For every write of the program, whether the store's lock was taken at that moment.
    auto lockedAtWrites = std::make_shared<std::vector<bool>>();
    const fs::path lock = site.directory / "writer.lock";
    // Installed after the pin, so that command's writes are not recorded. It stays in place for
    // both runs below.
    const testing::ScopedSystemCallHook hook([lockedAtWrites, lock](posix::SystemCall call, std::string_view) {
        // A failed attempt means the lock is held, recorded as true. A successful attempt is
        // released at the end of the statement, so probing does not block the store itself.
        if (call == posix::SystemCall::write) lockedAtWrites->push_back(!FileLock::tryAcquire(lock, false));
        return 0;
    });

    EXPECT_EQ(verify(1).status, 0);
    EXPECT_EQ(*lockedAtWrites, (std::vector<bool>{true, true})) << "the document and its line feed";
    EXPECT_TRUE(FileLock::tryAcquire(lock, false).has_value());

    // The record grows across runs, so it is emptied to hold only the failing one.
    lockedAtWrites->clear();
    // The store is at revision 1, so 2 is stale. The store opens and is then refused, and each of
    // the three writes of the report finds the lock free again.
    EXPECT_EQ(verify(2, site.directory, true).status, 1);
    EXPECT_EQ(*lockedAtWrites, (std::vector<bool>{false, false, false}));
}

}  // namespace
}  // namespace sorvanti
