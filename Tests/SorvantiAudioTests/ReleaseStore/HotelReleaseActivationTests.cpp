/*
 * Exercises how a store directory's current release is chosen, replaced and rolled back through
 * current.json. The fixture publishes two releases and selects neither, so a test starts with no
 * selection and builds one up. An activation or rollback is given the selection the caller
 * believes is live and returns the new one, which the next call must pass on, or it is refused as
 * stale. Errors are compared as text through outcomeOf, and snapshots of the directory tree show
 * when a refused or needless call wrote nothing.
 */
#include <functional>
#include <limits>

#include <gtest/gtest.h>

#include "ReleaseStoreTestSupport.h"

namespace sorvanti {
namespace {

namespace fs = std::filesystem;
using testing::outcomeOf;
using testing::ReleaseFixture;
using testing::StoreWithFixture;
using testing::treeOf;

const std::string hotel = ReleaseFixture::hotelID;

// The store must stay declared before the two release IDs: members are initialised in declaration
// order, and both IDs come from publishing into it.
struct ActivationTest : ::testing::Test {
    StoreWithFixture s;
    std::string a = s.publish({0}, "a");
    std::string b = s.publish({1}, "b");

    fs::path current() const { return s.root() / "current.json"; }
    void writeCurrent(const std::string& text) {
        // Removing an absent file is not an error here, so this works both before a first
        // activation and over an existing selection.
        fs::remove(current());
        testing::writeTestFile(current(), text);
    }
    // Builds a selection by hand without validating it, so tests can use it as an expected value
    // and also encode broken ones, such as generation 0, to place on disk.
    HotelReleaseSelection selection(std::int64_t generation, const std::string& now,
                                    std::optional<std::string> previous = std::nullopt) const {
        return {.schemaVersion = 1,
                .hotelID = hotel,
                .generation = generation,
                .currentReleaseID = now,
                .previousReleaseID = std::move(previous)};
    }
};

TEST_F(ActivationTest, ActivateAndRollBackAlternateTheTwoReleases) {
    // Publishing alone selects nothing; both readers report an empty optional rather than an
    // error.
    EXPECT_EQ(s.store->selection(), std::nullopt);
    EXPECT_EQ(s.store->loadCurrent(), std::nullopt);

    std::vector<HotelReleasePhase> phases;
    const auto record = [&](HotelReleasePhase phase) { phases.push_back(phase); };
    const HotelReleaseSelection first = s.store->activate(a, std::nullopt, record);
    EXPECT_EQ(first, selection(1, a));
    EXPECT_EQ(phases, std::vector<HotelReleasePhase>{HotelReleasePhase::willActivate});
    // The stored bytes are pinned exactly: keys in alphabetical order, no spaces, and
    // previousReleaseID left out entirely when there is none.
    EXPECT_EQ(testing::readTestFile(current()),
              R"({"currentReleaseID":")" + a + R"(","generation":1,"hotelID":"hotel-tokyo","schemaVersion":1})");
    // Release a is already current, yet the call is refused, because expecting no selection does
    // not match the stored generation 1.
    EXPECT_EQ(outcomeOf([&] { (void)s.store->activate(a, std::nullopt); }), "HotelReleaseError.staleSelection");

    const HotelReleaseSelection second = s.store->activate(b, first);
    EXPECT_EQ(second, selection(2, b, a));
    EXPECT_EQ(testing::readTestFile(current()),
              R"({"currentReleaseID":")" + b + R"(","generation":2,"hotelID":"hotel-tokyo","previousReleaseID":")" + a +
                  R"(","schemaVersion":1})");
    // Rollback swaps current and previous but still counts the generation up: (2, b, a) becomes
    // (3, a, b), then (4, b, a). The fourth selection names the same releases as the second, yet
    // the two differ by generation, so an old copy cannot pass as the live one.
    const HotelReleaseSelection third = s.store->rollback(second);
    EXPECT_EQ(third, selection(3, a, b));
    const HotelReleaseSelection fourth = s.store->rollback(third);
    EXPECT_EQ(fourth, selection(4, b, a));
    EXPECT_EQ(s.store->selection(), fourth);
    EXPECT_EQ(s.store->loadCurrent()->releaseID(), b);
    EXPECT_TRUE(fs::is_empty(s.root() / "staging"));

    // A fresh object on the same directory reads the same selection.
    s.reopen();
    EXPECT_EQ(s.store->selection(), fourth);
}

TEST_F(ActivationTest, ActivatingTheCurrentReleaseWritesNothing) {
    const HotelReleaseSelection live = s.store->activate(b, s.store->activate(a, std::nullopt));
    const auto tree = treeOf(s.root());
    bool reported = false;
    // The live selection comes back with its generation still 2, and the phase callback is not
    // called because there is nothing to activate.
    EXPECT_EQ(s.store->activate(b, live, [&](HotelReleasePhase) { reported = true; }), live);
    EXPECT_FALSE(reported);
    EXPECT_EQ(treeOf(s.root()), tree);
}

TEST_F(ActivationTest, CompareAndSwapRefusesEveryOtherExpectation) {
    const HotelReleaseSelection first = s.store->activate(a, std::nullopt);
    const HotelReleaseSelection live = s.store->activate(b, first);
    const auto tree = treeOf(s.root());
    HotelReleaseSelection otherHotel = live;
    otherHotel.hotelID = "hotel-osaka";
    // The live selection is (2, b, a). The four expectations are none at all, the earlier
    // generation 1, the right generation and release but no previous one, and a different hotel.
    // Matching the generation or the current release alone is therefore not enough.
    for (const std::optional<HotelReleaseSelection>& expected :
         {std::optional<HotelReleaseSelection>{}, std::optional(first), std::optional(selection(2, b)),
          std::optional(otherHotel)}) {
        EXPECT_EQ(outcomeOf([&] { (void)s.store->activate(a, expected); }), "HotelReleaseError.staleSelection");
    }
    // This selection is stale as well, but it names no previous release, and that is the error
    // reported.
    EXPECT_EQ(outcomeOf([&] { (void)s.store->rollback(first); }), "HotelReleaseError.noPreviousRelease");
    EXPECT_EQ(treeOf(s.root()), tree);

    // A change made between staging and the rename is found by the last check.
    const auto meanwhile = [&](HotelReleasePhase) { writeCurrent(selection(3, a, b).encoded()); };
    // The callback stores (3, a, b), the same value this rollback would have written, so only the
    // stale outcome shows that the rollback itself did not go through.
    EXPECT_EQ(outcomeOf([&] { (void)s.store->rollback(live, meanwhile); }), "HotelReleaseError.staleSelection");
    EXPECT_EQ(s.store->selection(), selection(3, a, b));
    // A first activation never replaces a selection that appeared meanwhile.
    fs::remove(current());
    EXPECT_EQ(outcomeOf([&] { (void)s.store->activate(b, std::nullopt, meanwhile); }),
              "HotelReleaseError.staleSelection");
    EXPECT_EQ(s.store->selection(), selection(3, a, b));
    // ... even when it appears after the last check, just before the rename.
    fs::remove(current());
    {
        // The hook runs before the rename and returns 0 to let it proceed. By then current.json
        // exists, so a first activation fails at the rename itself, with a storage error instead
        // of a stale one.
        const testing::ScopedSystemCallHook racing([&](posix::SystemCall call, std::string_view path) {
            if (call == posix::SystemCall::rename && path.ends_with("/current.json")) {
                testing::writeTestFile(current(), selection(3, a, b).encoded());
            }
            return 0;
        });
        EXPECT_EQ(outcomeOf([&] { (void)s.store->activate(b, std::nullopt); }), "HotelReleaseError.storage");
    }
    EXPECT_EQ(s.store->selection(), selection(3, a, b));
    // Cancelled at the report: nothing changes.
    const auto cancel = [](HotelReleasePhase) { throw CancellationError(); };
    EXPECT_EQ(outcomeOf([&] { (void)s.store->activate(b, selection(3, a, b), cancel); }), "cancelled");
    EXPECT_EQ(s.store->selection(), selection(3, a, b));
    // Covers the refused, raced and cancelled calls above: none may leave its staged file behind.
    EXPECT_TRUE(fs::is_empty(s.root() / "staging"));
}

TEST_F(ActivationTest, OnlyVerifiedPublishedReleasesAreActivated) {
    std::string upper = a;
    // The cast to unsigned char is needed because toupper is undefined for negative values other
    // than EOF.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(outcomeOf([&] { (void)s.store->activate(upper, std::nullopt); }), "HotelReleaseError.invalidManifest");
    // This ID is well formed but names no published release, so it gets past the format check that
    // stopped the upper-case one and fails on the path.
    EXPECT_EQ(outcomeOf([&] { (void)s.store->activate(std::string(64, 'c'), std::nullopt); }),
              "HotelReleaseError.unsafePath");
    // One unexpected empty file in a published directory is enough for verification to refuse the
    // release.
    testing::writeTestFile(s.releaseDirectory(b) / "extra", "");
    EXPECT_EQ(outcomeOf([&] { (void)s.store->activate(b, std::nullopt); }), "HotelReleaseError.corruptRelease");
    EXPECT_FALSE(fs::exists(current()));
}

TEST_F(ActivationTest, StoredSelectionIsCheckedWhenRead) {
    std::string padded = selection(1, a).encoded();
    // Trailing spaces are legal JSON whitespace, so the text stays valid at exactly 4096 bytes,
    // and one more space tests the size limit alone.
    padded.append(4096 - padded.size(), ' ');
    const struct {
        std::string name;
        std::string text;
        std::string outcome;
    } cases[] = {
        {"generation 0", selection(0, a).encoded(), "HotelReleaseError.invalidSelection"},
        {"previous equal to current", selection(2, a, a).encoded(), "HotelReleaseError.invalidSelection"},
        {"another hotel", R"({"currentReleaseID":")" + a + R"(","generation":1,"hotelID":"x","schemaVersion":1})",
         "HotelReleaseError.invalidSelection"},
        {"63-character release ID", selection(1, a.substr(1)).encoded(), "HotelReleaseError.invalidSelection"},
        {"upper-case previous ID", selection(2, a, std::string(64, 'B')).encoded(), "HotelReleaseError.invalidSelection"},
        {"schema version 2",
         R"({"currentReleaseID":")" + a + R"(","generation":1,"hotelID":"hotel-tokyo","schemaVersion":2})",
         "HotelReleaseError.invalidSelection"},
        {"4096 bytes", padded, "ok"},
        {"4097 bytes", padded + " ", "HotelReleaseError.limitExceeded"},
        {"generation as text",
         R"({"currentReleaseID":")" + a + R"(","generation":"1","hotelID":"hotel-tokyo","schemaVersion":1})",
         "JsonError.wrongType"},
        {"an extra key and a null previous",
         R"({"currentReleaseID":")" + a +
             R"(","extra":[1],"generation":5,"hotelID":"hotel-tokyo","previousReleaseID":null,"schemaVersion":1})",
         "ok"},
    };
    // Order matters: the last row must be one that reads successfully, since its file stays in
    // place for the check after the loop.
    for (const auto& c : cases) {
        writeCurrent(c.text);
        EXPECT_EQ(outcomeOf([&] { (void)s.store->selection(); }), c.outcome) << c.name;
    }
    // The extra key was ignored and the null previous release read as absent, leaving generation 5
    // with a as current.
    EXPECT_EQ(s.store->selection(), selection(5, a));
}

TEST_F(ActivationTest, GenerationAtItsLargestIsNotChanged) {
    const std::int64_t largest = std::numeric_limits<std::int64_t>::max();
    writeCurrent(selection(largest, a).encoded());
    // Switching to b would need a generation above the largest 64-bit value, so it is refused.
    // Activating a, already current, needs no new generation and still succeeds.
    EXPECT_EQ(outcomeOf([&] { (void)s.store->activate(b, selection(largest, a)); }), "HotelReleaseError.limitExceeded");
    EXPECT_EQ(s.store->activate(a, selection(largest, a)), selection(largest, a));
    EXPECT_EQ(s.store->selection(), selection(largest, a));
}

TEST_F(ActivationTest, SyncFailureAfterTheRenameIsUncertainAndCarriesTheSelection) {
    const HotelReleaseSelection first = s.store->activate(a, std::nullopt);
    try {
        // The simulated failure strikes once current.json has been renamed into place, so the new
        // selection is visible but not confirmed as durable. The object is destroyed during
        // unwinding, before the handler reads the store.
        testing::FsyncFailureAfterRename failure("/current.json");
        (void)s.store->activate(b, first);
        ADD_FAILURE() << "activated without error";
    } catch (const HotelReleaseError& error) {
        // The error carries the selection now in place, (2, b, a), so a caller can go on from it
        // instead of from the outdated first one.
        EXPECT_EQ(error, HotelReleaseError::makeActivationUncertain(selection(2, b, a)));
        EXPECT_EQ(s.store->selection(), error.selection());
    }
    EXPECT_TRUE(fs::is_empty(s.root() / "staging"));
}

TEST_F(ActivationTest, FullStagingAreaOrDiskLeavesTheSelection) {
    const HotelReleaseSelection first = s.store->activate(a, std::nullopt);
    s.reopen(HotelReleaseLimits(
        {.maximumReleaseBytes = 1 << 30, .maximumReleases = 8, .maximumStagingEntries = 1, .reserveFreeBytes = 0}));
    // With room for a single staging entry, this leftover uses it up, and activation needs an
    // entry of its own for the new selection file.
    fs::create_directory(s.root() / "staging" / "leftover");
    EXPECT_EQ(outcomeOf([&] { (void)s.store->activate(b, first); }), "HotelReleaseError.limitExceeded");
    fs::remove(s.root() / "staging" / "leftover");
    // Staging has room again, but the largest permitted reserve demands more free space than the
    // disk has, so the activation stops before replacing the selection.
    s.reopen(HotelReleaseLimits({.maximumReleaseBytes = 1 << 30,
                                 .maximumReleases = 8,
                                 .maximumStagingEntries = 8,
                                 .reserveFreeBytes = HotelReleaseLimits::largestReserveFreeBytes}));
    EXPECT_EQ(outcomeOf([&] { (void)s.store->activate(b, first); }), "HotelReleaseError.insufficientSpace");
    EXPECT_EQ(s.store->selection(), first);
}

}  // namespace
}  // namespace sorvanti
