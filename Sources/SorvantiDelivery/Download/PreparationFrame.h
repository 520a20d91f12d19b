#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "SorvantiAudio/Packages/CompleteReleaseFile.h"
#include "SorvantiAudio/ReleaseStore/HotelReleaseFiles.h"
#include "SorvantiDelivery/Download/DeviceDownloadResult.h"
#include "SorvantiDelivery/Transport/Credential.h"
#include "SorvantiDelivery/Transport/DeliveryFiles.h"
#include "SorvantiDelivery/Transport/Identity.h"
#include "SorvantiDelivery/Transport/PrivateDocuments.h"
#include "SorvantiDelivery/Transport/Receiver.h"
#include "SorvantiDelivery/Transport/SyncError.h"
#include "SorvantiSupport/CancelToken.h"
#include "SorvantiSupport/FileLock.h"

#include <unistd.h>

// The one-shot preparation download, shared by its three kinds (complete, compact,
// compact-complete), and the read-back of a published preparation. Internal to Download/: the
// kinds' own files instantiate the templates with their kind traits.
//
// A kind is a class with:
//   using Offer     a record with releaseID, manifestBytes, operator== over every field,
//                   toJson() (the "prepared-record.json" content) and, for read-backs,
//                   static fromJson() and validate(hotelID, releaseID) throwing integrity
//   using Manifest  the package manifest: static decode(text), validate(hotelID) returning the
//                   declared total, files (CompleteReleaseFile in manifest order)
//   identityFile    the root's identity file name
//   strict          the strict file checks of the compact kinds
//   allowList       (strict) every name the root may hold: an array of string_view
//   state           the result's state word
//   checksPublishedManifestSize  whether the end of a run compares the published manifest's
//                   size with the offer
//   Offer offer(Receiver&, const std::string& releaseID, const CancelToken&) const
//   std::string filePrefix(const std::string& releaseID) const   ends with "/"
//   FetchFlags flags() const
//   static load(directory, releaseID, hotelID, const CancelToken&)   the package loader; its
//                   result has manifest()
//   static void checkTree(directory, const Manifest&)   (strict) the tree check
namespace sorvanti::preparation {

namespace fs = std::filesystem;

// Limits of a preparation root.
inline constexpr std::int64_t entryLimit = 31;
inline constexpr std::int64_t rootByteLimit = 8'589'934'592;
inline constexpr std::int64_t manifestLimit = 1'048'576;
inline constexpr std::int64_t recordLimit = 4096;
inline constexpr std::int64_t offerLimit = 16384;

struct FetchFlags {
    bool compact = false;
    bool compactComplete = false;
    bool compactDeployment = false;
};

// The entries of a preparation root.
struct Layout {
    static constexpr const char* lockName = "sync.lock";
    static constexpr const char* recordName = "prepared-record.json";

    fs::path root;

    fs::path lock() const { return root / lockName; }
    fs::path downloads() const { return root / "downloads"; }
    fs::path prepared() const { return root / "prepared"; }
    fs::path record() const { return root / recordName; }
    fs::path staging(const std::string& releaseID) const { return downloads() / releaseID; }
    fs::path published(const std::string& releaseID) const { return prepared() / releaseID; }
};

[[noreturn]] inline void fail(SyncError::Case errorCase) { throw SyncError(errorCase); }

inline std::string_view textOf(const std::vector<std::uint8_t>& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Entry step: the credential file (basic: invalidInput unless the real user's and without group
// or other bits; strict: invalidState unless a private file), read and decoded.
Credential readCredential(const fs::path& path, bool strict);

// The root's lock (strict: the lock file must be a private file); invalidState when taken.
FileLock lockRoot(const Layout& layout, bool strict);

// Removes leftover save() temporaries, binds the root to `identity` through `identityFile` and,
// with an allow-list, requires every root entry on it (invalidState).
void bindRoot(const Layout& layout, const Identity& identity, std::string_view identityFile, bool strict,
              std::span<const std::string_view> allowList);

// Room for a new staging tree: "downloads" (unless the release's tree exists) and "prepared"
// each hold at most 31 entries, else capacity.
void requireStagingRoom(const Layout& layout, const std::string& releaseID);

// The root's usage plus `total` within 8 GiB, and free space for `total` (capacity).
void requireSpace(const fs::path& root, std::int64_t total);

// The leading parts of a "/"-separated path, each joined with "/" ("a/b/c": "a", "a/b").
std::vector<std::string> parentsOf(std::string_view path);

// Creates the parent directories of `path` below `tree` (0700), each required private
// (invalidInput).
void createParents(const fs::path& tree, std::string_view path);

// fsync of the tree and every parent directory of the files, deepest first (invalidState).
void syncStaged(const fs::path& tree, const std::vector<CompleteReleaseFile>& files);

// Exclusive rename of the staging tree to "prepared/<releaseID>", then both directories synced
// (invalidState).
void publish(const Layout& layout, const std::string& releaseID);

// Every entry below `directory`, walked without following links: a name in `directories` must
// pass delivery::directory (invalidInput), any other name must be in `files` (integrity) and a
// private file (a link invalidInput, else invalidState). An unreadable directory is
// invalidState. Entries need not exist.
void checkTree(const fs::path& directory, const std::set<std::string>& directories,
               const std::set<std::string>& files);

// Read-back: lstat of a directory that is not a link (invalidInput) and private (invalidState).
void requirePrivateDirectory(const fs::path& path);

// The kinds' offer request: GET `path` with the flags, at most 16384 bytes, parsed as an object.
JsonObjectReader requestOffer(Receiver& receiver, const std::string& path, const FetchFlags& flags,
                              const CancelToken& cancel);

// A kind's offer poll: requestOffer, decoded by the offer's fromJson (JsonError passes through)
// and checked against the credential's hotel and the release ID asked for.
template <typename Offer>
Offer pollOffer(Receiver& receiver, const std::string& offers, const std::string& releaseID, const FetchFlags& flags,
                const CancelToken& cancel) {
    const Offer offer = Offer::fromJson(requestOffer(receiver, offers + releaseID, flags, cancel));
    offer.validate(receiver.credential().hotelID, releaseID);
    return offer;
}

inline void fetch(Receiver& receiver, const std::string& path, const fs::path& to, std::int64_t bytes,
                  const std::string& hash, const FetchFlags& flags, const CancelToken& cancel) {
    receiver.fetch(path, to, bytes, hash, flags.compact, flags.compactComplete, flags.compactDeployment, cancel);
}

// The frame: one preparation of `releaseID` on the receiver's root. Steps as numbered below.
template <typename Kind>
DeviceDownloadResult run(Receiver& receiver, const Kind& kind, const std::string& releaseID,
                         const CancelToken& cancel) {
    using Offer = typename Kind::Offer;
    using Manifest = typename Kind::Manifest;
    // 1-5: arguments, root, lock, identity.
    if (!HotelReleaseFiles::validHash(releaseID)) fail(SyncError::Case::invalidInput);
    cancel.throwIfCancelled();
    const Layout layout{receiver.root()};
    delivery::directory(layout.root);
    const FileLock lock = lockRoot(layout, Kind::strict);
    bindRoot(layout, receiver.identity(), Kind::identityFile, Kind::strict, Kind::allowList);
    const std::string& hotelID = receiver.credential().hotelID;

    // 6-7: the first offer, the two directories.
    const Offer first = kind.offer(receiver, releaseID, cancel);
    delivery::directory(layout.downloads());
    delivery::directory(layout.prepared());

    const fs::path published = layout.published(releaseID);
    const bool reused = delivery::exists(published);
    if (reused) {
        // 8: a published release is only verified again.
        if constexpr (Kind::strict) {
            delivery::directory(published);
            const auto loaded = Kind::load(published, releaseID, hotelID, cancel);
            Kind::checkTree(published, loaded.manifest());
        } else {
            (void)Kind::load(published, releaseID, hotelID, cancel);
        }
    } else {
        // 9: room, the staging tree (an existing one is continued).
        requireStagingRoom(layout, releaseID);
        const fs::path staging = layout.staging(releaseID);
        delivery::directory(staging);
        if constexpr (Kind::strict) (void)delivery::usage(layout.root);

        // 10: the manifest, byte-exact before it is parsed.
        const std::string prefix = kind.filePrefix(releaseID);
        const FetchFlags flags = kind.flags();
        const fs::path manifestFile = staging / "manifest.json";
        if constexpr (Kind::strict) {
            if (delivery::exists(manifestFile)) delivery::requirePrivateFile(manifestFile, SyncError::Case::invalidState);
        }
        fetch(receiver, prefix + "manifest.json", manifestFile, first.manifestBytes, releaseID, flags, cancel);
        const Manifest manifest = Manifest::decode(textOf(delivery::read(manifestFile, manifestLimit)));
        const std::int64_t total = manifest.validate(hotelID);
        if constexpr (Kind::strict) Kind::checkTree(staging, manifest);

        // 11-12: space, then the files in manifest order.
        requireSpace(layout.root, total);
        for (const CompleteReleaseFile& file : manifest.files) {
            cancel.throwIfCancelled();
            createParents(staging, file.path);
            fetch(receiver, prefix + file.path, staging / file.path, file.bytes, file.sha256, flags, cancel);
        }

        // 13-16: verify, poll again, sync, publish.
        (void)Kind::load(staging, releaseID, hotelID, cancel);
        if (kind.offer(receiver, releaseID, cancel) != first) fail(SyncError::Case::staleAssignment);
        cancel.throwIfCancelled();
        syncStaged(staging, manifest.files);
        publish(layout, releaseID);
    }

    // 17: the final poll, then the record of this run.
    if (kind.offer(receiver, releaseID, cancel) != first) fail(SyncError::Case::staleAssignment);
    if constexpr (Kind::checksPublishedManifestSize) {
        if (delivery::info(published / "manifest.json").size != first.manifestBytes) fail(SyncError::Case::integrity);
    }
    if constexpr (Kind::strict) {
        if (delivery::exists(layout.record())) delivery::requirePrivateFile(layout.record(), SyncError::Case::invalidState);
    }
    delivery::save(delivery::encoded(first.toJson()), layout.record());
    return {.state = Kind::state, .releaseID = releaseID, .reused = reused};
}

// The entry of a kind: the credential file, a receiver on the standardised root, the frame.
template <typename Kind>
DeviceDownloadResult enter(const fs::path& credentialURL, const fs::path& root, const std::string& releaseID,
                           const CancelToken& cancel,
                           DeviceDownloadResult (Receiver::*operation)(const std::string&, const CancelToken&)) {
    Credential credential = readCredential(credentialURL, Kind::strict);
    Receiver receiver(std::move(credential), HotelReleaseFiles::standardized(root));
    return (receiver.*operation)(releaseID, cancel);
}

// Reads back the release the root's record names, without lock and network (strict kinds);
// `loading` goes to the kind's loader after the release's identity and the cancellation.
template <typename Kind, typename... Loading>
auto readBack(const fs::path& rootPath, const std::string& hotelID, const std::string& deviceID,
              const std::string& serverURL, const CancelToken& cancel, Loading... loading) {
    using Offer = typename Kind::Offer;
    const Layout layout{HotelReleaseFiles::standardized(rootPath)};
    requirePrivateDirectory(layout.root);
    const fs::path identityFile = layout.root / Kind::identityFile;
    delivery::requirePrivateFile(identityFile, SyncError::Case::invalidState);
    delivery::requirePrivateFile(layout.record(), SyncError::Case::invalidState);
    const Identity identity =
        Identity::fromJson(JsonObjectReader::parse(textOf(delivery::read(identityFile, Identity::fileLimit))));
    // The anchor is not compared: a renewed pin keeps the preparation readable.
    if (identity.hotelID != hotelID || identity.deviceID != deviceID || identity.serverURL != serverURL) {
        fail(SyncError::Case::invalidState);
    }
    const Offer record =
        Offer::fromJson(JsonObjectReader::parse(textOf(delivery::read(layout.record(), recordLimit))));
    record.validate(hotelID, record.releaseID);
    requirePrivateDirectory(layout.prepared());
    const fs::path published = layout.published(record.releaseID);
    requirePrivateDirectory(published);
    if (delivery::info(published / "manifest.json").size != record.manifestBytes) fail(SyncError::Case::integrity);
    auto loaded = Kind::load(published, record.releaseID, hotelID, cancel, loading...);
    Kind::checkTree(published, loaded.manifest());
    return loaded;
}

}  // namespace sorvanti::preparation
