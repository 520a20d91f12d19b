#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "SorvantiSupport/Json.h"

namespace sorvanti {

// What one complete-release download pass reports: state "unassigned" (no release ID, no
// generation) when the server assigns nothing, "installed" with the release ID and generation
// now held in the download inbox otherwise. `reused` is true when the assignment was already
// installed (only acknowledged again) or the inbox already held the release. A plain value.
struct DeviceDownloadResult {
    std::string state;
    std::optional<std::string> releaseID{};
    std::optional<std::int64_t> generation{};
    bool reused = false;
    // Never set by a download pass.
    bool playbackAdopted = false;

    bool operator==(const DeviceDownloadResult&) const = default;

    // {"generation"?, "playbackAdopted", "releaseID"?, "reused", "state"}: the form callers
    // print or store; absent values left out.
    JsonValue toJson() const {
        JsonValue document = JsonValue::object();
        document["state"] = state;
        setIfPresent(document, "releaseID", releaseID);
        setIfPresent(document, "generation", generation);
        document["reused"] = reused;
        document["playbackAdopted"] = playbackAdopted;
        return document;
    }
};

}  // namespace sorvanti
