#pragma once

#include <cstdint>
#include <string>

#include "SorvantiSupport/Json.h"

namespace sorvanti {

// The server's compact deployment assignment: which compact-complete release a device is to
// hold, its generation, the size of its manifest, the two halves it is made of and four fixed
// policy words. A plain value; equal when all twelve members are equal (texts by bytes).
struct CompactDeploymentAssignment {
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

    // All twelve members, always.
    JsonValue json() const;
    // All twelve members required with their JSON types (integers exact), other members
    // ignored. Checks no value. Throws JsonError.
    static CompactDeploymentAssignment fromJson(const JsonObjectReader& object);
};

}  // namespace sorvanti
