#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "SorvantiAudio/ReleaseStore/DownloadedHotelRelease.h"
#include "SorvantiAudio/ReleaseStore/HotelReleaseSelection.h"
#include "SorvantiSupport/Json.h"

namespace sorvanti {

// The server's statement of which complete release the device must hold: hotel, generation
// (the server's counter for this device), release ID (lower-case hex SHA-256 of the release's
// "manifest.json"), the manifest's exact size and the programme schema. It is the record the
// player's inbox installer reads back, so both sides share one definition and one JSON form.
using Assignment = DownloadedHotelAssignment;

// "installed-record.json": the assignment installed last and the inbox store selection its
// activation produced. A plain value compared field by field.
struct Installed {
    Assignment assignment;
    HotelReleaseSelection selection;

    bool operator==(const Installed&) const = default;

    // {"assignment", "selection"}.
    JsonValue toJson() const;
    // Both keys required, other keys ignored. Throws JsonError.
    static Installed fromJson(const JsonObjectReader& object);
};

// "pending.json": the assignment being installed and the inbox store selection read just before
// (absent when the store had never activated a release). A plain value compared field by field.
struct Pending {
    Assignment assignment;
    std::optional<HotelReleaseSelection> expected{};

    bool operator==(const Pending&) const = default;

    // {"assignment", "expected"?}; "expected" left out when absent.
    JsonValue toJson() const;
    // "assignment" required, "expected" absent or null for none, other keys ignored. Throws
    // JsonError.
    static Pending fromJson(const JsonObjectReader& object);
};

// The paths of a receiver data root, the device's download inbox:
//   sync.lock               empty; locked exclusively for the whole of a receive cycle
//   identity.json           Identity binding the root to a device, hotel, server and anchor
//   installed/              the inbox release store
//   installed-record.json   Installed
//   pending.json            Pending, only while an installation is unfinished
//   downloads/<releaseID>/  manifest.json and assets/<sourceSHA256>-<importer version>/ with
//                           original, playback.caf and manifest.json; never removed
// A plain value; any thread.
struct ReceiverLayout {
    // Most bytes read of the installed and pending records, and of a release manifest.
    static constexpr std::int64_t recordLimit = 16384;
    static constexpr std::int64_t manifestLimit = 16777216;
    static constexpr const char* lockName = "sync.lock";

    std::filesystem::path root;

    std::filesystem::path lock() const { return root / lockName; }
    std::filesystem::path identity() const;
    std::filesystem::path store() const { return root / "installed"; }
    std::filesystem::path record() const { return root / "installed-record.json"; }
    std::filesystem::path pending() const { return root / "pending.json"; }
    std::filesystem::path downloads() const { return root / "downloads"; }
    std::filesystem::path release(const std::string& releaseID) const { return downloads() / releaseID; }
    std::filesystem::path manifest(const std::string& releaseID) const { return release(releaseID) / "manifest.json"; }
    std::filesystem::path assets(const std::string& releaseID) const { return release(releaseID) / "assets"; }
    // downloads/<releaseID>/assets/<sourceSHA256>-<importer version>.
    std::filesystem::path asset(const std::string& releaseID, const std::string& sourceSHA256) const;
};

}  // namespace sorvanti
