// The preparation store's operations that publish and select: pin, selectRetained and the
// copy of one file.
#include <algorithm>
#include <limits>
#include <set>
#include <system_error>

#include <unistd.h>

#include "SorvantiAudio/Assets/MP3DecodeMemo.h"
#include "SorvantiAudio/Packages/CompactCompleteReleaseManifest.h"
#include "SorvantiAudio/ReleaseStore/HotelReleaseFiles.h"
#include "SorvantiDelivery/Deployment/CompactCompletePreparationStore.h"
#include "SorvantiDelivery/Download/PreparationFrame.h"
#include "SorvantiDelivery/Download/PreparedCompactCompleteDownload.h"
#include "SorvantiDelivery/Transport/DeliveryFiles.h"
#include "SorvantiDelivery/Transport/PrivateDocuments.h"
#include "SorvantiSupport/FileSystem.h"
#include "SorvantiSupport/WorkerPool.h"

namespace sorvanti {
namespace {

namespace fs = std::filesystem;
using Case = SyncError::Case;
using Failure = CompactPreparationFailure;
using Phase = CompactPreparationPhase;

[[noreturn]] void fail(Case errorCase) { throw SyncError(errorCase); }

constexpr const char* recordName = preparation::Layout::recordName;

// An empty closure reports nothing. An exception from a set one passes on: before a rename it ends
// the operation, after a rename the callers turn it into one of the two uncertain failures.
void report(const CompactPreparationProgress& progress, Phase phase) {
    if (progress) progress(phase);
}

// Removes the working directory when the operation ends, whatever the outcome.
class WorkingDirectory {
public:
    WorkingDirectory() = default;
    WorkingDirectory(const WorkingDirectory&) = delete;
    WorkingDirectory& operator=(const WorkingDirectory&) = delete;
    // An empty path means there is nothing to remove, either because no stage was made or because
    // publish renamed it away. The error-code form keeps a failed removal from throwing a
    // filesystem error while another exception is unwinding.
    ~WorkingDirectory() {
        if (path.empty()) return;
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
    fs::path path;
};

// Copies a private file of exactly `bytes` bytes to a new 0600 file and syncs it; the size is
// tested before and while copying.
void copy(const fs::path& source, const fs::path& destination, std::int64_t bytes) {
    // The source must be a regular file of the real user with a single link and no group or other
    // permission bits. Mode 0600 passes, while 0640 leaves 040 under the mask and is refused.
    const posix::FileStatus status = delivery::info(source);
    if (status.type != posix::FileType::regular || status.owner != ::getuid() || status.linkCount != 1 ||
        (status.mode & 077) != 0) {
        fail(Case::invalidState);
    }
    if (delivery::info(source).size != bytes) fail(Case::integrity);
    posix::FileDescriptor from;
    posix::FileDescriptor to;
    try {
        from = posix::openPath(source, O_RDONLY);
    } catch (const posix::PosixError&) {
        fail(Case::invalidState);
    }
    try {
        to = posix::createPrivateFile(destination);
    } catch (const posix::PosixError&) {
        fail(Case::invalidState);
    }
    std::vector<std::uint8_t> buffer(CompactCompletePreparationStore::copyChunk);
    std::int64_t copied = 0;
    for (;;) {
        const std::size_t count = posix::readSome(from.get(), buffer.data(), buffer.size());
        // A zero count is the end of the file, so a source that turned out shorter than expected
        // is caught here. Only a copy of the full size is synced.
        if (count == 0) {
            if (copied != bytes) fail(Case::integrity);
            posix::syncDescriptor(to.get());
            return;
        }
        // Tested before the write, so a source that grew never puts more than the expected size
        // into the copy. With 10 bytes expected and 8 copied, a read of 4 fails because only 2 are
        // left.
        if (bytes - copied < static_cast<std::int64_t>(count)) fail(Case::integrity);
        posix::writeAll(to.get(), buffer.data(), count);
        copied += static_cast<std::int64_t>(count);
    }
}

}  // namespace

// The identity comes first and the record second; callers index the array in that order. The
// separate private-file test runs only when check is set, on the first read of a pin. The later
// reads serve to compare bytes with that first result.
std::array<std::vector<std::uint8_t>, 2> CompactCompletePreparationStore::inboxDocuments(const fs::path& inbox,
                                                                                        bool check) const {
    const fs::path identityFile = inbox / PreparedCompactCompleteDownload::identityFile;
    const fs::path record = inbox / recordName;
    if (check) {
        delivery::requirePrivateFile(identityFile, Case::invalidState);
        delivery::requirePrivateFile(record, Case::invalidState);
    }
    return {delivery::read(identityFile, documentLimit), delivery::read(record, documentLimit)};
}

// Checks the revision and the inbox, publishes the release if its version directory is missing,
// then selects it. The two inbox documents read at the start are the reference for all later
// comparisons. A pin repeated after publication succeeded but selection did not skips the copy and
// goes on to select.
CompactPreparationSelection CompactCompletePreparationStore::pin(const fs::path& inboxPath,
                                                                 const std::string& releaseID,
                                                                 std::int64_t expectedLocalRevision,
                                                                 const CompactPreparationProgress& progress) {
    // Inbox checks.
    const std::optional<CompactPreparationSelection> kept = expected(expectedLocalRevision);
    // The ID becomes a directory name below, so its form is tested before any path is built from
    // it.
    if (!HotelReleaseFiles::validHash(releaseID)) fail(Case::invalidInput);
    const fs::path inbox = HotelReleaseFiles::standardized(inboxPath);
    const std::array<std::vector<std::uint8_t>, 2> documents = inboxDocuments(inbox, true);
    requireIdentity(documents[0]);
    report(progress, Phase::verifying);

    // The inbox is verified in full on every path, also when its release is published already.
    // The copy and the published version are verified as fully, but MP3 bytes that this
    // verification decoded are not decoded again.
    MP3DecodeMemo memo;
    // Cleared so that counts of an earlier operation are not taken for those of this one.
    lastDecodeCounts_ = {};
    const PreparedCompactCompleteRelease loaded = loadRoot(inbox, memo);
    memo.allowReuse();
    // The inbox may hold a sound release that is not the one the caller asked for.
    if (loaded.releaseID() != releaseID) fail(Case::staleAssignment);
    if (!delivery::exists(versions() / releaseID)) publish(inbox, releaseID, kept, loaded, documents, progress, memo);

    // Selection: the inbox must still be the one the pin started from.
    if (inboxDocuments(inbox, false) != documents) fail(Case::staleAssignment);
    return select(releaseID, expectedLocalRevision, progress, memo);
}

// Builds the whole version in a staging directory, verifies and syncs it there, and makes it
// visible with one rename. Until that rename any failure leaves the versions directory as it was,
// and the stage is removed by WorkingDirectory.
void CompactCompletePreparationStore::publish(const fs::path& inbox, const std::string& releaseID,
                                              const std::optional<CompactPreparationSelection>& kept,
                                              const PreparedCompactCompleteRelease& loaded,
                                              const std::array<std::vector<std::uint8_t>, 2>& documents,
                                              const CompactPreparationProgress& progress, MP3DecodeMemo& memo) {
    const fs::path sourceTree = inbox / "prepared" / releaseID;
    const std::vector<std::uint8_t> manifestBytes = delivery::read(sourceTree / "manifest.json", manifestLimit);
    const CompactCompleteReleaseManifest& manifest = loaded.manifest();
    // The manifest's validation bounds the file total far below the 64-bit range.
    const std::int64_t total = manifest.validate(identity_.hotelID) + static_cast<std::int64_t>(manifestBytes.size()) +
                               static_cast<std::int64_t>(documents[0].size() + documents[1].size());

    // Room.
    if (static_cast<std::int64_t>(posix::listDirectory(versions()).size()) >= entryLimit) fail(Case::capacity);
    // The total covers everything written to the stage: the manifest's files, the manifest itself
    // and the two inbox documents. Files of 1000 bytes, a manifest of 300 and documents of 80 and
    // 120 need room for 1500.
    preparation::requireSpace(root_, total);

    // The copy, shaped as a published version.
    WorkingDirectory working;
    working.path = stage();
    const fs::path tree = working.path / "prepared" / releaseID;
    delivery::directory(working.path / "prepared");
    delivery::directory(tree);
    // The files are copied and synced side by side, each through its own buffer. A file's
    // "copying" reports (one per piece) come before its copy starts, in manifest order, so a
    // failing progress closure still ends the copy before that file is touched.
    const std::vector<CompleteReleaseFile>& files = manifest.files;
    WorkerPool::shared()->run(
        files.size(),
        [&](std::size_t index) {
            preparation::createParents(tree, files[index].path);
            // One report for each started piece: a file of two chunks and one byte gives three
            // reports, an empty file none.
            for (std::int64_t piece = 0; piece < files[index].bytes; piece += std::int64_t{copyChunk}) {
                report(progress, Phase::copying);
            }
            return true;
        },
        [&](std::size_t index) { copy(sourceTree / files[index].path, tree / files[index].path, files[index].bytes); },
        [](std::size_t) {});
    // The manifest and both documents are written from the bytes already read, not encoded again,
    // so the published version holds them byte for byte.
    delivery::save(manifestBytes, tree / "manifest.json");
    delivery::save(documents[0], working.path / PreparedCompactCompleteDownload::identityFile);
    delivery::save(documents[1], working.path / recordName);
    report(progress, Phase::verifying);
    // Loads the stage itself, so that what is published has been proven from the copied files and
    // not only from their source.
    if (loadRoot(working.path, memo).releaseID() != releaseID) fail(Case::integrity);
    // Every directory of the copy durable before the rename, deepest first.
    preparation::syncStaged(tree, manifest.files);
    delivery::flush(working.path / "prepared");
    delivery::flush(working.path);
    report(progress, Phase::willPublish);

    // The copy can take long, and the progress closure has just run. Inbox and selection are
    // therefore compared again right before the rename.
    if (inboxDocuments(inbox, false) != documents) throw Failure(Failure::Case::staleSelection);
    if (selection() != kept) throw Failure(Failure::Case::staleSelection);
    try {
        // The exclusive rename refuses an existing target, so a version that appeared meanwhile is
        // not replaced.
        posix::renameExclusive(working.path, versions() / releaseID);
    } catch (const posix::PosixError&) {
        fail(Case::invalidState);
    }
    // The staged directory is now the published version, so the destructor has nothing left to
    // remove.
    working.path.clear();
    try {
        // The rename has happened but its directory entries may not be durable yet. Any failure
        // from here on, a throwing progress closure included, is reported as uncertain and not as
        // a publication that did not happen.
        delivery::flush(versions());
        delivery::flush(staging());
        report(progress, Phase::didPublish);
    } catch (...) {
        throw Failure::makePublicationUncertain(releaseID);
    }
}

// Selects without an inbox. The memo is new and reuse is not allowed here, so no decoding done by
// an earlier pin is relied on.
CompactPreparationSelection CompactCompletePreparationStore::selectRetained(const std::string& releaseID,
                                                                            std::int64_t expectedLocalRevision,
                                                                            const CompactPreparationProgress& progress) {
    MP3DecodeMemo memo;
    lastDecodeCounts_ = {};
    return select(releaseID, expectedLocalRevision, progress, memo);
}

// Verifies the release, writes the new selection to a stage and renames it into place. The
// revision is checked here again even after pin did so, because a publication may lie between.
CompactPreparationSelection CompactCompletePreparationStore::select(const std::string& releaseID,
                                                                    std::int64_t expectedLocalRevision,
                                                                    const CompactPreparationProgress& progress,
                                                                    MP3DecodeMemo& memo) {
    const std::optional<CompactPreparationSelection> kept = expected(expectedLocalRevision);
    report(progress, Phase::verifying);
    (void)load(releaseID, memo);
    // Loading the release takes time, so the selection is read again before anything is decided
    // from it.
    if (selection() != kept) throw Failure(Failure::Case::staleSelection);
    // Selecting the release already in force writes nothing: at revision 4 the same selection with
    // revision 4 comes back. This happens only after the release was verified again.
    if (kept && kept->releaseID == releaseID) return *kept;
    // Keeps the increment below from overflowing.
    if (expectedLocalRevision == std::numeric_limits<std::int64_t>::max()) fail(Case::capacity);

    // With release A selected at revision 4, choosing B gives revision 5, release B and previous
    // release A. Only one step back is remembered, and a first selection has no previous release.
    CompactPreparationSelection next{.identitySHA256 = identityHash_,
                                     .localRevision = expectedLocalRevision + 1,
                                     .releaseID = releaseID,
                                     .previousReleaseID = kept ? std::optional(kept->releaseID) : std::nullopt};
    const std::vector<std::uint8_t> bytes = delivery::encoded(next.toJson());
    delivery::space(root_, static_cast<std::int64_t>(bytes.size()));
    WorkingDirectory working;
    working.path = stage();
    const fs::path document = working.path / "selection.json";
    // The document is complete and flushed before the rename, so the selection file never names a
    // half-written one.
    delivery::save(bytes, document);
    delivery::flush(working.path);
    report(progress, Phase::willSelect);

    if (selection() != kept) throw Failure(Failure::Case::staleSelection);
    try {
        // The first selection must not replace a document that appeared meanwhile.
        if (kept) {
            posix::renamePath(document, selectionFile());
        } else {
            posix::renameExclusive(document, selectionFile());
        }
    } catch (const posix::PosixError&) {
        fail(Case::invalidState);
    }
    // As in publish, the rename is done and can no longer be reported as a plain failure. The
    // error carries the new selection, so the caller can compare it with what the store holds.
    try {
        delivery::flush(root_);
        delivery::flush(working.path);
        report(progress, Phase::didSelect);
    } catch (...) {
        throw Failure::makeSelectionUncertain(next);
    }
    return next;
}

}  // namespace sorvanti
