/*
 * Drives a pairing claim from ticket file to stored credential against a local pinned server. A
 * claim leaves a pending record beside the credential path, sends the server a digest of the
 * token, and publishes the credential after a matching reply. The pending record lets a later
 * claim with the same ticket send the same token digest, so the tests compare digests, request
 * counts and the files left behind. A server reply has to be set up, through confirm() or a
 * scripted route, before a claim can succeed.
 */
#include "SorvantiDelivery/Transport/DevicePairing.h"

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "Fixtures/FakePairingEndpoint.h"
#include "Fixtures/ScratchDirectory.h"
#include "Fixtures/SystemCallFaultInjector.h"
#include "SorvantiDelivery/Transport/Credential.h"
#include "SorvantiSupport/Json.h"
#include "SorvantiSupport/Sha256.h"
#include "TransportTestSupport.h"

namespace sorvanti {
namespace {

using testing::RecordedRequest;
using testing::ScratchDirectory;
using testing::ScriptedReply;
namespace fs = std::filesystem;

const std::string requestID = testing::FakePairing::requestID;
const std::string pairingCode = testing::FakePairing::pairingCode;

// scratch has to be declared before the three paths, because members are initialised in
// declaration order and the paths are built from it. None of those paths is created here, so a
// claim starts with its directories absent unless a test makes them.
class DevicePairingTests : public ::testing::Test {
protected:
    ScratchDirectory scratch;
    testing::PinnedServer pinned;
    fs::path connections = scratch / "connections";
    fs::path credentialPath = scratch / "pairing" / "credential.json";
    fs::path pendingPath = scratch / "pairing" / ".credential.json.pair-pending.json";

    JsonValue ticket() const {
        return testing::FakePairing::ticket(*pinned.server, pinned.authority.certificateBase64(), "hotel-1", "device-1");
    }

    // Without a name, a further call replaces the same ticket.json, so tests that need two tickets
    // at once must name one.
    fs::path writeTicket(const JsonValue& document, const std::string& name = "ticket.json") {
        testing::writeTestFile(scratch / name, writeJson(document));
        return scratch / name;
    }

    void confirm() { testing::FakePairing::confirmClaims(*pinned.server); }

    // Digests come in the order the server recorded the requests, including those it answered with
    // an error; that is what makes a retry visible.
    std::vector<std::string> sentTokenDigests() const {
        std::vector<std::string> digests;
        for (const auto& request : pinned.server->requests("/v1/device/pair")) {
            digests.push_back(JsonObjectReader::parse(request.body).string("tokenSHA256"));
        }
        return digests;
    }

    std::vector<std::string> directoryListing(const fs::path& path) const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(path)) names.push_back(entry.path().filename().string());
        // Directory iteration has no fixed order, so names are sorted to let two listings be
        // compared.
        std::sort(names.begin(), names.end());
        return names;
    }
};

unsigned modeOf(const fs::path& path) {
    // lstat keeps a link from passing with the mode of its target.
    struct stat record {};
    EXPECT_EQ(::lstat(path.c_str(), &record), 0);
    return record.st_mode & 07777;
}

TEST_F(DevicePairingTests, lostReplyIsRetriedWithTheSameToken) {
    const fs::path ticketPath = writeTicket(ticket());
    // From the client's side a 500 leaves open whether the server accepted the claim, so the token
    // must survive for the next attempt.
    pinned.server->reply("POST", "/v1/device/pair", ScriptedReply::text(500, "{}"));
    EXPECT_SYNC_ERROR(DevicePairing::claim(ticketPath, credentialPath), transport);
    EXPECT_TRUE(fs::exists(pendingPath));
    EXPECT_FALSE(fs::exists(credentialPath));

    confirm();
    DevicePairingResult result = DevicePairing::claim(ticketPath, credentialPath);
    // The fifth value, reused, is true although no credential existed yet: it tells that an
    // earlier pending record was taken up, not that a credential was found.
    EXPECT_EQ(result, (DevicePairingResult{"paired", "hotel-1", "device-1", credentialPath.string(), true, false}));
    EXPECT_EQ(modeOf(credentialPath), 0600u);
    EXPECT_EQ(modeOf(credentialPath.parent_path()), 0700u);

    const std::string stored = testing::readTestFile(credentialPath);
    Credential credential = decodeCredential(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(stored.data()), stored.size()));
    EXPECT_EQ(credential.trustAnchorDER, pinned.authority.certificateBase64());
    EXPECT_EQ(credential.token.size(), 47u);
    EXPECT_TRUE(credential.token.starts_with(credentialTokenPrefix));

    // Confirmed again: nothing is rewritten and the same token is claimed.
    struct stat before {};
    ::lstat(credentialPath.c_str(), &before);
    EXPECT_TRUE(DevicePairing::claim(ticketPath, credentialPath).reused);
    struct stat after {};
    ::lstat(credentialPath.c_str(), &after);
    // A replacement through rename would give a new inode even with equal bytes, so this catches a
    // rewrite that comparing content would miss.
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(testing::readTestFile(credentialPath), stored);

    const std::string digest = Sha256::hex(std::string_view(credential.token));
    // Three digests: the attempt answered with 500, the successful one, and the repeat. The repeat
    // still asks the server although the credential is already stored.
    EXPECT_EQ(sentTokenDigests(), (std::vector<std::string>{digest, digest, digest}));
    const auto claim = JsonObjectReader::parse(pinned.server->requests("/v1/device/pair")[0].body);
    // The exact key list keeps the token itself out of the request; the server sees its SHA-256.
    EXPECT_EQ(claim.keys(), (std::vector<std::string>{"deviceID", "hotelID", "pairingCode", "requestID", "tokenSHA256"}));
    EXPECT_FALSE(pinned.server->requests("/v1/device/pair")[0].header("Authorization"));
}

TEST_F(DevicePairingTests, refusedPublicationIsRetriedWithTheSameToken) {
    confirm();
    const fs::path ticketPath = writeTicket(ticket());
    {
        // The leading slash matters: the pending record ends in
        // "/.credential.json.pair-pending.json", which does not contain "/credential.json", so its
        // own rename is not hit. The fault therefore comes after the server has confirmed.
        testing::SystemCallFaultInjector publicationFails(posix::SystemCall::rename, EEXIST, 0, 1, "/credential.json");
        EXPECT_SYNC_ERROR(DevicePairing::claim(ticketPath, credentialPath), invalidState);
    }
    EXPECT_FALSE(fs::exists(credentialPath));
    EXPECT_TRUE(DevicePairing::claim(ticketPath, credentialPath).reused);
    EXPECT_TRUE(fs::exists(credentialPath));
    auto digests = sentTokenDigests();
    ASSERT_EQ(digests.size(), 2u);
    // The server has already accepted the first digest, so a fresh token on the retry would no
    // longer match what it confirmed.
    EXPECT_EQ(digests[0], digests[1]);
    // Neither the failed publication nor the retry may leave a temporary behind.
    for (const auto& name : directoryListing(credentialPath.parent_path())) {
        EXPECT_FALSE(name.starts_with(".pair-write-")) << name;
    }
}

TEST_F(DevicePairingTests, anotherTicketForAPendingPathChangesNothing) {
    confirm();
    const fs::path ticketPath = writeTicket(ticket());
    DevicePairing::claim(ticketPath, credentialPath);
    const std::string pending = testing::readTestFile(pendingPath);
    const std::string stored = testing::readTestFile(credentialPath);
    const auto listing = directoryListing(credentialPath.parent_path());

    JsonValue other = ticket();
    other["pairingCode"] = "11111111-2222-4333-8444-555555555555";
    // The changed ticket is well formed and fails because it disagrees with the pending record,
    // hence integrity and not invalidInput.
    EXPECT_SYNC_ERROR(DevicePairing::claim(writeTicket(other, "other.json"), credentialPath), integrity);
    EXPECT_EQ(testing::readTestFile(pendingPath), pending);
    EXPECT_EQ(testing::readTestFile(credentialPath), stored);
    EXPECT_EQ(directoryListing(credentialPath.parent_path()), listing);
    // The one request belongs to the first claim, so the mismatch is found before anything is
    // sent.
    EXPECT_EQ(pinned.server->requests().size(), 1u);
}

TEST_F(DevicePairingTests, concurrentClaimIsRefusedWhileTheFirstHoldsTheLock) {
    std::promise<void> release;
    // A shared future can be copied along with the handler that captures it, which a plain future
    // cannot.
    std::shared_future<void> released = release.get_future().share();
    pinned.server->route("POST", "/v1/device/pair", [released](const RecordedRequest& request) {
        released.wait();
        JsonObjectReader claim = JsonObjectReader::parse(request.body);
        JsonValue reply = {{"state", "paired"},
                           {"requestID", claim.string("requestID")},
                           {"hotelID", claim.string("hotelID")},
                           {"deviceID", claim.string("deviceID")}};
        return ScriptedReply::text(200, writeJson(reply));
    });
    const fs::path ticketPath = writeTicket(ticket());
    // Runs on its own thread because the handler holds back the reply until release is set.
    // Waiting for the recorded request then ensures that the first claim is under way before the
    // second starts.
    auto first = std::async(std::launch::async, [&] { return DevicePairing::claim(ticketPath, credentialPath); });
    while (pinned.server->requests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_SYNC_ERROR(DevicePairing::claim(ticketPath, credentialPath), invalidState);
    // Must come before first.get(), which would otherwise wait forever on the blocked handler.
    release.set_value();
    EXPECT_FALSE(first.get().reused);
    // The refused claim sent nothing.
    EXPECT_EQ(pinned.server->requests().size(), 1u);
}

TEST_F(DevicePairingTests, ticketRulesAreCheckedBeforeAnythingIsWritten) {
    // change spoils one thing in an otherwise valid ticket, so a refusal can have just that cause.
    struct Case {
        const char* name;
        std::function<void(JsonValue&)> change;
    };
    const Case cases[] = {
        {"extra key", [](JsonValue& t) { t["comment"] = "x"; }},
        {"upper-case requestID",
         [](JsonValue& t) { t["requestID"] = "0B6F3C52-8F1E-4A57-9A3E-5D2C7B9E1F00"; }},
        {"pairing code equals request", [](JsonValue& t) { t["pairingCode"] = requestID; }},
        {"schema version 2", [](JsonValue& t) { t["schemaVersion"] = 2; }},
        {"expiry zero", [](JsonValue& t) { t["expiresAt"] = 0; }},
        {"bad hotel", [](JsonValue& t) { t["hotelID"] = "Hotel"; }},
        {"anchor over http", [](JsonValue& t) { t["serverURL"] = "http://127.0.0.1:9"; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        JsonValue document = ticket();
        c.change(document);
        // Every round uses the same credential path, so a pending record left by one case would
        // disturb the next; the two checks below rule that out.
        EXPECT_SYNC_ERROR(DevicePairing::claim(writeTicket(document), credentialPath), invalidInput);
        EXPECT_FALSE(fs::exists(pendingPath));
        EXPECT_FALSE(fs::exists(credentialPath));
    }
    // Valid JSON, but not an object.
    testing::writeTestFile(scratch / "array.json", "[]");
    EXPECT_SYNC_ERROR(DevicePairing::claim(scratch / "array.json", credentialPath), invalidInput);
    EXPECT_TRUE(pinned.server->requests().empty());
}

TEST_F(DevicePairingTests, unexpectedReplyPublishesNoCredential) {
    const fs::path ticketPath = writeTicket(ticket());
    const JsonValue good = {{"state", "paired"}, {"requestID", requestID}, {"hotelID", "hotel-1"}, {"deviceID", "device-1"}};
    JsonValue extra = good;
    extra["note"] = "x";
    JsonValue pending = good;
    pending["state"] = "pending";
    JsonValue number = good;
    number["deviceID"] = 1;
    // The first round leaves a pending record, so later rounds are retries with the same ticket.
    // The replies have status 200 and differ from a good one by an extra key, another state, or a
    // number where a string belongs; none may lead to a credential.
    for (const JsonValue& reply : {extra, pending, number}) {
        pinned.server->reply("POST", "/v1/device/pair", ScriptedReply::text(200, writeJson(reply)));
        EXPECT_SYNC_ERROR(DevicePairing::claim(ticketPath, credentialPath), integrity);
        EXPECT_FALSE(fs::exists(credentialPath));
    }
}

TEST_F(DevicePairingTests, credentialWithoutPendingRecordIsInvalidState) {
    fs::create_directories(credentialPath.parent_path());
    // The directory is made private first so that the claim gets past the directory check and
    // fails on the lone credential.
    fs::permissions(credentialPath.parent_path(), fs::perms::owner_all);
    testing::writeTestFile(credentialPath, "{}");
    EXPECT_SYNC_ERROR(DevicePairing::claim(writeTicket(ticket()), credentialPath), invalidState);
}

TEST_F(DevicePairingTests, directoryReachedThroughALinkIsRefused) {
    fs::create_directory(scratch / "real");
    fs::permissions(scratch / "real", fs::perms::owner_all);
    fs::create_directory_symlink(scratch / "real", scratch / "alias");
    // The directory behind the alias is private and would do by itself; reaching it through a link
    // is what is refused. The next line goes through the real directory and fails on the file name
    // with its leading dot.
    EXPECT_SYNC_ERROR(DevicePairing::claim(writeTicket(ticket()), scratch / "alias" / "credential.json"), invalidInput);
    EXPECT_SYNC_ERROR(DevicePairing::claim(writeTicket(ticket()), scratch / "real" / ".hidden"), invalidInput);
}

TEST_F(DevicePairingTests, claimInCreatesPrivateLevels) {
    confirm();
    DevicePairingResult result = DevicePairing::claimIn(writeTicket(ticket()), connections);
    // The path is derived from the ticket: device first, then request, so two requests for one
    // device do not share a directory.
    const fs::path expected = connections / "device-1" / requestID / "credential.json";
    EXPECT_EQ(result.credentialPath, expected.string());
    EXPECT_TRUE(fs::is_regular_file(expected));
    EXPECT_EQ(modeOf(connections), 0700u);
    EXPECT_EQ(modeOf(connections / "device-1"), 0700u);
    EXPECT_EQ(modeOf(connections / "device-1" / requestID), 0700u);
    // Compared as text, so a renamed, added or reordered field fails here.
    EXPECT_EQ(writeJson(result.json()),
              R"({"credentialPath":")" + expected.string() +
                  R"(","deviceID":"device-1","hotelID":"hotel-1","playbackStarted":false,"reused":false,"state":"paired"})");
}

TEST_F(DevicePairingTests, claimInRefusesALevelOwnedByAnotherUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "changing an owner needs root";
    fs::create_directories(connections / "device-1");
    fs::permissions(connections, fs::perms::owner_all);
    // Both levels get mode 0700, leaving the changed owner of the middle level as the reason for
    // the refusal.
    fs::permissions(connections / "device-1", fs::perms::owner_all);
    ASSERT_EQ(::chown((connections / "device-1").c_str(), 12345, 12345), 0);
    EXPECT_SYNC_ERROR(DevicePairing::claimIn(writeTicket(ticket()), connections), invalidInput);
}

}  // namespace
}  // namespace sorvanti
