#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "SorvantiDelivery/Deployment/CompactDeploymentRecord.h"
#include "SorvantiSupport/Json.h"
#include "SorvantiSupport/Uuid.h"

namespace sorvanti {

// What the player saved once it had played a compact deployment on the native output and
// observed its own output clock there: the record it played, the run and output epoch, the frame
// through which and the time at which it observed it. It never claims that sound was heard. A
// plain value; equal when all eight members are equal.
struct CompactDeploymentActivation {
    static constexpr std::int64_t largestFrame = 9'007'199'254'740'991;  // 2^53 - 1
    static constexpr std::size_t observedAtLimit = 40;

    std::int64_t schemaVersion = 0;
    CompactDeploymentRecord record;
    UUID runID;
    UUID outputEpoch;
    std::int64_t observedThroughFrame = 0;
    std::string observedAtUTC;
    // "muted" or "audio".
    std::string outputMode;
    bool acousticOutputConfirmed = false;

    bool operator==(const CompactDeploymentActivation&) const = default;

    // The eight members, UUIDs in upper case.
    JsonValue toJson() const;
    // The eight members required (UUIDs in either letter case), other members ignored. Throws
    // JsonError (a UUID that does not parse is wrongType). Checks no rule.
    static CompactDeploymentActivation fromJson(const JsonObjectReader& object);

    // Throws SyncError(integrity) unless: schema 1; frame 1 ... 2^53 - 1; observedAtUTC at most
    // 40 bytes, ending in "Z", a whole-second UTC date-time; outputMode "muted" or "audio"
    // (exact case); acousticOutputConfirmed false. Pure.
    void validateObservation() const;
};

// The report of one activation to the server, and what "activation-acknowledged.json" keeps once
// the server acknowledged it. A plain value; equal when all twelve members are equal.
struct CompactActivationReceipt {
    std::int64_t schemaVersion = 1;
    std::int64_t generation = 0;
    std::string releaseID;
    std::int64_t localRevision = 0;
    std::string storeIdentitySHA256;
    std::string state = "nativeOutputObserved";
    UUID runID;
    UUID outputEpoch;
    std::int64_t observedThroughFrame = 0;
    std::string observedAtUTC;
    std::string outputMode;
    bool acousticOutputConfirmed = false;

    bool operator==(const CompactActivationReceipt&) const = default;

    // The receipt the report sends for `activation`.
    static CompactActivationReceipt of(const CompactDeploymentActivation& activation);

    JsonValue toJson() const;
    // The twelve members required, others ignored. Throws JsonError.
    static CompactActivationReceipt fromJson(const JsonObjectReader& object);
};

// What one activation report came to.
struct CompactActivationReportResult {
    static constexpr const char* noSavedActivation = "noSavedCompactActivation";
    static constexpr const char* acknowledgedState = "compactActivationAcknowledged";
    static constexpr const char* pendingState = "compactActivationReportPending";

    std::string state;
    // True only with "compactActivationAcknowledged".
    bool acknowledged = false;
    // The reported generation; absent only without a saved activation.
    std::optional<std::int64_t> generation{};

    bool operator==(const CompactActivationReportResult&) const = default;

    // {"acknowledged", "acousticOutputConfirmed": false, "generation"?, "state"}.
    JsonValue toJson() const;
    // "state" and "acknowledged" required, "generation" optional; "acousticOutputConfirmed" is
    // not read. Throws JsonError.
    static CompactActivationReportResult fromJson(const JsonObjectReader& object);
};

}  // namespace sorvanti
