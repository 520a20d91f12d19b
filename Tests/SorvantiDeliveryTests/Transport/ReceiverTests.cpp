/*
 * Drives a real Receiver against fake management servers on the loopback interface and checks both
 * what it returns and what reached the server. A test registers replies per method and path,
 * builds a Receiver from a credential, sends a request and then reads the server's log. An empty
 * log is the proof that a request was stopped before it was sent. Failures arrive as distinct
 * types: TransferError for the connection and its trust, SyncError for statuses, limits and bad
 * arguments, JournalCollectionReason for journal copies, and CancellationError for a cancelled
 * token.
 */
#include "SorvantiDelivery/Transport/Receiver.h"

#include <string>

#include <gtest/gtest.h>

#include "Fixtures/ScratchDirectory.h"
#include "SorvantiDelivery/Collection/JournalCollectionReason.h"
#include "SorvantiDelivery/Transport/TransferError.h"
#include "SorvantiSupport/CancelToken.h"
#include "SorvantiSupport/Sha256.h"
#include "TransportTestSupport.h"

namespace sorvanti {
namespace {

using testing::FakeManagementServer;
using testing::PinnedServer;
using testing::ScratchDirectory;
using testing::ScriptedReply;
using testing::TestCertificateAuthority;

// Leaves the body unset, which makes the request a GET; maximum is the largest body length the
// caller accepts.
Receiver::Request get(std::int64_t maximum = 16384) {
    Receiver::Request request;
    request.maximum = maximum;
    return request;
}

std::string text(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Each test gets its own server and authority, so request logs and registered replies do not carry
// over between tests.
class ReceiverTests : public ::testing::Test {
protected:
    ScratchDirectory scratch;
    PinnedServer pinned;
};

TEST_F(ReceiverTests, pinnedRequestCarriesTokenAndSchemaHeaders) {
    pinned.server->reply("GET", "/v1/device/assignment", ScriptedReply::text(200, R"({"state":"none"})"));
    Receiver receiver(pinned.credential(), scratch.path());
    Receiver::Request request = get();
    // Each of these flags adds one schema header. The program and complete schema headers are
    // expected although no flag is set for them here, while the compact-complete header must be
    // absent.
    request.compact = true;
    request.compactDeployment = true;
    Receiver::Reply reply = receiver.request("/v1/device/assignment", request);
    EXPECT_EQ(text(reply.body), R"({"state":"none"})");
    EXPECT_EQ(reply.response.status, 200);

    auto log = pinned.server->requests();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].method, "GET");
    EXPECT_EQ(log[0].header("Authorization"), "Bearer " + testing::sampleToken());
    EXPECT_EQ(log[0].header("X-Sorvanti-Program-Schema"), "2");
    EXPECT_EQ(log[0].header("X-Sorvanti-Complete-Schema"), "1");
    EXPECT_EQ(log[0].header("X-Sorvanti-Compact-Schema"), "1");
    EXPECT_EQ(log[0].header("X-Sorvanti-Compact-Deployment-Schema"), "1");
    EXPECT_FALSE(log[0].header("X-Sorvanti-Compact-Complete-Schema"));
    EXPECT_FALSE(log[0].header("Range"));
    // The fingerprint is taken over the certificate's DER bytes, not over the base64 text that the
    // credential carries.
    EXPECT_EQ(receiver.trustAnchorSHA256(), Sha256::hex(std::span<const std::uint8_t>(pinned.authority.certificateDER())));
}

TEST_F(ReceiverTests, bodyMakesAPostAndTrailingSlashGivesOneSeparator) {
    pinned.server->reply("POST", "/v1/device/status", ScriptedReply::text(200, "{}"));
    Credential credential = pinned.credential();
    // The server URL now ends in a slash and the path begins with one. The log is filtered by the
    // exact path, so a doubled slash would leave it empty and fail the size check.
    credential.serverURL += "/";
    Receiver receiver(credential, scratch.path());
    Receiver::Request request = get();
    request.body = std::vector<std::uint8_t>{'{', '}'};
    receiver.request("/v1/device/status", request);
    auto log = pinned.server->requests("/v1/device/status");
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].method, "POST");
    EXPECT_EQ(log[0].body, "{}");
    EXPECT_EQ(log[0].header("Content-Type"), "application/json");
}

TEST_F(ReceiverTests, serverUnderAnotherAuthorityIsATransferFailure) {
    TestCertificateAuthority other("Unrelated Root");
    auto impostor = FakeManagementServer::startHttps(other.server());
    impostor->reply("GET", "/v1/device/assignment", ScriptedReply::text(200, "{}"));
    // The credential keeps the fixture's root as its anchor and changes just the address, so the
    // impostor's certificate chains to an authority that is not pinned.
    Credential credential = pinned.credential();
    credential.serverURL = impostor->origin();
    Receiver receiver(credential, scratch.path());
    try {
        receiver.request("/v1/device/assignment", get());
        ADD_FAILURE() << "an unpinned server was accepted";
    } catch (const TransferError& error) {
        EXPECT_EQ(error.errorCase(), TransferError::Case::trust) << error.what();
    }
    // The handshake fails before any HTTP is sent, so the bearer token does not reach the
    // impostor.
    EXPECT_TRUE(impostor->requests().empty());
}

TEST_F(ReceiverTests, withoutAnAnchorTheSystemStoreDecides) {
    pinned.server->reply("GET", "/v1/device/assignment", ScriptedReply::text(200, "{}"));
    Receiver receiver(testing::sampleCredential(pinned.server->origin()), scratch.path());
    EXPECT_FALSE(receiver.trustAnchorSHA256());
    // The test root is in no system store.
    EXPECT_THROW(receiver.request("/v1/device/assignment", get()), TransferError);
    EXPECT_TRUE(pinned.server->requests().empty());
}

TEST_F(ReceiverTests, pathCannotLeadToAnotherPort) {
    // This server's certificate comes from the pinned authority too, so certificate checks would
    // let the request through. The refusal has to come from comparing the origin.
    auto other = FakeManagementServer::startHttps(pinned.authority.server());
    other->reply("GET", "/v1/device/assignment", ScriptedReply::text(200, "{}"));
    Receiver receiver(pinned.credential(), scratch.path());
    // Appended to the origin, this turns the origin into user information and names another port.
    const std::string path = "@127.0.0.1:" + std::to_string(other->port()) + "/v1/device/assignment";
    try {
        receiver.request(path, get());
        ADD_FAILURE() << "request left the server's origin";
    } catch (const TransferError& error) {
        EXPECT_EQ(error.errorCase(), TransferError::Case::trust);
    }
    EXPECT_TRUE(other->requests().empty());
}

TEST_F(ReceiverTests, anIntermediateCanBeTheAnchor) {
    TestCertificateAuthority root("Root Not Pinned");
    TestCertificateAuthority intermediate = root.intermediate("Pinned Intermediate");
    auto server = FakeManagementServer::startHttps(intermediate.server());
    server->reply("GET", "/v1/device/assignment", ScriptedReply::text(200, "{}"));
    // The anchor is the intermediate, and the root that issued it is absent from the credential.
    // Verification must be able to end at the intermediate; insisting on a self-signed root would
    // fail here.
    Receiver receiver(testing::sampleCredential(server->origin(), intermediate.certificateBase64()), scratch.path());
    EXPECT_EQ(text(receiver.request("/v1/device/assignment", get()).body), "{}");
}

TEST_F(ReceiverTests, plainHttpToLoopback) {
    auto server = FakeManagementServer::startHttp();
    server->reply("GET", "/v1/device/assignment", ScriptedReply::text(200, "ok"));
    Receiver receiver(testing::sampleCredential(server->origin()), scratch.path());
    EXPECT_EQ(text(receiver.request("/v1/device/assignment", get()).body), "ok");
}

TEST_F(ReceiverTests, redirectIsNeverFollowed) {
    // The target is under the same authority and has a good reply ready, so following the redirect
    // would succeed. The transport error and the target's empty log together show that it was not
    // followed.
    auto target = FakeManagementServer::startHttps(pinned.authority.server());
    target->reply("GET", "/v1/device/assignment", ScriptedReply::text(200, "{}"));
    pinned.server->reply("GET", "/v1/device/assignment",
                         ScriptedReply::text(302, "", {{"Location", target->origin() + "/v1/device/assignment"}}));
    Receiver receiver(pinned.credential(), scratch.path());
    EXPECT_SYNC_ERROR(receiver.request("/v1/device/assignment", get()), transport);
    EXPECT_TRUE(target->requests().empty());
}

TEST_F(ReceiverTests, statusesMapToRefusedOrTransport) {
    struct Case {
        int status;
        bool ranged;
        SyncError::Case expected;
    };
    // A 4xx status means refused, except 408 and 429, which count as transport like the 5xx ones.
    // A success status must also fit the request: 206 without a range and 200 with one are both
    // transport errors, as are 201 and 302.
    const Case cases[] = {
        {404, false, SyncError::Case::refused},   {401, false, SyncError::Case::refused},
        {400, true, SyncError::Case::refused},    {408, false, SyncError::Case::transport},
        {429, false, SyncError::Case::transport}, {500, false, SyncError::Case::transport},
        {503, true, SyncError::Case::transport},  {302, false, SyncError::Case::transport},
        {201, false, SyncError::Case::transport}, {206, false, SyncError::Case::transport},
        {200, true, SyncError::Case::transport},
    };
    Receiver receiver(pinned.credential(), scratch.path());
    for (const Case& c : cases) {
        // Registering the path again has to replace the previous reply, otherwise later rows would
        // still see the first row's 404. The one Receiver also has to stay usable after each
        // failure.
        pinned.server->reply("GET", "/v1/device/file", ScriptedReply::text(c.status, "x"));
        Receiver::Request request = get();
        if (c.ranged) request.range = Receiver::ByteRange{0, 0};
        try {
            receiver.request("/v1/device/file", request);
            ADD_FAILURE() << c.status << " accepted";
        } catch (const SyncError& error) {
            EXPECT_EQ(error.errorCase(), c.expected) << c.status << " " << error.what();
        }
    }
    pinned.server->reply("GET", "/v1/device/file", ScriptedReply::text(206, "x"));
    Receiver::Request ranged = get();
    // Both ends are inclusive, so 5 to 5 asks for a single byte, which matches the one-character
    // body.
    ranged.range = Receiver::ByteRange{5, 5};
    EXPECT_EQ(text(receiver.request("/v1/device/file", ranged).body), "x");
    // The log still holds the requests of the table above, so the last entry is the one to look
    // at.
    EXPECT_EQ(pinned.server->requests().back().header("Range"), "bytes=5-5");
}

TEST_F(ReceiverTests, lengthMustBeAnnouncedAndWithinTheMaximum) {
    Receiver receiver(pinned.credential(), scratch.path());

    ScriptedReply chunked = ScriptedReply::text(200, "{}");
    // Chunked framing carries no Content-Length. The reply is refused although its two bytes are
    // far below the maximum.
    chunked.framing = ScriptedReply::Framing::chunked;
    pinned.server->reply("GET", "/v1/device/chunked", chunked);
    EXPECT_SYNC_ERROR(receiver.request("/v1/device/chunked", get()), transport);

    pinned.server->reply("GET", "/v1/device/empty", ScriptedReply::text(200, ""));
    // A maximum of zero is valid and accepts an announced length of zero.
    EXPECT_TRUE(receiver.request("/v1/device/empty", get(0)).body.empty());

    pinned.server->reply("GET", "/v1/device/exact", ScriptedReply::text(200, std::string(100, 'a')));
    // The maximum is inclusive: 100 bytes pass with a limit of 100 and fail with 99.
    EXPECT_EQ(receiver.request("/v1/device/exact", get(100)).body.size(), 100u);
    EXPECT_SYNC_ERROR(receiver.request("/v1/device/exact", get(99)), transport);

    // The server announces maximum + 1 bytes and then drops the connection without sending any:
    // only a client that judges the announced length before reading reports transport.
    ScriptedReply oversized;
    oversized.framing = ScriptedReply::Framing::cut;
    oversized.announcedLength = 16385;
    pinned.server->reply("GET", "/v1/device/oversized", oversized);
    EXPECT_SYNC_ERROR(receiver.request("/v1/device/oversized", get(16384)), transport);
}

TEST_F(ReceiverTests, replyCutShortIsATransferFailure) {
    ScriptedReply cut = ScriptedReply::text(200, std::string(50, 'a'));
    cut.framing = ScriptedReply::Framing::cut;
    // The announced 100 bytes are within the default maximum, so reading starts and the connection
    // ends after 50. That is a TransferError, unlike an announced length above the maximum, which
    // is a SyncError.
    cut.announcedLength = 100;
    pinned.server->reply("GET", "/v1/device/cut", cut);
    Receiver receiver(pinned.credential(), scratch.path());
    EXPECT_THROW(receiver.request("/v1/device/cut", get()), TransferError);
}

TEST_F(ReceiverTests, journalCopyMapsEveryStatusButOk) {
    struct Case {
        int status;
        JournalCollectionReason::Case expected;
    };
    // With journalCopy set, a status becomes a JournalCollectionReason instead of a SyncError, and
    // the mapping is finer: 408 and 429, both transport for a plain request, are told apart here,
    // and 507 has a reason of its own.
    const Case cases[] = {
        {404, JournalCollectionReason::Case::requestRejected},
        {201, JournalCollectionReason::Case::invalidResponse},
        {401, JournalCollectionReason::Case::authentication},
        {403, JournalCollectionReason::Case::authentication},
        {408, JournalCollectionReason::Case::serviceUnavailable},
        {429, JournalCollectionReason::Case::rateLimited},
        {507, JournalCollectionReason::Case::serverCapacity},
        {502, JournalCollectionReason::Case::serviceUnavailable},
        {302, JournalCollectionReason::Case::invalidResponse},
    };
    Receiver receiver(pinned.credential(), scratch.path());
    Receiver::Request request = get(4096);
    request.journalCopy = true;
    request.body = std::vector<std::uint8_t>{'{', '}'};
    for (const Case& c : cases) {
        pinned.server->reply("POST", "/v1/device/journal-batches", ScriptedReply::text(c.status, "{}"));
        try {
            receiver.request("/v1/device/journal-batches", request);
            ADD_FAILURE() << c.status << " accepted";
        } catch (const JournalCollectionReason& reason) {
            EXPECT_EQ(reason.errorCase(), c.expected) << c.status;
        }
    }
    pinned.server->reply("POST", "/v1/device/journal-batches", ScriptedReply::text(200, "{}"));
    EXPECT_EQ(text(receiver.request("/v1/device/journal-batches", request).body), "{}");
}

TEST_F(ReceiverTests, budgetIsSpentAfterThreeHundredSecondsOfUptime) {
    pinned.server->reply("GET", "/v1/device/assignment", ScriptedReply::text(200, "{}"));
    // The budget runs from the uptime at construction, 5000, so it ends at 5300. At 5299.5 a
    // request still goes out; at exactly 5300 it is spent. The Receiver has to read this same
    // clock object, as the later setUptime calls must reach it.
    ManualClock clock(5000);
    Receiver receiver(pinned.credential(), scratch.path(), clock);
    clock.setUptime(5299.5);
    receiver.request("/v1/device/assignment", get());
    EXPECT_EQ(pinned.server->requests().size(), 1u);
    clock.setUptime(5300);
    auto spent = testing::syncErrorOf([&] { receiver.request("/v1/device/assignment", get()); });
    ASSERT_TRUE(spent.has_value());
    EXPECT_EQ(spent->errorCase(), SyncError::Case::capacity);
    // The exhausted budget shares the capacity case and its text, so isBudgetExhausted is what a
    // caller has to ask to recognise it.
    EXPECT_EQ(spent->describe(), "capacity");
    EXPECT_TRUE(spent->isBudgetExhausted());
    // The count stays at one, so the spent budget is noticed before anything is sent.
    EXPECT_EQ(pinned.server->requests().size(), 1u);
}

TEST_F(ReceiverTests, requestsRefusedBeforeSending) {
    Receiver receiver(pinned.credential(), scratch.path());
    auto refused = [&](const std::string& path, Receiver::Request request) {
        EXPECT_SYNC_ERROR(receiver.request(path, request), invalidInput);
    };
    // Leaving out the token is accepted for the pairing path with a body; another path, or pairing
    // without a body, is refused.
    Receiver::Request anonymous = get();
    anonymous.authenticate = false;
    refused("/v1/device/status", anonymous);
    refused("/v1/device/pair", anonymous);  // a claim needs a body

    Receiver::Request diagnostics = get();
    diagnostics.compactDeployment = true;
    // One character over the longest accepted value, 5464, which is sent successfully at the end
    // of this test.
    diagnostics.journalDiagnostics = std::string(5465, 'd');
    refused("/v1/device/compact-assignment", diagnostics);
    // The value is fine now; the path is what gets refused, as diagnostics go with the compact
    // assignment.
    diagnostics.journalDiagnostics = "ok";
    refused("/v1/device/assignment", diagnostics);
    // A line break would end the header and begin another one, so the value is refused rather than
    // sent.
    diagnostics.journalDiagnostics = "line\r\nX-Forged: 1";
    refused("/v1/device/compact-assignment", diagnostics);
    // The copy still holds the value with the line break, so it is reset to "ok" to leave the body
    // as the sole reason for refusal. The next copy does the same for the missing
    // compactDeployment flag.
    Receiver::Request withBody = diagnostics;
    withBody.journalDiagnostics = "ok";
    withBody.body = std::vector<std::uint8_t>{'{', '}'};
    refused("/v1/device/compact-assignment", withBody);
    Receiver::Request notDeployment = diagnostics;
    notDeployment.journalDiagnostics = "ok";
    notDeployment.compactDeployment = false;
    refused("/v1/device/compact-assignment", notDeployment);
    // A space separates the parts of an HTTP request line, so it cannot appear unescaped in a
    // path.
    refused("/v1/device/has space", get());
    // Checked before the accepted request below, so it covers all the refusals above.
    EXPECT_TRUE(pinned.server->requests().empty());

    pinned.server->reply("GET", "/v1/device/compact-assignment", ScriptedReply::text(200, "{}"));
    diagnostics.journalDiagnostics = std::string(5464, 'd');
    receiver.request("/v1/device/compact-assignment", diagnostics);
    ASSERT_EQ(pinned.server->requests().size(), 1u);
    EXPECT_EQ(pinned.server->requests()[0].header("X-Sorvanti-Journal-Diagnostics"), std::string(5464, 'd'));
}

TEST_F(ReceiverTests, anonymousPairingClaimSendsNoToken) {
    pinned.server->reply("POST", "/v1/device/pair", ScriptedReply::text(200, "{}"));
    Receiver receiver(pinned.credential(), scratch.path());
    Receiver::Request claim = get(2048);
    // The credential still holds a token; this flag alone keeps the Authorization header out.
    claim.authenticate = false;
    claim.body = std::vector<std::uint8_t>{'{', '}'};
    receiver.request("/v1/device/pair", claim);
    ASSERT_EQ(pinned.server->requests().size(), 1u);
    EXPECT_FALSE(pinned.server->requests()[0].header("Authorization"));
}

TEST_F(ReceiverTests, cancelledRequestSendsNothing) {
    Receiver receiver(pinned.credential(), scratch.path());
    CancelSource source;
    source.cancel();
    EXPECT_THROW(receiver.request("/v1/device/assignment", get(), source.token()), CancellationError);
    EXPECT_TRUE(pinned.server->requests().empty());
}

TEST_F(ReceiverTests, cancellationDuringTheBodyEndsTheRequest) {
    CancelSource source;
    // The handler cancels while the server is answering, so the request has already been sent and
    // the earlier check for a cancelled token has passed.
    pinned.server->route("GET", "/v1/device/file", [&source](const testing::RecordedRequest&) {
        source.cancel();
        return ScriptedReply::text(200, std::string(100000, 'a'));
    });
    Receiver receiver(pinned.credential(), scratch.path());
    // The maximum is twice the body's 100000 bytes, so the length limit cannot be what ends this
    // request.
    EXPECT_THROW(receiver.request("/v1/device/file", get(200000), source.token()), CancellationError);
}

TEST_F(ReceiverTests, requestsShareOneConnection) {
    pinned.server->reply("GET", "/v1/device/assignment", ScriptedReply::text(200, "{}"));
    Receiver receiver(pinned.credential(), scratch.path());
    for (int index = 0; index < 3; ++index) receiver.request("/v1/device/assignment", get());
    auto log = pinned.server->requests();
    ASSERT_EQ(log.size(), 3u);
    // The server sees the client's port; the same port on successive requests means the same TCP
    // connection was reused.
    EXPECT_EQ(log[0].remotePort, log[1].remotePort);
    EXPECT_EQ(log[1].remotePort, log[2].remotePort);
}

TEST_F(ReceiverTests, invalidCredentialBuildsNothing) {
    Credential credential = pinned.credential();
    credential.token = "no-prefix-but-long-enough-token";
    // The constructor itself validates the credential, so the error comes before there is a
    // Receiver to send anything.
    EXPECT_SYNC_ERROR(Receiver(credential, scratch.path()), invalidInput);
}

}  // namespace
}  // namespace sorvanti
