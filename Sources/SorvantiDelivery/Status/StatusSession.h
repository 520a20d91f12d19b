#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "SorvantiDelivery/Status/StatusRecords.h"
#include "SorvantiDelivery/Transport/Credential.h"
#include "SorvantiSupport/CancelToken.h"
#include "SorvantiSupport/Clock.h"
#include "SorvantiSupport/FileLock.h"
#include "SorvantiSupport/Uuid.h"

namespace sorvanti::status {

// One run of status reporting on one status directory: it holds "status.lock" for its whole
// life, binds the directory to the device through "latest.json", takes the run generation that
// follows the stored one, numbers each new snapshot as a report, records it and posts it to
// "/v1/device/status", checking the acknowledgement.
//
// Used by one thread at a time (the status reporter's worker); it has no lock of its own.
// Destroying it closes "status.lock", which frees the directory for the next run. Not copyable.
class StatusSession {
public:
    static constexpr const char* lockName = "status.lock";
    static constexpr const char* recordName = "latest.json";

    // Opens a session on the status directory `root` with the credential file at
    // `credentialURL`. `clock` gives the uptime for the age of each attempt and the HTTPS
    // client's budget; the session keeps it. Throws, with nothing held and "latest.json"
    // unchanged:
    // - SyncError invalidInput: the credential file is not a private file of the real user
    //   (checked before the directory is touched) or the credential is invalid; other failures
    //   of the credential reader (read limits, JsonError) pass through;
    // - the directory helper's SyncError when the directory cannot be made or is not private;
    // - SyncError invalidState: "status.lock" cannot be opened or is held by another session or
    //   process (never waited for); "latest.json" is bound to another identity or holds a run
    //   generation outside 1...2^53 - 2 or a sequence outside 0...2^53 - 1; there is no
    //   "latest.json" and the directory holds anything besides "status.lock";
    // - the file helpers' errors and JsonError for a "latest.json" that cannot be read, decoded
    //   or saved, and a listing failure (posix::PosixError).
    StatusSession(const std::filesystem::path& credentialURL, std::filesystem::path root,
                  std::shared_ptr<const Clock> clock);
    StatusSession(const StatusSession&) = delete;
    StatusSession& operator=(const StatusSession&) = delete;

    // With `pending`, first numbers it as the next report and saves the record into
    // "latest.json"; then posts the current report with its age and returns the acknowledgement
    // that accepts it. Throws CancellationError when `cancel` is set at the start or during the
    // exchange; SyncError invalidState (sequence exhausted, capture uptime not finite, nothing to
    // deliver, age outside 0...366 days), capacity (the numbered record over 32768 bytes: nothing
    // numbered, the file untouched), integrity (a reply that does not accept this report); the
    // save's, the HTTPS client's (SyncError, TransferError) and the decoder's (JsonError) errors
    // unchanged. A failure after numbering keeps the report current, so a later call without a
    // pending snapshot sends the same report with a new age.
    DeviceStatusAcknowledgement send(const std::optional<PendingStatus>& pending, const CancelToken& cancel = {});

    const std::filesystem::path& root() const noexcept { return root_; }
    const Credential& credential() const noexcept { return credential_; }
    const StatusIdentity& identity() const noexcept { return identity_; }
    std::int64_t run() const noexcept { return run_; }
    // The submission ID of the snapshot whose report is current.
    const std::optional<UUID>& submission() const noexcept { return submission_; }
    std::int64_t sequence() const noexcept { return sequence_; }
    const std::optional<Report>& current() const noexcept { return current_; }
    const std::optional<double>& capturedUptime() const noexcept { return capturedUptime_; }

private:
    void number(const PendingStatus& pending);

    std::filesystem::path root_;
    Credential credential_;
    StatusIdentity identity_;
    std::shared_ptr<const Clock> clock_;
    std::optional<FileLock> descriptor_;
    std::int64_t run_ = 0;
    std::optional<UUID> submission_;
    std::int64_t sequence_ = 0;
    std::optional<Report> current_;
    std::optional<double> capturedUptime_;
};

}  // namespace sorvanti::status
