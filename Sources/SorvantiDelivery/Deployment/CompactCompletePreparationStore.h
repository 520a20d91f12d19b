#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "SorvantiDelivery/Deployment/CompactPreparationSelection.h"
#include "SorvantiDelivery/Transport/Identity.h"
#include "SorvantiSupport/FileLock.h"

namespace sorvanti {

class MP3DecodeMemo;

// The progress of a preparing operation; what it throws ends the operation with that error
// (at didPublish and didSelect it becomes the uncertain outcome instead).
using CompactPreparationProgress = std::function<void(CompactPreparationPhase)>;

// Published versions of compact-complete releases for one device identity (hotel, device,
// server, optional trust-anchor digest) and one selection, switched atomically. Layout under the
// store directory (directories 0700, files 0600, the running user's; nothing else may be there):
//   writer.lock                  flock(LOCK_EX | LOCK_NB) for the store's lifetime
//   preparation-store.json       the binding: {"identity", "purpose", "schemaVersion": 1}
//   versions/<releaseID>/        a compact-complete preparation root without lock and download
//                                area: the identity, "prepared-record.json", prepared/<ID>/
//   staging/<UUID>/              the working directory of one running operation
//   selected-preparation.json    the CompactPreparationSelection, absent until the first one
// Versions are only added (one exclusive rename of a verified working directory); the selection
// is only replaced as a whole. A working directory left by a crash stays and counts against the
// limit of 32 until an operator removes it.
//
// Failures are CompactPreparationFailure or SyncError as each member says; JSON decoding errors
// (JsonError), the release loader's errors and posix::PosixError of listing pass through.
// Not thread-safe: one caller uses an object at a time, on its own thread. Across processes
// (and across objects of this process) "writer.lock" admits one open store per directory.
class CompactCompletePreparationStore {
public:
    static constexpr std::array<std::string_view, 5> allowed{"writer.lock", "preparation-store.json", "versions",
                                                             "staging", "selected-preparation.json"};
    static constexpr std::int64_t documentLimit = 4096;
    static constexpr std::int64_t manifestLimit = 1'048'576;
    static constexpr std::int64_t entryLimit = 32;
    static constexpr std::int64_t byteLimit = 8'589'934'592;
    static constexpr std::size_t copyChunk = 262'144;
    static constexpr std::size_t serverURLLimit = 2048;

    // Opens (creating when missing; its parent must exist) the store at `directory` for this
    // identity and takes its lock. A new directory (empty, or holding only "writer.lock") is
    // bound by writing "preparation-store.json" once; "versions" and "staging" are created when
    // missing. Under the lock, temporaries of the private save that a killed run left in the
    // directory are removed before its entries are checked. Throws SyncError invalidInput (an ID
    // not matching ^[a-z0-9-]{1,100}$, a server URL over 2048 bytes, without a host, with
    // user, query or fragment or a scheme other than "https"/"http", a malformed digest: nothing
    // created; a directory that is not a private one of this user; a binding document missing
    // or a link), invalidState (a lock file or binding document that is not a private
    // single-link file), CompactPreparationFailure busy (the lock is held) and foreignStore
    // (foreign entries, another identity), JsonError for an undecodable binding. Holds nothing
    // when it throws.
    CompactCompletePreparationStore(const std::filesystem::path& directory, std::string hotelID, std::string deviceID,
                                    std::string serverURL, std::optional<std::string> trustAnchorSHA256 = std::nullopt);
    // Closes.
    ~CompactCompletePreparationStore() { close(); }
    CompactCompletePreparationStore(const CompactCompletePreparationStore&) = delete;
    CompactCompletePreparationStore& operator=(const CompactCompletePreparationStore&) = delete;

    const std::filesystem::path& root() const { return root_; }
    const Identity& identity() const { return identity_; }
    // Lower-case hex SHA-256 of the identity's encoded bytes.
    const std::string& identityHash() const { return identityHash_; }

    // Releases the lock; later operations throw closed. Idempotent; never throws.
    void close() noexcept { lock_.reset(); }

    // The current selection; none before the first. Every operation starts with this store's
    // consistency check: closed; the binding (as at opening); every name in "versions" a
    // release ID and at most 32 of them, at most 32 entries in "staging" (else SyncError
    // capacity). Then: invalidState (a document or dangling link that is not a private single-
    // link file), invalidSelection (a rule of CompactPreparationSelection::isValid), JsonError.
    std::optional<CompactPreparationSelection> selection() const;

    // The selection `expectedLocalRevision` names, loaded and verified: fails invalidSelection
    // when nothing is selected, staleSelection when the revision is not the current one (or the
    // selection changed while loading), SyncError invalidInput for a negative revision, and as
    // the version's load (SyncError integrity for other entries or another release,
    // invalidState for a version of another identity; the loader's errors).
    SelectedCompactPreparation prepareSelected(std::int64_t expectedLocalRevision) const;

    // Copies release `releaseID` from the compact-complete preparation root `inbox`, verifies
    // the copy, publishes it as versions/<releaseID> and selects it (a published release is only
    // selected, but its inbox is loaded and verified first all the same). Returns the selection
    // afterwards. Throws staleSelection (the revision is stale,
    // before the inbox is read; the inbox or the selection changed before publication),
    // publicationUncertain, selectionUncertain, SyncError invalidInput (malformed ID or inbox
    // documents missing or links), invalidState (inbox documents not private, another identity,
    // a rename that failed, a failed directory sync before publication), staleAssignment (the
    // inbox holds another release, or changed after publication), capacity (32 versions, 8 GiB,
    // free space, 32 working directories), integrity (a file of another size, grown or shrunk),
    // and the loader's and manifest validation's errors.
    CompactPreparationSelection pin(const std::filesystem::path& inbox, const std::string& releaseID,
                                    std::int64_t expectedLocalRevision,
                                    const CompactPreparationProgress& progress = {});

    // Selects the published version `releaseID` (verified in full first); selecting the current
    // release writes nothing and returns the selection. The new selection has revision
    // expected + 1 and the old release as previous. Throws staleSelection, selectionUncertain,
    // SyncError capacity (revision at its largest, free space, full staging), invalidState (the
    // rename failed: nothing changed), and as prepareSelected's load.
    CompactPreparationSelection selectRetained(const std::string& releaseID, std::int64_t expectedLocalRevision,
                                               const CompactPreparationProgress& progress = {});

    // Diagnostics of the last operation's verifications: MP3s decoded in full, and MP3s whose
    // decode a pin took from its own inbox verification after checking their size and digest
    // (only a pin's later verifications do; selectRetained and prepareSelected on their own
    // decode every MP3).
    struct DecodeCounts {
        std::int64_t decoded = 0;
        std::int64_t reused = 0;

        bool operator==(const DecodeCounts&) const = default;
    };
    const DecodeCounts& lastDecodeCounts() const { return lastDecodeCounts_; }

private:
    struct Binding {
        std::int64_t schemaVersion = 1;
        std::string purpose = CompactPreparationSelection::purposeWord;
        Identity identity;

        bool operator==(const Binding&) const = default;
        JsonValue toJson() const;
        static Binding fromJson(const JsonObjectReader& object);
    };

    std::filesystem::path bindingFile() const { return root_ / "preparation-store.json"; }
    std::filesystem::path selectionFile() const { return root_ / "selected-preparation.json"; }
    std::filesystem::path versions() const { return root_ / "versions"; }
    std::filesystem::path staging() const { return root_ / "staging"; }

    void checkBinding() const;
    void openCheck() const;
    std::filesystem::path stage() const;
    std::optional<CompactPreparationSelection> expected(std::int64_t revision) const;
    // Each operation's loads share one memo, which lives as long as the operation.
    PreparedCompactCompleteRelease load(const std::string& releaseID, MP3DecodeMemo& memo) const;
    // The release of the preparation root `root` (an inbox, a copy or a version) for this store's
    // identity, its decodes counted.
    PreparedCompactCompleteRelease loadRoot(const std::filesystem::path& root, MP3DecodeMemo& memo) const;
    void count(const MP3DecodeMemo& memo) const;
    // The inbox's identity and record bytes, each checked to be a private file first.
    std::array<std::vector<std::uint8_t>, 2> inboxDocuments(const std::filesystem::path& inbox, bool check) const;
    void requireIdentity(const std::vector<std::uint8_t>& bytes) const;
    void publish(const std::filesystem::path& inbox, const std::string& releaseID,
                 const std::optional<CompactPreparationSelection>& kept, const PreparedCompactCompleteRelease& loaded,
                 const std::array<std::vector<std::uint8_t>, 2>& documents, const CompactPreparationProgress& progress,
                 MP3DecodeMemo& memo);
    CompactPreparationSelection select(const std::string& releaseID, std::int64_t expectedLocalRevision,
                                       const CompactPreparationProgress& progress, MP3DecodeMemo& memo);

    std::filesystem::path root_;
    Identity identity_;
    Binding binding_;
    std::string identityHash_;
    std::optional<FileLock> lock_;
    mutable DecodeCounts lastDecodeCounts_;
};

}  // namespace sorvanti
