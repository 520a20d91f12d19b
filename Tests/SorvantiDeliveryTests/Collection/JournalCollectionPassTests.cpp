/*
 * Runs collection passes over a journal and an outbox on disk against a scripted endpoint, and
 * checks the result, the requests sent and the files left behind. A pass takes the outbox lock,
 * checks the saved state and a leftover batch against the journal, posts at most one batch, and on
 * an accepted receipt saves the state before it removes the batch file. That order is what the
 * failure tests lean on: a batch without an accepted receipt is sent again unchanged, and one the
 * state already covers is just removed. Most refusals must also leave the outbox exactly as it was
 * and send nothing.
 */
#include <cerrno>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Fixtures/ErrorOutcome.h"
#include "Fixtures/SystemCallFaultInjector.h"
#include "SorvantiDelivery/Collection/JournalCollectionReason.h"
#include "SorvantiDeliveryTests/Collection/CollectionTestSupport.h"
#include "SorvantiSupport/FileLock.h"
#include "SorvantiSupport/Sha256.h"

namespace sorvanti {
namespace {

namespace fs = std::filesystem;
using testing::CollectionFixture;
using testing::JournalBatchAnswer;
using testing::outcomeOf;

// Digest of a numbered test event, in the form the saved state uses for its anchor and boundary.
std::string bodySHA(std::uint64_t index) { return JournalCopyRow::hash(journaltest::numberedEvent(index).encoded()); }

// The shared fixture is a plain second base, so a test can also create further independent
// instances of it, as the resend test does for its cases.
struct JournalCollectionPass : ::testing::Test, CollectionFixture {
    // Runs a pass for what it throws and drops the result. The text names the error type and case,
    // such as "SyncError.integrity", so tables can compare plain strings.
    std::string outcome(const std::string& lane = "song") {
        return outcomeOf([&] { (void)collect(lane); });
    }
    // A first batch that the server refused: the outbox holds its state and the batch.
    void leaveBatchPending(std::uint64_t events = 100) {
        append(1, events);
        endpoint.script({JournalBatchAnswer::failure(503)});
        ASSERT_EQ(outcome(), "JournalCollectionReason.serviceUnavailable");
        ASSERT_TRUE(fs::exists(pendingPath()));
    }
};

TEST_F(JournalCollectionPass, aLongJournalGoesUpOnePageAPassUntilCaughtUp) {
    append(1, 150);
    struct Expected {
        const char* state;
        std::int64_t receivedThrough;
        std::int64_t pendingEvents;
    };
    // A page holds 64 events, so 150 events need three batches: 150 - 64 = 86 pending, then 22,
    // then 0. The fourth pass finds nothing new and reports "caughtUp".
    const std::vector<Expected> passes{
        {"received", 64, 86}, {"received", 128, 22}, {"received", 150, 0}, {"caughtUp", 150, 0}};
    for (const Expected& expected : passes) {
        const JournalCollectionResult result = collect();
        EXPECT_EQ(result.state, expected.state);
        EXPECT_EQ(result.lane, "song");
        EXPECT_EQ(result.receivedThrough, expected.receivedThrough);
        EXPECT_EQ(result.pendingEvents, expected.pendingEvents);
        EXPECT_EQ(result.sourceLatestSequence, 150);
        EXPECT_EQ(result.sourceSampledAtUnix, clock.wallNow());
        EXPECT_FALSE(result.capacityWarning);
        EXPECT_FALSE(result.retention.has_value());
        // The fourth pass posts nothing and still has a receipt, the one saved in the state by the
        // pass before.
        ASSERT_TRUE(result.receipt.has_value());
        EXPECT_EQ(result.receipt->throughSequence, expected.receivedThrough);
    }

    const std::vector<testing::ReceivedBatch> batches = endpoint.received();
    // Four passes but three requests, because the pass that was caught up did not contact the
    // server.
    ASSERT_EQ(batches.size(), 3u);
    // Each packet names the last sequence already received, so its first event is the one after
    // it; the third packet starts at 129.
    const std::vector<std::int64_t> afters{0, 64, 128};
    for (std::size_t i = 0; i < batches.size(); ++i) {
        ASSERT_TRUE(batches[i].packet.has_value());
        EXPECT_EQ(batches[i].packet->afterSequence, afters[i]);
        EXPECT_EQ(batches[i].packet->lane, "song");
        EXPECT_EQ(batches[i].request.header("Authorization"), "Bearer " + testing::sampleToken());
        EXPECT_EQ(batches[i].request.header("Content-Type"), "application/json");
        EXPECT_FALSE(batches[i].request.header("X-Sorvanti-Journal-Diagnostics").has_value());
        EXPECT_FALSE(batches[i].request.header("X-Sorvanti-Compact-Schema").has_value());
    }
    EXPECT_EQ(batches[2].packet->events.size(), 22u);
    EXPECT_EQ(batches[2].packet->events.front().sequence, 129);

    const collection::CopyState state = this->state();
    EXPECT_EQ(state.throughSequence, 150);
    // The boundary is the digest of the last event received and the anchor that of the first.
    // Together they let a later pass notice that the journal at this path is no longer the one it
    // copied from.
    EXPECT_EQ(state.boundarySHA256, bodySHA(150));
    EXPECT_EQ(state.anchor, bodySHA(1));
    // The state stores the canonical path, so the expected value has to be resolved too, in case
    // the scratch directory lies behind a link.
    EXPECT_EQ(state.binding.source, fs::canonical(journal).string());
    EXPECT_EQ(state.binding.identity.serverURL, server->origin());
    EXPECT_TRUE(UUID::parse(state.streamID, UUID::LetterCase::requireLowercase).has_value());
    // The batch file is gone once its receipt is in the state; the lock file stays between passes.
    EXPECT_EQ(outboxNames(), (std::vector<std::string>{"collection.lock", "state.json"}));

    const auto streams = endpoint.streams();
    // One stream on the server shows that the stream ID was made once and reused for the later
    // batches.
    ASSERT_EQ(streams.size(), 1u);
    EXPECT_EQ(streams.begin()->first, state.streamID);
    EXPECT_EQ(streams.begin()->second.throughSequence, 150);
}

TEST_F(JournalCollectionPass, anEmptyJournalLeavesOnlyTheLockFile) {
    append(1, 0);
    const JournalCollectionResult result = collect("chime");
    EXPECT_EQ(result.state, "empty");
    EXPECT_EQ(result.lane, "chime");
    EXPECT_EQ(result.receivedThrough, 0);
    EXPECT_EQ(result.pendingEvents, 0);
    EXPECT_FALSE(result.receipt.has_value());
    EXPECT_EQ(result.sourceLatestSequence, 0);
    // No state is saved yet: its anchor is the digest of the first event, and there is none.
    EXPECT_EQ(outboxNames(), std::vector<std::string>{"collection.lock"});
    EXPECT_TRUE(endpoint.received().empty());
}

// A batch whose reply never arrived is sent again byte for byte, even when the journal has
// grown since; a durable server recognises one it already stored.
TEST_F(JournalCollectionPass, aBatchWithoutAnAcceptedReceiptIsResentByteForByte) {
    // In the first case the server never stored the batch, in the second it did and the reply was
    // lost. The client cannot tell which happened, so both must lead to the same resend.
    struct Case {
        const char* name;
        JournalBatchAnswer first;
        const char* firstOutcome;
    };
    const std::vector<Case> cases{
        {"refused", JournalBatchAnswer::failure(503), "JournalCollectionReason.serviceUnavailable"},
        {"stored, reply lost", JournalBatchAnswer::lostReply(), "TransferError.connection"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own journal, outbox and server, so the stored batch of one cannot
        // affect the next.
        CollectionFixture fixture;
        fixture.append(1, 70);
        fixture.endpoint.script({c.first});
        EXPECT_EQ(outcomeOf([&] { (void)fixture.collect(); }), c.firstOutcome);
        const std::string pendingBytes = testing::readTestFile(fixture.pendingPath());
        // The state exists already but its cursor has not moved, since no receipt was accepted.
        EXPECT_EQ(fixture.state().throughSequence, 0);

        // The journal now ends at 100. The resent batch still stops at 64, while the pending count
        // follows the grown journal: 100 - 64 = 36.
        fixture.append(71, 30);
        const JournalCollectionResult result = fixture.collect();
        EXPECT_EQ(result.state, "received");
        EXPECT_EQ(result.receivedThrough, 64);
        EXPECT_EQ(result.pendingEvents, 36);
        const auto batches = fixture.endpoint.received();
        ASSERT_EQ(batches.size(), 2u);
        // Compared with the file as read before the second pass, so a batch rebuilt from the
        // journal with the slightest difference would fail here.
        EXPECT_EQ(batches[1].request.body, pendingBytes);
        EXPECT_EQ(batches[1].packetSHA256, Sha256::hex(pendingBytes));
        EXPECT_EQ(result.receipt->packetSHA256, Sha256::hex(pendingBytes));
        EXPECT_FALSE(fs::exists(fixture.pendingPath()));
    }
}

// The state was saved with the receipt but the batch file could not be removed: the next pass
// only removes it.
TEST_F(JournalCollectionPass, aBatchTheStateAlreadyAcceptedIsRemovedWithoutPosting) {
    // Exactly one page, so after this batch there is nothing left that the second pass could post.
    append(1, 64);
    {
        // Fails the removal of pending.json with EIO. The block ends the injection, so that the
        // next pass can remove the file.
        testing::SystemCallFaultInjector removal(posix::SystemCall::unlink, EIO, 0, 1, "pending.json");
        EXPECT_EQ(outcome(), "posix(" + std::to_string(EIO) + ")");
    }
    ASSERT_TRUE(fs::exists(pendingPath()));
    ASSERT_EQ(state().throughSequence, 64);
    // The saved receipt carries the digest of the leftover file, which shows that this very batch
    // was accepted.
    ASSERT_EQ(state().receipt->packetSHA256, Sha256::hex(testing::readTestFile(pendingPath())));

    const JournalCollectionResult result = collect();
    EXPECT_EQ(result.state, "caughtUp");
    EXPECT_EQ(result.receivedThrough, 64);
    // Still the one request from the first pass.
    EXPECT_EQ(endpoint.received().size(), 1u);
    EXPECT_EQ(outboxNames(), (std::vector<std::string>{"collection.lock", "state.json"}));
}

TEST_F(JournalCollectionPass, aRefusedReceiptOrStatusLeavesTheOutboxAsItWas) {
    leaveBatchPending();
    // Taken once, before the loop: each refused answer has to leave this same content, so the next
    // row resends the same batch.
    const std::string before = outboxContent();
    using Mutation = std::function<void(JsonValue&)>;
    struct Case {
        const char* name;
        JournalBatchAnswer answer;
        const char* outcome;
    };
    // Starts from the receipt the server would really give and changes it in one place, so each
    // row fails for a single reason.
    auto mutated = [](Mutation mutation) { return JournalBatchAnswer::mutated(std::move(mutation)); };
    // The batch runs from after 0 through 64 with 64 events, so 63, 65 and 1 are each off by one.
    // A 202 is no acceptance either, although it is a success status, and it counts as an invalid
    // response.
    const std::vector<Case> cases{
        {"source deleted", mutated([](JsonValue& r) { r["sourceDeleted"] = true; }), "invalidResponse"},
        {"acoustic output", mutated([](JsonValue& r) { r["acousticOutputConfirmed"] = true; }), "invalidResponse"},
        {"received at 0", mutated([](JsonValue& r) { r["receivedAt"] = 0; }), "invalidResponse"},
        {"body bytes + 1", mutated([](JsonValue& r) { r["bodyBytes"] = JsonValueReader(r["bodyBytes"]).int64() + 1; }),
         "invalidResponse"},
        {"events - 1", mutated([](JsonValue& r) { r["events"] = 63; }), "invalidResponse"},
        {"through", mutated([](JsonValue& r) { r["throughSequence"] = 65; }), "invalidResponse"},
        {"after", mutated([](JsonValue& r) { r["afterSequence"] = 1; }), "invalidResponse"},
        {"packet digest", mutated([](JsonValue& r) { r["packetSHA256"] = std::string(64, 'a'); }), "invalidResponse"},
        {"stream", mutated([](JsonValue& r) { r["streamID"] = "00000000-0000-4000-8000-000000000000"; }),
         "invalidResponse"},
        {"hotel", mutated([](JsonValue& r) { r["hotelID"] = "hotel-2"; }), "invalidResponse"},
        {"device", mutated([](JsonValue& r) { r["deviceID"] = "device-2"; }), "invalidResponse"},
        {"kind", mutated([](JsonValue& r) { r["kind"] = "journalCopy"; }), "invalidResponse"},
        {"schema", mutated([](JsonValue& r) { r["schemaVersion"] = 2; }), "invalidResponse"},
        {"missing key", mutated([](JsonValue& r) { r.erase("receivedAt"); }), "invalidResponse"},
        {"wrong type", mutated([](JsonValue& r) { r["events"] = "64"; }), "invalidResponse"},
        {"not JSON", JournalBatchAnswer::raw(testing::ScriptedReply::text(200, "ok")), "invalidResponse"},
        {"202", JournalBatchAnswer::failure(202), "invalidResponse"},
        {"409", JournalBatchAnswer::failure(409), "requestRejected"},
        {"401", JournalBatchAnswer::failure(401), "authentication"},
        {"507", JournalBatchAnswer::failure(507), "serverCapacity"},
    };
    for (const Case& c : cases) {
        endpoint.script({c.answer});
        EXPECT_EQ(outcome(), std::string("JournalCollectionReason.") + c.outcome) << c.name;
        EXPECT_EQ(outboxContent(), before) << c.name;
    }
    // The server stored the batch on the first mutated receipt and answers its true receipt now.
    EXPECT_EQ(collect().receivedThrough, 64);
}

TEST_F(JournalCollectionPass, aLeftoverBatchThatNoLongerFitsIsRefusedAndKept) {
    leaveBatchPending();
    const std::string original = testing::readTestFile(pendingPath());
    using Edit = std::function<void(collection::CopyPacket&)>;
    // Each edit keeps the file readable as a packet but breaks its match with the state or the
    // journal. In the first one, event 6 carries the body of event 7 while its sequence and ID
    // stay right, so only a comparison of the contents can find it.
    const std::vector<std::pair<const char*, Edit>> edits{
        {"a body changed", [](collection::CopyPacket& p) { p.events[5].bodyBase64 = p.events[6].bodyBase64; }},
        {"an event missing", [](collection::CopyPacket& p) { p.events.erase(p.events.begin() + 3); }},
        {"no events", [](collection::CopyPacket& p) { p.events.clear(); }},
        {"another stream", [](collection::CopyPacket& p) { p.streamID = "00000000-0000-4000-8000-000000000000"; }},
        {"another lane", [](collection::CopyPacket& p) { p.lane = "chime"; }},
        {"another cursor", [](collection::CopyPacket& p) { p.afterSequence = 1; }},
        {"another schema", [](collection::CopyPacket& p) { p.schemaVersion = 2; }},
        {"beyond the journal",
         [](collection::CopyPacket& p) {
             // The journal ends at 100, so event 101 has nothing there to be compared with.
             p.events.push_back({.sequence = 101, .id = "X", .bodyBase64 = p.events[0].bodyBase64});
         }},
    };
    for (const auto& [name, edit] : edits) {
        // Parsed afresh from the original each time, so the edits do not add up.
        collection::CopyPacket packet = collection::CopyPacket::fromJson(JsonObjectReader::parse(original));
        edit(packet);
        const std::string text = writeJson(packet.json());
        fs::remove(pendingPath());
        testing::writeTestFile(pendingPath(), text);
        const std::string before = outboxContent();
        EXPECT_EQ(outcome(), "SyncError.integrity") << name;
        EXPECT_EQ(outboxContent(), before) << name;
    }
    // The one request is the refused post from the setup; none of the altered batches was sent.
    EXPECT_EQ(endpoint.received().size(), 1u);
    fs::remove(pendingPath());
    // With the original bytes back the pass succeeds, so the refusals left nothing behind that
    // blocks later work.
    testing::writeTestFile(pendingPath(), original);
    EXPECT_EQ(collect().state, "received");
}

TEST_F(JournalCollectionPass, outboxesThatDoNotFitAreRefusedBeforeAnythingIsSent) {
    append(1, 10);
    ASSERT_EQ(collect().state, "received");
    // Five events are waiting beyond the ten received. A case that slipped through would therefore
    // post a batch and raise the request count checked at the end.
    append(11, 5);
    const collection::CopyState good = state();
    // Takes the state by value, so callers can pass an edited copy or the good state itself.
    auto writeState = [&](collection::CopyState edited) {
        fs::remove(statePath());
        testing::writeTestFile(statePath(), writeJson(edited.json()));
    };
    using Setup = std::function<void()>;
    struct Case {
        const char* name;
        Setup setup;
        const char* outcome;
        // Rows that leave this out use "song"; the unknown lane in the first row is the exception.
        const char* lane = "song";
    };
    const std::vector<Case> cases{
        {"unknown lane", [] {}, "SyncError.invalidInput", "jingle"},
        {"stray file", [&] { testing::writeTestFile(outbox / "state.json.bak", "{}"); }, "SyncError.invalidState"},
        {"credential readable by group",
         [&] { fs::permissions(credentialPath, fs::perms::group_read, fs::perm_options::add); },
         "SyncError.invalidState"},
        {"state readable by others",
         [&] { fs::permissions(statePath(), fs::perms::others_read, fs::perm_options::add); },
         "SyncError.invalidState"},
        {"batch without state",
         [&] {
             // Without a state there is no stream or cursor to check the batch against, so it is
             // refused instead of being sent or dropped.
             fs::remove(statePath());
             testing::writeTestFile(pendingPath(), "{}");
         },
         "SyncError.integrity"},
        {"another server", [&] { writeCredential(testing::sampleCredential("http://127.0.0.1:9")); },
         "SyncError.integrity"},
        {"another journal path",
         [&] {
             collection::CopyState edited = good;
             edited.binding.source = "/elsewhere";
             writeState(edited);
         },
         "SyncError.integrity"},
        {"stream not a UUID",
         [&] {
             collection::CopyState edited = good;
             edited.streamID = "stream";
             writeState(edited);
         },
         "SyncError.integrity"},
        {"upper-case anchor",
         [&] {
             collection::CopyState edited = good;
             // The digest means the same in either case, but the saved form must be lower case.
             // The cast to unsigned char is needed because std::toupper is undefined for negative
             // values.
             for (char& c : edited.anchor) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             writeState(edited);
         },
         "SyncError.integrity"},
        {"boundary changed",
         [&] {
             collection::CopyState edited = good;
             // The state ends at event 10, so the digest of event 9 is a well-formed value that
             // belongs to the wrong event.
             edited.boundarySHA256 = bodySHA(9);
             writeState(edited);
         },
         "SyncError.integrity"},
        {"journal replaced",
         [&] {
             // The path stays the same, so the binding still matches; the refusal has to come from
             // the events themselves.
             fs::remove_all(journal);
             testing::appendJournalEvents(journal, 2, 20);
         },
         "SyncError.integrity"},
        {"state not JSON",
         [&] {
             fs::remove(statePath());
             testing::writeTestFile(statePath(), "{\"binding\":");
         },
         "JsonError.invalidSyntax"},
    };
    // Some setups change the credential or replace the journal, so both are saved here and
    // restored after each case.
    const std::string savedCredential = testing::readTestFile(credentialPath);
    const fs::path savedJournal = scratch / "journal-copy";
    fs::copy(journal, savedJournal, fs::copy_options::recursive);
    for (const Case& c : cases) {
        c.setup();
        EXPECT_EQ(outcome(c.lane), c.outcome) << c.name;
        // Put everything back for the next case.
        fs::remove(outbox / "state.json.bak");
        // Removing a path that does not exist is no error, so this also works after cases that
        // wrote no batch.
        fs::remove(pendingPath());
        writeState(good);
        // The file is deleted and created again, which also drops the group permission one of the
        // cases added.
        fs::remove(credentialPath);
        testing::writeTestFile(credentialPath, savedCredential);
        fs::remove_all(journal);
        fs::copy(savedJournal, journal, fs::copy_options::recursive);
    }
    // The one request is from the first pass above: all the cases failed before anything was
    // posted.
    EXPECT_EQ(endpoint.received().size(), 1u);
    testing::writeTestFile(outbox / ".write-0A1B", "half a state");
    EXPECT_EQ(collect().receivedThrough, 15) << "a temporary file of an interrupted save is tolerated";
}

TEST_F(JournalCollectionPass, aSecondPassOnABusyOutboxFailsAtOnce) {
    append(1, 10);
    endpoint.script({JournalBatchAnswer::hang()});
    auto first = std::async(std::launch::async, [&] { return collect(); });
    // The first pass must have reached the server before the second one starts. Otherwise the
    // second could take the lock itself and no conflict would arise.
    ASSERT_TRUE(endpoint.waitForRequests(1));
    EXPECT_EQ(outcome(), "JournalCollectionReason.outboxBusy");
    // Has to come before first.get(), which would otherwise wait for a reply the endpoint is still
    // holding back.
    endpoint.releaseHangs();
    EXPECT_EQ(first.get().state, "received");

    // The device sync program holding the lock looks the same.
    auto held = FileLock::tryAcquire(outbox / collection::lockName);
    // The lock is held until the end of the test, so the pass below meets it although no other
    // pass is running.
    ASSERT_TRUE(held.has_value());
    EXPECT_EQ(outcome(), "JournalCollectionReason.outboxBusy");
    EXPECT_EQ(endpoint.received().size(), 1u);
}

// The journal directory itself must not be a link (the reader refuses that); a link on the way
// to it is resolved.
TEST_F(JournalCollectionPass, theBindingFollowsTheResolvedJournalPath) {
    // 70 events take two passes, 64 and then 6, so the second link is used with a state already
    // saved through the first.
    append(1, 70);
    const fs::path first = scratch / "first-link";
    const fs::path second = scratch / "second-link";
    fs::create_directory_symlink(scratch.path(), first);
    fs::create_directory_symlink(scratch.path(), second);
    const auto collectThrough = [&](const fs::path& link) {
        return JournalCollection::collect(credentialPath, link / "journal", outbox, "song", std::nullopt, {}, clock);
    };
    EXPECT_EQ(collectThrough(first).state, "received");
    // The resolved path is stored, not the one given. Otherwise the second link would look like
    // another journal and fail with SyncError.integrity.
    EXPECT_EQ(state().binding.source, fs::canonical(journal).string());
    EXPECT_EQ(collectThrough(second).receivedThrough, 70);
}

TEST_F(JournalCollectionPass, storageLimitsAreReportedAndWarnAtFourFifths) {
    append(1, 4);
    // Four of five allowed events is exactly four fifths, so the warning is due. The database
    // limit is 65536 * 16 = 1048576 bytes, and 4096 has no counterpart in the reported retention.
    const JournalLimits limits(5, 8192, 65536 * 16, 4096);
    const JournalCollectionResult result = collect("song", limits);
    EXPECT_TRUE(result.capacityWarning);
    EXPECT_EQ(result.retention,
              (JournalCollectionRetention{
                  .maximumEvents = 5, .maximumDatabaseBytes = 65536 * 16, .maximumEncodedBytes = 8192}));
    EXPECT_GT(result.databaseBytes, 0);

    const JsonValue document = result.json();
    // Reading the JSON back must give an equal result, including the retention and the warning
    // flag.
    EXPECT_EQ(JournalCollectionResult::fromJson(JsonObjectReader(document)), result);
    EXPECT_FALSE(document.contains("reserveFreeBytes"));
}

TEST(JournalCollectionRetention, warnsFromFourFifthsOfALimitRoundedUp) {
    // The encoded size limit is the same for each row, since warns() is given just a sequence and
    // a database size.
    const auto limits = [](std::int64_t events, std::int64_t database) {
        return JournalCollectionRetention{
            .maximumEvents = events, .maximumDatabaseBytes = database, .maximumEncodedBytes = 8192};
    };
    struct Case {
        JournalCollectionRetention retention;
        std::int64_t sequence;
        std::int64_t databaseBytes;
        bool warns;
    };
    // Rows come in pairs on either side of a threshold, with the other quantity at 0. For 5 events
    // it is 4; for 6 it is 4.8, rounded up to 5; for 65536 bytes it is 52428.8, rounded up to
    // 52429.
    const std::vector<Case> cases{
        {limits(5, 65536), 3, 0, false}, {limits(5, 65536), 4, 0, true},         {limits(6, 65536), 4, 0, false},
        {limits(6, 65536), 5, 0, true},  {limits(1000, 65536), 0, 52428, false}, {limits(1000, 65536), 0, 52429, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.retention.warns(c.sequence, c.databaseBytes), c.warns)
            << c.retention.maximumEvents << " " << c.sequence << " " << c.databaseBytes;
    }
    // Without limits, fixed thresholds apply and either one is enough: sequence 80,000 or
    // 107,374,182 bytes. The first call sits one below both.
    EXPECT_FALSE(JournalCollectionRetention::warnsWithoutLimits(79'999, 107'374'181));
    EXPECT_TRUE(JournalCollectionRetention::warnsWithoutLimits(80'000, 0));
    EXPECT_TRUE(JournalCollectionRetention::warnsWithoutLimits(0, 107'374'182));
}

}  // namespace
}  // namespace sorvanti
