/*
 * Tests the operations submitted to the asynchronous hotel release store: the byte budget computed
 * for them, the error when one is refused, and which of them are read-only. Small builders make
 * valid selections and definitions, and the budget test then changes one property at a time to
 * reach a single refusal. Expected sizes come mostly from encoding the same values, so they follow
 * changes in the JSON. The last test drives a real store through start-up, handing the selection
 * returned by one operation to the next, until a failing rollback stops it.
 */
#include <chrono>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "Fixtures/DownloadInboxFixtures.h"
#include "Fixtures/LocalProgramFixtures.h"
#include "ReleaseStoreTestSupport.h"
#include "SorvantiAudio/ReleaseStore/AsyncHotelReleaseStore.h"
#include "SorvantiSupport/FileURL.h"

namespace sorvanti {
namespace {

namespace fs = std::filesystem;
using Operation = HotelReleaseOperation;
using testing::outcomeOf;

const std::string hotel = testing::ReleaseFixture::hotelID;
// A release ID is accepted as 64 lower-case hexadecimal characters; the budget table refuses 63,
// 65 and upper case.
const std::string releaseA(64, 'a');
const std::string releaseB(64, 'b');

// The defaults pass admission: two different releases and a generation above 0, since
// prepareSelected refuses equal releases and generation 0. Pass std::nullopt for a selection
// without a previous release.
HotelReleaseSelection selection(std::optional<std::string> previous = releaseB, std::string hotelID = hotel) {
    return {.schemaVersion = 1,
            .hotelID = std::move(hotelID),
            .generation = 3,
            .currentReleaseID = releaseA,
            .previousReleaseID = std::move(previous)};
}

// An operation that carries an expected selection is charged for its encoded size, so the expected
// budgets add this value.
std::int64_t selectionBytes(const HotelReleaseSelection& s) { return static_cast<std::int64_t>(s.encoded().size()); }

// A path whose file URL ("file://" + path) has exactly `bytes` bytes.
fs::path pathWithURLBytes(std::size_t bytes) { return fs::path("/" + std::string(bytes - 8, 'p')); }

std::int64_t urlBytes(const fs::path& path) { return static_cast<std::int64_t>(fileURLString(path).size()); }

// A definition with `playlists` playlists sharing `hashes` source hashes in all.
LocalHotelProgramDefinition sized(std::size_t playlists, std::size_t hashes) {
    // The schedule names playlist p0, so `playlists` must be at least 1. Zero would leave that
    // reference dangling and make the modulo below divide by zero as soon as a hash is wanted.
    LocalHotelProgramDefinition definition{.schemaVersion = 1,
                                           .deploymentStatus = "developmentOnly",
                                           .hotelID = hotel,
                                           .revision = "r1",
                                           .a = fixtures::dailySchedule("UTC", {{"00:00", "p0"}})};
    for (std::size_t n = 0; n < playlists; ++n) definition.playlists.push_back({.id = "p" + std::to_string(n)});
    // Deals the hashes out in turn, so that the total is exact while the playlists stay nearly
    // even. With 256 playlists and 10000 hashes each gets 39, and the first 16 get one more.
    for (std::size_t n = 0; n < hashes; ++n) definition.playlists[n % playlists].sourceHashes.push_back(releaseA);
    return definition;
}

// Returns "ok" or the name of the error that budget() threw. `bytes` is written only after
// budget() has returned, so a refusal leaves the caller's value as it was.
std::string budgetOutcome(const Operation& operation, std::int64_t* bytes = nullptr) {
    return outcomeOf([&] {
        const std::int64_t budget = operation.budget(hotel);
        if (bytes) *bytes = budget;
    });
}

// Accepted operations must cost exactly the expected number of bytes, and refused ones must fail
// with the expected error. Several cases sit right at a limit and are paired with one just past
// it, such as 256 and 257 playlists or 10000 and 10001 hashes.
TEST(HotelReleaseOperation, BudgetsAndTheirRefusals) {
    const fs::path store = "/srv/assets";
    const DownloadedHotelReleaseRequest request("/srv/inbox", "device-1", "https://server.test");
    const HotelReleasePreparationLimits preparation(1 << 20);
    const HotelPlaylistAddition addition(hotel, PlaybackSource::a, TimeOfDay("07:00"), "morning", {releaseA, releaseB},
                                         {});
    // Differs from `addition` in its hotel, which is what has to trigger wrongHotel; the budget is
    // always asked for on behalf of `hotel`.
    const HotelPlaylistAddition foreignAddition("hotel-osaka", PlaybackSource::a, TimeOfDay("07:00"), "morning",
                                                {releaseA}, {});
    const LocalHotelProgramDefinition small = sized(1, 1);
    // Measures the compact JSON of a definition, the form in which a registration is charged.
    const auto definitionBytes = [](const LocalHotelProgramDefinition& d) {
        return static_cast<std::int64_t>(writeJson(d.toJson()).size());
    };
    LocalHotelProgramDefinition longRevision = small;
    longRevision.revision = std::string(129, 'r');
    LocalHotelProgramDefinition foreign = small;
    foreign.hotelID = "hotel-osaka";
    // Loudness records make an encoding above 1 MiB within every count.
    LocalHotelProgramDefinition huge = sized(1, 10000);
    // The 10000 hashes alone take about 670000 bytes with quotes and commas, which is still below
    // 1 MiB (1048576). The records add three hashes each, 1920000 characters in all, so the size
    // check refuses this definition and not the hash count.
    huge.playlists[0].normalization = PlaylistNormalization{};
    TrackLoudness record;
    record.sourceSHA256 = releaseA;
    record.pcmSHA256 = releaseB;
    record.analyzerSHA256 = releaseA;
    huge.playlists[0].normalization->tracks.assign(10000, record);
    std::vector<std::pair<std::string, std::string>> day;
    for (int minute = 0; minute < 1440; ++minute) {
        // Five characters and the terminating null: the last minute, 1439, becomes "23:59".
        char time[6];
        std::snprintf(time, sizeof time, "%02d:%02d", minute / 60, minute % 60);
        day.emplace_back(time, "p0");
    }
    LocalHotelProgramDefinition everyMinute = small;
    everyMinute.a = fixtures::dailySchedule("UTC", day);
    // Current and previous release are now both releaseA.
    HotelReleaseSelection sameTwice = selection();
    sameTwice.previousReleaseID = releaseA;
    HotelReleaseSelection generationZero = selection();
    generationZero.generation = 0;
    HotelReleaseSelection upper = selection();
    // One upper-case character among the 64 is enough for a refusal.
    upper.currentReleaseID[0] = 'A';

    const struct {
        std::string name;
        // The operations are built here, outside outcomeOf, so the factory functions must accept
        // invalid arguments without throwing. The refusal is expected from budget().
        Operation operation;
        std::string outcome;
        // A fixed part plus the variable data carried. Activation costs 8192 + 64 for the release
        // ID, which is 8256. The addition costs 8192, two hashes of 64, 7 for "morning", the store
        // URL and the selection. The installation adds 8 for "device-1" and 19 for the server
        // address. Refused cases hold 0, which is not compared.
        std::int64_t bytes;
    } cases[] = {
        {"readSelection", Operation::readSelection(), "ok", 8192},
        {"activate, no expected selection", Operation::activate(releaseA, std::nullopt), "ok", 8256},
        {"activate", Operation::activate(releaseA, selection()), "ok", 8256 + selectionBytes(selection())},
        {"activate, 63 characters", Operation::activate(std::string(63, 'a'), std::nullopt),
         "ReleaseAdmissionError.invalidRequest", 0},
        {"activate, 65 characters", Operation::activate(std::string(65, 'a'), std::nullopt),
         "ReleaseAdmissionError.invalidRequest", 0},
        {"activate, upper case", Operation::activate(std::string(64, 'A'), std::nullopt),
         "ReleaseAdmissionError.invalidRequest", 0},
        {"activate, selection of another hotel", Operation::activate(releaseA, selection(releaseB, "hotel-osaka")),
         "HotelReleaseError.wrongHotel", 0},
        {"prepareSelected", Operation::prepareSelected(selection(), preparation), "ok",
         (1 << 20) + 8192 + selectionBytes(selection())},
        {"prepareSelected, same release twice", Operation::prepareSelected(sameTwice, preparation),
         "ReleaseAdmissionError.invalidRequest", 0},
        {"prepareSelected, generation 0", Operation::prepareSelected(generationZero, preparation),
         "ReleaseAdmissionError.invalidRequest", 0},
        {"prepareSelected, upper-case release", Operation::prepareSelected(upper, preparation),
         "ReleaseAdmissionError.invalidRequest", 0},
        {"prepareSelected, another hotel", Operation::prepareSelected(selection(releaseB, "hotel-osaka"), preparation),
         "HotelReleaseError.wrongHotel", 0},
        {"rollback without previous release", Operation::rollback(selection(std::nullopt)), "ok",
         8192 + selectionBytes(selection(std::nullopt))},
        {"register", Operation::registerRelease(small, store), "ok", definitionBytes(small) + 8192 + urlBytes(store)},
        {"register, 256 playlists and 10000 hashes", Operation::registerRelease(sized(256, 10000), store), "ok",
         definitionBytes(sized(256, 10000)) + 8192 + urlBytes(store)},
        {"register, 1440 schedule entries", Operation::registerRelease(everyMinute, store), "ok",
         definitionBytes(everyMinute) + 8192 + urlBytes(store)},
        {"register, 257 playlists", Operation::registerRelease(sized(257, 257), store),
         "ReleaseAdmissionError.requestTooLarge", 0},
        {"register, 10001 hashes", Operation::registerRelease(sized(1, 10001), store),
         "ReleaseAdmissionError.requestTooLarge", 0},
        {"register, revision of 129 bytes", Operation::registerRelease(longRevision, store),
         "ReleaseAdmissionError.requestTooLarge", 0},
        {"register, encoding above 1 MiB", Operation::registerRelease(huge, store),
         "ReleaseAdmissionError.requestTooLarge", 0},
        {"register, another hotel", Operation::registerRelease(foreign, store), "HotelReleaseError.wrongHotel", 0},
        {"register, no source store", Operation::registerRelease(small, fs::path()),
         "ReleaseAdmissionError.invalidRequest", 0},
        {"add", Operation::add(addition, store, selection()), "ok",
         8192 + 2 * 64 + 7 + urlBytes(store) + selectionBytes(selection())},
        {"add, another hotel", Operation::add(foreignAddition, store, selection()), "HotelReleaseError.wrongHotel", 0},
        {"readDownloadedReceipt", Operation::readDownloadedReceipt(request), "ok", 16384 + urlBytes("/srv/inbox")},
        {"readDownloadedReceipt, URL of 16384 bytes",
         Operation::readDownloadedReceipt(DownloadedHotelReleaseRequest(pathWithURLBytes(16384), "d", "s")), "ok",
         16384 + 16384},
        {"readDownloadedReceipt, URL of 16385 bytes",
         Operation::readDownloadedReceipt(DownloadedHotelReleaseRequest(pathWithURLBytes(16385), "d", "s")),
         "ReleaseAdmissionError.requestTooLarge", 0},
        {"installDownloaded", Operation::installDownloaded(request, selection()), "ok",
         16384 + urlBytes("/srv/inbox") + selectionBytes(selection()) + 8 + 19},
        {"installDownloaded, selection of another hotel",
         Operation::installDownloaded(request, selection(releaseB, "hotel-osaka")), "HotelReleaseError.wrongHotel", 0},
    };
    for (const auto& c : cases) {
        // Starts from 0 for each case, so that no budget is carried over from the case before.
        std::int64_t bytes = 0;
        EXPECT_EQ(budgetOutcome(c.operation, &bytes), c.outcome) << c.name;
        if (c.outcome == "ok") {
            EXPECT_EQ(bytes, c.bytes) << c.name;
        }
    }
    EXPECT_EQ(urlBytes(pathWithURLBytes(16384)), 16384);
}

// The receipt read and the installation take the same request and still differ, so the answer
// depends on the kind of operation and not on its arguments. Preparing a selection counts as a
// read too.
TEST(HotelReleaseOperation, ReadsAreTheThreeThatNeverCommit) {
    const DownloadedHotelReleaseRequest request("/srv/inbox", "device-1", "https://server.test");
    EXPECT_TRUE(Operation::readSelection().isReadOnly());
    EXPECT_TRUE(Operation::readDownloadedReceipt(request).isReadOnly());
    EXPECT_TRUE(Operation::prepareSelected(selection(), HotelReleasePreparationLimits(8192)).isReadOnly());
    EXPECT_FALSE(Operation::installDownloaded(request, std::nullopt).isReadOnly());
    EXPECT_FALSE(Operation::activate(releaseA, std::nullopt).isReadOnly());
    EXPECT_FALSE(Operation::rollback(selection()).isReadOnly());
    EXPECT_FALSE(Operation::registerRelease(sized(1, 1), "/srv").isReadOnly());
}

// The player's start-up through the asynchronous store over a real store and inbox.
TEST(HotelReleaseOperation, StartUpThroughTheAsynchronousStore) {
    // Declared before the inbox and the store, and so destroyed after them: both work in
    // directories that belong to this fixture.
    testing::ReleaseFixture releases;
    const fixtures::DownloadInboxFixture inbox(releases, releases.directory() / "inbox");
    const fixtures::InboxRelease downloaded = inbox.install(inbox.definition({0, 1}), 7);
    AsyncHotelReleaseStore store(releases.storeDirectory(), hotel, testing::ReleaseFixture::roomyLimits(),
                                 ReleaseQueueLimits(4, 1 << 22));
    // Submits one operation and waits for its payload, so the steps below run strictly one after
    // the other. It throws if no result arrives in time or the task did not complete, which ends
    // the test; a task that is meant to fail therefore cannot go through it.
    const auto result = [&](const HotelReleaseOperation& operation) {
        const UUID id = store.submit(operation);
        std::optional<ReleaseTaskOutcome> outcome;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        // takeResult is asked before the clock, so a result that is ready is taken even when the
        // deadline has just passed.
        while (!(outcome = store.takeResult(id)) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        if (!outcome) throw std::runtime_error("no result");
        const auto* completed = std::get_if<ReleaseTaskOutcome::Completed>(&outcome->value);
        if (!completed) throw std::runtime_error("not completed");
        return completed->result.payload;
    };
    // Opening happens in the background, so the state has to leave `opening` before it can be
    // checked. The same deadline, extended by 60 seconds, also bounds the wait for the failure at
    // the end.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (store.snapshot().state == ReleaseWorkerState::opening && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_EQ(store.snapshot().state, ReleaseWorkerState::accepting);

    using Result = HotelReleaseOperationResult;
    // std::get throws if the payload is of another kind, so these lines also check that an
    // operation gives its own type of result.
    const auto observed = std::get<Result::Observed>(result(Operation::readSelection()));
    EXPECT_EQ(observed.selection, std::nullopt);
    EXPECT_EQ(std::get<Result::DownloadedReceipt>(result(Operation::readDownloadedReceipt(inbox.request()))).receipt,
              std::nullopt);
    // The selection just observed, here none, is passed as the expected one. The installation then
    // creates the first selection, with generation 1.
    const auto installed =
        std::get<Result::Downloaded>(result(Operation::installDownloaded(inbox.request(), observed.selection)));
    EXPECT_EQ(installed.receipt.assignment, downloaded.assignment);
    EXPECT_EQ(installed.receipt.selection.generation, 1);
    const auto prepared = std::get<Result::Prepared>(
        result(Operation::prepareSelected(installed.receipt.selection, HotelReleasePreparationLimits(1 << 20))));
    EXPECT_EQ(prepared.release.selection, installed.receipt.selection);
    EXPECT_EQ(prepared.release.release.releaseID(), downloaded.assignment.releaseID);
    // The same read that found no receipt before the installation now returns the one it wrote.
    EXPECT_EQ(std::get<Result::DownloadedReceipt>(result(Operation::readDownloadedReceipt(inbox.request()))).receipt,
              installed.receipt);

    // A rollback without a previous release passes admission and fails its task, which stops the
    // store for good.
    const UUID rollback = store.submit(Operation::rollback(installed.receipt.selection));
    // Watches the state of the store, because the `result` helper would throw for a task that does
    // not complete.
    ASSERT_TRUE([&] {
        while (std::chrono::steady_clock::now() < deadline + std::chrono::seconds(60)) {
            if (store.snapshot().state == ReleaseWorkerState::failed) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    }());
    EXPECT_EQ(store.snapshot().failure,
              ReleaseTaskFailure(HotelReleaseError(HotelReleaseError::Case::noPreviousRelease)));
    // The outcome of the failed task can still be collected after the store has stopped.
    EXPECT_TRUE(store.takeResult(rollback).has_value());
    // The store was closed: its directory can be opened again.
    EXPECT_EQ(outcomeOf([&] {
                  // `store` is still in scope here, so it was the failure and not its destructor
                  // that released the directory.
                  HotelReleaseStore reopened(releases.storeDirectory(), hotel, testing::ReleaseFixture::roomyLimits());
              }),
              "ok");
}

}  // namespace
}  // namespace sorvanti
