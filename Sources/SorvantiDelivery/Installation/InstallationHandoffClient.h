#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "SorvantiDelivery/Deployment/CompactDeploymentRecord.h"
#include "SorvantiDelivery/Installation/InstallationPlan.h"
#include "SorvantiDelivery/Transport/Receiver.h"
#include "SorvantiSupport/CancelToken.h"
#include "SorvantiSupport/Clock.h"
#include "SorvantiSupport/Json.h"

namespace sorvanti {

// What a device tells the management server about how far an installation preparation got;
// the body of the report and echoed inside the receipt. Equal when all six fields are equal
// (two absent values are equal; absent never equals a value).
struct InstallationReport {
    std::int64_t schemaVersion = 1;
    std::int64_t planVersion = 0;
    std::string planSHA256;
    // "waitingForCompleteRelease", "waitingForStorageReceipt" or "installationPrepared".
    std::string state;
    std::optional<std::int64_t> generation{};
    std::optional<std::string> releaseID{};

    bool operator==(const InstallationReport&) const = default;

    // All six keys; an absent generation or release ID is an explicit null.
    JsonValue json() const;
    // The four other keys required, `generation` and `releaseID` absent or null allowed,
    // unknown keys ignored. Throws JsonError.
    static InstallationReport fromJson(const JsonObjectReader& object);
};

// The server's answer to a report, checked by InstallationHandoffClient::report().
struct InstallationReportReceipt {
    bool acknowledged = false;
    std::string hotelID;
    std::string deviceID;
    InstallationReport report;
    std::int64_t sequence = 0;
    double receivedAt = 0;
    bool productionAccepted = false;

    bool operator==(const InstallationReportReceipt&) const = default;

    // Exactly the seven keys.
    JsonValue json() const;
    // Every key required, unknown keys ignored. Throws JsonError.
    static InstallationReportReceipt fromJson(const JsonObjectReader& object);
};

// The device side of the hand-off exchange: fetches the site-setup plan and reports the
// preparation's outcome, both over one Receiver with bearer authentication. Nothing is retried;
// errors are SyncError (invalidInput, integrity raised here; the receiver's passed on
// unchanged), JsonError of decoding and CancellationError. One client serves one preparation
// run: the receiver's 300-second budget starts at construction. One thread at a time.
class InstallationHandoffClient final {
public:
    static constexpr const char* planPath = "/v1/device/site-setup";
    static constexpr const char* reportPath = "/v1/device/installation-preparation";
    static constexpr std::int64_t planReplyLimit = 16384;
    static constexpr std::int64_t receiptReplyLimit = 4096;

    // Decodes the credential from the exact bytes of its file (JsonError passes through),
    // requires its server URL to parse with the scheme exactly "https" (SyncError invalidInput),
    // and builds the receiver for the data root `root` (its errors pass through).
    InstallationHandoffClient(std::span<const std::uint8_t> credentialData, std::filesystem::path root,
                              const Clock& clock = SystemClock::shared());

    // GET planPath (at most 16384 bytes), decoded and validated against the credential
    // (SyncError integrity).
    InstallationPlan plan(const CancelToken& cancel = {});

    // Validates `plan` again, maps the preparation state ("installationAlreadyPrepared" is
    // reported as "installationPrepared"), requires it to be one of the three reported states
    // and to agree with `record` (none only for "waitingForCompleteRelease"; a record of this
    // credential's hotel and device), all before sending: SyncError integrity sends nothing.
    // Then POSTs the report's sorted compact JSON to reportPath (at most 4096 bytes back) and
    // returns the receipt once it is acknowledged, names the plan's hotel and device, echoes the
    // report sent, has a sequence of 1...128, a positive finite reception time and no production
    // acceptance (else integrity: the report has reached the server, the receipt is dropped).
    InstallationReportReceipt report(const InstallationPlan& plan, const std::string& state,
                                     const std::optional<CompactDeploymentRecord>& record,
                                     const CancelToken& cancel = {});

    const Receiver& receiver() const noexcept { return receiver_; }

private:
    Receiver receiver_;
};

}  // namespace sorvanti
