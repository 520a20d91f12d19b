/*
 * Carries one reporting run from start to delivery. The constructor reads the credential, locks
 * the directory and stores a run generation one above the last; send then numbers, saves and posts
 * reports under it. A number is saved before it is posted, so a later run cannot reuse one the
 * server may have seen. A new snapshot passes through number to become current_, and send builds
 * the body from current_ alone, which lets a retry without a snapshot repeat the same report.
 */
#include "SorvantiDelivery/Status/StatusSession.h"

#include <cmath>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "SorvantiDelivery/Transport/DeliveryFiles.h"
#include "SorvantiDelivery/Transport/PrivateDocuments.h"
#include "SorvantiDelivery/Transport/Receiver.h"
#include "SorvantiDelivery/Transport/SyncError.h"
#include "SorvantiSupport/Error.h"
#include "SorvantiSupport/FileSystem.h"

namespace sorvanti::status {
namespace {

constexpr std::string_view statusPath = "/v1/device/status";

[[noreturn]] void fail(SyncError::Case errorCase) { throw SyncError(errorCase); }

JsonObjectReader parsed(const std::vector<std::uint8_t>& bytes) {
    return JsonObjectReader::parse(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace

StatusSession::StatusSession(const std::filesystem::path& credentialURL, std::filesystem::path root,
                             std::shared_ptr<const Clock> clock)
    : root_(std::move(root)), clock_(std::move(clock)) {
    // The credential is proven private before anything in the directory is touched.
    credential_ = readCredentialFile(credentialURL, SyncError::Case::invalidInput);
    // Receiver validates the credential, so an invalid one is refused before the directory is made
    // or locked. This client only supplies the identity; send builds its own.
    const Receiver client(credential_, root_, *clock_);
    identity_ = client.identity();

    delivery::directory(root_);
    // Taken before the record is read: two sessions reading the same stored generation would both
    // continue as the same run.
    FileLock lock = delivery::lockExclusively(root_ / lockName);

    // From here every failure leaves through `lock`'s destructor, which frees the directory.
    const std::filesystem::path recordPath = root_ / recordName;
    // lstat also sees a dangling link, so a link here goes on to the read, which refuses it, and
    // does not pass for a missing record.
    if (posix::lstatPath(recordPath)) {
        const StatusRecord stored = statusRecordFromJson(parsed(delivery::read(recordPath, recordLimit)));
        const std::optional<std::int64_t> next = nextRunGeneration(stored);
        if (stored.identity != identity_ || !next) fail(SyncError::Case::invalidState);
        run_ = *next;
    } else {
        // A directory that lost its record but kept other files must not restart at 1, which could
        // repeat generations already used.
        for (const std::string& name : posix::listDirectory(root_)) {
            if (name != lockName) fail(SyncError::Case::invalidState);
        }
        run_ = 1;
    }
    const StatusRecord start{.identity = identity_, .runGeneration = run_, .sequence = 0, .report = std::nullopt};
    // Saving now uses up the generation even if nothing is ever sent: after a stored 7 this run is
    // 8 and the next one 9.
    delivery::save(delivery::encoded(statusRecordJson(start)), recordPath);
    descriptor_ = std::move(lock);
}

void StatusSession::number(const PendingStatus& pending) {
    if (!canNumberAfter(sequence_)) fail(SyncError::Case::invalidState);
    // Refused before numbering, since such a report would use up a sequence and then fail the age
    // check on every attempt.
    if (!std::isfinite(pending.capturedUptime)) fail(SyncError::Case::invalidState);
    const std::int64_t next = sequence_ + 1;
    Report report{.schemaVersion = 1,
                  .deviceID = credential_.deviceID,
                  .hotelID = credential_.hotelID,
                  .runGeneration = run_,
                  .sequence = next,
                  .snapshot = pending.snapshot};
    const StatusRecord record{.identity = identity_, .runGeneration = run_, .sequence = next, .report = report};
    const std::vector<std::uint8_t> bytes = delivery::encoded(statusRecordJson(record));
    // The constructor reads the record back under the same limit, so a larger file would keep the
    // next run from opening.
    if (static_cast<std::int64_t>(bytes.size()) > recordLimit) fail(SyncError::Case::capacity);
    delivery::save(bytes, root_ / recordName);
    // Only a saved report becomes current: the file and the session never disagree.
    sequence_ = next;
    submission_ = pending.id;
    current_ = std::move(report);
    capturedUptime_ = pending.capturedUptime;
}

DeviceStatusAcknowledgement StatusSession::send(const std::optional<PendingStatus>& pending,
                                                const CancelToken& cancel) {
    cancel.throwIfCancelled();
    if (pending) number(*pending);
    if (!current_ || !capturedUptime_) fail(SyncError::Case::invalidState);

    // Measured anew for each attempt: a snapshot captured at uptime 100 carries age 30 when sent
    // at 130 and 90 when repeated at 190.
    const double age = clock_->uptime() - *capturedUptime_;
    if (!acceptableAge(age)) fail(SyncError::Case::invalidState);
    // A fresh client per attempt: a new time budget and connection for every retry.
    Receiver client(credential_, root_, *clock_);
    Receiver::Request request;
    request.body = delivery::encoded(statusEnvelopeJson({.report = *current_, .ageSeconds = age}));
    request.maximum = acknowledgementLimit;
    const Receiver::Reply reply = client.request(statusPath, request, cancel);

    const DeviceStatusAcknowledgement acknowledgement = deviceStatusAcknowledgementFromJson(parsed(reply.body));
    if (!accepts(acknowledgement, *current_)) fail(SyncError::Case::integrity);
    return acknowledgement;
}

}  // namespace sorvanti::status
