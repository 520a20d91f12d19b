#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include "SorvantiSupport/CancelToken.h"
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "SorvantiDelivery/Deployment/CompactActivation.h"
#include "SorvantiDelivery/Deployment/CompactDeploymentAssignment.h"
#include "SorvantiDelivery/Deployment/CompactDeploymentSyncResult.h"
#include "SorvantiDelivery/Download/DeviceDownloadResult.h"
#include "SorvantiDelivery/Transport/Identity.h"
#include "SorvantiDelivery/Download/ReceiverRecords.h"
#include "SorvantiDelivery/Transport/Credential.h"
#include "SorvantiDelivery/Transport/HttpSession.h"
#include "SorvantiDelivery/Transport/VerifiedTransport.h"
#include "SorvantiSupport/Clock.h"

namespace sorvanti {

class AutomaticJournalCollection;

// The device's only client of the management server, built for one delivery operation from a
// validated credential and the operation's data root. It pins the credential's anchor, keeps
// one connection, and spends a budget of 300 s of uptime from construction: a request started
// later fails with SyncError(capacity) before anything is sent. Owned by the operation; one
// thread at a time. Destroying it closes its connection.
class Receiver {
public:
    // Most bytes of one download piece.
    static constexpr std::int64_t chunk = 262144;
    static constexpr double budgetSeconds = 300;
    static constexpr std::size_t journalDiagnosticsLimit = 5464;

    // Validates the credential (SyncError(invalidInput) on any broken rule) and builds the
    // session. `clock` supplies uptime and must outlive the receiver.
    Receiver(Credential credential, std::filesystem::path root, const Clock& clock = SystemClock::shared());

    struct ByteRange {
        std::int64_t first = 0;
        std::int64_t last = 0;  // inclusive
    };

    struct Request {
        // Present: a POST with "Content-Type: application/json"; absent: a GET.
        std::optional<std::vector<std::uint8_t>> body;
        std::optional<ByteRange> range;
        // Most reply body bytes accepted.
        std::int64_t maximum = 0;
        bool compact = false;
        bool compactComplete = false;
        bool compactDeployment = false;
        // A journal batch: any status but 200 throws JournalCollectionReason::http(status).
        bool journalCopy = false;
        // Only for "/v1/device/compact-assignment" with compactDeployment and no body.
        std::optional<std::string> journalDiagnostics;
        // False only for the pairing claim.
        bool authenticate = true;
    };

    struct Reply {
        std::vector<std::uint8_t> body;
        HttpResponse response;
    };

    // Sends one request under the protocol's rules and returns the checked reply: 200 (206 with
    // a range), an announced length of at most `maximum`, exactly that many bytes. Throws
    // CancellationError (cancelled before or during the transfer, checked every 4096 body
    // bytes); SyncError capacity (budget spent, marked isBudgetExhausted()), invalidInput (bad
    // URL, an unauthenticated request other than a pairing claim with a body, a misplaced or
    // oversized diagnostics header), refused (4xx other than 408 and 429), transport (any other
    // unexpected status, unknown or oversized length, a body of the wrong length);
    // JournalCollectionReason (journal batches); TransferError (the transfer itself failed).
    Reply request(std::string_view path, const Request& options, const CancelToken& cancel = {});

    // Downloads the server file at `path` into `to` (whose directory must exist) in pieces of
    // at most 262144 bytes, each checked against ETag "\"hash\"" and the exact Content-Range,
    // synced before the next is asked for, with free space on `root` checked before each piece;
    // a partial file is continued from its length. On return `to` holds exactly `bytes` bytes
    // whose SHA-256 is `hash`. Throws SyncError: capacity (bytes outside 1...2^31, hash not 64
    // lower-case hex, not enough free space, budget spent: only this one is marked
    // isBudgetExhausted()), invalidInput (`to` is a link), integrity (not a regular file,
    // longer than `bytes`, a wrong ETag, Content-Range or piece length, a wrong final digest,
    // which also truncates the file to 0 bytes), invalidState
    // (cannot create or open); request() errors pass through; write and sync failures are
    // posix::PosixError. Never deletes `to`.
    void fetch(std::string_view path, const std::filesystem::path& to, std::int64_t bytes, const std::string& hash,
               bool compact, bool compactComplete, bool compactDeployment, const CancelToken& cancel = {});

    // ---- Complete releases (Download/) ----

    // Polls "/v1/device/assignment" and returns the validated assignment, none when the server
    // states none. Throws request() errors, JsonError (a reply that is not an envelope),
    // SyncError integrity (an envelope for another hotel or device, with or without an
    // assignment), invalidInput (an assignment for another hotel, a generation below 1, a
    // release ID that is not 64 lower-case hex digits, a programme schema other than 2, a
    // manifest size outside 1...16777216).
    std::optional<Assignment> assignment(const CancelToken& cancel = {});

    // Tells "/v1/device/installed" which release and local generation the device now holds
    // ({"generation", "localGeneration", "releaseID", "state": "installed"}) and returns once
    // the reply says {"acknowledged": true, "playbackAdopted": false} (other keys ignored).
    // Throws request() errors, JsonError (a reply that is not JSON), SyncError integrity (not
    // an object, either key missing or not a JSON Boolean, not acknowledged, playback adopted).
    // Repeating it for the same record sends the same bytes.
    void acknowledge(const Installed& installed, const CancelToken& cancel = {});

    // One complete-release receive cycle on root(): brings the download inbox up to the
    // release the server assigns, downloading what is missing, and returns what it holds.
    // Holds the root's "sync.lock" and the inbox store for its whole length and keeps nothing
    // between cycles; whatever it throws, files already downloaded and records written stay for
    // the next cycle, which resumes or reconciles them. Under the lock it first removes the
    // record saves' temporaries a killed cycle left in the root (removeSaveTemporaries). Errors
    // are SyncError cases, the release store's, JSON and file errors and CancellationError, all
    // passed through unchanged (a spent time budget keeps its marker). ReceiveCycle.cpp states
    // the steps.
    DeviceDownloadResult run(const CancelToken& cancel = {});

    // ---- Preparation downloads (Download/) ----
    // One-shot downloads of a release the server offers for preparation into the preparation
    // root root(), which each kind needs for itself: they bind the root to identity(), stage the
    // release in "downloads/<releaseID>", verify it with the kind's package loader and publish it
    // by an exclusive rename to "prepared/<releaseID>", then record the offer in
    // "prepared-record.json". A published release is reused (no file requests) and never
    // removed. They hold the root's "sync.lock" for their whole run and refuse at once when it is
    // taken. Result: state "prepared", "compactPrepared" or "compactCompletePrepared", the
    // release ID, `reused` when the release was already published. Throws SyncError
    // (invalidInput: a release ID that is not 64 lower-case hex digits, a root, "downloads" or
    // "prepared" that is not a private directory; invalidState: the lock, a root of another
    // identity or holding foreign entries; integrity: an offer that breaks its rules, a tree with
    // a foreign entry; capacity: 32 entries in "downloads" or "prepared", the root above 8 GiB
    // with the release, too little free space; staleAssignment: the offer changed between polls),
    // the package loaders' errors, request() and fetch() errors, JsonError and CancellationError,
    // all unchanged. PreparationFrame.h states the steps.
    DeviceDownloadResult prepareComplete(const std::string& releaseID, const CancelToken& cancel = {});
    DeviceDownloadResult prepareCompact(const std::string& releaseID, const CancelToken& cancel = {});
    // With a deployment assignment the offer is the assignment itself, polled again at every
    // offer poll (absent or changed: SyncError staleAssignment), and the files come from
    // "/v1/device/compact-deployments/<generation>/" with the deployment schema header.
    DeviceDownloadResult prepareCompactComplete(const std::string& releaseID,
                                                const std::optional<CompactDeploymentAssignment>& deployment,
                                                const CancelToken& cancel = {});

    // ---- Compact deployments (Deployment/) ----
    // Polls "/v1/device/compact-assignment" and returns the validated assignment, none when the
    // reply has no "assignment" (or null). With a collection worker the request carries its
    // diagnostics header (when its telemetry gives one) and the telemetry is shown the reply
    // once the envelope names this device and hotel. Throws request() errors, JsonError (not an
    // envelope, a malformed assignment), SyncError integrity (an envelope of another device or
    // hotel, an assignment that fails CompactDeploymentAssignment::validate). The collection, if
    // any, must outlive the call.
    std::optional<CompactDeploymentAssignment> compactAssignment(AutomaticJournalCollection* collection = nullptr,
                                                                 const CancelToken& cancel = {});

    // One compact deployment sync on root(), the deployment root: holds its "receiver.lock"
    // (created when missing) for the whole run, binds the root to identity() on first use,
    // removes temporaries an interrupted save left (in the root and in "authorizations", before
    // the latter's entries are counted), polls the assignment once and then reports
    // that nothing is assigned, confirms the installed deployment, re-sends its pending
    // acknowledgement, or downloads the assigned release into "incoming", pins it into the
    // preparation store "retained", writes its authorisation file (never replaced) and
    // "installed.json" and acknowledges it to "/v1/device/compact-installed". A failed
    // acknowledgement is not thrown: the result is "compactStoredReceiptPending" and the next
    // sync sends the same bytes again. Throws SyncError invalidInput (root or "authorizations"
    // not a private directory), invalidState (the lock; another identity; a fresh root holding
    // more than the lock; a foreign entry), staleAssignment (an assignment dropped, older, or
    // changed within its generation; changed during the install), capacity (128 authorisation
    // files and a new generation), integrity (the release differs from the assignment; the
    // stored authorisation of the generation names another assignment), and the errors of the
    // poll, the download, the store, the loaders, the file helpers, decoding and cancellation
    // unchanged. Files already written stay.
    CompactDeploymentSyncResult syncCompactDeployment(const CancelToken& cancel = {});
    // Whether the deployment `since` that the player plays is still the installed, acknowledged
    // and assigned one, from local files and one poll (carrying the collection's diagnostics
    // header when given); never downloads. False without a poll when "installed.json" or
    // "acknowledged.json" differ (or the latter is missing); false when a higher generation is
    // assigned. Holds "receiver.lock", which must exist. Throws SyncError invalidState (root
    // missing or not private, the lock), integrity (the root's identity is not this
    // receiver's), staleAssignment (the assignment dropped, older, or changed within its
    // generation), PreparedCompactDeployment::validateAuthority's and the reads' errors,
    // request errors and CancellationError.
    bool compactAssignmentUnchanged(const CompactDeploymentRecord& since, AutomaticJournalCollection* collection,
                                    const CancelToken& cancel = {});

    // Reports the activation the player saved at `activationFile` to "/v1/device/compact-activated"
    // once root() (the deployment root) has proven it, and keeps the acknowledged receipt as
    // "activation-acknowledged.json", so that a later report of the same activation needs no
    // server. Holds the root's "receiver.lock" (which must exist) for its whole run. Nothing at
    // the activation path (lstat ENOENT): "noSavedCompactActivation" without generation. A
    // failed encoding, request, reply check or save is not thrown: the result is
    // "compactActivationReportPending" and the acknowledgement file stays as it was. Throws
    // CancellationError (before the request), SyncError invalidState (root, lock, activation
    // directory not private; the lock held elsewhere; the activation cannot be opened or
    // synced), integrity (the root's identity is not this receiver's; the activation breaks
    // validateObservation), staleAssignment (the installed generation is lower than the
    // activation's, or equal with another record; an acknowledgement of the same or a higher
    // generation differs; the file changed between its two readings), and the errors of the
    // document reads and of PreparedCompactDeployment::validateAuthority unchanged.
    CompactActivationReportResult reportCompactActivation(const std::filesystem::path& activationFile,
                                                          const CancelToken& cancel = {});

    // The identity of this receiver's credential and pinned anchor.
    Identity identity() const;

    const Credential& credential() const noexcept { return credential_; }
    const std::filesystem::path& root() const noexcept { return root_; }
    const std::optional<std::string>& trustAnchorSHA256() const noexcept { return trustAnchorSHA256_; }
    const VerifiedTransport& transport() const noexcept { return *transport_; }
    // Uptime at construction.
    double started() const noexcept { return started_; }

private:
    Credential credential_;
    std::filesystem::path root_;
    const Clock* clock_;
    double started_;
    std::optional<std::string> trustAnchorSHA256_;
    std::shared_ptr<const VerifiedTransport> transport_;
    std::unique_ptr<HttpSession> client_;
};

}  // namespace sorvanti
