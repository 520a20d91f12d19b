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

    // How a directory is bound: the name of its identity file, the entries a new directory may
    // hold besides it (its lock file), and whether the identity file must be a private file in
    // the strict sense (regular, the real user's, one link, no group or other bits).
    struct Binding {
        std::string_view file = fileName;
        std::initializer_list<std::string_view> ownEntries = {};
        bool privateFile = false;
    };

    // Binds `directory` (which must exist; its caller holds the directory's lock) to this
    // identity. When the identity file exists (a symbolic link followed for the test) it must,
    // with `privateFile`, be a private file (SyncError invalidState; a link invalidInput), is
    // read with at most 4096 bytes and must decode to this identity. Otherwise the directory may
    // hold only the names in `ownEntries` (its lock file) and temporaries that an interrupted
    // delivery::save left behind, which are removed; then the identity file is saved. Throws
    // SyncError invalidState (another identity, a foreign entry), the errors of delivery::read
    // and delivery::save, JsonError, and posix::PosixError of listing or removing.
    void bind(const std::filesystem::path& directory, const Binding& binding) const;
    // bind() with "identity.json", not required to be strictly private.
    void bind(const std::filesystem::path& directory, std::initializer_list<std::string_view> ownEntries) const {
        bind(directory, Binding{.file = fileName, .ownEntries = ownEntries});
    }
};

}  // namespace sorvanti
