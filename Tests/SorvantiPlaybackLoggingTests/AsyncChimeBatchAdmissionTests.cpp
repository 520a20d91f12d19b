/*
 * Checks the admission of several chimes as one batch, first the rules a batch must meet and then
 * the worker that reserves it. The rule table starts from a valid line-up, changes one thing and
 * calls the validation directly, without a journal. The worker tests run batches against a real
 * ledger: a check pass over the requests comes first, then each chime is registered if needed and
 * reserved in request order. Reservations are committed one by one, so a later failure leaves the
 * earlier ones in the ledger, but receipts are handed out only for a complete batch.
 */
#include <gtest/gtest.h>

#include <functional>

#include "SorvantiPlaybackLogging/AsyncChimeBatchAdmission.h"
#include "SorvantiPlaybackLoggingTests/ChimeWorkerTestSupport.h"

namespace sorvanti {
namespace {

using namespace chimetest;
using LedgerCase = ChimeLedgerError::Case;

constexpr std::int64_t firstFadeStart = 480000;
// 60 s at 48000 frames a second.
constexpr std::int64_t minuteFrames = 2880000;

// The kind fills the first byte and the number the last, so IDs of different kinds never collide
// even with equal numbers. The 0x40 and 0x80 bytes mark a version 4 UUID of the standard variant.
UUID numbered(std::uint8_t kind, std::uint8_t number) {
    return UUID(UUID::Bytes{kind, 0, 0, 0, 0, 0, 0x40, 0, 0x80, 0, 0, 0, 0, 0, 0, number});
}

// Rule `rule` at 12:00 plus `minutes` on `date`, with a 2 s fade-out, a 1 s clip and a 1 s fade-in.
ChimeOccurrence chimeOfRule(std::uint8_t rule, std::int64_t minutes, const std::string& date = "2025-01-02") {
    // 43200 is 12:00 in seconds of the day, so minute 1 gives 43260.
    auto occurrence = sampleOccurrence(date, 43200 + 60 * minutes);
    occurrence.ruleID = numbered(0x51, rule);
    return occurrence;
}

// `count` chimes of different rules one minute apart, each placed on the output exactly a
// minute of frames after the one before.
std::vector<ChimeAdmissionRequest> lineUp(std::size_t count) {
    std::vector<ChimeAdmissionRequest> requests;
    for (std::size_t i = 0; i < count; ++i) {
        const auto n = static_cast<std::int64_t>(i);
        // Chime 1 fades from frame 480000 + 2880000 = 3360000. Each request expects revision 0, so
        // a test that gives a chime a record first must raise that number itself.
        requests.push_back({chimeOfRule(static_cast<std::uint8_t>(i), n), 0, numbered(0x77, static_cast<std::uint8_t>(i)),
                            sampleSpan(firstFadeStart + n * minuteFrames)});
    }
    return requests;
}

// The first chime's clip grows or shrinks so that it ends `gap` frames before the second
// chime's fade start (negative: overlapping it); the chime frames keep agreeing with the clock.
std::vector<ChimeAdmissionRequest> touching(std::int64_t gap) {
    // The first span ends at 480000 + 96000 + (48000 - gap) + 48000 = 672000 - gap, and the second
    // fade starts at 672000. The second fade-out is stretched to 2784000 frames, so its chime
    // falls on frame 3456000, exactly a minute after the first chime's 576000. The overlap rule is
    // thus the one rule a negative gap breaks.
    auto requests = lineUp(2);
    requests[1].occurrence.fadeOutFrames = minuteFrames - 96000;
    requests[1].span.fadeStartFrame = firstFadeStart + 96000 + 96000;
    requests[0].occurrence.clipFrames = 48000 - gap;
    return requests;
}

TEST(ChimeBatchValidationTests, batchRuleTable) {
    using Change = std::function<void(std::vector<ChimeAdmissionRequest>&)>;
    // The change is applied to a valid line-up of count requests. A row without an error must pass
    // validation.
    struct Row {
        const char* name;
        std::size_t count;
        Change change;
        std::optional<LedgerCase> error;
    };
    const auto none = [](std::vector<ChimeAdmissionRequest>&) {};
    // Limits are tested on both sides: 32 requests, expected revision 31 and 48 hours between
    // chimes pass, and one step more is refused. Chime frames must match the wall clock to the
    // frame. An unchanged span is 192000 frames long, so a fade starting at 2^62 - 192000 would
    // end at 2^62 and is refused, while one frame earlier is accepted.
    const std::vector<Row> rows{
        {"one request", 1, none, std::nullopt},
        {"empty", 0, none, LedgerCase::invalidEvidence},
        {"32 requests", 32, none, std::nullopt},
        {"33 requests", 33, none, LedgerCase::invalidEvidence},
        {"same rule and day twice", 2, [](auto& r) { r[1].occurrence.ruleID = r[0].occurrence.ruleID; },
         LedgerCase::invalidEvidence},
        {"same request twice", 2, [](auto& r) { r[1].requestID = r[0].requestID; }, LedgerCase::invalidEvidence},
        {"another hotel", 2, [](auto& r) { r[1].occurrence.hotelID = "hotel-2"; }, LedgerCase::invalidEvidence},
        {"expected revision 31", 2, [](auto& r) { r[1].expectedRevision = 31; }, std::nullopt},
        {"expected revision 32", 2, [](auto& r) { r[1].expectedRevision = 32; }, LedgerCase::invalidEvidence},
        {"expected revision -1", 1, [](auto& r) { r[0].expectedRevision = -1; }, LedgerCase::invalidEvidence},
        {"another epoch", 2, [](auto& r) { r[1].span.epoch = numbered(0xEE, 9); }, LedgerCase::invalidEvidence},
        {"another generation", 2, [](auto& r) { r[1].span.generation = 2; }, LedgerCase::invalidEvidence},
        {"a minute of frames one too many", 2, [](auto& r) { r[1].span.fadeStartFrame += 1; },
         LedgerCase::invalidEvidence},
        {"a minute of frames one too few", 2, [](auto& r) { r[1].span.fadeStartFrame -= 1; },
         LedgerCase::invalidEvidence},
        {"spans touching", 2, [](auto& r) { r = touching(0); }, std::nullopt},
        {"spans a frame apart", 2, [](auto& r) { r = touching(1); }, std::nullopt},
        {"spans overlapping by a frame", 2, [](auto& r) { r = touching(-1); }, LedgerCase::invalidEvidence},
        {"second chime before the first", 2,
         [](auto& r) { r[1].occurrence.startsAtSecond = 43200 - 60; },
         LedgerCase::invalidEvidence},
        {"second chime 48 hours later", 2,
         [](auto& r) {
             // From 12:00 on 2 January to 12:00 on 4 January is 172800 s. The frame position moves
             // by the same time, so the row tests the length limit and not the agreement with the
             // clock.
             r[1].occurrence = chimeOfRule(1, 0, "2025-01-04");
             r[1].span.fadeStartFrame = firstFadeStart + std::int64_t{172800} * 48000;
         },
         std::nullopt},
        {"second chime over 48 hours later", 2,
         [](auto& r) {
             // One minute more, 172860 s, with the frames again in step, so the refusal comes from
             // the length alone.
             r[1].occurrence = chimeOfRule(1, 1, "2025-01-04");
             r[1].span.fadeStartFrame = firstFadeStart + std::int64_t{172860} * 48000;
         },
         LedgerCase::invalidEvidence},
        {"negative fade start", 1, [](auto& r) { r[0].span.fadeStartFrame = -1; }, LedgerCase::invalidEvidence},
        {"ending after the last frame", 1,
         [](auto& r) { r[0].span.fadeStartFrame = (std::int64_t{1} << 62) - 192000; }, LedgerCase::invalidEvidence},
        {"ending on the last frame", 1,
         [](auto& r) { r[0].span.fadeStartFrame = (std::int64_t{1} << 62) - 1 - 192000; }, std::nullopt},
        {"an invalid occurrence", 2, [](auto& r) { r[1].occurrence.localDate = "2025-02-30"; },
         LedgerCase::invalidOccurrence},
    };
    const JournalIdentity identity{chimeHotel, "device-1"};
    for (const auto& row : rows) {
        auto requests = lineUp(row.count);
        row.change(requests);
        if (row.error) {
            EXPECT_EQ(errorCaseOf<ChimeLedgerError>([&] { validateChimeBatch(requests, identity); }), row.error)
                << row.name;
        } else {
            EXPECT_NO_THROW(validateChimeBatch(requests, identity)) << row.name;
        }
    }
}

class AsyncChimeBatchAdmissionTest : public ChimeWorkerTest {
protected:
    std::shared_ptr<AsyncChimeBatchAdmission> admit(std::vector<ChimeAdmissionRequest> requests,
                                                    std::vector<WallInstant> clock) {
        // Without a queue argument the work runs apart from the test's thread, so its end has to
        // be polled for. A helper that returns a value cannot use ASSERT, so after a timeout it
        // still returns the undrained admission.
        auto admission = AsyncChimeBatchAdmission::make(location(), std::move(requests), chimeRunID, clockReading(clock));
        EXPECT_TRUE(eventually([&] { return admission->workerDrained(); }));
        return admission;
    }
};

TEST_F(AsyncChimeBatchAdmissionTest, aBatchIsReservedInRequestOrderAndHandedOutOnce) {
    const auto requests = lineUp(3);
    // The second chime already has its registration, so the batch has to continue from revision 1
    // for it while starting the other two from nothing.
    reach(ChimeLedgerState::registered, requests[1].occurrence);
    auto withRevision = requests;
    withRevision[1].expectedRevision = 1;
    const auto admission = admit(withRevision, {fade_ - 60});
    EXPECT_EQ(admission->state(), ChimeAdmissionState::ready);
    EXPECT_EQ(admission->committedReservations(), 3);
    EXPECT_EQ(admission->failure(), std::nullopt);
    const auto receipts = admission->takeReservations();
    ASSERT_TRUE(receipts);
    ASSERT_EQ(receipts->size(), 3u);
    // All three end at revision 2 whichever revision they started from, and the receipts keep the
    // order of the requests.
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ((*receipts)[i].revision, 2);
        EXPECT_EQ((*receipts)[i].requestID, requests[i].requestID);
        EXPECT_EQ((*receipts)[i].span, requests[i].span);
        EXPECT_EQ((*receipts)[i], *files_.snapshot(requests[i].occurrence).record);
    }
    EXPECT_EQ(admission->takeReservations(), std::nullopt);
    EXPECT_EQ(admission->state(), ChimeAdmissionState::consumed);
    // One registration from reach, two events each for the first and third chimes, and one
    // reservation for the second.
    EXPECT_EQ(files_.storedEvents(), 6);
}

TEST_F(AsyncChimeBatchAdmissionTest, theCheckPassRefusesBeforeAnythingIsWritten) {
    const auto requests = lineUp(2);
    reach(ChimeLedgerState::reserved, requests[1].occurrence);
    auto reservedSecond = requests;
    // The expected revision matches the ledger, so it is the reserved state that refuses the batch
    // and not a stale revision.
    reservedSecond[1].expectedRevision = 2;
    const auto unknown = admit(reservedSecond, {fade_ - 60});
    EXPECT_EQ(unknown->failure(), "executionUnknown");
    EXPECT_EQ(unknown->committedReservations(), 0);

    // The unchanged requests expect revision 0 while the second chime is at revision 2.
    const auto stale = admit(requests, {fade_ - 60});
    EXPECT_EQ(stale->state(), ChimeAdmissionState::failed);
    EXPECT_EQ(stale->failure(), "staleRevision");
    EXPECT_EQ(stale->committedReservations(), 0);
    EXPECT_EQ(stale->takeReservations(), std::nullopt);
    // Still the two events from reach. The first chime was admissible in both batches, yet it was
    // not even registered, because the second was checked before any write.
    EXPECT_EQ(files_.storedEvents(), 2);
}

TEST_F(AsyncChimeBatchAdmissionTest, aFailureMidwayKeepsTheEarlierReservations) {
    const auto requests = lineUp(2);
    // Registration and reservation of the first read the clock early; the second's registration
    // comes after its fade start.
    const auto admission = admit(requests, {fade_ - 60, fade_ - 60, requests[1].occurrence.fadeStartsAt() + 1});
    EXPECT_EQ(admission->state(), ChimeAdmissionState::failed);
    EXPECT_EQ(admission->failure(), "executionUnknown");
    EXPECT_EQ(admission->committedReservations(), 1);
    // The receipt of the first chime is withheld although its reservation stands in the ledger, so
    // that chime cannot be admitted again as a new one.
    EXPECT_EQ(admission->takeReservations(), std::nullopt);
    EXPECT_EQ(files_.snapshot(requests[0].occurrence).record->state, ChimeLedgerState::reserved);
    EXPECT_EQ(files_.snapshot(requests[1].occurrence).revision(), 0);
}

TEST_F(AsyncChimeBatchAdmissionTest, refusalsBeforeTheQueueAndFailuresOfTheOpen) {
    // An empty batch and an empty directory are refused by an exception from make itself, so there
    // is no admission to ask for a failure.
    EXPECT_EQ(errorCaseOf<ChimeLedgerError>([&] { AsyncChimeBatchAdmission::make(location(), {}, chimeRunID); }),
              LedgerCase::invalidEvidence);
    auto nowhere = location();
    nowhere.directory.clear();
    EXPECT_EQ(errorCaseOf<ChimeLedgerError>([&] { AsyncChimeBatchAdmission::make(nowhere, lineUp(1), chimeRunID); }),
              LedgerCase::invalidEvidence);
    // The refusals touched no storage. This has to be checked before the journal is opened below.
    EXPECT_FALSE(std::filesystem::exists(files_.directory()));

    const auto held = files_.open();
    // A journal that cannot be opened is found out by the worker, so it is published as a failure
    // of the admission and not thrown from make.
    const auto admission = admit(lineUp(1), {fade_ - 60});
    EXPECT_EQ(admission->failure(), "alreadyOpen");
    EXPECT_EQ(admission->committedReservations(), 0);
}

}  // namespace
}  // namespace sorvanti
