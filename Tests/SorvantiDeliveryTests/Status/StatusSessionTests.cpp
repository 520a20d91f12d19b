/*
 * Runs a status session against a fake HTTP server, a manual clock and a scratch directory, and
 * compares three views of one state: the session's accessors, the record in latest.json and the
 * requests the endpoint received. Opening a session takes the next run number and stores it at
 * once. Sending a report gives it the next sequence number within that run, and sending with no
 * report posts the current one again. Refusals are mostly checked by showing that the record text,
 * the sequence or the request count has not moved.
 */
#include "SorvantiDelivery/Status/StatusSession.h"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "SorvantiDelivery/Transport/PrivateDocuments.h"
#include "SorvantiDelivery/Transport/TransferError.h"
#include "SorvantiSupport/Error.h"
#include "SorvantiSupport/Sha256.h"
#include "StatusTestSupport.h"

namespace sorvanti {
namespace {

using namespace status;
using testing::ScriptedReply;
using testing::StatusAnswer;
namespace fs = std::filesystem;

// Directory iteration has no specified order, so the names are sorted to let a test compare them
// with a fixed list.
std::vector<std::string> listing(const fs::path& directory) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// GoogleTest builds a new object for each test, so every test starts with its own scratch
// directory, server and endpoint and a clock at 1000. The status directory does not exist until a
// test or a session makes it.
class StatusSessionTests : public ::testing::Test, public testing::StatusFixture {
protected:
    // The umask affects the mode a new directory gets, so owner-only access is set explicitly.
    void makeRoot() const {
        fs::create_directory(root);
        fs::permissions(root, fs::perms::owner_all);
    }

    // Every call uses the same credential path, directory and clock. A second call therefore acts
    // as a restart if the earlier session is gone, and as a rival if it is still alive.
    std::unique_ptr<StatusSession> open() { return std::make_unique<StatusSession>(credentialPath, root, clock); }

    // The id is random, so a test can tell from submission() which report the session holds. The
    // capture time is on the scale of the manual clock, in seconds.
    PendingStatus pending(double capturedUptime, DeviceReportedState state = DeviceReportedState::running) const {
        return {.id = UUID::random(), .snapshot = testing::statusSnapshot(state), .capturedUptime = capturedUptime};
    }
};

TEST_F(StatusSessionTests, firstRunOfADirectoryIsOneWithAnEmptyRecord) {
    // No directory yet, an empty one, and one left holding only the lock file by a failed opening.
    const std::vector<std::function<void()>> setups = {
        [] {},
        [&] { makeRoot(); },
        [&] {
            makeRoot();
            testing::writeTestFile(root / "status.lock", "");
        },
    };
    for (const auto& setup : setups) {
        // The session of the previous pass ended with its loop body, so nothing holds the
        // directory when it is removed.
        fs::remove_all(root);
        setup();
        auto session = open();
        EXPECT_EQ(session->run(), 1);
        EXPECT_EQ(session->sequence(), 0);
        EXPECT_FALSE(session->current());
        // The exact listing also shows that no temporary file stays behind after the record is
        // written.
        EXPECT_EQ(listing(root), (std::vector<std::string>{"latest.json", "status.lock"}));
        EXPECT_EQ(fs::status(root).permissions(), fs::perms::owner_all);
        EXPECT_EQ(record(), (StatusRecord{.identity = identity(), .runGeneration = 1, .sequence = 0}));
        // A parsed record only tells that there is no report. The raw text shows that the key
        // itself is left out.
        EXPECT_EQ(recordText().find("report"), std::string::npos);
    }
}

TEST_F(StatusSessionTests, reopeningTakesTheNextRunAndNumbersFromOneAgain) {
    {
        // The inner scope ends this session before the next one opens; two live sessions on one
        // directory would make the second opening fail.
        auto session = open();
        for (int i = 0; i < 5; ++i) session->send(pending(clock->uptime()));
        EXPECT_EQ(session->sequence(), 5);
        const StatusRecord stored = record();
        EXPECT_EQ(stored.sequence, 5);
        ASSERT_TRUE(stored.report);
        EXPECT_EQ(stored.report->sequence, 5);
    }
    auto session = open();
    EXPECT_EQ(session->run(), 2);
    // The stored record no longer has the report of run 1: a new run starts at sequence 0 with
    // nothing to send again.
    EXPECT_EQ(record(), (StatusRecord{.identity = identity(), .runGeneration = 2, .sequence = 0}));
    const DeviceStatusAcknowledgement acknowledgement = session->send(pending(clock->uptime()));
    EXPECT_EQ(acknowledgement, (DeviceStatusAcknowledgement{.acknowledged = true, .runGeneration = 2, .sequence = 1}));

    // Pairs of run and sequence in order of arrival. Sequence 1 occurs in both runs, so only the
    // pair identifies a report.
    std::vector<std::pair<std::int64_t, std::int64_t>> numbers;
    for (const auto& received : endpoint.received()) numbers.emplace_back(*received.runGeneration, *received.sequence);
    EXPECT_EQ(numbers, (std::vector<std::pair<std::int64_t, std::int64_t>>{{1, 1}, {1, 2}, {1, 3}, {1, 4}, {1, 5},
                                                                           {2, 1}}));
}

// A refused opening must leave the record as it was; otherwise each failed attempt would use up a
// run number.
TEST_F(StatusSessionTests, aDirectoryBoundElsewhereOrOutOfRangeDoesNotOpen) {
    testing::PinnedServer pinned;
    const std::string anchorDigest = Sha256::hex(std::span<const std::uint8_t>(pinned.authority.certificateDER()));
    // Starts from a record that matches the fixture's credential and applies one change, so that
    // the change alone explains the refusal.
    auto boundTo = [&](auto change) {
        StatusRecord stored{.identity = identity(), .runGeneration = 4, .sequence = 2};
        change(stored);
        return stored;
    };
    struct Case {
        const char* name;
        std::function<void()> setup;
    };
    // The server address is matched as text: one added slash is enough to refuse the record. A
    // stored run equal to largestNumber is refused because the next run would exceed it.
    const Case cases[] = {
        {"foreign file", [&] {
             makeRoot();
             testing::writeTestFile(root / "notes.txt", "");
         }},
        {"other server", [&] { writeRecord(boundTo([](StatusRecord& r) { r.identity.serverURL += "/"; })); }},
        {"other device", [&] { writeRecord(boundTo([](StatusRecord& r) { r.identity.deviceID = "device-2"; })); }},
        {"other hotel", [&] { writeRecord(boundTo([](StatusRecord& r) { r.identity.hotelID = "hotel-2"; })); }},
        {"anchor the credential lacks",
         [&] { writeRecord(boundTo([&](StatusRecord& r) { r.identity.trustAnchorSHA256 = anchorDigest; })); }},
        {"anchor missing from the record",
         [&] {
             // Credential and record both name the pinned server here, which leaves the anchor
             // digest as the only difference.
             writeCredential(pinned.credential());
             writeRecord(boundTo([&](StatusRecord& r) { r.identity.serverURL = pinned.server->origin(); }));
         }},
        {"run generation 0", [&] { writeRecord(boundTo([](StatusRecord& r) { r.runGeneration = 0; })); }},
        {"run generation exhausted",
         [&] { writeRecord(boundTo([](StatusRecord& r) { r.runGeneration = largestNumber; })); }},
        {"negative sequence", [&] { writeRecord(boundTo([](StatusRecord& r) { r.sequence = -1; })); }},
    };
    for (const Case& c : cases) {
        fs::remove_all(root);
        // One case replaces the credential file, so each pass puts the usual one back before its
        // setup.
        writeCredential(testing::sampleCredential(server->origin()));
        c.setup();
        // The foreign file case has no record to read. The same substitute text is used before and
        // after, so the comparison works for it too.
        const std::string before = fs::exists(root / "latest.json") ? recordText() : "";
        EXPECT_SYNC_ERROR(open(), invalidState);
        EXPECT_EQ(fs::exists(root / "latest.json") ? recordText() : "", before) << c.name;
    }

    // The same pinned credential with its own anchor recorded opens.
    writeCredential(pinned.credential());
    // The highest values that still open: run largestNumber - 1 leads to largestNumber, the last
    // run possible. The stored sequence may already be at its limit, because the new run counts
    // from the start again.
    writeRecord({.identity = {.deviceID = "device-1",
                              .hotelID = "hotel-1",
                              .serverURL = pinned.server->origin(),
                              .trustAnchorSHA256 = anchorDigest},
                 .runGeneration = largestNumber - 1,
                 .sequence = largestNumber});
    EXPECT_EQ(open()->run(), largestNumber);
}

TEST_F(StatusSessionTests, anUndecodableRecordFailsWithTheDecodersError) {
    StatusRecord stored{.identity = identity(), .runGeneration = 4, .sequence = 2};
    writeRecord(stored);
    std::string broken = recordText();
    // The search text is 12 characters long, and the replacement turns the number into a string.
    // The file stays well-formed JSON with a member of the wrong type, so the failure comes from
    // decoding the record, not from parsing the text.
    broken.replace(broken.find("\"sequence\":2"), 12, "\"sequence\":\"2\"");
    testing::writeTestFile(root / "latest.json", broken);
    EXPECT_THROW(open(), JsonError);
    EXPECT_EQ(recordText(), broken);
}

TEST_F(StatusSessionTests, onlyOneSessionHoldsTheDirectory) {
    auto first = open();
    EXPECT_SYNC_ERROR(open(), invalidState);
    // The refused opening took no run, which is why the opening after the reset gets run 2 and not
    // 3.
    EXPECT_EQ(record().runGeneration, 1);
    first.reset();
    EXPECT_EQ(open()->run(), 2);
}

TEST_F(StatusSessionTests, anUnsafeCredentialIsRefusedBeforeTheDirectoryIsTouched) {
    Credential badToken = testing::sampleCredential(server->origin());
    badToken.token = "no-prefix-token-of-enough-length";
    struct Case {
        Credential credential;
        unsigned mode;
    };
    // Two sound credentials in files whose mode gives others read access or the group write
    // access, then a bad token in a file with a correct mode.
    const Case cases[] = {
        {testing::sampleCredential(server->origin()), 0644},
        {testing::sampleCredential(server->origin()), 0620},
        {badToken, 0600},
    };
    for (const Case& c : cases) {
        writeCredential(c.credential, c.mode);
        EXPECT_SYNC_ERROR(open(), invalidInput);
        // No pass may create the directory, so the loop needs no cleanup; its absence proves that
        // the credential is checked first.
        EXPECT_FALSE(fs::exists(root)) << std::oct << c.mode;
    }
}

TEST_F(StatusSessionTests, postCarriesTheEnvelopeUnderTheBearerTokenAndNoOptionalSchemaHeader) {
    auto session = open();
    // The manual clock stands still between this line and the send, so the age comes out as
    // exactly 2.5 seconds.
    const PendingStatus status = pending(clock->uptime() - 2.5);
    EXPECT_EQ(session->send(status),
              (DeviceStatusAcknowledgement{.acknowledged = true, .runGeneration = 1, .sequence = 1}));
    EXPECT_EQ(session->submission(), status.id);

    const Report expected{.schemaVersion = 1,
                          .deviceID = "device-1",
                          .hotelID = "hotel-1",
                          .runGeneration = 1,
                          .sequence = 1,
                          .snapshot = status.snapshot};
    // The stored report has no age. The age belongs to the envelope and is worked out anew for
    // each request.
    EXPECT_EQ(record(), (StatusRecord{.identity = identity(), .runGeneration = 1, .sequence = 1, .report = expected}));
    const auto received = endpoint.received();
    ASSERT_EQ(received.size(), 1u);
    const auto& request = received[0].request;
    // The expected body is compared byte for byte, which also fixes the key order and spacing on
    // the wire.
    const std::vector<std::uint8_t> body =
        delivery::encoded(statusEnvelopeJson({.report = expected, .ageSeconds = 2.5}));
    EXPECT_EQ(request.body, std::string(body.begin(), body.end()));
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.header("Authorization"), "Bearer " + testing::sampleToken());
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    EXPECT_EQ(request.header("X-Sorvanti-Program-Schema"), "2");
    for (const char* flag : {"X-Sorvanti-Compact-Schema", "X-Sorvanti-Compact-Complete-Schema",
                             "X-Sorvanti-Compact-Deployment-Schema", "X-Sorvanti-Journal-Diagnostics"}) {
        EXPECT_FALSE(request.header(flag)) << flag;
    }
}

TEST_F(StatusSessionTests, anOversizeRecordNumbersNothing) {
    auto session = open();
    PendingStatus huge = pending(clock->uptime());
    // One field of 33,000 characters is enough to push the record over its size limit.
    huge.snapshot.stored =
        DeviceStoredStatus{.generation = 1, .localGeneration = 1, .releaseID = std::string(33000, 'r')};
    const std::string before = recordText();
    EXPECT_SYNC_ERROR(session->send(huge), capacity);
    EXPECT_EQ(recordText(), before);
    EXPECT_EQ(session->sequence(), 0);
    EXPECT_TRUE(endpoint.received().empty());
    // Nothing was numbered: the next report is still the first.
    EXPECT_EQ(session->send(pending(clock->uptime())).sequence, 1);
}

TEST_F(StatusSessionTests, anAgeOutsideOneLeapYearMakesNoRequest) {
    const double now = clock->uptime();
    struct Case {
        double capturedUptime;
        bool sent;
    };
    // 366 days of 86,400 seconds make 31,622,400. Both ends are allowed: ages of 0 and 31,622,400
    // are sent, while half a second beyond either end is refused.
    const Case cases[] = {
        {now - 31'622'400.5, false},
        {now + 0.5, false},
        {now - 31'622'400, true},
        {now, true},
    };
    for (const Case& c : cases) {
        auto session = open();
        // The endpoint collects requests across all passes, so each pass checks the difference and
        // not the total.
        const std::size_t requestsBefore = endpoint.received().size();
        if (c.sent) {
            EXPECT_NO_THROW(session->send(pending(c.capturedUptime))) << c.capturedUptime;
            EXPECT_EQ(endpoint.received().size(), requestsBefore + 1);
        } else {
            EXPECT_SYNC_ERROR(session->send(pending(c.capturedUptime)), invalidState);
            EXPECT_EQ(endpoint.received().size(), requestsBefore);
        }
    }
    // A capture uptime that is not a number is refused before anything is numbered.
    auto session = open();
    // NaN compares false with every bound, so a test for "too small or too large" would let it
    // through; it has to be refused as a case of its own.
    EXPECT_SYNC_ERROR(session->send(pending(std::numeric_limits<double>::quiet_NaN())), invalidState);
    EXPECT_EQ(session->sequence(), 0);
    // And with nothing numbered there is nothing to deliver.
    EXPECT_SYNC_ERROR(session->send(std::nullopt), invalidState);
}

TEST_F(StatusSessionTests, aRetrySendsTheSameReportWithALargerAge) {
    // The reply announces 100 bytes for a 21-byte body and is cut off, so the client sees a 200
    // status but never a complete answer. It cannot know whether the report was accepted and must
    // send it again.
    ScriptedReply cut = ScriptedReply::text(200, R"({"acknowledged":true})");
    cut.framing = ScriptedReply::Framing::cut;
    cut.announcedLength = 100;
    // Only two answers are scripted; the third request gets the endpoint's ordinary
    // acknowledgement.
    endpoint.script({StatusAnswer::failure(503), StatusAnswer::raw(cut)});
    auto session = open();
    const PendingStatus status = pending(clock->uptime());
    EXPECT_SYNC_ERROR(session->send(status), transport);
    clock->advance(7);
    EXPECT_THROW(session->send(std::nullopt), TransferError);
    // Ages count from the capture and not from the last attempt: 0, then 7, then 7 + 5 = 12.
    clock->advance(5);
    EXPECT_EQ(session->send(std::nullopt).sequence, 1);
    EXPECT_EQ(session->submission(), status.id);

    const auto received = endpoint.received();
    ASSERT_EQ(received.size(), 3u);
    std::vector<std::string> reports;
    for (const auto& request : received) {
        EXPECT_EQ(request.sequence, 1);
        // Whole bodies differ in their age, so only the report member is taken out and written
        // again for comparison.
        reports.push_back(writeJson(JsonObjectReader::parse(request.request.body).value("report").json()));
    }
    EXPECT_EQ(received[0].ageSeconds, 0);
    EXPECT_EQ(received[1].ageSeconds, 7);
    EXPECT_EQ(received[2].ageSeconds, 12);
    EXPECT_EQ(reports[0], reports[1]);
    EXPECT_EQ(reports[0], reports[2]);
}

TEST_F(StatusSessionTests, anAcknowledgementOfAnythingElseIsRefusedAndTheReportStaysCurrent) {
    struct Case {
        StatusAnswer answer;
        std::function<void(const std::function<void()>&)> expectFailure;
    };
    // Builds a check for one expected SyncError case. The table holds functions because its last
    // row expects a JsonError instead.
    auto syncCase = [](SyncError::Case expected) {
        return [expected](const std::function<void()>& send) {
            const auto error = testing::syncErrorOf(send);
            ASSERT_TRUE(error);
            EXPECT_EQ(error->errorCase(), expected) << error->what();
        };
    };
    // A well-formed acknowledgement that does not match the report gives integrity, status 409
    // gives refused, and a 200 body that is not JSON gives the parser's error.
    const Case cases[] = {
        {StatusAnswer::acknowledgeWith(true, 0, -1), syncCase(SyncError::Case::integrity)},
        {StatusAnswer::acknowledgeWith(false, 0, 0), syncCase(SyncError::Case::integrity)},
        {StatusAnswer::acknowledgeWith(true, 1, 0), syncCase(SyncError::Case::integrity)},
        {StatusAnswer::failure(409), syncCase(SyncError::Case::refused)},
        {StatusAnswer::raw(ScriptedReply::text(200, "acknowledged")),
         [](const std::function<void()>& send) { EXPECT_THROW(send(), JsonError); }},
    };
    auto session = open();
    std::int64_t sequence = 0;
    for (const Case& c : cases) {
        endpoint.script({c.answer});
        // All passes share one session, and a report keeps its number even when its answer is
        // refused, so the sequence grows by one per pass.
        ++sequence;
        c.expectFailure([&] { session->send(pending(clock->uptime())); });
        EXPECT_EQ(session->sequence(), sequence);
        // The report is still current and goes out again unchanged on the next call.
        EXPECT_EQ(session->send(std::nullopt).sequence, sequence);
    }
}

TEST_F(StatusSessionTests, aCancelledSendNumbersNothing) {
    auto session = open();
    CancelSource source;
    // The token is cancelled before the call, so the session has to look at it before it numbers
    // or posts anything.
    source.cancel();
    EXPECT_THROW(session->send(pending(clock->uptime()), source.token()), CancellationError);
    EXPECT_EQ(session->sequence(), 0);
    EXPECT_TRUE(endpoint.received().empty());
}

}  // namespace
}  // namespace sorvanti
