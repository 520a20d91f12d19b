/*
 * Takes a release that lies complete in a local inbox directory, copies it into a hotel's release
 * store and makes it the current selection. An installation reads and checks the inbox records,
 * registers the manifest and its assets, checks that the playing release can take the change, and
 * then activates it. Two records in the store's root carry state between runs:
 * "downloaded-pending.json" is written before activation, and "downloaded-publication.json" holds
 * the receipt of the last finished one. Each installation first settles a leftover pending record
 * against the live selection, so an interruption around activation is resolved by the next call.
 * Records read back from disk are checked again for owner and ranges before they are used.
 */
#include "SorvantiAudio/ReleaseStore/DownloadedHotelRelease.h"

#include <limits>

#include "SorvantiAudio/ReleaseStore/HotelReleaseFiles.h"
#include "SorvantiAudio/ReleaseStore/HotelReleaseHandoff.h"
#include "SorvantiAudio/ReleaseStore/HotelReleaseStore.h"

namespace sorvanti {
namespace {

namespace fs = std::filesystem;
using Case = HotelReleaseError::Case;

[[noreturn]] void fail(Case errorCase) { throw HotelReleaseError(errorCase); }

// Refused as a generation wherever a successor may be computed, so that generation + 1 cannot
// overflow.
constexpr std::int64_t largestGeneration = std::numeric_limits<std::int64_t>::max();

// The view borrows the vector's memory, so the bytes must outlive it. Passing a temporary is fine
// within one expression, because the decoders return structures that own their strings.
std::string_view textOf(const std::vector<std::uint8_t>& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// "downloaded-pending.json": an activation started and not yet recorded.
struct Pending {
    std::string deviceID;
    std::string serverURL;
    DownloadedHotelAssignment assignment;
    // The selection that was live when the activation began; none when the store had no selection
    // yet. Settling needs it to tell "not activated" from "activated".
    std::optional<HotelReleaseSelection> expected;

    JsonValue toJson() const {
        JsonValue object = JsonValue::object();
        object["deviceID"] = deviceID;
        object["serverURL"] = serverURL;
        object["assignment"] = assignment.toJson();
        // An absent key stands for none, and decode reads it back that way.
        if (expected) object["expected"] = expected->toJson();
        return object;
    }
    static Pending decode(std::string_view bytes) {
        const JsonObjectReader object = JsonObjectReader::parse(bytes);
        std::optional<HotelReleaseSelection> expected;
        if (const auto member = object.optionalObject("expected")) expected = HotelReleaseSelection::fromJson(*member);
        return Pending{.deviceID = object.string("deviceID"),
                       .serverURL = object.string("serverURL"),
                       .assignment = DownloadedHotelAssignment::fromJson(object.object("assignment")),
                       .expected = std::move(expected)};
    }
};

// The inbox's "identity.json"; other keys of it are not ours.
struct InboxIdentity {
    // These three are compared with the request and the store by requireOurs; a mismatch in one of
    // them is enough to refuse the inbox.
    std::string deviceID;
    std::string hotelID;
    std::string serverURL;

    static InboxIdentity decode(std::string_view bytes) {
        const JsonObjectReader object = JsonObjectReader::parse(bytes);
        return InboxIdentity{.deviceID = object.string("deviceID"),
                             .hotelID = object.string("hotelID"),
                             .serverURL = object.string("serverURL")};
    }
};

// The inbox's "installed-record.json".
struct InboxRecord {
    DownloadedHotelAssignment assignment;
    // The inbox's own selection, with its own generation count. It is checked for consistency with
    // the assignment and then dropped; it is never compared with the selection of the store being
    // installed into.
    HotelReleaseSelection selection;

    static InboxRecord decode(std::string_view bytes) {
        const JsonObjectReader object = JsonObjectReader::parse(bytes);
        return InboxRecord{.assignment = DownloadedHotelAssignment::fromJson(object.object("assignment")),
                           .selection = HotelReleaseSelection::fromJson(object.object("selection"))};
    }
};

// Applied to assignments from the inbox and to those read back from both records. The generation
// must lie between 1 and the largest value minus one, and the manifest size between 1 and
// manifestLimit. The release ID must pass validHash here because import later uses it as a
// directory name.
void validate(const DownloadedHotelAssignment& assignment, const std::string& hotelID) {
    if (assignment.hotelID != hotelID || assignment.generation < 1 || assignment.generation == largestGeneration ||
        !HotelReleaseFiles::validHash(assignment.releaseID) || assignment.manifestBytes < 1 ||
        assignment.manifestBytes > DownloadedHotelReleaseInstaller::manifestLimit || assignment.programSchema != 2) {
        fail(Case::invalidManifest);
    }
}

// The device, server and hotel a record was written for must be this player's.
void requireOurs(const std::string& deviceID, const std::string& serverURL, const std::string& hotelID,
                 const DownloadedHotelReleaseRequest& request, const HotelReleaseStore& store) {
    // For the store's own records this runs before validate, so a record of another hotel is
    // reported as foreignStore and not as invalidManifest.
    if (deviceID != request.deviceID() || serverURL != request.serverURL() || hotelID != store.hotelID()) {
        fail(Case::foreignStore);
    }
}

// Nothing there is none; anything there must be a private file (else unsafePath).
std::optional<std::vector<std::uint8_t>> readRecord(const fs::path& path) {
    if (!HotelReleaseFiles::info(path)) return std::nullopt;
    return HotelReleaseFiles::read(path, DownloadedHotelReleaseInstaller::recordLimit);
}

// Returns the last recorded receipt, or none if no installation was recorded. It does not look at
// the live selection; both callers compare the two themselves.
std::optional<DownloadedHotelReleaseReceipt> readPublication(const DownloadedHotelReleaseRequest& request,
                                                             const HotelReleaseStore& store, const fs::path& root) {
    const auto bytes = readRecord(root / "downloaded-publication.json");
    if (!bytes) return std::nullopt;
    DownloadedHotelReleaseReceipt receipt = DownloadedHotelReleaseReceipt::decode(textOf(*bytes));
    requireOurs(receipt.deviceID, receipt.serverURL, receipt.assignment.hotelID, request, store);
    validate(receipt.assignment, store.hotelID());
    return receipt;
}

void save(const JsonValue& record, const fs::path& target) {
    // A missing target is fine, but an existing one that is not a private file is refused before
    // anything is written.
    if (const auto status = HotelReleaseFiles::info(target); status && !HotelReleaseFiles::isPrivateFile(*status)) {
        fail(Case::unsafePath);
    }
    const std::string text = writeJson(record);
    HotelReleaseFiles::publish(std::vector<std::uint8_t>(text.begin(), text.end()), target, ".download-write-", false);
}

// Call this after the publication record is saved. In the other order, an interruption in between
// would leave an activated release beside an older receipt, and later installs would fail with
// staleSelection.
void removePending(const fs::path& root) {
    posix::removeFile(root / "downloaded-pending.json");
    HotelReleaseFiles::flushDirectory(root);
}

// The upper bound on the generation matters to settle, which adds one to it.
bool wellFormedExpected(const HotelReleaseSelection& selection, const std::string& hotelID) {
    return selection.schemaVersion == 1 && selection.hotelID == hotelID && selection.generation >= 1 &&
           selection.generation < largestGeneration && HotelReleaseFiles::validHash(selection.currentReleaseID) &&
           (!selection.previousReleaseID || HotelReleaseFiles::validHash(*selection.previousReleaseID));
}

// Settles a pending record left by an interrupted installation: returns the receipt when its
// activation took effect (and records it), none when it did not and can be retried.
std::optional<DownloadedHotelReleaseReceipt> settle(const DownloadedHotelReleaseRequest& request,
                                                    HotelReleaseStore& store, const fs::path& root) {
    const auto bytes = readRecord(root / "downloaded-pending.json");
    if (!bytes) return std::nullopt;
    const Pending pending = Pending::decode(textOf(*bytes));
    requireOurs(pending.deviceID, pending.serverURL, pending.assignment.hotelID, request, store);
    validate(pending.assignment, store.hotelID());
    if (pending.expected && !wellFormedExpected(*pending.expected, store.hotelID())) fail(Case::invalidSelection);

    const std::optional<HotelReleaseSelection> live = store.selection();
    // The selection that a successful activation would have left. If release A was expected at
    // generation 4 and B was assigned, that is generation 5 with B current and A previous. With
    // nothing expected, it is generation 1 with no previous release.
    const std::int64_t nextGeneration = pending.expected ? pending.expected->generation + 1 : 1;
    const std::optional<std::string> expectedPrevious =
        pending.expected ? std::optional(pending.expected->currentReleaseID) : std::nullopt;
    // The assigned release must be current in either case. An unchanged selection also counts as
    // done when the expected release already was the assigned one, since there was nothing to
    // switch.
    const bool done = live && live->currentReleaseID == pending.assignment.releaseID &&
                      (live == pending.expected ||
                       (live->generation == nextGeneration && live->previousReleaseID == expectedPrevious));
    if (!done) {
        // Not activated: the installation goes on and replaces the record.
        if (live == pending.expected) return std::nullopt;
        // The live selection is neither the one before the activation nor the one after it, so
        // something else changed the store. The pending record stays in place.
        fail(Case::staleSelection);
    }
    (void)store.load(live->currentReleaseID);
    // The receipt is built from the pending record, whose device and server were found equal to
    // the request's above, and from the selection that is live now.
    DownloadedHotelReleaseReceipt receipt{.deviceID = pending.deviceID,
                                          .serverURL = pending.serverURL,
                                          .assignment = pending.assignment,
                                          .selection = *live};
    // If this is interrupted before the pending record is removed, the next call settles the same
    // record again and reaches the same receipt.
    save(receipt.toJson(), root / "downloaded-publication.json");
    removePending(root);
    return receipt;
}

// Unlike readRecord, a missing path is an error here.
void requirePrivateDirectory(const fs::path& path) {
    const std::optional<posix::FileStatus> status = HotelReleaseFiles::info(path);
    if (!status || !HotelReleaseFiles::isPrivateDirectory(*status)) fail(Case::unsafePath);
}

// The assignment the inbox holds, checked against its identity and this store.
DownloadedHotelAssignment readInbox(const DownloadedHotelReleaseRequest& request, const HotelReleaseStore& store) {
    const fs::path& inbox = request.inbox();
    requirePrivateDirectory(inbox);
    // The identity is read before the record, so an inbox meant for another device, server or
    // hotel is refused before its assignment is parsed.
    const auto identity = InboxIdentity::decode(
        textOf(HotelReleaseFiles::read(inbox / "identity.json", DownloadedHotelReleaseInstaller::recordLimit)));
    requireOurs(identity.deviceID, identity.serverURL, identity.hotelID, request, store);
    const auto record = InboxRecord::decode(
        textOf(HotelReleaseFiles::read(inbox / "installed-record.json", DownloadedHotelReleaseInstaller::recordLimit)));
    validate(record.assignment, store.hotelID());
    const HotelReleaseSelection& selection = record.selection;
    // The inbox's selection must name the very release that its assignment names. Its generation
    // only has to be positive, because the two stores count separately.
    if (selection.schemaVersion != 1 || selection.hotelID != store.hotelID() || selection.generation < 1 ||
        selection.currentReleaseID != record.assignment.releaseID) {
        fail(Case::invalidManifest);
    }
    return record.assignment;
}

// Copies the assigned release from the inbox's own store into `store`; returns its ID.
std::string import(const DownloadedHotelReleaseRequest& request, const DownloadedHotelAssignment& assignment,
                   HotelReleaseStore& store, const HotelReleaseProgress& progress) {
    fs::path directory = request.inbox();
    // Checks every level on the way down, from "installed" through "releases" to the release's own
    // directory, and not just the last one.
    for (const std::string& level : {std::string("installed"), std::string("releases"), assignment.releaseID}) {
        directory /= level;
        requirePrivateDirectory(directory);
    }
    const std::vector<std::uint8_t> bytes =
        HotelReleaseFiles::read(directory / "manifest.json", DownloadedHotelReleaseInstaller::manifestLimit);
    // A release ID is the hash of its manifest's bytes, so this ties the file to the assignment
    // before it is decoded. The size is compared first, which spares the hash when it already
    // differs.
    if (static_cast<std::int64_t>(bytes.size()) != assignment.manifestBytes ||
        HotelReleaseFiles::hash(bytes) != assignment.releaseID) {
        fail(Case::corruptRelease);
    }
    const HotelReleaseManifest manifest = HotelReleaseManifest::decode(textOf(bytes));
    if (manifest.schemaVersion != 1 || manifest.program.schemaVersion != 2 ||
        manifest.program.hotelID != store.hotelID()) {
        fail(Case::invalidManifest);
    }
    // Hands over the bytes as read, not a new encoding of the decoded manifest, since a different
    // encoding would hash to a different release ID.
    const RegisteredHotelRelease registered = store.registerPublishedManifest(bytes, directory / "assets", progress);
    if (registered.releaseID != assignment.releaseID) fail(Case::corruptRelease);
    return registered.releaseID;
}

// Refuses a target that the playing release cannot take by appending tracks.
void requireAppendOnly(HotelReleaseStore& store, const HotelReleaseSelection& expected, const std::string& releaseID) {
    // Keeps the target generation below from overflowing.
    if (expected.generation == largestGeneration) fail(Case::invalidSelection);
    const SelectedHotelRelease playing = store.prepareSelected(
        expected, HotelReleasePreparationLimits(DownloadedHotelReleaseInstaller::playingMetadataLimit), {});
    // The selection that activation is expected to produce, built for the comparison and not
    // stored. From generation 7 playing A, the target is generation 8 with B current and A
    // previous.
    const HotelReleaseSelection targetSelection{.schemaVersion = 1,
                                                .hotelID = store.hotelID(),
                                                .generation = expected.generation + 1,
                                                .currentReleaseID = releaseID,
                                                .previousReleaseID = expected.currentReleaseID};
    const HotelReleaseHandoffDraft draft(playing, SelectedHotelRelease{targetSelection, store.load(releaseID)},
                                         targetSelection);
    // Thrown as a hand-off error, so callers can tell an unsupported change from a failure of the
    // store.
    if (!draft.isAppendOnly()) throw HotelReleaseHandoffError(HotelReleaseHandoffError::Case::unsupportedChange);
}

}  // namespace

DownloadedHotelReleaseRequest::DownloadedHotelReleaseRequest(const fs::path& inbox, std::string deviceID,
                                                             std::string serverURL)
    : deviceID_(std::move(deviceID)), serverURL_(std::move(serverURL)) {
    // The empty path is refused before it is standardized; the length limit below applies to the
    // standardized path.
    if (inbox.empty()) fail(Case::invalidIdentity);
    inbox_ = HotelReleaseFiles::standardized(inbox);
    if (inbox_.native().size() > maximumInboxPathBytes || !HotelReleaseFiles::validID(deviceID_) ||
        serverURL_.empty() || serverURL_.size() > maximumServerURLBytes) {
        fail(Case::invalidIdentity);
    }
}

JsonValue DownloadedHotelAssignment::toJson() const {
    JsonValue object = JsonValue::object();
    object["hotelID"] = hotelID;
    object["generation"] = generation;
    object["releaseID"] = releaseID;
    object["manifestBytes"] = manifestBytes;
    object["programSchema"] = programSchema;
    return object;
}

// Reads the keys that toJson writes and checks no ranges; callers pass the result to validate.
DownloadedHotelAssignment DownloadedHotelAssignment::fromJson(const JsonObjectReader& object) {
    return DownloadedHotelAssignment{.hotelID = object.string("hotelID"),
                                     .generation = object.int64("generation"),
                                     .releaseID = object.string("releaseID"),
                                     .manifestBytes = object.int64("manifestBytes"),
                                     .programSchema = object.int64("programSchema")};
}

JsonValue DownloadedHotelReleaseReceipt::toJson() const {
    JsonValue object = JsonValue::object();
    object["deviceID"] = deviceID;
    object["serverURL"] = serverURL;
    object["assignment"] = assignment.toJson();
    object["selection"] = selection.toJson();
    return object;
}

std::string DownloadedHotelReleaseReceipt::encoded() const { return writeJson(toJson()); }

// Checks form only. Whether the receipt belongs to this player and matches the live selection is
// decided in readPublication and its callers.
DownloadedHotelReleaseReceipt DownloadedHotelReleaseReceipt::decode(std::string_view bytes) {
    const JsonObjectReader object = JsonObjectReader::parse(bytes);
    return DownloadedHotelReleaseReceipt{.deviceID = object.string("deviceID"),
                                         .serverURL = object.string("serverURL"),
                                         .assignment = DownloadedHotelAssignment::fromJson(object.object("assignment")),
                                         .selection = HotelReleaseSelection::fromJson(object.object("selection"))};
}

std::optional<DownloadedHotelReleaseReceipt> DownloadedHotelReleaseInstaller::localReceipt(
    const DownloadedHotelReleaseRequest& request, const HotelReleaseStore& store, const fs::path& root) {
    (void)store.selection();
    // With an activation still unsettled, the publication record may be out of date, so no receipt
    // is given. Settling writes to the store's root and is left to install.
    if (HotelReleaseFiles::info(root / "downloaded-pending.json")) return std::nullopt;
    const std::optional<DownloadedHotelReleaseReceipt> receipt = readPublication(request, store, root);
    if (!receipt) return std::nullopt;
    const std::optional<HotelReleaseSelection> live = store.selection();
    // A receipt that no longer describes the live selection is an error, not a missing receipt.
    if (!live || receipt->selection != *live || receipt->assignment.releaseID != live->currentReleaseID) {
        fail(Case::staleSelection);
    }
    return receipt;
}

DownloadedHotelReleaseReceipt DownloadedHotelReleaseInstaller::install(
    const DownloadedHotelReleaseRequest& request, const std::optional<HotelReleaseSelection>& expected,
    HotelReleaseStore& store, const fs::path& root, const HotelReleaseProgress& progress) {
    // Read before settling, so a foreign or malformed publication record fails before settle can
    // overwrite it.
    std::optional<DownloadedHotelReleaseReceipt> published = readPublication(request, store, root);
    if (std::optional<DownloadedHotelReleaseReceipt> settled = settle(request, store, root)) {
        published = std::move(settled);
    }
    // Settling may have just recorded a newer selection. A caller still passing generation 4 after
    // an interrupted move to generation 5 gets staleSelection here, and can call again with the
    // live selection.
    if (store.selection() != expected) fail(Case::staleSelection);
    // If a receipt exists, it too must match, so a selection changed by other means since the last
    // recorded installation is refused. Without a receipt this check does not apply.
    if (published && published->selection != expected) fail(Case::staleSelection);

    const DownloadedHotelAssignment assignment = readInbox(request, store);
    if (published) {
        const DownloadedHotelAssignment& last = published->assignment;
        // With generation 6 installed last, an inbox at 5 is stale and one at 7 goes on to import.
        // One at 6 must be identical in every field, and then the existing receipt is returned
        // without importing or activating again.
        if (assignment.generation < last.generation) fail(Case::staleSelection);
        if (assignment.generation == last.generation) {
            if (assignment.hotelID != last.hotelID || assignment.releaseID != last.releaseID ||
                assignment.manifestBytes != last.manifestBytes || assignment.programSchema != last.programSchema) {
                fail(Case::invalidManifest);
            }
            (void)store.load(assignment.releaseID);
            return *published;
        }
    }

    // Must come before the append-only check, which loads the new release from the store. A
    // refusal there happens before activation, so the pending record is not yet written.
    const std::string releaseID = import(request, assignment, store, progress);
    // Skipped for a first installation, where there is no release to append to, and when the
    // release stays the same.
    if (expected && expected->currentReleaseID != releaseID) requireAppendOnly(store, *expected, releaseID);

    // Reported before the pending record is written, so a callback that throws here leaves nothing
    // to settle.
    if (progress) progress(HotelReleasePhase::willActivate);
    const Pending pending{.deviceID = request.deviceID(),
                          .serverURL = request.serverURL(),
                          .assignment = assignment,
                          .expected = expected};
    // Must be on disk before activation. If the process stops after activating, this record is
    // what lets settle recognise the new selection and write its receipt.
    save(pending.toJson(), root / "downloaded-pending.json");
    // If this throws, the pending record remains and the next install decides from the live
    // selection whether the activation took effect.
    const HotelReleaseSelection selection = store.activate(releaseID, expected, progress);
    const DownloadedHotelReleaseReceipt receipt{.deviceID = request.deviceID(),
                                                .serverURL = request.serverURL(),
                                                .assignment = assignment,
                                                .selection = selection};
    // The receipt replaces the previous one before the pending record goes, the same order as in
    // settle.
    save(receipt.toJson(), root / "downloaded-publication.json");
    removePending(root);
    return receipt;
}

// Checks that the store is open before any record is read, then lends the installer this store and
// its root directory.
DownloadedHotelReleaseReceipt HotelReleaseStore::installDownloaded(const DownloadedHotelReleaseRequest& request,
                                                                   const std::optional<HotelReleaseSelection>& expected,
                                                                   const HotelReleaseProgress& progress) {
    requireOpen();
    return DownloadedHotelReleaseInstaller::install(request, expected, *this, root_, progress);
}

// Answers from the records and the live selection without changing either, which is why it can be
// const.
std::optional<DownloadedHotelReleaseReceipt> HotelReleaseStore::downloadedReceipt(
    const DownloadedHotelReleaseRequest& request) const {
    return DownloadedHotelReleaseInstaller::localReceipt(request, *this, root_);
}

}  // namespace sorvanti
