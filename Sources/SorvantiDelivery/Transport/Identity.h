#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "SorvantiSupport/Json.h"

namespace sorvanti {

// Binds a delivery data directory to one device, hotel, server and pinned trust anchor, so that
// a directory filled for one credential is never used with another. Stored as the directory's
// "identity.json". A plain value; equal when the three strings are equal and the anchors are
// both absent or both present and equal.
struct Identity {
    static constexpr const char* fileName = "identity.json";
    // Most bytes read of "identity.json".
    static constexpr std::int64_t fileLimit = 4096;

    std::string deviceID;
    std::string hotelID;
    // As stored in the credential.
    std::string serverURL;
    // Lower-case hex SHA-256 of the credential's pinned anchor; absent when none is pinned.
    std::optional<std::string> trustAnchorSHA256{};

    bool operator==(const Identity&) const = default;

    // {"deviceID", "hotelID", "serverURL", "trustAnchorSHA256"?}; the anchor left out when absent.
    JsonValue toJson() const;
    // The three strings required, the anchor absent or null for none, other keys ignored.
    // Throws JsonError.
    static Identity fromJson(const JsonObjectReader& object);

    // Binds `directory` (which must exist; its caller holds the directory's lock) to this
    // identity. When "identity.json" exists (a symbolic link followed for the test) it is read
    // with at most 4096 bytes and must decode to this identity. Otherwise the directory may hold
    // only the names in `ownEntries` (its lock file) and temporaries that an interrupted
    // delivery::save left behind, which are removed; then "identity.json" is saved. Throws
    // SyncError invalidState (another identity, a foreign entry), the errors of delivery::read
    // and delivery::save, JsonError, and posix::PosixError of listing or removing.
    void bind(const std::filesystem::path& directory, std::initializer_list<std::string_view> ownEntries) const;
};

}  // namespace sorvanti
