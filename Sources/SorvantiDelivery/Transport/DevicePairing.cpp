/*
 * Turns a ticket file into a credential file in one locked run: check the ticket, take the
 * credential from the pending record or make a new one, post the token's hash, check the reply,
 * publish. claimIn() derives the target path from the ticket and hands over to claim(), which does
 * the work. What survives a failed run is on disk, in the pending record beside the credential.
 * The order matters: the pending record is written before the request, and the credential is
 * published after the reply has been checked.
 */
#include "SorvantiDelivery/Transport/DevicePairing.h"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <system_error>

#include <sys/stat.h>
#include <unistd.h>

#include "SorvantiDelivery/Transport/Credential.h"
#include "SorvantiDelivery/Transport/DeliveryFiles.h"
#include "SorvantiDelivery/Transport/PrivateDocuments.h"
#include "SorvantiDelivery/Transport/Receiver.h"
#include "SorvantiDelivery/Transport/SyncError.h"
#include "SorvantiSupport/Base64.h"
#include "SorvantiSupport/FileLock.h"
#include "SorvantiSupport/FileSystem.h"
#include "SorvantiSupport/RandomBytes.h"
#include "SorvantiSupport/Sha256.h"
#include "SorvantiSupport/Uuid.h"

namespace sorvanti {
namespace {

namespace fs = std::filesystem;

// Sizes in bytes. delivery::read() refuses a larger file before reading it. The pending record
// repeats ticket values, the trust anchor included, and adds the token and a hash, so its limit
// must stay above the ticket's.
constexpr std::int64_t ticketFileLimit = 16384;
constexpr std::int64_t pendingFileLimit = 32768;
constexpr std::int64_t replyLimit = 2048;

[[noreturn]] void fail(SyncError::Case errorCase) { throw SyncError(errorCase); }

// The ticket's fields as read, with nothing checked about their meaning. claim() and claimIn()
// each check what they rely on before using it.
struct Ticket {
    std::int64_t schemaVersion = 0;
    std::string requestID;
    std::string hotelID;
    std::string deviceID;
    std::string pairingCode;
    std::string serverURL;
    double expiresAt = 0;
    std::optional<std::string> trustAnchorDER;
};

// The view points into `bytes` and is valid only as long as that vector lives unchanged.
std::string_view asText(const delivery::Bytes& bytes) {
    return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Taken over the raw file bytes, so a ticket with the same values but different spacing or key
// order counts as another ticket.
std::string hash(const delivery::Bytes& bytes) { return Sha256::hex(std::span<const std::uint8_t>(bytes)); }

Ticket decodeTicket(const JsonObjectReader& object) {
    Ticket ticket;
    ticket.schemaVersion = object.int64("schemaVersion");
    ticket.requestID = object.string("requestID");
    ticket.hotelID = object.string("hotelID");
    ticket.deviceID = object.string("deviceID");
    ticket.pairingCode = object.string("pairingCode");
    ticket.serverURL = object.string("serverURL");
    ticket.expiresAt = object.number("expiresAt");
    ticket.trustAnchorDER = object.optionalString("trustAnchorDER");
    return ticket;
}

// Comparing the parsed value's text with the input leaves one accepted spelling per UUID, which
// matters because requestID becomes a directory name and is compared as text with the reply.
bool isCanonicalLowerUUID(const std::string& text) {
    auto uuid = UUID::parse(text, UUID::LetterCase::requireLowercase);
    return uuid && uuid->lowercaseString() == text;
}

// Accepts 1 to 100 ASCII letters, digits, dots, underscores and hyphens, starting with a letter or
// digit: "credential.json" passes, ".hidden" and "a/b" do not. claim() builds the lock and pending
// names from it, so it must be a single path component.
bool isFileName(const std::string& name) {
    auto allowed = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
               c == '-';
    };
    return !name.empty() && name.size() <= 100 && allowed(name[0]) && name[0] != '.' && name[0] != '_' &&
           name[0] != '-' && std::all_of(name.begin(), name.end(), allowed);
}

// Narrower than isFileName(): no dot, slash or capital. The deviceID becomes a directory level in
// claimIn(), and this keeps ".." or a nested path out of it.
bool isIdentifier(const std::string& text) {
    return !text.empty() && text.size() <= 100 && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    });
}

// A path is canonical when resolving every symbolic link of its existing part changes nothing.
bool isCanonical(const fs::path& path) {
    std::error_code error;
    fs::path absolute = fs::absolute(path, error);
    if (error) return false;
    fs::path standardized = absolute.lexically_normal();
    // A trailing separator leaves an empty file name: "." becomes "/work/" after normalizing when
    // the current directory is /work. It is cut to "/work" here, since the resolved path has no
    // trailing separator and the comparison would fail. The root keeps its slash.
    if (standardized.has_filename() == false && standardized != standardized.root_path()) {
        standardized = standardized.parent_path();
    }
    fs::path resolved = fs::weakly_canonical(standardized, error);
    if (error) return false;
    return resolved.lexically_normal() == standardized;
}

// Uses lstat, so a dangling symbolic link counts as something there, unlike with
// delivery::exists().
bool pathExists(const fs::path& path) {
    struct stat record {};
    return ::lstat(path.c_str(), &record) == 0;
}

// Writes `bytes` to `target` only if nothing is there: private temporary, then an exclusive
// rename that never replaces.
void publish(const delivery::Bytes& bytes, const fs::path& target) {
    // The temporary must be in the target's own directory, because a rename cannot cross file
    // systems.
    const fs::path directory = target.parent_path();
    const fs::path temporary = directory / (".pair-write-" + UUID::random().uppercaseString());
    try {
        delivery::save(bytes, temporary);
        try {
            // delivery::save() alone would replace an existing file. Saving under a new name and
            // then renaming exclusively keeps its durable write but fails when the target exists.
            posix::renameExclusive(temporary, target);
        } catch (const posix::PosixError&) {
            fail(SyncError::Case::invalidState);
        }
        // Makes the rename itself durable. If this fails, the target is already in place although
        // publish() throws; the next claim then finds that file and checks it like one from an
        // earlier run.
        delivery::flush(directory);
    } catch (...) {
        ::unlink(temporary.c_str());
        throw;
    }
    ::unlink(temporary.c_str());
}

// 32 random bytes give 44 Base64 characters including one "=". With the padding removed and "+"
// and "/" replaced, 43 URL-safe characters follow the prefix.
std::string newToken() {
    std::vector<std::uint8_t> random;
    try {
        random = randomBytes(32);
    } catch (const RandomBytesError&) {
        fail(SyncError::Case::invalidState);
    }
    std::string text = base64::encode(random);
    std::replace(text.begin(), text.end(), '+', '-');
    std::replace(text.begin(), text.end(), '/', '_');
    text.erase(std::remove(text.begin(), text.end(), '='), text.end());
    return std::string(credentialTokenPrefix) + text;
}

// The equal member count together with the lookup of each expected key means that a missing,
// additional or differing member fails. The IDs must be those of this ticket, so a confirmation
// for another request is not accepted.
void checkReply(const delivery::Bytes& body, const Ticket& ticket) {
    JsonValue reply = parseJson(asText(body));
    const JsonValue expected = {
        {"state", "paired"}, {"requestID", ticket.requestID}, {"hotelID", ticket.hotelID}, {"deviceID", ticket.deviceID}};
    if (!reply.is_object() || reply.size() != expected.size()) fail(SyncError::Case::integrity);
    for (const auto& [key, value] : expected.items()) {
        auto member = reply.find(key);
        if (member == reply.end() || !member->is_string() || *member != value) fail(SyncError::Case::integrity);
    }
}

}  // namespace

JsonValue DevicePairingResult::json() const {
    JsonValue document = JsonValue::object();
    document["state"] = state;
    document["hotelID"] = hotelID;
    document["deviceID"] = deviceID;
    document["credentialPath"] = credentialPath;
    document["reused"] = reused;
    document["playbackStarted"] = playbackStarted;
    return document;
}

DevicePairingResult DevicePairing::claim(const fs::path& ticketPath, const fs::path& credentialPath,
                                         const CancelToken& cancel) {
    // A bare file name has an empty parent path; "." stands in so that the checks and the names
    // built below have a directory.
    const fs::path directory = credentialPath.parent_path().empty() ? fs::path(".") : credentialPath.parent_path();
    const std::string name = credentialPath.filename().string();
    // Both checks come before delivery::directory(), so a path through a link or a bad name fails
    // before anything is created.
    if (!isCanonical(directory)) fail(SyncError::Case::invalidInput);
    if (!isFileName(name)) fail(SyncError::Case::invalidInput);
    delivery::directory(directory);

    const fs::path lockPath = directory / ("." + name + ".pair-lock");
    FileLock lock = delivery::lockExclusively(lockPath);
    delivery::requirePrivateFile(lockPath, SyncError::Case::invalidInput);

    const delivery::Bytes ticketBytes = delivery::read(ticketPath, ticketFileLimit);
    const JsonValue ticketDocument = parseJson(asText(ticketBytes));
    if (!ticketDocument.is_object()) fail(SyncError::Case::invalidInput);
    static const std::string ticketKeys[] = {"schemaVersion", "requestID", "hotelID",   "deviceID",
                                             "pairingCode",   "serverURL", "expiresAt", "trustAnchorDER"};
    // decodeTicket() asks for known keys and would not notice others, so unknown ones are refused
    // here.
    for (const auto& [key, value] : ticketDocument.items()) {
        if (std::find(std::begin(ticketKeys), std::end(ticketKeys), key) == std::end(ticketKeys)) {
            fail(SyncError::Case::invalidInput);
        }
    }
    const Ticket ticket = decodeTicket(JsonObjectReader(ticketDocument));
    // Written as !(x > 0) so that a NaN would be refused along with zero and negative values.
    if (ticket.schemaVersion != 1 || !(ticket.expiresAt > 0) || !isCanonicalLowerUUID(ticket.requestID) ||
        !isCanonicalLowerUUID(ticket.pairingCode) || ticket.requestID == ticket.pairingCode) {
        fail(SyncError::Case::invalidInput);
    }
    const std::string ticketSHA256 = hash(ticketBytes);

    const fs::path pendingPath = directory / ("." + name + ".pair-pending.json");
    // The pending record is not removed after success. Repeating a finished claim with the same
    // ticket therefore takes this path, sends the same token again and reports reused.
    const bool reused = pathExists(pendingPath);
    Credential credential;
    if (reused) {
        delivery::requirePrivateFile(pendingPath, SyncError::Case::invalidInput);
        JsonObjectReader pending = JsonObjectReader::parse(asText(delivery::read(pendingPath, pendingFileLimit)));
        const std::string pendingTicket = pending.string("ticketSHA256");
        credential = credentialFromJson(pending.object("credential"));
        if (pendingTicket != ticketSHA256) fail(SyncError::Case::integrity);
    } else {
        struct stat record {};
        // Without a pending record nothing ties an existing credential to this ticket, so it is
        // left alone and the claim stops. An lstat error other than ENOENT also stops it, because
        // absence is then not established.
        if (::lstat(credentialPath.c_str(), &record) == 0 || errno != ENOENT) fail(SyncError::Case::invalidState);
        credential = Credential{ticket.deviceID, ticket.hotelID, newToken(), ticket.serverURL, ticket.trustAnchorDER};
    }
    // Trivially true for a new credential. For one from the pending record it confirms that the
    // stored values still agree with the ticket; the token is the one field the ticket cannot
    // confirm.
    if (credential.deviceID != ticket.deviceID || credential.hotelID != ticket.hotelID ||
        credential.serverURL != ticket.serverURL || credential.trustAnchorDER != ticket.trustAnchorDER) {
        fail(SyncError::Case::integrity);
    }
    // Built before the pending record is written, so a credential the receiver refuses leaves no
    // record behind.
    Receiver receiver(credential, directory);
    const delivery::Bytes encoded = encodeCredential(credential);

    if (pathExists(credentialPath)) {
        delivery::requirePrivateFile(credentialPath, SyncError::Case::invalidInput);
        // Compares bytes, not fields. A change to what encodeCredential() writes would make
        // credentials published earlier fail here with integrity.
        if (delivery::read(credentialPath, credentialFileLimit) != encoded) fail(SyncError::Case::integrity);
    }
    // Must be on disk before the request. If the process stopped after the server accepted the
    // hash and no record existed, the matching token would be lost.
    if (!reused) {
        JsonValue pending = JsonValue::object();
        pending["ticketSHA256"] = ticketSHA256;
        pending["credential"] = credentialJson(credential);
        publish(delivery::encoded(pending), pendingPath);
    }

    JsonValue body = JsonValue::object();
    body["requestID"] = ticket.requestID;
    body["hotelID"] = ticket.hotelID;
    body["deviceID"] = ticket.deviceID;
    body["pairingCode"] = ticket.pairingCode;
    // The hash covers the whole token text, prefix included.
    body["tokenSHA256"] = Sha256::hex(std::string_view(credential.token));
    Receiver::Request claimRequest;
    claimRequest.body = delivery::encoded(body);
    claimRequest.maximum = replyLimit;
    // The claim has to work before the server knows the token, so the request goes out without it;
    // the pairing code in the body identifies it instead.
    claimRequest.authenticate = false;
    Receiver::Reply reply = receiver.request("/v1/device/pair", claimRequest, cancel);
    checkReply(reply.body, ticket);

    // A file already here was compared with `encoded` above, so it is kept; publish() would fail
    // on it.
    if (!pathExists(credentialPath)) publish(encoded, credentialPath);
    lock.release();

    return DevicePairingResult{"paired", ticket.hotelID, ticket.deviceID, credentialPath.string(), reused, false};
}

DevicePairingResult DevicePairing::claimIn(const fs::path& ticketPath, const fs::path& connectionsPath,
                                           const CancelToken& cancel) {
    // This first read serves to build the path, so just the two fields used in it are checked.
    // claim() reads the ticket again under its lock and applies the full checks.
    const Ticket ticket =
        decodeTicket(JsonObjectReader::parse(asText(delivery::read(ticketPath, ticketFileLimit))));
    if (!isIdentifier(ticket.deviceID) || !isCanonicalLowerUUID(ticket.requestID)) {
        fail(SyncError::Case::invalidInput);
    }
    if (!isCanonical(connectionsPath)) fail(SyncError::Case::invalidInput);
    // delivery::directory() creates one level at a time, so the calls go from the top down. With a
    // level per requestID, each ticket has its own lock, pending record and credential.
    delivery::directory(connectionsPath);
    delivery::directory(connectionsPath / ticket.deviceID);
    delivery::directory(connectionsPath / ticket.deviceID / ticket.requestID);
    return claim(ticketPath, connectionsPath / ticket.deviceID / ticket.requestID / "credential.json", cancel);
}

}  // namespace sorvanti
