#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "SorvantiSupport/Error.h"
#include "SorvantiSupport/Json.h"
#include "SorvantiSupport/Uuid.h"

namespace sorvanti {

enum class NetworkPathState { unknown, available, unavailable, requiresConnection };
enum class WiFiAssociationEvidence { unknown, associated, disconnected, poweredOff };
enum class ManagementServiceState { notChecked, reachable, unreachable, authenticationRequired };
enum class NetworkHealth {
    unknown,
    managementReachable,
    localPathOnly,
    managementUnavailable,
    signInRequired,
    wifiOff,
    wifiDisconnected,
    noUsablePath
};
enum class NetworkRecoveryReason {
    observing,
    staleObservation,
    disabled,
    waitingForAutoJoin,
    noApprovedCandidate,
    coolingDown,
    requestJoin,
    operationInProgress,
    operationExpired,
    conditionChanged
};

// Each enumeration's text is its case name, which is also its JSON form. The readers return
// nullopt for an unknown text; the JSON readers throw JsonError (wrongType for a non-string,
// outOfRange for an unknown text).
std::string_view rawValue(NetworkPathState value);
std::string_view rawValue(WiFiAssociationEvidence value);
std::string_view rawValue(ManagementServiceState value);
std::string_view rawValue(NetworkHealth value);
std::string_view rawValue(NetworkRecoveryReason value);
std::optional<NetworkPathState> networkPathStateFromRawValue(std::string_view text);
std::optional<WiFiAssociationEvidence> wifiAssociationEvidenceFromRawValue(std::string_view text);
std::optional<ManagementServiceState> managementServiceStateFromRawValue(std::string_view text);
std::optional<NetworkHealth> networkHealthFromRawValue(std::string_view text);
std::optional<NetworkRecoveryReason> networkRecoveryReasonFromRawValue(std::string_view text);
JsonValue toJson(NetworkPathState value);
JsonValue toJson(WiFiAssociationEvidence value);
JsonValue toJson(ManagementServiceState value);
JsonValue toJson(NetworkHealth value);
JsonValue toJson(NetworkRecoveryReason value);
NetworkPathState networkPathStateFromJson(const JsonValueReader& reader);
WiFiAssociationEvidence wifiAssociationEvidenceFromJson(const JsonValueReader& reader);
ManagementServiceState managementServiceStateFromJson(const JsonValueReader& reader);
NetworkHealth networkHealthFromJson(const JsonValueReader& reader);
NetworkRecoveryReason networkRecoveryReasonFromJson(const JsonValueReader& reader);

// One sample of the device's network state, on the caller's monotonic clock. No checks.
struct NetworkObservation {
    double observedAt = 0;
    NetworkPathState path = NetworkPathState::unknown;
    WiFiAssociationEvidence wifi = WiFiAssociationEvidence::unknown;
    ManagementServiceState management = ManagementServiceState::notChecked;
    bool portalRequired = false;
    // Known networks in sight; absent when not known.
    std::optional<std::set<std::string>> visibleKnownNetworkIDs;

    // Sign-in first, then a reachable management server, then the path, then Wi-Fi.
    NetworkHealth health() const;
};

// A join the caller is asked to carry out.
struct NetworkJoinIntent {
    UUID id;
    std::string networkID;
    double issuedAt = 0;
    double expiresAt = 0;
    friend bool operator==(const NetworkJoinIntent&, const NetworkJoinIntent&) = default;
};

// join(intent), cancelJoin(id of the intent) or none.
struct NetworkRecoveryAction {
    struct None {
        friend bool operator==(None, None) = default;
    };
    struct CancelJoin {
        UUID id;
        friend bool operator==(const CancelJoin&, const CancelJoin&) = default;
    };
    std::variant<None, NetworkJoinIntent, CancelJoin> value;

    static NetworkRecoveryAction none() { return {None{}}; }
    static NetworkRecoveryAction join(NetworkJoinIntent intent) { return {std::move(intent)}; }
    static NetworkRecoveryAction cancelJoin(UUID id) { return {CancelJoin{id}}; }
    friend bool operator==(const NetworkRecoveryAction&, const NetworkRecoveryAction&) = default;
};

struct NetworkRecoveryAdvice {
    NetworkHealth health = NetworkHealth::unknown;
    NetworkRecoveryReason reason = NetworkRecoveryReason::observing;
    NetworkRecoveryAction action = NetworkRecoveryAction::none();
    friend bool operator==(const NetworkRecoveryAdvice&, const NetworkRecoveryAdvice&) = default;
};

class NetworkRecoveryError : public Error {
    SORVANTI_ERROR_CASES(NetworkRecoveryError, invalidConfiguration, invalidTime)
};

// Decides from periodic network observations whether to ask for a join of an approved Wi-Fi
// network, to cancel the join under way, or to do nothing. A deterministic value driven by its
// caller's monotonic clock (`now` in seconds); it performs no network operation itself. Not
// thread-safe: one owner drives it.
class NetworkRecoveryAdvisor {
public:
    // Throws NetworkRecoveryError invalidConfiguration unless: at most 16 approved identifiers,
    // distinct, each 1...128 UTF-8 bytes; grace, sample age, time-out and stable reset each
    // finite in [1, 3600]; 1...8 retry delays, each finite in [10, 3600], non-decreasing.
    NetworkRecoveryAdvisor(std::vector<std::string> approvedNetworkIDs, bool enabled, double autoJoinGrace,
                           double maximumSampleAge, double operationTimeout, double stableResetAfter,
                           std::vector<double> retryDelays);

    // Classifies the sample and advises. Throws NetworkRecoveryError invalidTime, with nothing
    // changed, for a negative or non-finite time, a sample from the future, or time running
    // backwards against the previous `now` or sample.
    NetworkRecoveryAdvice observe(const NetworkObservation& observation, double now);

    // Ends the pending join with this id and starts its retry pause; returns false, changing
    // nothing, when there is none or it has another id. Throws NetworkRecoveryError invalidTime
    // for a negative or non-finite `now` or one earlier than the previous.
    bool finishOperation(const UUID& id, double now);

    const std::optional<NetworkJoinIntent>& pending() const { return pending_; }
    const std::vector<std::string>& approved() const { return approved_; }
    bool enabled() const { return enabled_; }
    std::optional<NetworkRecoveryReason> pendingCancellation() const { return pendingCancellation_; }
    std::optional<double> disconnectedSince() const { return disconnectedSince_; }
    std::optional<double> stableSince() const { return stableSince_; }
    double nextAttemptAt() const { return nextAttemptAt_; }
    std::int64_t retryIndex() const { return retryIndex_; }
    std::int64_t candidateIndex() const { return candidateIndex_; }

private:
    std::vector<std::string> approved_;
    bool enabled_;
    double grace_;
    double maxAge_;
    double timeout_;
    double stableReset_;
    std::vector<double> retryDelays_;
    std::optional<NetworkJoinIntent> pending_;
    std::optional<NetworkRecoveryReason> pendingCancellation_;
    std::optional<double> lastNow_;
    std::optional<double> lastSample_;
    std::optional<double> disconnectedSince_;
    std::optional<double> stableSince_;
    double nextAttemptAt_ = 0;
    std::int64_t retryIndex_ = 0;
    std::int64_t candidateIndex_ = 0;
};

}  // namespace sorvanti
