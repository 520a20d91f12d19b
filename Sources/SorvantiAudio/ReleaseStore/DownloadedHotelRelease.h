#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "SorvantiAudio/ReleaseStore/HotelReleasePhase.h"
#include "SorvantiAudio/ReleaseStore/HotelReleaseSelection.h"
#include "SorvantiSupport/Json.h"

namespace sorvanti {

class HotelReleaseStore;

// What the player asks of its download inbox: the inbox directory and the device and server the
// inbox must have been filled for. A validated value; any thread.
class DownloadedHotelReleaseRequest {
public:
    static constexpr std::size_t maximumInboxPathBytes = 16384;
    static constexpr std::size_t maximumServerURLBytes = 2048;

    // Stores the inbox standardised (absolute, no "." or ".." segments). Throws HotelReleaseError
    // invalidIdentity unless the inbox path is not empty and its standardised form is at most
    // 16384 bytes, the device ID is valid (HotelReleaseFiles::validID) and the server URL has 1
    // to 2048 bytes.
    DownloadedHotelReleaseRequest(const std::filesystem::path& inbox, std::string deviceID, std::string serverURL);

    const std::filesystem::path& inbox() const { return inbox_; }
    const std::string& deviceID() const { return deviceID_; }
    const std::string& serverURL() const { return serverURL_; }

    friend bool operator==(const DownloadedHotelReleaseRequest&, const DownloadedHotelReleaseRequest&) = default;

private:
    std::filesystem::path inbox_;
    std::string deviceID_;
    std::string serverURL_;
};

// One server assignment of a complete release, as the inbox records it. Rules are checked by
// the installer, not here.
struct DownloadedHotelAssignment {
    std::string hotelID{};
    std::int64_t generation = 0;
    std::string releaseID{};
    // The exact size of the release's "manifest.json".
    std::int64_t manifestBytes = 0;
    std::int64_t programSchema = 0;

    friend bool operator==(const DownloadedHotelAssignment&, const DownloadedHotelAssignment&) = default;

    // {"generation", "hotelID", "manifestBytes", "programSchema", "releaseID"}.
    JsonValue toJson() const;
    // Requires the five keys with their JSON types; ignores others. Throws JsonError.
    static DownloadedHotelAssignment fromJson(const JsonObjectReader& object);
};

// The receipt of a completed installation ("downloaded-publication.json"): which assignment the
// live selection came from.
struct DownloadedHotelReleaseReceipt {
    std::string deviceID{};
    std::string serverURL{};
    DownloadedHotelAssignment assignment{};
    // The store's selection the installation produced.
    HotelReleaseSelection selection{};

    friend bool operator==(const DownloadedHotelReleaseReceipt&, const DownloadedHotelReleaseReceipt&) = default;

    // {"assignment", "deviceID", "selection", "serverURL"}.
    JsonValue toJson() const;
    // Compact, keys sorted, slashes raw.
    std::string encoded() const;
    // Requires the four keys (and those of the records inside) with their JSON types; ignores
    // others. Throws JsonError.
    static DownloadedHotelReleaseReceipt decode(std::string_view bytes);
};

// Installs the release that the device transport left in a download inbox into the player's
// release store, surviving a crash at any step. Files beside the store (its root):
//   downloaded-pending.json      {"assignment", "deviceID", "expected"?, "serverURL"}: written
//                                before an activation, removed once its receipt is written
//   downloaded-publication.json  the DownloadedHotelReleaseReceipt of the last installation
//   .download-write-<UUID>       the temporary file of one record write
// The inbox (read only, no lock taken): "identity.json" {"deviceID", "hotelID", "serverURL"},
// "installed-record.json" {"assignment", "selection"} and the inbox's own release store
// "installed" holding "releases/<release ID>/" with "manifest.json" and "assets/".
//
// A pending record left by an interrupted run is settled against the live selection first:
// an activation that took effect is recorded, one that did not is retried. Records are read with
// at most 16384 bytes, the manifest with at most 16 MiB; records are written compactly with
// sorted keys through a synced temporary file renamed over the target, and the root is synced.
// The installer never removes a publication record.
//
// Stateless. Runs on the caller's thread while the caller holds the store open (its writer lock
// keeps other writers out).
class DownloadedHotelReleaseInstaller {
public:
    DownloadedHotelReleaseInstaller() = delete;

    static constexpr std::int64_t recordLimit = 16384;
    static constexpr std::int64_t manifestLimit = 16777216;
    // The metadata bound of the playing release prepared for the hand-off check.
    static constexpr std::int64_t playingMetadataLimit = 2097152;

    // The receipt of the installation that produced the live selection; none while a pending
    // record exists or when there is no publication record. Reads only. Throws the store's
    // selection errors (closed), the read and decoding errors of the record, foreignStore
    // (device, server or hotel of the receipt not matching), invalidManifest (its assignment
    // breaks the rules), staleSelection (no live selection, or another than the receipt's),
    // unsafePath (a record that is not a private file).
    static std::optional<DownloadedHotelReleaseReceipt> localReceipt(const DownloadedHotelReleaseRequest& request,
                                                                     const HotelReleaseStore& store,
                                                                     const std::filesystem::path& root);

    // Installs the inbox's release, or confirms that it is installed, and returns its receipt.
    // `expected` is the selection the caller believes live (none: no selection yet); `progress`
    // receives the phases of registration and activation and `willActivate` once before the
    // pending record is written. Throws HotelReleaseError invalidIdentity, foreignStore,
    // invalidManifest, corruptRelease, invalidSelection, staleSelection, unsafePath, storage
    // (as the table of the installer's failures says), HotelReleaseHandoffError
    // unsupportedChange for a target that is not append only (after it was registered; the
    // selection is unchanged), and passes through the errors of reads, JSON decoding, the store
    // operations, the hand-off draft, removing the pending record (posix::PosixError) and
    // `progress`.
    static DownloadedHotelReleaseReceipt install(const DownloadedHotelReleaseRequest& request,
                                                 const std::optional<HotelReleaseSelection>& expected,
                                                 HotelReleaseStore& store, const std::filesystem::path& root,
                                                 const HotelReleaseProgress& progress = {});
};

}  // namespace sorvanti
