// The compact activation record and its report to the server.
#include "SorvantiDelivery/Deployment/CompactActivation.h"

#include <fcntl.h>

#include "SorvantiAudio/ReleaseStore/HotelReleaseFiles.h"
#include "SorvantiDelivery/Deployment/PreparedCompactDeployment.h"
#include "SorvantiDelivery/Download/DeviceDownload.h"
#include "SorvantiDelivery/Download/PreparationFrame.h"
#include "SorvantiDelivery/Transport/DeliveryFiles.h"
#include "SorvantiDelivery/Transport/PrivateDocuments.h"
#include "SorvantiDelivery/Transport/Receiver.h"
#include "SorvantiDelivery/Transport/SyncError.h"
#include "SorvantiSupport/FileSystem.h"
#include "SorvantiSupport/Iso8601.h"

namespace sorvanti {
namespace {

namespace fs = std::filesystem;
using Case = SyncError::Case;

// Tells the server which compact deployment the player has observed on its output, and keeps the
// server's acknowledgement on disk. The DeviceDownload entry point builds a Receiver from the
// credential file; the Receiver reads the saved activation under the root lock, checks it against
// the installed record, reduces it to a receipt and sends that. The receipt is saved only after
// the server has echoed it unchanged, so a later run with the same activation answers without a
// request. Failed checks before the request throw, while failures from the request onwards give a
// pending result that a later run can retry.
constexpr std::string_view reportPath = "/v1/device/compact-activated";
constexpr std::int64_t replyLimit = 16384;

using preparation::fail;
using preparation::requirePrivateDirectory;

// Text that is no UUID becomes a wrongType error under the member's key, so callers meet a
// JsonError here as for other malformed members.
UUID uuidMember(const JsonObjectReader& object, std::string_view key) {
    const std::optional<UUID> value = UUID::parse(object.string(key));
    if (!value) throw JsonError(JsonError::Case::wrongType, std::string(key));
    return *value;
}

// The server's reply to a report.
struct CompactActivationAcknowledgement {
    // A report counts only when this is true, the echoed activation equals the receipt sent, and
    // acousticOutputConfirmed is false.
    bool acknowledged = false;
    CompactActivationReceipt activation;
    bool acousticOutputConfirmed = false;

    static CompactActivationAcknowledgement fromJson(const JsonObjectReader& object) {
        return {.acknowledged = object.boolean("acknowledged"),
                .activation = CompactActivationReceipt::fromJson(object.object("activation")),
                .acousticOutputConfirmed = object.boolean("acousticOutputConfirmed")};
    }
};

// Pending is only told to the caller and never written to disk; the activation file itself is what
// makes a later attempt possible.
CompactActivationReportResult pending(const CompactActivationReceipt& receipt) {
    return {.state = CompactActivationReportResult::pendingState, .acknowledged = false,
            .generation = receipt.generation};
}

// Serves both a fresh acknowledgement and one found on disk, so the caller cannot tell the two
// apart.
CompactActivationReportResult acknowledged(const CompactActivationReceipt& receipt) {
    return {.state = CompactActivationReportResult::acknowledgedState, .acknowledged = true,
            .generation = receipt.generation};
}

}  // namespace

JsonValue CompactDeploymentActivation::toJson() const {
    JsonValue document = JsonValue::object();
    document["schemaVersion"] = schemaVersion;
    document["record"] = record.toJson();
    document["runID"] = runID.uppercaseString();
    document["outputEpoch"] = outputEpoch.uppercaseString();
    document["observedThroughFrame"] = observedThroughFrame;
    document["observedAtUTC"] = observedAtUTC;
    document["outputMode"] = outputMode;
    document["acousticOutputConfirmed"] = acousticOutputConfirmed;
    return document;
}

// The members are read in the order written here, so of several bad ones the first in this order
// is the one reported.
CompactDeploymentActivation CompactDeploymentActivation::fromJson(const JsonObjectReader& object) {
    return {.schemaVersion = object.int64("schemaVersion"),
            .record = CompactDeploymentRecord::fromJson(object.object("record")),
            .runID = uuidMember(object, "runID"),
            .outputEpoch = uuidMember(object, "outputEpoch"),
            .observedThroughFrame = object.int64("observedThroughFrame"),
            .observedAtUTC = object.string("observedAtUTC"),
            .outputMode = object.string("outputMode"),
            .acousticOutputConfirmed = object.boolean("acousticOutputConfirmed")};
}

// Judges the observation only; the record inside is left to validateAuthority, which the report
// calls afterwards.
void CompactDeploymentActivation::validateObservation() const {
    // The length is tested before the date is parsed, and the "Z" test refuses times given with an
    // offset. Frame 0 fails, and so does 9007199254740992: up to 2^53 - 1 a JSON reader that holds
    // numbers as doubles still keeps each integer exact.
    const bool valid = schemaVersion == 1 && observedThroughFrame >= 1 && observedThroughFrame <= largestFrame &&
                       observedAtUTC.size() <= observedAtLimit && observedAtUTC.ends_with('Z') &&
                       iso8601::parse(observedAtUTC).has_value() &&
                       (outputMode == "muted" || outputMode == "audio") && !acousticOutputConfirmed;
    if (!valid) fail(Case::integrity);
}

// The result depends on the activation alone, with no clock or random value, so the same
// activation gives an equal receipt on each run. The comparison with the saved acknowledgement
// relies on that. The acoustic flag is set to false rather than copied; in the report,
// validateObservation has already refused true.
CompactActivationReceipt CompactActivationReceipt::of(const CompactDeploymentActivation& activation) {
    return {.schemaVersion = 1,
            .generation = activation.record.assignment.generation,
            .releaseID = activation.record.assignment.releaseID,
            .localRevision = activation.record.selection.localRevision,
            .storeIdentitySHA256 = activation.record.selection.identitySHA256,
            .state = "nativeOutputObserved",
            .runID = activation.runID,
            .outputEpoch = activation.outputEpoch,
            .observedThroughFrame = activation.observedThroughFrame,
            .observedAtUTC = activation.observedAtUTC,
            .outputMode = activation.outputMode,
            .acousticOutputConfirmed = false};
}

JsonValue CompactActivationReceipt::toJson() const {
    JsonValue document = JsonValue::object();
    document["schemaVersion"] = schemaVersion;
    document["generation"] = generation;
    document["releaseID"] = releaseID;
    document["localRevision"] = localRevision;
    document["storeIdentitySHA256"] = storeIdentitySHA256;
    document["state"] = state;
    document["runID"] = runID.uppercaseString();
    document["outputEpoch"] = outputEpoch.uppercaseString();
    document["observedThroughFrame"] = observedThroughFrame;
    document["observedAtUTC"] = observedAtUTC;
    document["outputMode"] = outputMode;
    document["acousticOutputConfirmed"] = acousticOutputConfirmed;
    return document;
}

// Reads both the saved acknowledgement and the server's echo. No value is judged here, because the
// report compares the whole receipt for equality; UUIDs are compared after parsing, so an echo in
// lower case still matches.
CompactActivationReceipt CompactActivationReceipt::fromJson(const JsonObjectReader& object) {
    return {.schemaVersion = object.int64("schemaVersion"),
            .generation = object.int64("generation"),
            .releaseID = object.string("releaseID"),
            .localRevision = object.int64("localRevision"),
            .storeIdentitySHA256 = object.string("storeIdentitySHA256"),
            .state = object.string("state"),
            .runID = uuidMember(object, "runID"),
            .outputEpoch = uuidMember(object, "outputEpoch"),
            .observedThroughFrame = object.int64("observedThroughFrame"),
            .observedAtUTC = object.string("observedAtUTC"),
            .outputMode = object.string("outputMode"),
            .acousticOutputConfirmed = object.boolean("acousticOutputConfirmed")};
}

JsonValue CompactActivationReportResult::toJson() const {
    JsonValue document = JsonValue::object();
    document["state"] = state;
    document["acknowledged"] = acknowledged;
    // Without a saved activation the member is left out.
    setIfPresent(document, "generation", generation);
    document["acousticOutputConfirmed"] = false;
    return document;
}

// The member skipped here is a constant in toJson, so leaving it unread loses nothing.
CompactActivationReportResult CompactActivationReportResult::fromJson(const JsonObjectReader& object) {
    return {.state = object.string("state"),
            .acknowledged = object.boolean("acknowledged"),
            .generation = object.optionalInt64("generation")};
}

CompactActivationReportResult Receiver::reportCompactActivation(const fs::path& activationFile,
                                                                const CancelToken& cancel) {
    cancel.throwIfCancelled();
    requirePrivateDirectory(root_);
    // Held until the function returns, the request included, so no other taker of this lock can
    // change the installed record or the acknowledgement between the checks and the save.
    const FileLock lock = deployment::lockRoot(root_, false);
    const Identity stored = delivery::deploymentRead(root_ / deployment::identityName, Identity::fromJson);
    // The root is bound to one identity; a credential for another one stops here, before an
    // activation or installed record is read.
    if (stored != identity()) fail(Case::integrity);

    // Only nothing at all is "no activation": a dangling link in its place is refused below.
    if (!posix::lstatPath(activationFile)) {
        return {.state = CompactActivationReportResult::noSavedActivation, .acknowledged = false};
    }
    // A bare file name has no parent path, so "." is used; the directory is needed for the privacy
    // check here and for the flush below.
    const fs::path directory = activationFile.has_parent_path() ? activationFile.parent_path() : fs::path(".");
    requirePrivateDirectory(directory);
    const CompactDeploymentActivation activation =
        delivery::deploymentRead(activationFile, CompactDeploymentActivation::fromJson);
    // Decoding checks no rule, so this has to pass before any member goes into a receipt.
    activation.validateObservation();

    const std::string& hotelID = credential_.hotelID;
    const std::string& deviceID = credential_.deviceID;
    const std::string& serverURL = credential_.serverURL;
    (void)PreparedCompactDeployment::validateAuthority(activation.record, root_, hotelID, deviceID, serverURL);
    // Both records must hold for this credential and root before their generations are compared.
    const CompactDeploymentRecord installed = deployment::readRecord(root_ / deployment::installedName);
    (void)PreparedCompactDeployment::validateAuthority(installed, root_, hotelID, deviceID, serverURL);
    // With generation 7 installed, an activation of 6 goes on, one of 8 is refused, and one of 7
    // goes on only if the two records are equal in full.
    const std::int64_t installedGeneration = installed.assignment.generation;
    const std::int64_t activatedGeneration = activation.record.assignment.generation;
    // An older activation is still reported: the player played it before the newer install.
    if (installedGeneration < activatedGeneration ||
        (installedGeneration == activatedGeneration && installed != activation.record)) {
        fail(Case::staleAssignment);
    }

    const CompactActivationReceipt receipt = CompactActivationReceipt::of(activation);
    const fs::path acknowledgedFile = root_ / deployment::activationAcknowledgedName;
    // The second test finds an entry by its name even if it is a link that leads nowhere, so it is
    // read and refused rather than taken for absent.
    if (delivery::exists(acknowledgedFile) || posix::lstatPath(acknowledgedFile)) {
        // With generation 5 acknowledged, the same receipt returns at once, a different receipt of
        // generation 5 or lower is refused, and one of generation 6 goes on and replaces the file
        // once the server has confirmed it.
        const CompactActivationReceipt previous =
            delivery::deploymentRead(acknowledgedFile, CompactActivationReceipt::fromJson);
        if (previous == receipt) return acknowledged(receipt);
        // Another run or observation cannot replace the acknowledgement of its generation.
        if (previous.generation >= receipt.generation) fail(Case::staleAssignment);
    }

    // The activation must outlive a crash before the server is told about it.
    posix::FileDescriptor held;
    try {
        held = posix::openPath(activationFile, O_RDONLY);
        posix::syncDescriptor(held.get());
    } catch (const posix::PosixError&) {
        fail(Case::invalidState);
    }
    // Syncing the file secures its contents; flushing the directory secures its name. Both are
    // needed for the file to be found after a crash.
    delivery::flush(directory);
    // The file may have been replaced since the first read. The receipt would then describe an
    // observation that is no longer the saved one, so what was synced must still equal what was
    // checked.
    if (delivery::deploymentRead(activationFile, CompactDeploymentActivation::fromJson) != activation) {
        fail(Case::staleAssignment);
    }
    // The last point where a cancellation leaves this method as an exception; an exception from
    // the request is turned into a pending result.
    cancel.throwIfCancelled();

    // From here a failure leaves the report for a later run; nothing is thrown.
    try {
        Request report;
        // Encoded once, so the bytes saved as the acknowledgement are the very bytes the server
        // was sent.
        report.body = delivery::encoded(receipt.toJson());
        report.maximum = replyLimit;
        report.compactDeployment = true;
        const Reply reply = request(reportPath, report, cancel);
        const CompactActivationAcknowledgement answer = CompactActivationAcknowledgement::fromJson(
            JsonObjectReader::parse(std::string_view(reinterpret_cast<const char*>(reply.body.data()), reply.body.size())));
        // A reply that decodes but disagrees is treated like no reply: nothing is saved and the
        // report stays open.
        if (!answer.acknowledged || answer.activation != receipt || answer.acousticOutputConfirmed) {
            return pending(receipt);
        }
        // Comes last so that the file never holds a receipt the server has not confirmed. If this
        // save fails the result is pending although the server agreed, and a later run with the
        // same activation sends the receipt again.
        delivery::save(*report.body, acknowledgedFile);
    } catch (const std::exception&) {
        return pending(receipt);
    }
    return acknowledged(receipt);
}

CompactActivationReportResult DeviceDownload::reportCompactActivation(const fs::path& credentialURL,
                                                                      const fs::path& root,
                                                                      const fs::path& activationURL,
                                                                      const CancelToken& cancel) {
    Credential credential = readCredentialFile(credentialURL, Case::invalidState);
    // Root and activation paths are standardised before use, and the receiver lives for this one
    // report only.
    Receiver receiver(std::move(credential), HotelReleaseFiles::standardized(root));
    return receiver.reportCompactActivation(HotelReleaseFiles::standardized(activationURL), cancel);
}

}  // namespace sorvanti
