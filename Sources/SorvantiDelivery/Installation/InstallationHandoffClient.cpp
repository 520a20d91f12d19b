/*
 * Exchanges a site-setup plan and a progress report with the server through one receiver, and
 * turns both between JSON and structs. The constructor checks the credential before the receiver
 * exists. A fetched plan comes back to the caller, who hands it in again with a state and an
 * optional deployment record. From these a report is built and checked, then posted, and the reply
 * must repeat it field for field. Failed rules on either side of the post throw the same integrity
 * error, so that error alone does not tell whether the report was sent.
 */
#include "SorvantiDelivery/Installation/InstallationHandoffClient.h"

#include <cmath>
#include <string_view>
#include <utility>

#include "SorvantiDelivery/Transport/PrivateDocuments.h"
#include "SorvantiDelivery/Transport/SyncError.h"
#include "SorvantiSupport/UrlParts.h"

namespace sorvanti {
namespace {

void require(bool rule) {
    if (!rule) throw SyncError(SyncError::Case::integrity);
}

// The view borrows the buffer without copying, so the bytes must outlive it. Both callers keep the
// reply in a local variable until parsing is done.
std::string_view textOf(const std::vector<std::uint8_t>& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Runs inside the constructor's initializer list, so a credential with another scheme throws
// before the receiver is constructed.
Credential httpsCredential(std::span<const std::uint8_t> data) {
    Credential credential = decodeCredential(data);
    const std::optional<url::Parts> parts = url::parse(credential.serverURL);
    if (!parts || parts->scheme != "https") throw SyncError(SyncError::Case::invalidInput);
    return credential;
}

}  // namespace

JsonValue InstallationReport::json() const {
    JsonValue document = JsonValue::object();
    document["schemaVersion"] = schemaVersion;
    document["planVersion"] = planVersion;
    document["planSHA256"] = planSHA256;
    document["state"] = state;
    // Both arms are spelled as JsonValue so that the conditional has one type and the key is
    // written even when the value is absent.
    document["generation"] = generation ? JsonValue(*generation) : JsonValue(nullptr);
    document["releaseID"] = releaseID ? JsonValue(*releaseID) : JsonValue(nullptr);
    return document;
}

InstallationReport InstallationReport::fromJson(const JsonObjectReader& object) {
    return InstallationReport{
        .schemaVersion = object.int64("schemaVersion"),
        .planVersion = object.int64("planVersion"),
        .planSHA256 = object.string("planSHA256"),
        .state = object.string("state"),
        .generation = object.optionalInt64("generation"),
        .releaseID = object.optionalString("releaseID"),
    };
}

JsonValue InstallationReportReceipt::json() const {
    JsonValue document = JsonValue::object();
    document["acknowledged"] = acknowledged;
    document["hotelID"] = hotelID;
    document["deviceID"] = deviceID;
    document["report"] = report.json();
    document["sequence"] = sequence;
    document["receivedAt"] = receivedAt;
    document["productionAccepted"] = productionAccepted;
    return document;
}

InstallationReportReceipt InstallationReportReceipt::fromJson(const JsonObjectReader& object) {
    return InstallationReportReceipt{
        .acknowledged = object.boolean("acknowledged"),
        .hotelID = object.string("hotelID"),
        .deviceID = object.string("deviceID"),
        .report = InstallationReport::fromJson(object.object("report")),
        .sequence = object.int64("sequence"),
        .receivedAt = object.number("receivedAt"),
        .productionAccepted = object.boolean("productionAccepted"),
    };
}

InstallationHandoffClient::InstallationHandoffClient(std::span<const std::uint8_t> credentialData,
                                                     std::filesystem::path root, const Clock& clock)
    : receiver_(httpsCredential(credentialData), std::move(root), clock) {}

InstallationPlan InstallationHandoffClient::plan(const CancelToken& cancel) {
    Receiver::Request request;
    request.maximum = planReplyLimit;
    const Receiver::Reply reply = receiver_.request(planPath, request, cancel);
    InstallationPlan plan = InstallationPlan::fromJson(JsonObjectReader::parse(textOf(reply.body)));
    plan.validate(receiver_.credential());
    return plan;
}

InstallationReportReceipt InstallationHandoffClient::report(const InstallationPlan& plan, const std::string& state,
                                                            const std::optional<CompactDeploymentRecord>& record,
                                                            const CancelToken& cancel) {
    const Credential& credential = receiver_.credential();
    // The plan comes from the caller and may have been altered since plan() returned it, so it is
    // checked afresh before its version and digest are copied.
    plan.validate(credential);
    InstallationReport sent;
    sent.planVersion = plan.version;
    sent.planSHA256 = plan.documentSHA256;
    // Mapped before the report is encoded, so the posted body and the later echo comparison both
    // use the mapped name.
    sent.state = state == "installationAlreadyPrepared" ? "installationPrepared" : state;
    require(sent.state == "waitingForCompleteRelease" || sent.state == "waitingForStorageReceipt" ||
            sent.state == "installationPrepared");
    // Without a record, generation and release ID stay absent and go out as null; with one, both
    // are filled in, so the two are present or absent together.
    if (!record) {
        require(sent.state == "waitingForCompleteRelease");
    } else {
        require(sent.state != "waitingForCompleteRelease");
        require(record->assignment.hotelID == credential.hotelID && record->assignment.deviceID == credential.deviceID);
        sent.generation = record->assignment.generation;
        sent.releaseID = record->assignment.releaseID;
    }

    Receiver::Request request;
    request.body = delivery::encoded(sent.json());
    request.maximum = receiptReplyLimit;
    const Receiver::Reply reply = receiver_.request(reportPath, request, cancel);
    const InstallationReportReceipt receipt =
        InstallationReportReceipt::fromJson(JsonObjectReader::parse(textOf(reply.body)));
    require(receipt.acknowledged);
    require(receipt.hotelID == plan.hotelID);
    require(receipt.deviceID == plan.deviceID);
    // Compares all six fields, including the schema version, which is still its default of 1, and
    // null against absent for the optional ones.
    require(receipt.report == sent);
    require(receipt.sequence >= 1 && receipt.sequence <= 128);
    // NaN already fails the first comparison; positive infinity passes it and is stopped by
    // isfinite.
    require(receipt.receivedAt > 0 && std::isfinite(receipt.receivedAt));
    require(!receipt.productionAccepted);
    return receipt;
}

}  // namespace sorvanti
