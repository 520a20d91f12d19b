#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "SorvantiDelivery/Transport/SyncError.h"
#include "SorvantiSupport/Json.h"

namespace sorvanti {

// The device's one secret for the management server, as pairing stores it in the credential
// file. A plain value; any thread may copy it.
struct Credential {
    std::string deviceID;
    std::string hotelID;
    // Bearer token: credentialTokenPrefix followed by 43 characters of URL-safe base64.
    std::string token;
    // Origin of the server: scheme, host, optional port, no path beyond "/".
    std::string serverURL;
    // Base64 of one DER certificate the server's chain must lead to, and nothing else.
    std::optional<std::string> trustAnchorDER;

    bool operator==(const Credential&) const = default;
};

// The fixed prefix of every device token.
inline constexpr std::string_view credentialTokenPrefix = "svt_";
// Most bytes a reader accepts for a credential file.
inline constexpr std::int64_t credentialFileLimit = 16384;

// What validation derives from a credential; never stored in the file.
struct ValidatedCredential {
    std::string scheme;  // "https", or "http" for 127.0.0.1 only
    std::string host;
    int port = 0;        // explicit, else 443 for https and 80 for http
    std::optional<std::vector<std::uint8_t>> anchorDER;
    // Lower-case hex SHA-256 of the decoded anchor bytes (not of the base64 text).
    std::optional<std::string> trustAnchorSHA256;
};

// Applies every credential rule in order; the first broken one throws
// SyncError(invalidInput). Pure; any thread may call.
ValidatedCredential validateCredential(const Credential& credential);

// The credential's JSON form: keys sorted, compact, "/" not escaped, no trailing line feed,
// `trustAnchorDER` left out when absent. Deterministic: equal credentials give equal bytes.
JsonValue credentialJson(const Credential& credential);
std::vector<std::uint8_t> encodeCredential(const Credential& credential);

// Reads the four required strings and the optional anchor (absent or null); other keys are
// ignored. Throws JsonError (syntax, missing key, wrong type). Does not validate.
Credential credentialFromJson(const JsonObjectReader& object);
Credential decodeCredential(std::span<const std::uint8_t> bytes);

// Reads a credential file by the common rule: the path itself (a symbolic link is
// SyncError(invalidInput)), a regular file with one link, owned by the real user, without group
// or other permission bits (otherwise SyncError(`violation`), the case the reader's own rules
// name), at most 16384 bytes; then decodes it. read() errors and JsonError pass through. The
// credential is not validated here (Receiver does that).
Credential readCredentialFile(const std::filesystem::path& path,
                              SyncError::Case violation = SyncError::Case::invalidInput);

}  // namespace sorvanti
