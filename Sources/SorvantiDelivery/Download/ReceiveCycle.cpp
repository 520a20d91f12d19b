// The complete-release receive cycle. Steps, all under the root's "sync.lock":
//   open     create the root, lock it, remove the temporaries of a killed cycle's record saves,
//            bind it to the identity, open the inbox store, read the installed record and
//            settle a pending record an interrupted cycle left
//   decide   poll the assignment and judge it against the installed record
//   download the manifest and every asset into downloads/<releaseID>/ (resumed, verified)
//   install  confirm the assignment, write the pending record, register, activate, write the
//            installed record, drop the pending record, acknowledge
// Nothing downloaded or recorded is ever removed or rolled back: the next cycle resumes from
// what is on disk, and an installation whose acknowledgement was lost is acknowledged again.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "SorvantiAudio/Assets/AssetImporter.h"
#include "SorvantiAudio/ReleaseStore/HotelReleaseFiles.h"
#include "SorvantiAudio/ReleaseStore/HotelReleaseManifest.h"
#include "SorvantiAudio/ReleaseStore/HotelReleaseStore.h"
#include "SorvantiDelivery/Download/DeviceDownload.h"
#include "SorvantiDelivery/Transport/DeliveryFiles.h"
#include "SorvantiDelivery/Transport/PrivateDocuments.h"
#include "SorvantiDelivery/Transport/Receiver.h"
#include "SorvantiDelivery/Transport/SyncError.h"
#include "SorvantiSupport/CheckedMath.h"
#include "SorvantiSupport/FileSystem.h"

namespace sorvanti {
namespace {

namespace fs = std::filesystem;
using Case = SyncError::Case;

const std::string releasesPath = "/v1/device/releases/";

[[noreturn]] void fail(Case errorCase) { throw SyncError(errorCase); }

std::string_view textOf(const std::vector<std::uint8_t>& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// A record file of the root, none when nothing is there.
template <typename Record>
std::optional<Record> readRecord(const fs::path& path) {
    if (!delivery::exists(path)) return std::nullopt;
    const std::vector<std::uint8_t> bytes = delivery::read(path, ReceiverLayout::recordLimit);
    return Record::fromJson(JsonObjectReader::parse(textOf(bytes)));
}

void saveRecord(const JsonValue& record, const fs::path& path) { delivery::save(delivery::encoded(record), path); }

// Makes `installed` the root's record and ends the pending installation.
void commit(const ReceiverLayout& layout, const Installed& installed) {
    saveRecord(installed.toJson(), layout.record());
    posix::removeFile(layout.pending());
    delivery::flush(layout.root);
}

// Settles the pending record of an interrupted installation against the store's selection:
// the installed record it leads to (the stored one when the installation can simply go on).
std::optional<Installed> reconcile(const ReceiverLayout& layout, const HotelReleaseStore& store, const Pending& pending,
                                   std::optional<Installed> installed) {
    const std::optional<HotelReleaseSelection> live = store.selection();
    const std::optional<HotelReleaseSelection>& expected = pending.expected;
    if (!live) {
        if (expected) fail(Case::invalidState);
        return installed;
    }
    if (live->currentReleaseID != pending.assignment.releaseID) {
        // The activation never happened: the installation is redone and replaces the record.
        if (expected != live) fail(Case::invalidState);
        return installed;
    }
    const std::optional<std::int64_t> next = checked::add(expected ? expected->generation : 0, std::int64_t{1});
    const std::optional<std::string> previous =
        expected ? std::optional<std::string>(expected->currentReleaseID) : std::nullopt;
    const bool activated = expected == live || (live->generation == next && live->previousReleaseID == previous);
    if (!activated) fail(Case::invalidState);
    (void)store.load(live->currentReleaseID);
    const Installed committed{.assignment = pending.assignment, .selection = *live};
    commit(layout, committed);
    return committed;
}

enum class Judgement { unassigned, alreadyInstalled, newRelease };

Judgement judge(const std::optional<Assignment>& polled, const std::optional<Installed>& installed) {
    if (!polled) return Judgement::unassigned;
    if (!installed || polled->generation > installed->assignment.generation) return Judgement::newRelease;
    if (polled->generation < installed->assignment.generation) fail(Case::staleAssignment);
    if (*polled != installed->assignment) fail(Case::integrity);
    return Judgement::alreadyInstalled;
}

// The manifest's own rules, then each asset's in manifest order; returns the release total.
std::int64_t checkManifest(const HotelReleaseManifest& manifest, const std::string& hotelID) {
    if (manifest.schemaVersion != 1 || manifest.program.schemaVersion != 2 || manifest.program.hotelID != hotelID ||
        manifest.assets.empty() || static_cast<std::int64_t>(manifest.assets.size()) > DeviceDownload::maximumAssets) {
        fail(Case::integrity);
    }
    std::set<std::string> seen;
    std::int64_t total = 0;
    for (const AssetManifest& asset : manifest.assets) {
        if (!HotelReleaseFiles::validHash(asset.sourceSHA256) || !HotelReleaseFiles::validHash(asset.pcmSHA256) ||
            !seen.insert(asset.sourceSHA256).second || !AssetImporter::supportsConverter(asset.converterVersion) ||
            asset.sourceBytes < 1 || asset.sourceBytes > DeviceDownload::maximumSourceBytes || asset.pcmBytes < 1 ||
            asset.pcmBytes > DeviceDownload::maximumPCMBytes) {
            fail(Case::invalidInput);
        }
        // Each term is at most 2.5 GiB and the total at most 4 GiB before it: no overflow.
        total += asset.sourceBytes + asset.pcmBytes;
        if (total > DeviceDownload::maximumReleaseBytes) fail(Case::capacity);
    }
    return total;
}

// Room for a second copy of the release within the root's bound, and on the volume.
void requireRoom(const fs::path& root, std::int64_t total) {
    if (delivery::usage(root) + 2 * total > DeviceDownload::maximumRootBytes) fail(Case::capacity);
    delivery::space(root, 2 * total);
}

HotelReleaseLimits inboxLimits() {
    return HotelReleaseLimits({.maximumReleaseBytes = DeviceDownload::inboxReleaseBytes,
                               .maximumReleases = DeviceDownload::inboxReleases,
                               .maximumStagingEntries = DeviceDownload::inboxStagingEntries,
                               .reserveFreeBytes = DeviceDownload::inboxReserveFreeBytes});
}

DeviceDownloadResult installedResult(const Assignment& assignment, bool reused) {
    return {.state = "installed", .releaseID = assignment.releaseID, .generation = assignment.generation, .reused = reused};
}

}  // namespace

DeviceDownloadResult Receiver::run(const CancelToken& cancel) {
    // ---- Open ----
    cancel.throwIfCancelled();
    const ReceiverLayout layout{root_};
    delivery::directory(layout.root);
    // Declared before the store: every exit closes the store first, then frees the root.
    const FileLock lock = delivery::lockExclusively(layout.lock());
    // Only a cycle holding the lock saves records here, so a temporary found now was left by a
    // killed one; nothing else would ever remove it.
    delivery::removeSaveTemporaries(layout.root);
    identity().bind(layout.root, {ReceiverLayout::lockName});
    HotelReleaseStore store(layout.store(), credential_.hotelID, inboxLimits());

    std::optional<Installed> installed = readRecord<Installed>(layout.record());
    if (const std::optional<Pending> pending = readRecord<Pending>(layout.pending())) {
        installed = reconcile(layout, store, *pending, std::move(installed));
    }
    const std::optional<HotelReleaseSelection> live = store.selection();
    if (live != (installed ? std::optional(installed->selection) : std::nullopt)) fail(Case::invalidState);

    // ---- Decide ----
    const std::optional<Assignment> assigned = assignment(cancel);
    switch (judge(assigned, installed)) {
        case Judgement::unassigned:
            return {.state = "unassigned"};
        case Judgement::alreadyInstalled:
            (void)store.load(assigned->releaseID);
            acknowledge(*installed, cancel);
            return installedResult(installed->assignment, true);
        case Judgement::newRelease:
            break;
    }
    const Assignment& target = *assigned;
    const std::string& releaseID = target.releaseID;

    // ---- Download ----
    delivery::directory(layout.downloads());
    if (!delivery::exists(layout.release(releaseID))) {
        if (static_cast<std::int64_t>(posix::listDirectory(layout.downloads()).size()) >=
            DeviceDownload::downloadDirectories) {
            fail(Case::capacity);
        }
    }
    delivery::directory(layout.release(releaseID));
    const std::string releasePath = releasesPath + releaseID;
    fetch(releasePath + "/manifest", layout.manifest(releaseID), target.manifestBytes, releaseID, false, false, false,
          cancel);
    const std::vector<std::uint8_t> manifestBytes = delivery::read(layout.manifest(releaseID), ReceiverLayout::manifestLimit);
    const HotelReleaseManifest manifest = HotelReleaseManifest::decode(textOf(manifestBytes));
    const std::int64_t total = checkManifest(manifest, credential_.hotelID);
    requireRoom(layout.root, total);

    delivery::directory(layout.assets(releaseID));
    for (const AssetManifest& asset : manifest.assets) {
        cancel.throwIfCancelled();
        const fs::path directory = layout.asset(releaseID, asset.sourceSHA256);
        delivery::directory(directory);
        // The store takes an asset directory with its three files and nothing else.
        delivery::removeSaveTemporaries(directory);
        const std::string assetPath = releasePath + "/assets/" + asset.sourceSHA256;
        fetch(assetPath + "/original", directory / "original", asset.sourceBytes, asset.sourceSHA256, false, false,
              false, cancel);
        fetch(assetPath + "/pcm", directory / "playback.caf", asset.pcmBytes, asset.pcmSHA256, false, false, false,
              cancel);
        saveRecord(asset.json(), directory / "manifest.json");
    }

    // ---- Install ----
    if (assignment(cancel) != target) fail(Case::staleAssignment);
    cancel.throwIfCancelled();
    const std::optional<HotelReleaseSelection> expected = store.selection();
    saveRecord(Pending{.assignment = target, .expected = expected}.toJson(), layout.pending());
    const RegisteredHotelRelease registered =
        store.registerPublishedManifest(manifestBytes, layout.assets(releaseID), {});
    if (registered.releaseID != releaseID) fail(Case::integrity);
    const HotelReleaseSelection selection = store.activate(releaseID, expected, {});
    const Installed record{.assignment = target, .selection = selection};
    commit(layout, record);
    acknowledge(record, cancel);
    return installedResult(target, registered.reused);
}

DeviceDownloadResult DeviceDownload::run(const std::filesystem::path& credentialURL,
                                         const std::filesystem::path& root, const CancelToken& cancel) {
    cancel.throwIfCancelled();
    Credential credential = readCredentialFile(credentialURL, Case::invalidInput);
    Receiver receiver(std::move(credential), HotelReleaseFiles::standardized(root));
    return receiver.run(cancel);
}

}  // namespace sorvanti
