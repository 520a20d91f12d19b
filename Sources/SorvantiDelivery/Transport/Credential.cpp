/*
 * Reads, writes and checks the device credential, with decoding and validation as separate steps.
 * A file's bytes pass through decodeCredential to credentialFromJson, which look only at JSON
 * syntax, keys and types. validateCredential then applies the content rules and derives the
 * scheme, host, port and anchor for the connection, so a credential fresh from a file still has to
 * go through it. Each broken rule gives the same invalidInput, without telling which rule it was.
 */
#include "SorvantiDelivery/Transport/Credential.h"

#include <algorithm>

#include "SorvantiDelivery/Transport/PrivateDocuments.h"
#include "SorvantiDelivery/Transport/SyncError.h"
#include "SorvantiDelivery/Transport/VerifiedTransport.h"
#include "SorvantiSupport/Base64.h"
#include "SorvantiSupport/Json.h"
#include "SorvantiSupport/Sha256.h"
#include "SorvantiSupport/UrlParts.h"

namespace sorvanti {
namespace {

// Counts base64 characters, not decoded bytes: 8192 characters hold at most 6144 bytes of DER.
constexpr std::size_t anchorTextLimit = 8192;

[[noreturn]] void refuse() { throw SyncError(SyncError::Case::invalidInput); }

// Plain ASCII ranges do not depend on the locale and, unlike std::islower and its relatives, are
// defined for negative char values.
bool isLower(char c) { return c >= 'a' && c <= 'z'; }
bool isUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isAlphanumeric(char c) { return isLower(c) || isUpper(c) || isDigit(c); }

// The whole text is `minimum`...`maximum` characters of which each satisfies `allowed`.
template <typename Allowed>
bool consistsOf(std::string_view text, std::size_t minimum, std::size_t maximum, Allowed allowed) {
    return text.size() >= minimum && text.size() <= maximum && std::all_of(text.begin(), text.end(), allowed);
}

// "^[a-z0-9-]{1,100}$"
bool isIdentifier(std::string_view text) {
    return consistsOf(text, 1, 100, [](char c) { return isLower(c) || isDigit(c) || c == '-'; });
}

}  // namespace

ValidatedCredential validateCredential(const Credential& credential) {
    if (!isIdentifier(credential.hotelID)) refuse();
    if (!isIdentifier(credential.deviceID)) refuse();
    if (!credential.token.starts_with(credentialTokenPrefix)) refuse();
    // The length includes the four characters of the prefix, so 16 to 124 characters follow it.
    if (!consistsOf(credential.token, 20, 128, [](char c) { return isAlphanumeric(c) || c == '_' || c == '-'; })) {
        refuse();
    }
    std::optional<url::Parts> origin = url::parse(credential.serverURL);
    if (!origin) refuse();
    // "^[A-Za-z0-9][A-Za-z0-9.-]{0,252}$"
    if (origin->host.empty() || !isAlphanumeric(origin->host[0]) ||
        !consistsOf(origin->host, 1, 253, [](char c) { return isAlphanumeric(c) || c == '.' || c == '-'; })) {
        refuse();
    }
    const bool https = origin->scheme == "https";
    if (!https && !(origin->scheme == "http" && origin->host == "127.0.0.1")) refuse();
    ValidatedCredential validated;
    validated.scheme = origin->scheme;
    validated.host = origin->host;
    validated.port = https ? 443 : 80;
    if (origin->port) {
        // Digits only, because std::stoi would also take a sign or leading spaces; five at most,
        // so the value stays within 99999 and cannot overflow. The range test below then refuses 0
        // and 65536.
        if (!consistsOf(*origin->port, 1, 5, isDigit)) refuse();
        int port = std::stoi(*origin->port);
        if (port < 1 || port > 65535) refuse();
        validated.port = port;
    }
    if (origin->hasUserInfo || origin->hasQuery || origin->hasFragment) refuse();
    if (!origin->path.empty() && origin->path != "/") refuse();
    if (credential.trustAnchorDER) {
        const std::string& text = *credential.trustAnchorDER;
        // An anchor has a meaning only for a TLS chain, so one given with http is refused, not
        // ignored.
        if (!https) refuse();
        // Tested before decoding, so an oversized text never reaches the decoder or the
        // certificate parser.
        if (text.size() > anchorTextLimit) refuse();
        std::optional<std::vector<std::uint8_t>> der = base64::decode(text);
        if (!der || der->empty()) refuse();
        if (!VerifiedTransport::isCertificate(*der)) refuse();
        // Hashed first, because the next statement moves the bytes out of `der`.
        validated.trustAnchorSHA256 = Sha256::hex(std::span<const std::uint8_t>(*der));
        validated.anchorDER = std::move(der);
    }
    return validated;
}

JsonValue credentialJson(const Credential& credential) {
    JsonValue document = JsonValue::object();
    document["deviceID"] = credential.deviceID;
    document["hotelID"] = credential.hotelID;
    document["token"] = credential.token;
    document["serverURL"] = credential.serverURL;
    setIfPresent(document, "trustAnchorDER", credential.trustAnchorDER);
    return document;
}

std::vector<std::uint8_t> encodeCredential(const Credential& credential) {
    return delivery::encoded(credentialJson(credential));
}

Credential credentialFromJson(const JsonObjectReader& object) {
    Credential credential;
    credential.deviceID = object.string("deviceID");
    credential.hotelID = object.string("hotelID");
    credential.token = object.string("token");
    credential.serverURL = object.string("serverURL");
    credential.trustAnchorDER = object.optionalString("trustAnchorDER");
    return credential;
}

Credential decodeCredential(std::span<const std::uint8_t> bytes) {
    return credentialFromJson(
        JsonObjectReader::parse(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
}

Credential readCredentialFile(const std::filesystem::path& path, SyncError::Case violation) {
    // `violation` covers the file rules only; a JSON error from the decoder keeps its own type.
    return decodeCredential(delivery::readPrivateDocument(path, violation));
}

}  // namespace sorvanti
