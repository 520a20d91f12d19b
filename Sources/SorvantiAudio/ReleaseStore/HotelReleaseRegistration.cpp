/*
 * Builds a release from a programme definition and asset directories and publishes it under the
 * hash of its manifest. The public methods differ in where each asset is read from and in whether
 * the manifest bytes are given; they meet in registerCommon, which an addition with nothing new
 * skips. There the sources are checked and the ID computed before anything is written, then the
 * files are copied to staging, the copy is verified and one rename publishes it. That order keeps
 * a release that failed a check out of the releases directory.
 */
#include <algorithm>
#include <map>
#include <set>

#include "SorvantiAudio/ReleaseStore/HotelReleaseFiles.h"
#include "SorvantiAudio/ReleaseStore/HotelReleaseStaging.h"
#include "SorvantiAudio/ReleaseStore/HotelReleaseStore.h"
#include "SorvantiSupport/CheckedMath.h"

namespace sorvanti {
namespace {

using Case = HotelReleaseError::Case;

[[noreturn]] void fail(Case errorCase) { throw HotelReleaseError(errorCase); }

// Adds one size to a running total and refuses a negative size, a sum that cannot be formed or one
// above the maximum. With a maximum of 100, 90 + 10 is accepted and 90 + 20 throws limitExceeded.
std::int64_t addWithin(std::int64_t total, std::int64_t size, std::int64_t maximum) {
    const std::optional<std::int64_t> sum = checked::add(total, size);
    if (size < 0 || !sum || *sum > maximum) fail(Case::limitExceeded);
    return *sum;
}

// A view of the same memory, not a copy, so the bytes must outlive it.
std::string_view textOf(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// One asset of the release being built: where it comes from and what it holds.
struct CheckedAsset {
    std::filesystem::path sourceDirectory;
    AssetManifest manifest;
    std::int64_t manifestBytes = 0;
};

}  // namespace

RegisteredHotelRelease HotelReleaseStore::registerRelease(const LocalHotelProgramDefinition& definition,
                                                          const std::filesystem::path& sourceStore,
                                                          const HotelReleaseProgress& progress) {
    return registerCommon(definition, [&sourceStore](const std::string&) { return sourceStore; }, std::nullopt,
                          progress);
}

RegisteredHotelRelease HotelReleaseStore::registerPublishedManifest(std::span<const std::uint8_t> manifestBytes,
                                                                    const std::filesystem::path& sourceStore,
                                                                    const HotelReleaseProgress& progress) {
    requireOpen();
    // Checked before decoding, so an oversized manifest is never parsed.
    if (manifestBytes.empty() || static_cast<std::int64_t>(manifestBytes.size()) > manifestLimit) {
        fail(Case::limitExceeded);
    }
    const HotelReleaseManifest published = HotelReleaseManifest::decode(textOf(manifestBytes));
    // registerCommon builds manifests of schema version 1 only, so another version is refused here
    // with an error of its own.
    if (published.schemaVersion != 1) fail(Case::invalidManifest);
    // Only the programme is taken from the decoded manifest. The raw bytes go along so that
    // registerCommon can compare the asset list with what the store really holds.
    return registerCommon(published.program, [&sourceStore](const std::string&) { return sourceStore; },
                          manifestBytes, progress);
}

RegisteredHotelAddition HotelReleaseStore::registerAddition(const HotelPlaylistAddition& addition,
                                                            const std::filesystem::path& incomingStore,
                                                            const HotelReleaseSelection& expected,
                                                            const HotelReleaseProgress& progress) {
    requireOpen();
    if (addition.hotelID() != hotelID_ || expected.hotelID != hotelID_) fail(Case::wrongHotel);
    // An empty selection differs from every value, so a store without a selection fails here too.
    if (selection() != expected) fail(Case::staleSelection);
    const PreparedHotelRelease current = load(expected.currentReleaseID);
    HotelPlaylistAdditionPlan plan = addition.plan(current);

    // The answer when the plan adds no source: the current release itself, already verified by
    // load. Otherwise registerCommon's result replaces it.
    RegisteredHotelRelease registered{.releaseID = current.releaseID(),
                                      .reused = true,
                                      .assetCount = static_cast<std::int64_t>(current.manifest().assets.size())};
    if (!plan.addedSourceHashes.empty()) {
        std::set<std::string> held;
        for (const AssetManifest& asset : current.manifest().assets) held.insert(asset.sourceSHA256);
        const std::filesystem::path currentAssets = releasesDirectory() / current.releaseID() / "assets";
        // A hash the current release holds is read from there even if the incoming store has it as
        // well, so the incoming store needs to supply just the new assets.
        registered = registerCommon(
            plan.definition,
            [&](const std::string& hash) { return held.contains(hash) ? currentAssets : incomingStore; },
            std::nullopt, progress);
    }
    // Checked again because copying and verifying take time; the result hands `expected` on as the
    // selection it was built from.
    if (selection() != expected) fail(Case::staleSelection);
    return RegisteredHotelAddition{.release = registered,
                                   .expectedSelection = expected,
                                   .playlistID = addition.expectedPlaylistID(),
                                   .addedSourceHashes = std::move(plan.addedSourceHashes)};
}

// Shared path of the registrations. Without `publishedBytes` the manifest stored is the one built
// here; with them, those bytes are stored once their content matches the one built here.
RegisteredHotelRelease HotelReleaseStore::registerCommon(const LocalHotelProgramDefinition& definition,
                                                         const AssetStoreFor& assetStoreFor,
                                                         std::optional<std::span<const std::uint8_t>> publishedBytes,
                                                         const HotelReleaseProgress& progress) {
    requireOpen();
    if (definition.hotelID != hotelID_) fail(Case::wrongHotel);
    if (static_cast<std::int64_t>(writeJson(definition.toJson()).size()) > HotelReleaseManifest::maximumProgramBytes) {
        fail(Case::limitExceeded);
    }

    // Validating the programme verifies the assets its schedules use; the asset checks below
    // take those results rather than reading every byte of the same directories again.
    std::map<std::filesystem::path, ImportedAsset> verified;
    // The cache key is the directory alone. That is enough because the directory name contains the
    // hash, so one directory never stands for two hashes.
    const LocalHotelProgram::AssetVerifier verifyOnce = [&verified](const std::filesystem::path& directory,
                                                                   const std::string& hash) {
        if (const auto found = verified.find(directory); found != verified.end()) return found->second;
        ImportedAsset asset = AssetImporter::verified(directory, hash, maximumAssetFrames, true);
        verified.emplace(directory, asset);
        return asset;
    };
    (void)LocalHotelProgram::prepare(
        definition, nullptr,
        [&assetStoreFor](const std::string& hash) { return assetStoreFor(hash) / assetDirectoryName(hash); },
        verifyOnce);

    // The set drops repeats across playlists and sorts: playlists {b, a} and {b} give a, b. The
    // manifest lists assets in this order, so the ID does not depend on the order of the
    // playlists' assets here. Playlists that no schedule uses are included as well.
    std::set<std::string> hashes;
    for (const LocalPlaylistDefinition& playlist : definition.playlists) {
        hashes.insert(playlist.sourceHashes.begin(), playlist.sourceHashes.end());
    }
    std::vector<CheckedAsset> assets;
    std::int64_t total = 0;
    for (const std::string& hash : hashes) {
        const std::filesystem::path store = assetStoreFor(hash);
        const ImportedAsset imported = checkAsset(hash, store, verifyOnce);
        const std::int64_t manifestBytes = privateFileSize(imported.directory / "manifest.json");
        // These are the three files copied per asset below, so the total covers what staging will
        // hold.
        for (const std::int64_t size : {imported.manifest.sourceBytes, imported.manifest.pcmBytes, manifestBytes}) {
            total = addWithin(total, size, limits_.maximumReleaseBytes());
        }
        assets.push_back(CheckedAsset{imported.directory, imported.manifest, manifestBytes});
    }

    HotelReleaseManifest built{.schemaVersion = 1, .program = definition, .assets = {}};
    for (const CheckedAsset& asset : assets) built.assets.push_back(asset.manifest);
    std::string manifestText = built.encoded();
    if (publishedBytes) {
        // Both sides are encoded the same way before comparing, so a difference in formatting
        // alone passes while a different asset list does not. The bytes as given are then kept,
        // since the ID is their hash.
        if (HotelReleaseManifest::decode(textOf(*publishedBytes)).encoded() != manifestText) {
            fail(Case::corruptRelease);
        }
        manifestText.assign(textOf(*publishedBytes));
    }
    const std::vector<std::uint8_t> manifestBytes(manifestText.begin(), manifestText.end());
    const std::string releaseID = HotelReleaseFiles::hash(manifestBytes);
    if (static_cast<std::int64_t>(manifestBytes.size()) > manifestLimit) fail(Case::limitExceeded);
    total = addWithin(total, static_cast<std::int64_t>(manifestBytes.size()), limits_.maximumReleaseBytes());
    const RegisteredHotelRelease result{
        .releaseID = releaseID, .reused = false, .assetCount = static_cast<std::int64_t>(assets.size())};

    const std::filesystem::path published = releasesDirectory() / releaseID;
    // Returning here comes before the release count, free space and staging checks, so a release
    // already published can be registered again in a full store.
    if (HotelReleaseFiles::info(published)) {
        (void)load(releaseID);
        return RegisteredHotelRelease{.releaseID = releaseID, .reused = true, .assetCount = result.assetCount};
    }

    const std::set<std::string> releases = HotelReleaseFiles::names(releasesDirectory());
    // With a maximum of 5, four releases leave room for one more and five do not.
    if (static_cast<std::int64_t>(releases.size()) >= limits_.maximumReleases() ||
        !std::all_of(releases.begin(), releases.end(), HotelReleaseFiles::validHash)) {
        fail(Case::limitExceeded);
    }
    const auto reserve = static_cast<std::uint64_t>(limits_.reserveFreeBytes());
    HotelReleaseFiles::space(root_, static_cast<std::uint64_t>(total), reserve);

    const HotelReleaseStaging staging(stagingDirectory(), limits_.maximumStagingEntries());
    const std::filesystem::path stagedAssets = staging.path() / "assets";
    HotelReleaseFiles::directory(stagedAssets);
    // Calling an empty std::function throws, so an absent callback is tested for first.
    const std::function<void()> copying = [&progress] {
        if (progress) progress(HotelReleasePhase::copying);
    };
    for (const CheckedAsset& asset : assets) {
        const std::filesystem::path target = stagedAssets / assetDirectoryName(asset.manifest.sourceSHA256);
        HotelReleaseFiles::directory(target);
        for (const char* name : {"original", "playback.caf", "manifest.json"}) {
            const std::filesystem::path source = asset.sourceDirectory / name;
            const std::int64_t lstatSize = privateFileSize(source);
            const std::string file = name;
            // For the two audio files the size is the one the verified manifest states, not the
            // one on disk now.
            const std::int64_t size = file == "original"       ? asset.manifest.sourceBytes
                                      : file == "playback.caf" ? asset.manifest.pcmBytes
                                                               : lstatSize;
            // The source's manifest.json is measured anew here and may have grown since the total
            // was formed, so its limits are checked again.
            if (size > total || (file == "manifest.json" && size > assetManifestLimit)) fail(Case::limitExceeded);
            // Repeated for each file, as other writers may have used up space since the check of
            // the whole total.
            HotelReleaseFiles::space(root_, static_cast<std::uint64_t>(size), reserve);
            HotelReleaseFiles::copy(source, target / name, size, copying);
        }
        HotelReleaseFiles::flushDirectory(target);
    }
    HotelReleaseFiles::write(manifestBytes, staging.path() / "manifest.json");

    // The staged copy is verified, not the source, so a copying error is found before publication.
    // The empty callback keeps this to a single `verifying` report.
    if (progress) progress(HotelReleasePhase::verifying);
    (void)verifyRelease(staging.path(), releaseID, std::nullopt, {});
    // The staged directories are flushed before the rename, so that a crash after it does not
    // leave a published name with missing entries.
    HotelReleaseFiles::flushDirectory(stagedAssets);
    HotelReleaseFiles::flushDirectory(staging.path());

    // The last point at which the callback can stop the operation with nothing published.
    if (progress) progress(HotelReleasePhase::willPublish);
    HotelReleaseFiles::rename(staging.path(), published, true);
    try {
        // The rename changed both parent directories, so both are flushed. A failure now cannot
        // undo it, hence the separate error carrying the ID.
        HotelReleaseFiles::flushDirectory(releasesDirectory());
        HotelReleaseFiles::flushDirectory(stagingDirectory());
    } catch (const HotelReleaseError&) {
        throw HotelReleaseError::makePublicationUncertain(releaseID);
    }
    return result;
}

}  // namespace sorvanti
