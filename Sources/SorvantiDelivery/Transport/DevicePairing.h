#pragma once

#include <filesystem>
#include <string>

#include "SorvantiSupport/CancelToken.h"
#include "SorvantiSupport/Json.h"

namespace sorvanti {

// What a successful claim reports (printed by the device sync program).
struct DevicePairingResult {
    std::string state;  // "paired"
    std::string hotelID;
    std::string deviceID;
    std::string credentialPath;
    // True when a pending record already existed: this claim resent an earlier token.
    bool reused = false;
    bool playbackStarted = false;

    // The JSON object with the field names as keys.
    JsonValue json() const;
    bool operator==(const DevicePairingResult&) const = default;
};

// Turns a pairing ticket into the device credential. The device makes its own token, parks the
// credential in ".<name>.pair-pending.json" before sending only the token's SHA-256 to the
// server, and publishes the credential file (0600, never replaced) only after the server
// confirmed the claim; a retry with the same ticket resends the same token. Claims for one
// credential path are serialized across processes by ".<name>.pair-lock": a second claim fails
// at once with SyncError(invalidState). Runs on the calling thread.
class DevicePairing {
public:
    DevicePairing() = delete;

    // Claims with the ticket file for the credential at `credentialPath`, whose directory must
    // be canonical (no symbolic link on the way) and is created private if missing. Throws
    // SyncError: invalidInput (directory or name, lock file, ticket keys and fields, pending or
    // credential file properties, a credential a receiver refuses), invalidState (lock cannot
    // be opened or is held, credential without pending record, random source, publication
    // failed), integrity (pending record of another ticket, an existing credential that
    // differs, a reply other than the expected one). JsonError, file helper and request errors
    // (SyncError, TransferError, CancellationError) pass through.
    static DevicePairingResult claim(const std::filesystem::path& ticketPath,
                                     const std::filesystem::path& credentialPath, const CancelToken& cancel = {});

    // Claims into connections/<deviceID>/<requestID>/"credential.json", creating each missing
    // level private (0700). Throws as claim(), and SyncError(invalidInput) for a bad deviceID or
    // requestID or a connections directory that is not canonical.
    static DevicePairingResult claimIn(const std::filesystem::path& ticketPath,
                                       const std::filesystem::path& connectionsPath, const CancelToken& cancel = {});
};

}  // namespace sorvanti
