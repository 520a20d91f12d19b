#pragma once

#include <cstdint>
#include <string>

#include "SorvantiDelivery/Transport/Identity.h"
#include "SorvantiSupport/Json.h"

namespace sorvanti {

// The server's statement of which compact-complete release this device is to hold: the release,
// its generation, its manifest's exact size, its two halves (background music and chime plan)
// and four fixed policy words. The stored deployment record embeds it in the JSON form below.
// A plain value; equal when all twelve members are equal (texts compared by bytes).
struct CompactDeploymentAssignment {
    static constexpr std::int64_t largestGeneration = 9'007'199'254'740'991;  // 2^53 - 1
    static constexpr std::int64_t largestManifestBytes = 1'048'576;
    static constexpr const char* playerCapability = "sorvanti-compact-deployment-v1";
    static constexpr const char* bundleCapabilityWord = "sorvanti-compact-complete-v1";
    static constexpr const char* authorization = "explicitDeviceCompleteRelease";
    static constexpr const char* activation = "afterNativeVerificationAtSafeBoundary";

    std::int64_t schemaVersion = 0;
    std::int64_t generation = 0;
    std::int64_t manifestBytes = 0;
    std::string hotelID;
    std::string deviceID;
    std::string releaseID;
    std::string requiredPlayerCapability;
    std::string bundleCapability;
    std::string authorizationKind;
    std::string activationPolicy;
    std::string bgmReleaseID;
    std::string chimePlanSHA256;

    bool operator==(const CompactDeploymentAssignment&) const = default;

    // All twelve members.
    JsonValue toJson() const;
    // All twelve members required with their JSON types (integers within 64 bits), other members
    // ignored; no value is checked. Throws JsonError.
    static CompactDeploymentAssignment fromJson(const JsonObjectReader& object);

    // Throws SyncError(integrity) at the first broken rule, in this order: schema 1; generation
    // 1 ... 2^53 - 1; manifest bytes 1 ... 1 MiB; the identity's hotel, then its device; the
    // release ID, the BGM release ID and the chime plan digest each 64 lower-case hex digits;
    // the four policy words. Only the identity's device and hotel are compared. Pure.
    void validate(const Identity& identity) const;
};

}  // namespace sorvanti
