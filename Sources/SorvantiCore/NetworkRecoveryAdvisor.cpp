/*
 * Turns network observations into advice to wait, to join an approved network, or to cancel a join
 * already requested. health() reduces one observation to a verdict, and observe() combines it with
 * timers kept between calls while holding at most one pending request. The caller must report the
 * end of that request through finishOperation(), which starts the retry delay; until then no other
 * join is advised. Both calls share one clock that must not run backwards. The remaining functions
 * convert the enums to and from their names for text and JSON.
 */
#include "SorvantiCore/NetworkRecoveryAdvisor.h"

#include "SorvantiSupport/NameTable.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace sorvanti {

namespace {

// The name tables are indexed by enumerator value, so their order must match the enum
// declarations; moving an entry on one side alone would silently change what is written and read.
constexpr std::array<std::string_view, 4> pathNames{"unknown", "available", "unavailable", "requiresConnection"};
constexpr std::array<std::string_view, 4> wifiNames{"unknown", "associated", "disconnected", "poweredOff"};
constexpr std::array<std::string_view, 4> managementNames{"notChecked", "reachable", "unreachable",
                                                          "authenticationRequired"};
constexpr std::array<std::string_view, 8> healthNames{"unknown",          "managementReachable", "localPathOnly",
                                                      "managementUnavailable", "signInRequired", "wifiOff",
                                                      "wifiDisconnected", "noUsablePath"};
constexpr std::array<std::string_view, 10> reasonNames{
    "observing",   "staleObservation", "disabled",           "waitingForAutoJoin", "noApprovedCandidate",
    "coolingDown", "requestJoin",      "operationInProgress", "operationExpired",  "conditionChanged"};

// An unknown name is an error that carries the reader's path, unlike the FromRawValue functions,
// which return an empty optional.
template <typename E, std::size_t N>
E fromJsonName(const names::OrderedNames<N>& table, const JsonValueReader& reader) {
    if (auto value = names::caseNamed<E>(table, reader.string())) return *value;
    throw JsonError(JsonError::Case::outOfRange, reader.path());
}

bool validDuration(double value) { return std::isfinite(value) && value >= 1 && value <= 3600; }
bool validTime(double value) { return std::isfinite(value) && value >= 0; }

[[noreturn]] void invalidTime() { throw NetworkRecoveryError(NetworkRecoveryError::Case::invalidTime); }

}  // namespace

// The index is not range-checked, so the value must be a declared enumerator.
std::string_view rawValue(NetworkPathState value) { return pathNames[static_cast<std::size_t>(value)]; }
std::string_view rawValue(WiFiAssociationEvidence value) { return wifiNames[static_cast<std::size_t>(value)]; }
std::string_view rawValue(ManagementServiceState value) { return managementNames[static_cast<std::size_t>(value)]; }
std::string_view rawValue(NetworkHealth value) { return healthNames[static_cast<std::size_t>(value)]; }
std::string_view rawValue(NetworkRecoveryReason value) { return reasonNames[static_cast<std::size_t>(value)]; }

std::optional<NetworkPathState> networkPathStateFromRawValue(std::string_view text) {
    return names::caseNamed<NetworkPathState>(pathNames, text);
}
std::optional<WiFiAssociationEvidence> wifiAssociationEvidenceFromRawValue(std::string_view text) {
    return names::caseNamed<WiFiAssociationEvidence>(wifiNames, text);
}
std::optional<ManagementServiceState> managementServiceStateFromRawValue(std::string_view text) {
    return names::caseNamed<ManagementServiceState>(managementNames, text);
}
std::optional<NetworkHealth> networkHealthFromRawValue(std::string_view text) {
    return names::caseNamed<NetworkHealth>(healthNames, text);
}
std::optional<NetworkRecoveryReason> networkRecoveryReasonFromRawValue(std::string_view text) {
    return names::caseNamed<NetworkRecoveryReason>(reasonNames, text);
}

JsonValue toJson(NetworkPathState value) { return std::string(rawValue(value)); }
JsonValue toJson(WiFiAssociationEvidence value) { return std::string(rawValue(value)); }
JsonValue toJson(ManagementServiceState value) { return std::string(rawValue(value)); }
JsonValue toJson(NetworkHealth value) { return std::string(rawValue(value)); }
JsonValue toJson(NetworkRecoveryReason value) { return std::string(rawValue(value)); }

NetworkPathState networkPathStateFromJson(const JsonValueReader& reader) {
    return fromJsonName<NetworkPathState>(pathNames, reader);
}
WiFiAssociationEvidence wifiAssociationEvidenceFromJson(const JsonValueReader& reader) {
    return fromJsonName<WiFiAssociationEvidence>(wifiNames, reader);
}
ManagementServiceState managementServiceStateFromJson(const JsonValueReader& reader) {
    return fromJsonName<ManagementServiceState>(managementNames, reader);
}
NetworkHealth networkHealthFromJson(const JsonValueReader& reader) {
    return fromJsonName<NetworkHealth>(healthNames, reader);
}
NetworkRecoveryReason networkRecoveryReasonFromJson(const JsonValueReader& reader) {
    return fromJsonName<NetworkRecoveryReason>(reasonNames, reader);
}

// The first matching test wins, so the order is the ranking: a sign-in need outranks all else,
// then a reachable management service, even when the path is reported unavailable.
NetworkHealth NetworkObservation::health() const {
    if (portalRequired) return NetworkHealth::signInRequired;
    if (management == ManagementServiceState::authenticationRequired) return NetworkHealth::signInRequired;
    if (management == ManagementServiceState::reachable) return NetworkHealth::managementReachable;
    // Management can only be unreachable or notChecked here; notChecked gives localPathOnly.
    if (path == NetworkPathState::available) {
        return management == ManagementServiceState::unreachable ? NetworkHealth::managementUnavailable
                                                                 : NetworkHealth::localPathOnly;
    }
    // Wi-Fi evidence is not consulted for these paths. A disconnected Wi-Fi with
    // requiresConnection therefore gives unknown, and observe() does not start a join for it.
    if (path == NetworkPathState::unknown || path == NetworkPathState::requiresConnection) {
        return NetworkHealth::unknown;
    }
    if (wifi == WiFiAssociationEvidence::poweredOff) return NetworkHealth::wifiOff;
    if (wifi == WiFiAssociationEvidence::disconnected) return NetworkHealth::wifiDisconnected;
    return NetworkHealth::noUsablePath;
}

// All arguments are checked before the first member is assigned. An empty list of approved
// networks is accepted; observe() then finds no candidate.
NetworkRecoveryAdvisor::NetworkRecoveryAdvisor(std::vector<std::string> approvedNetworkIDs, bool enabled,
                                               double autoJoinGrace, double maximumSampleAge,
                                               double operationTimeout, double stableResetAfter,
                                               std::vector<double> retryDelays) {
    auto fail = [] { return NetworkRecoveryError(NetworkRecoveryError::Case::invalidConfiguration); };
    if (approvedNetworkIDs.size() > 16) throw fail();
    for (std::size_t i = 0; i < approvedNetworkIDs.size(); ++i) {
        const std::string& id = approvedNetworkIDs[i];
        if (id.empty() || id.size() > 128) throw fail();
        // Searches just the ids before this one; a result other than the end of that range is a
        // duplicate.
        if (std::find(approvedNetworkIDs.begin(), approvedNetworkIDs.begin() + static_cast<std::ptrdiff_t>(i), id) !=
            approvedNetworkIDs.begin() + static_cast<std::ptrdiff_t>(i)) {
            throw fail();
        }
    }
    if (!validDuration(autoJoinGrace) || !validDuration(maximumSampleAge) || !validDuration(operationTimeout) ||
        !validDuration(stableResetAfter)) {
        throw fail();
    }
    if (retryDelays.empty() || retryDelays.size() > 8) throw fail();
    for (std::size_t i = 0; i < retryDelays.size(); ++i) {
        double delay = retryDelays[i];
        if (!std::isfinite(delay) || delay < 10 || delay > 3600) throw fail();
        // Delays may repeat but not shrink: 10, 10, 30 passes and 30, 10 is refused.
        if (i > 0 && delay < retryDelays[i - 1]) throw fail();
    }
    approved_ = std::move(approvedNetworkIDs);
    enabled_ = enabled;
    grace_ = autoJoinGrace;
    maxAge_ = maximumSampleAge;
    timeout_ = operationTimeout;
    stableReset_ = stableResetAfter;
    retryDelays_ = std::move(retryDelays);
}

// Runs in a fixed order: check the times, update the timers, deal with a pending join, and only
// then consider a new one. The time checks come before any write, so a refused call leaves the
// state as it was.
NetworkRecoveryAdvice NetworkRecoveryAdvisor::observe(const NetworkObservation& observation, double now) {
    const double observedAt = observation.observedAt;
    if (!validTime(now) || !validTime(observedAt) || observedAt > now) invalidTime();
    if (lastNow_ && now < *lastNow_) invalidTime();
    if (lastSample_ && observedAt < *lastSample_) invalidTime();

    // Must be computed before lastSample_ is overwritten. When samples lie further apart than the
    // maximum age, nothing is known of the time between them, so the timers cannot run across it.
    const bool gap = lastSample_ && observedAt - *lastSample_ > maxAge_;
    lastNow_ = now;
    lastSample_ = observedAt;

    // With a maximum age of 30, a sample taken at 100 is fresh at 130 and stale at 131.
    const bool fresh = now - observedAt <= maxAge_;
    NetworkHealth health = NetworkHealth::unknown;
    bool disconnection = false;
    if (!fresh) {
        // A stale sample proves neither state, so the grace period and the stable period both
        // start again with later fresh samples.
        disconnectedSince_.reset();
        stableSince_.reset();
    } else {
        health = observation.health();
        if (gap) {
            disconnectedSince_.reset();
            stableSince_.reset();
        }
        if (health == NetworkHealth::wifiDisconnected) {
            // Set on the first disconnected sample and kept on the following ones, so the grace
            // period is measured from the start of the outage.
            if (!disconnectedSince_) disconnectedSince_ = now;
            stableSince_.reset();
            disconnection = true;
        } else {
            disconnectedSince_.reset();
            if (observation.path == NetworkPathState::available) {
                if (!stableSince_) stableSince_ = now;
                // A path that stayed available long enough clears the backoff, the rotation and
                // any cooldown. With a reset time of 60 and stability since 100, this happens from
                // 160 on.
                if (now - *stableSince_ >= stableReset_) {
                    retryIndex_ = 0;
                    candidateIndex_ = 0;
                    nextAttemptAt_ = now;
                }
            } else {
                stableSince_.reset();
            }
        }
    }

    auto advise = [&](NetworkRecoveryReason reason, NetworkRecoveryAction action = NetworkRecoveryAction::none()) {
        return NetworkRecoveryAdvice{health, reason, std::move(action)};
    };

    // A pending join is handled before the staleness and enabled tests. A stale sample leaves
    // `disconnection` false, so it cancels the join with conditionChanged.
    if (pending_) {
        // The first cancellation reason is kept: later calls repeat the same cancelJoin, even if
        // conditions recover, until finishOperation() clears it.
        if (!pendingCancellation_) {
            const auto& visible = observation.visibleKnownNetworkIDs;
            // Expiry is tested first and includes the exact instant, so it wins over a join whose
            // conditions still hold.
            if (now >= pending_->expiresAt) {
                pendingCancellation_ = NetworkRecoveryReason::operationExpired;
            } else if (disconnection && visible && visible->contains(pending_->networkID)) {
                return advise(NetworkRecoveryReason::operationInProgress);
            } else {
                pendingCancellation_ = NetworkRecoveryReason::conditionChanged;
            }
        }
        return advise(*pendingCancellation_, NetworkRecoveryAction::cancelJoin(pending_->id));
    }

    if (!fresh) return advise(NetworkRecoveryReason::staleObservation);
    if (!disconnection) return advise(enabled_ ? NetworkRecoveryReason::observing : NetworkRecoveryReason::disabled);
    if (!enabled_) return advise(NetworkRecoveryReason::disabled);
    // `disconnection` is true here, which means disconnectedSince_ was set above and may be
    // dereferenced.
    if (now - *disconnectedSince_ < grace_) return advise(NetworkRecoveryReason::waitingForAutoJoin);
    if (now < nextAttemptAt_) return advise(NetworkRecoveryReason::coolingDown);

    // Pointers into approved_, in its order; the list does not change during the call. Without a
    // list of visible networks there are no candidates.
    std::vector<const std::string*> candidates;
    if (const auto& visible = observation.visibleKnownNetworkIDs) {
        for (const std::string& id : approved_) {
            if (visible->contains(id)) candidates.push_back(&id);
        }
    }
    if (candidates.empty()) return advise(NetworkRecoveryReason::noApprovedCandidate);

    const auto candidateCount = static_cast<std::int64_t>(candidates.size());
    // The index counts over the approved list but is reduced by the number visible now: with index
    // 2 and two candidates, 2 % 2 = 0 picks the first.
    NetworkJoinIntent intent{UUID::random(), *candidates[static_cast<std::size_t>(candidateIndex_ % candidateCount)],
                             now, now + timeout_};
    pending_ = intent;
    // The approved list cannot be empty here, since a candidate came from it, so the modulus is
    // not zero.
    candidateIndex_ = (candidateIndex_ + 1) % static_cast<std::int64_t>(approved_.size());
    // Counts requests up to the number of delays. With delays 10, 30, 60 the waits are 10, 30, 60,
    // and then 60 again for each further request.
    retryIndex_ = std::min<std::int64_t>(retryIndex_ + 1, static_cast<std::int64_t>(retryDelays_.size()));
    return advise(NetworkRecoveryReason::requestJoin, NetworkRecoveryAction::join(std::move(intent)));
}

// Returns false for an id that is not the pending one and then changes nothing, not even the last
// time seen. The outcome of the join is not asked for: the cooldown starts after success and
// failure alike.
bool NetworkRecoveryAdvisor::finishOperation(const UUID& id, double now) {
    if (!validTime(now) || (lastNow_ && now < *lastNow_)) invalidTime();
    if (!pending_ || pending_->id != id) return false;
    lastNow_ = now;
    pending_.reset();
    pendingCancellation_.reset();
    // The index is one ahead, as observe() raised it with the request. It can be 0 if a stable
    // period reset it while the join was pending; the first delay then applies.
    nextAttemptAt_ = now + retryDelays_[static_cast<std::size_t>(std::max<std::int64_t>(retryIndex_ - 1, 0))];
    return true;
}

}  // namespace sorvanti
