// Opening, the consistency checks and the reading operations of the preparation store; the
// operations that publish and select are in CompactPreparationPinning.cpp.
#include "SorvantiDelivery/Deployment/CompactCompletePreparationStore.h"

#include <algorithm>
#include <set>

#include <unistd.h>

#include "SorvantiAudio/Assets/MP3DecodeMemo.h"
#include "SorvantiAudio/ReleaseStore/HotelReleaseFiles.h"
#include "SorvantiDelivery/Download/PreparedCompactCompleteDownload.h"
#include "SorvantiDelivery/Transport/DeliveryFiles.h"
#include "SorvantiDelivery/Transport/PrivateDocuments.h"
#include "SorvantiSupport/FileSystem.h"
#include "SorvantiSupport/UrlParts.h"
#include "SorvantiSupport/Uuid.h"

namespace sorvanti {
namespace {

namespace fs = std::filesystem;
using Case = SyncError::Case;
using Failure = CompactPreparationFailure;

// Opens a private directory that holds prepared releases for one device identity, checks its
// consistency and loads releases from it. The constructor takes the writer lock, binds the
// directory to the identity and creates the working directories; it stores the lock last, and
// openCheck refuses to go on without it. Reading goes from selection() through expected(), which
// compares the revision, to load(), and prepareSelected() reads the selection again at the end.
// Errors are thrown either as SyncError or, for states particular to the store such as busy,
// foreign or stale, as CompactPreparationFailure.
[[noreturn]] void fail(Case errorCase) { throw SyncError(errorCase); }
[[noreturn]] void refuse(Failure::Case errorCase) { throw Failure(errorCase); }

std::string_view textOf(const std::vector<std::uint8_t>& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Takes 1 to 100 characters from lower-case ASCII letters, digits and hyphen: "hotel-7" passes,
// "Hotel-7" and an empty text do not.
bool validName(std::string_view text) {
    return !text.empty() && text.size() <= 100 && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    });
}

// User info, a query or a fragment is refused, while port and path are not judged here. The text
// goes into the identity as given.
bool validServerURL(std::string_view text) {
    if (text.size() > CompactCompletePreparationStore::serverURLLimit) return false;
    const std::optional<url::Parts> parts = url::parse(text);
    return parts && (parts->scheme == "https" || parts->scheme == "http") && !parts->host.empty() &&
           !parts->hasUserInfo && !parts->hasQuery && !parts->hasFragment;
}

bool isPrivate(const posix::FileStatus& status, posix::FileType type) {
    // No permission bit for group or others may be set: 0700 and 0600 pass, while 0750 leaves 050
    // under the mask and fails.
    return status.type == type && status.owner == ::getuid() && (status.mode & 077) == 0;
}

// The entry names of a private directory of this user (else invalidState; missing or a link:
// invalidInput). Listing errors pass through.
std::set<std::string> names(const fs::path& directory) {
    if (!isPrivate(delivery::info(directory), posix::FileType::directory)) fail(Case::invalidState);
    const std::vector<std::string> listed = posix::listDirectory(directory);
    // A set lets callers compare a directory's contents without regard to listing order.
    return {listed.begin(), listed.end()};
}

// A directory without binding may hold only its lock file (and, before the lock is held, what
// an interrupted binding write left, which the lock holder removes).
void requireUnbound(const fs::path& root, bool allowingTemporaries) {
    for (const std::string& name : posix::listDirectory(root)) {
        if (name == "writer.lock" || (allowingTemporaries && delivery::isSaveTemporary(name))) continue;
        refuse(Failure::Case::foreignStore);
    }
}

}  // namespace

JsonValue CompactCompletePreparationStore::Binding::toJson() const {
    JsonValue document = JsonValue::object();
    document["schemaVersion"] = schemaVersion;
    document["purpose"] = purpose;
    document["identity"] = identity.toJson();
    return document;
}

// Only decodes; checkBinding compares the result with the binding this store expects.
CompactCompletePreparationStore::Binding CompactCompletePreparationStore::Binding::fromJson(
    const JsonObjectReader& object) {
    return {.schemaVersion = object.int64("schemaVersion"),
            .purpose = object.string("purpose"),
            .identity = Identity::fromJson(object.object("identity"))};
}

CompactCompletePreparationStore::CompactCompletePreparationStore(const fs::path& directory, std::string hotelID,
                                                                 std::string deviceID, std::string serverURL,
                                                                 std::optional<std::string> trustAnchorSHA256) {
    // Bad arguments are refused before the disk is touched. The trust anchor may be absent, but if
    // given it must be a valid hash.
    if (!validName(hotelID) || !validName(deviceID) || !validServerURL(serverURL) ||
        (trustAnchorSHA256 && !HotelReleaseFiles::validHash(*trustAnchorSHA256))) {
        fail(Case::invalidInput);
    }
    root_ = HotelReleaseFiles::standardized(directory);
    identity_ = {.deviceID = std::move(deviceID),
                 .hotelID = std::move(hotelID),
                 .serverURL = std::move(serverURL),
                 .trustAnchorSHA256 = std::move(trustAnchorSHA256)};
    binding_ = {.identity = identity_};
    identityHash_ = HotelReleaseFiles::hash(delivery::encoded(identity_.toJson()));

    delivery::directory(root_);
    // Runs before the lock is taken, so that a directory with unrelated contents is refused
    // without a lock file being put into it.
    if (!delivery::exists(bindingFile())) requireUnbound(root_, true);
    std::optional<FileLock> lock = delivery::privateLock(root_ / "writer.lock", true);
    // A lock held elsewhere is reported at once as busy.
    if (!lock) refuse(Failure::Case::busy);
    // A binding write cut short by a crash would otherwise make the directory foreign for good.
    delivery::removeSaveTemporaries(root_);
    // Tested again under the lock, because another process may have bound the directory since the
    // first test. Its binding is then kept and compared below instead of being overwritten.
    if (!delivery::exists(bindingFile())) {
        requireUnbound(root_, false);
        delivery::save(delivery::encoded(binding_.toJson()), bindingFile());
    }
    checkBinding();
    delivery::directory(versions());
    delivery::directory(staging());
    delivery::flush(root_);
    // Set last, so the store counts as open only when all the steps above have succeeded.
    lock_ = std::move(lock);
}

void CompactCompletePreparationStore::checkBinding() const {
    delivery::requirePrivateFile(bindingFile(), Case::invalidState);
    for (const std::string& name : posix::listDirectory(root_)) {
        // One unknown name is enough to refuse the whole directory, so a new kind of file in the
        // root must also be added to the allowed names.
        if (std::find(allowed.begin(), allowed.end(), name) == allowed.end()) refuse(Failure::Case::foreignStore);
    }
    const Binding stored = Binding::fromJson(JsonObjectReader::parse(textOf(delivery::read(bindingFile(), documentLimit))));
    if (stored != binding_) refuse(Failure::Case::foreignStore);
}

// Repeats the binding check on each call, so a directory changed since opening is noticed before
// its contents are used.
void CompactCompletePreparationStore::openCheck() const {
    if (!lock_) refuse(Failure::Case::closed);
    checkBinding();
    const std::set<std::string> published = names(versions());
    // Exactly entryLimit entries still pass here, whereas stage() refuses at that number because
    // it is about to add one. Published names must be hashes, since load() uses the release ID as
    // the directory name.
    if (static_cast<std::int64_t>(published.size()) > entryLimit ||
        !std::all_of(published.begin(), published.end(), [](const std::string& name) {
            return HotelReleaseFiles::validHash(name);
        }) ||
        static_cast<std::int64_t>(names(staging()).size()) > entryLimit) {
        fail(Case::capacity);
    }
}

fs::path CompactCompletePreparationStore::stage() const {
    if (static_cast<std::int64_t>(names(staging()).size()) >= entryLimit) fail(Case::capacity);
    // A random name keeps staging directories apart; nothing in this method removes the directory
    // again.
    const fs::path working = staging() / UUID::random().uppercaseString();
    try {
        posix::createPrivateDirectory(working);
    } catch (const posix::PosixError&) {
        fail(Case::invalidState);
    }
    return working;
}

std::optional<CompactPreparationSelection> CompactCompletePreparationStore::selection() const {
    openCheck();
    // The status is that of the entry itself, not of a link's target. Only a missing entry means
    // "no selection"; a link, a file open to others or one with a second hard link is an error.
    std::optional<posix::FileStatus> status;
    try {
        status = posix::lstatPath(selectionFile());
    } catch (const posix::PosixError&) {
        fail(Case::invalidState);
    }
    if (!status) return std::nullopt;
    // A dangling link is something there too, and never a private file.
    if (!isPrivate(*status, posix::FileType::regular) || status->linkCount != 1) fail(Case::invalidState);
    const CompactPreparationSelection selection = CompactPreparationSelection::fromJson(
        JsonObjectReader::parse(textOf(delivery::read(selectionFile(), documentLimit))));
    // The identity hash is part of the check, so a well-formed selection can still be refused.
    if (!selection.isValid(identityHash_)) refuse(Failure::Case::invalidSelection);
    return selection;
}

std::optional<CompactPreparationSelection> CompactCompletePreparationStore::expected(std::int64_t revision) const {
    if (revision < 0) fail(Case::invalidInput);
    std::optional<CompactPreparationSelection> current = selection();
    // Revision 0 stands for no selection. With revision 3 stored, 3 returns it and 0 or 2 is
    // stale; with nothing stored, 0 returns an empty value and 3 is stale.
    if (current ? current->localRevision == revision : revision == 0) return current;
    refuse(Failure::Case::staleSelection);
}

void CompactCompletePreparationStore::requireIdentity(const std::vector<std::uint8_t>& bytes) const {
    // Equality includes the trust-anchor digest: absent only with absent.
    if (Identity::fromJson(JsonObjectReader::parse(textOf(bytes))) != identity_) fail(Case::invalidState);
}

void CompactCompletePreparationStore::count(const MP3DecodeMemo& memo) const {
    // Replaces the earlier counts rather than adding to them.
    lastDecodeCounts_ = {.decoded = memo.decodes(), .reused = memo.reuses()};
}

PreparedCompactCompleteRelease CompactCompletePreparationStore::load(const std::string& releaseID,
                                                                     MP3DecodeMemo& memo) const {
    // Must come before the ID is joined to a path: a text such as ".." would otherwise lead out of
    // the versions directory.
    if (!HotelReleaseFiles::validHash(releaseID)) fail(Case::invalidInput);
    const fs::path version = versions() / releaseID;
    const std::set<std::string> expectedEntries{PreparedCompactCompleteDownload::identityFile, "prepared-record.json",
                                                "prepared"};
    // The entries must match exactly; an extra file is refused just like a missing one.
    if (names(version) != expectedEntries) fail(Case::integrity);
    const fs::path identityFile = version / PreparedCompactCompleteDownload::identityFile;
    delivery::requirePrivateFile(identityFile, Case::invalidState);
    requireIdentity(delivery::read(identityFile, documentLimit));
    if (names(version / "prepared") != std::set<std::string>{releaseID}) fail(Case::invalidState);
    PreparedCompactCompleteRelease release = loadRoot(version, memo);
    // The ID has to agree in three places: the version directory, the single entry under
    // "prepared" and the loaded release itself.
    if (release.releaseID() != releaseID) fail(Case::integrity);
    return release;
}

PreparedCompactCompleteRelease CompactCompletePreparationStore::loadRoot(const fs::path& root,
                                                                         MP3DecodeMemo& memo) const {
    PreparedCompactCompleteRelease release =
        PreparedCompactCompleteDownload::load(root, identity_.hotelID, identity_.deviceID, identity_.serverURL, &memo);
    // Reached only after a successful load; if loading throws, the counts stay as they were.
    count(memo);
    return release;
}

SelectedCompactPreparation CompactCompletePreparationStore::prepareSelected(std::int64_t expectedLocalRevision) const {
    const std::optional<CompactPreparationSelection> kept = expected(expectedLocalRevision);
    // Revision 0 passes expected() when nothing is selected, but there is then no release to load.
    if (!kept) refuse(Failure::Case::invalidSelection);
    MP3DecodeMemo memo;
    // Cleared first so that a failed load does not leave the counts of an earlier call behind.
    lastDecodeCounts_ = {};
    PreparedCompactCompleteRelease release = load(kept->releaseID, memo);
    // The selection may have changed while the release was loading; a result is returned only if
    // it is still the one read at the start.
    if (selection() != kept) refuse(Failure::Case::staleSelection);
    // The inbox is the published directory itself, not a copy, so changing files there changes the
    // stored version.
    return {.selection = *kept, .inbox = versions() / kept->releaseID, .release = std::move(release)};
}

}  // namespace sorvanti
