#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "SorvantiAudio/Assets/AssetImporter.h"
#include "SorvantiAudio/Program/HotelPlaylistAddition.h"
#include "SorvantiAudio/Program/LocalHotelProgramDefinition.h"
#include "SorvantiAudio/ReleaseStore/DownloadedHotelRelease.h"
#include "SorvantiAudio/ReleaseStore/HotelReleaseLimits.h"
#include "SorvantiAudio/ReleaseStore/HotelReleaseOperation.h"
#include "SorvantiAudio/ReleaseStore/HotelReleasePhase.h"
#include "SorvantiAudio/ReleaseStore/HotelReleaseSelection.h"
#include "SorvantiAudio/ReleaseStore/PreparedHotelRelease.h"
#include "SorvantiAudio/ReleaseStore/RegisteredHotelRelease.h"
#include "SorvantiSupport/FileLock.h"

namespace sorvanti {

// One hotel's release repository on disk, held open with an exclusive lock on its
// "writer.lock". Layout under the root (directories 0700, files 0600, all private):
//   identity.json        {"hotelID": ..., "schemaVersion": 1}, at most 4096 bytes
//   writer.lock          empty; flock(LOCK_EX | LOCK_NB) while open
//   releases/<ID>/       published releases: manifest.json and assets/<hash>-pcm48-stereo-f32-v1/
//   staging/<UUID>/      the working directory of one running operation
//   current.json         the selection, absent until the first activation
// A release ID is the lower-case SHA-256 of the release's "manifest.json". Releases are only
// ever added, by one exclusive rename of a verified staging directory; "current.json" is only
// ever replaced by one rename. Every operation removes its staging directory on every exit; a
// directory left behind by a crash stays, counts against maximumStagingEntries, and is removed
// by an operator, never by the store.
//
// Every release read, activated or re-registered is verified again in full against its
// manifest, its ID, this hotel and the limits. Errors: HotelReleaseError as each member says;
// errors of JSON decoding, asset verification (AssetImportError, posix::PosixError), programme
// preparation and the progress callback pass through unchanged. A failed operation leaves the
// store as it was, except activationUncertain and publicationUncertain, which say that the
// final rename took effect but may not be durable.
//
// Not thread-safe: one thread at a time uses an object. Across processes the writer lock admits
// one open store per directory; a second opener is refused at once, never made to wait.
class HotelReleaseStore final : public HotelReleaseWorkerStorage {
public:
    static constexpr std::int64_t manifestLimit = HotelReleaseManifest::maximumBytes;
    // Largest "identity.json" and "current.json".
    static constexpr std::int64_t documentLimit = 4096;
    // Largest asset "manifest.json" copied into a release.
    static constexpr std::int64_t assetManifestLimit = AssetImporter::largestManifestBytes;
    static constexpr std::int64_t maximumAssets = 10000;
    // One day at 48000 Hz: the longest asset a release may hold.
    static constexpr std::int64_t maximumAssetFrames = 4147200000;

    // Opens the store at `directory`, creating the directory, identity, lock file, "releases/"
    // and "staging/" when the directory is empty or holds only "writer.lock". The identity is
    // checked before and again after the lock is taken. A new identity is published through a
    // synced temporary file ".identity-write-<UUID>" and an exclusive rename; temporaries of
    // that pattern left by an open that was cut short are removed under the lock, when no
    // identity exists, before the directory is required to hold nothing but the lock file.
    // Throws invalidIdentity (hotel ID not valid; nothing touched), foreignStore (entries but no identity, or another schema
    // version; nothing written), wrongHotel, limitExceeded (identity above 4096 bytes),
    // unsafePath (a directory or "writer.lock" that is not private, a link), alreadyOpen (the
    // lock is held, here or in another process), storage(errno); JsonError for an identity
    // that does not decode. No lock is kept when it throws.
    HotelReleaseStore(const std::filesystem::path& directory, std::string hotelID, HotelReleaseLimits limits);
    // Closes.
    ~HotelReleaseStore();
    HotelReleaseStore(const HotelReleaseStore&) = delete;
    HotelReleaseStore& operator=(const HotelReleaseStore&) = delete;

    const std::string& hotelID() const { return hotelID_; }
    const HotelReleaseLimits& limits() const { return limits_; }
    // "<hash>-pcm48-stereo-f32-v1": the directory of one asset in an asset store or a release.
    static std::string assetDirectoryName(const std::string& sourceHash);

    // The standardized store directory (absolute, no "." or "..").
    const std::filesystem::path& root() const { return root_; }
    bool isOpen() const { return lock_.has_value(); }

    // Releases the writer lock; every operation then throws closed. Idempotent; never throws.
    void close() noexcept override;

    // Runs one operation with the member of its case (register: registerRelease with no
    // published manifest; rollback: rollback) and wraps the answer in the result of that case.
    // What the member throws passes through unchanged.
    HotelReleaseOperationResult perform(const HotelReleaseOperation& operation,
                                        const HotelReleaseProgress& progress) override;

    // ---- Registration ----

    // Publishes the release of `definition` over the assets of the asset store `sourceStore`
    // (asset directories "<hash>-pcm48-stereo-f32-v1"): validates the programme, checks every
    // asset, builds the canonical manifest, copies the assets into a staging directory
    // (reporting `copying` per chunk), verifies the staged release (`verifying`), and renames
    // it to "releases/<ID>" (`willPublish`). A release already published under the ID is
    // verified and returned with `reused` true; nothing is copied. Throws closed, unsafePath,
    // wrongHotel, limitExceeded (programme above 1 MiB, sizes above maximumReleaseBytes, a
    // release count at maximumReleases or a foreign entry in "releases/", a full staging area),
    // insufficientSpace, corruptRelease, invalidManifest, storage (the rename: nothing is
    // published), publicationUncertain(ID) (the rename took effect, a later sync failed).
    RegisteredHotelRelease registerRelease(const LocalHotelProgramDefinition& definition,
                                           const std::filesystem::path& sourceStore,
                                           const HotelReleaseProgress& progress = {});

    // Registers a manifest as the server published it: 1 to 16 MiB of bytes, stored verbatim
    // (so the ID is the server's SHA-256), whose decoded assets must equal what `sourceStore`
    // holds for its programme, byte for byte in canonical form (else corruptRelease). Throws
    // limitExceeded for the size, invalidManifest for a schema version other than 1, then as
    // registerRelease.
    RegisteredHotelRelease registerPublishedManifest(std::span<const std::uint8_t> manifestBytes,
                                                     const std::filesystem::path& sourceStore,
                                                     const HotelReleaseProgress& progress = {});

    // Registers the current release of `expected` with the addition's sources appended to its
    // playlist: assets the current release holds come from it, the others from
    // `incomingStore`. Nothing new to add registers nothing and returns the current release
    // with `reused` true. The selection is not changed. Throws wrongHotel (addition or
    // selection of another hotel), staleSelection (the live selection differs from `expected`,
    // before planning or after registering, in which case the release may have been
    // published), the errors of load, planning (HotelPlaylistAdditionError, ...) and
    // registerRelease.
    RegisteredHotelAddition registerAddition(const HotelPlaylistAddition& addition,
                                             const std::filesystem::path& incomingStore,
                                             const HotelReleaseSelection& expected,
                                             const HotelReleaseProgress& progress = {});

    // ---- Selection ----

    // The live selection, none before the first activation. Throws closed, unsafePath,
    // storage, limitExceeded (above 4096 bytes), corruptRelease (changed while read),
    // invalidSelection (schema version, another hotel, generation below 1, malformed IDs, a
    // previous ID equal to the current one), JsonError.
    std::optional<HotelReleaseSelection> selection() const;

    // Makes `releaseID` current if the live selection is still `expected` (none: no selection
    // yet): verifies the release in full, writes the new selection (generation + 1, the old
    // current release as previous) in a staging directory, reports `willActivate`, checks the
    // live selection again and renames it over "current.json" (exclusively when `expected` is
    // none). Activating the current release returns `expected` and writes nothing. Throws
    // closed, staleSelection (before writing or after staging), the errors of load (among them
    // invalidManifest for a malformed ID), limitExceeded (generation at its largest, full
    // staging area), insufficientSpace, storage (the rename: nothing changed),
    // activationUncertain(new selection) (the rename took effect, a later sync failed).
    HotelReleaseSelection activate(const std::string& releaseID, const std::optional<HotelReleaseSelection>& expected,
                                   const HotelReleaseProgress& progress = {});

    // Activates the previous release of `expected`, so that a second rollback returns to where
    // the first started. Throws noPreviousRelease (checked before anything else, even on a
    // closed store), then as activate.
    HotelReleaseSelection rollback(const HotelReleaseSelection& expected, const HotelReleaseProgress& progress = {});

    // ---- Verification and loading ----

    // Verifies "releases/<releaseID>" in full and returns it prepared. Throws closed,
    // unsafePath, invalidManifest (a malformed ID or manifest rule), corruptRelease (entries,
    // digests or asset manifests that do not match), limitExceeded, and what asset
    // verification and programme preparation throw. Changes nothing on disk.
    PreparedHotelRelease load(const std::string& releaseID) const;

    // The prepared current release, none without a selection. Throws as selection and load.
    std::optional<PreparedHotelRelease> loadCurrent() const;

    // Prepares the current release of `expected` for playing, with the metadata estimate
    // bounded by `limits` (checked before any asset is read) and `verifying` reported before,
    // per asset while verifying and preparing, and after. Throws closed, wrongHotel,
    // staleSelection (before or after preparing), limitExceeded, then as load.
    SelectedHotelRelease prepareSelected(const HotelReleaseSelection& expected,
                                         const HotelReleasePreparationLimits& limits,
                                         const HotelReleaseProgress& progress = {}) const;

    // ---- Download inbox ----

    // Checks that the store is open (closed, unsafePath) and installs the release waiting in
    // the request's inbox with DownloadedHotelReleaseInstaller::install over this store and its
    // root. Throws what those throw.
    DownloadedHotelReleaseReceipt installDownloaded(const DownloadedHotelReleaseRequest& request,
                                                    const std::optional<HotelReleaseSelection>& expected,
                                                    const HotelReleaseProgress& progress = {});
    // DownloadedHotelReleaseInstaller::localReceipt over this store and its root.
    std::optional<DownloadedHotelReleaseReceipt> downloadedReceipt(const DownloadedHotelReleaseRequest& request) const;

private:
    using AssetStoreFor = std::function<std::filesystem::path(const std::string& sourceHash)>;

    void requireOpen() const;
    std::filesystem::path releasesDirectory() const { return root_ / "releases"; }
    std::filesystem::path stagingDirectory() const { return root_ / "staging"; }
    void openLocked();

    RegisteredHotelRelease registerCommon(const LocalHotelProgramDefinition& definition,
                                          const AssetStoreFor& assetStoreFor,
                                          std::optional<std::span<const std::uint8_t>> publishedBytes,
                                          const HotelReleaseProgress& progress);
    // The checks of one asset directory "<assetStore>/<hash>-pcm48-stereo-f32-v1" shared by
    // registration and verification: entries, private files, then `verify` (empty:
    // AssetImporter::verified with the one-day frame limit).
    // The size of a private file; unsafePath for anything else.
    static std::int64_t privateFileSize(const std::filesystem::path& path);
    static ImportedAsset checkAsset(const std::string& sourceHash, const std::filesystem::path& assetStore,
                                    const LocalHotelProgram::AssetVerifier& verify);
    PreparedHotelRelease verifyRelease(const std::filesystem::path& directory, const std::string& releaseID,
                                       std::optional<std::int64_t> metadataLimit,
                                       const HotelReleaseProgress& progress) const;

    std::string hotelID_;
    HotelReleaseLimits limits_;
    std::filesystem::path root_;
    std::optional<FileLock> lock_;
};

}  // namespace sorvanti
