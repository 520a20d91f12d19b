/*
 * Moves an installation plan between JSON and a plain value, and decides whether that value is
 * usable. fromJson reads keys and JSON types without judging what they say, so an unknown mode or
 * a version out of range still gives a plan; validate then applies the limits and matches it to a
 * credential. A plan from outside therefore goes through fromJson, then validate, before
 * instructions may be called on it. json writes the members back as they stand, validated or not.
 */
#include "SorvantiDelivery/Installation/InstallationPlan.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "SorvantiDelivery/Transport/SyncError.h"
#include "SorvantiSupport/Text.h"

namespace sorvanti {
namespace {

// The position in a list has no meaning: isOneOf only asks whether the exact text is present, so
// "WiFi" is refused.
constexpr std::array<std::string_view, 3> modes{"undecided", "ethernet", "wifi"};
constexpr std::array<std::string_view, 3> channels{"undecided", "dashboard", "email"};

void require(bool rule) {
    if (!rule) throw SyncError(SyncError::Case::integrity);
}

bool isOneOf(const std::string& value, const std::array<std::string_view, 3>& list) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

// The size test is needed beside the character test because all_of is true for an empty text.
// Upper-case digits fail, so a digest has one accepted spelling.
bool isLowerHexDigest(const std::string& text) {
    return text.size() == 64 &&
           std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// True for an empty text, so the caller tests for emptiness itself. A byte of 0x80 or more fails
// whether char is signed (negative, below 0x21) or unsigned (above 0x7E).
bool isPrintableASCIIWithoutSpace(const std::string& text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x21 && c <= 0x7E; });
}

// In UTF-8 a byte below 0x80 is always the scalar itself, so looking at bytes is enough.
bool hasNoControlBelowSpaceOrDelete(const std::string& text) {
    // The cast keeps UTF-8 bytes out of the control range: where char is signed, 0xC3, the first
    // byte of "é", would be -61 and count as below 0x20. Tab and line feed are refused too.
    return std::none_of(text.begin(), text.end(),
                        [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
}

// The limit counts bytes, not characters: ten kana of three bytes take 30 and fit, eleven take 33
// and do not.
bool isValidSSID(const std::string& ssid) {
    return !ssid.empty() && ssid.size() <= 32 && !text::containsControl(ssid, true);
}

}  // namespace

InstallationPlan InstallationPlan::fromJson(const JsonObjectReader& object) {
    InstallationPlan plan;
    plan.schemaVersion = object.int64("schemaVersion");
    plan.hotelID = object.string("hotelID");
    plan.deviceID = object.string("deviceID");
    plan.version = object.int64("version");
    plan.documentSHA256 = object.string("documentSHA256");
    const JsonObjectReader document = object.object("document");
    plan.document.schemaVersion = document.int64("schemaVersion");
    const JsonObjectReader network = document.object("network");
    plan.document.network.mode = network.string("mode");
    plan.document.network.primarySSID = network.optionalString("primarySSID");
    plan.document.network.backupSSID = network.optionalString("backupSSID");
    const JsonObjectReader notifications = document.object("notifications");
    plan.document.notifications.channel = notifications.string("channel");
    for (const JsonValueReader& recipient : notifications.array("recipients")) {
        plan.document.notifications.recipients.push_back(recipient.string());
    }
    // Appended in array order, which json keeps on the way back, since the order of the steps is
    // part of the plan.
    for (const JsonValueReader& entry : object.array("steps")) {
        const JsonObjectReader step = entry.object();
        plan.steps.push_back(Step{.code = step.string("code"), .text = step.string("text")});
    }
    plan.planOnly = object.boolean("planOnly");
    return plan;
}

JsonValue InstallationPlan::json() const {
    // Built from the inside out: each finished part is moved into its parent, so none of these
    // locals may be read after its move.
    JsonValue network = JsonValue::object();
    network["mode"] = document.network.mode;
    setIfPresent(network, "primarySSID", document.network.primarySSID);
    setIfPresent(network, "backupSSID", document.network.backupSSID);
    JsonValue recipients = JsonValue::array();
    for (const std::string& recipient : document.notifications.recipients) recipients.push_back(recipient);
    JsonValue notifications = JsonValue::object();
    notifications["channel"] = document.notifications.channel;
    notifications["recipients"] = std::move(recipients);
    JsonValue body = JsonValue::object();
    body["schemaVersion"] = document.schemaVersion;
    body["network"] = std::move(network);
    body["notifications"] = std::move(notifications);
    JsonValue stepList = JsonValue::array();
    for (const Step& step : steps) {
        JsonValue entry = JsonValue::object();
        entry["code"] = step.code;
        entry["text"] = step.text;
        stepList.push_back(std::move(entry));
    }
    JsonValue result = JsonValue::object();
    result["schemaVersion"] = schemaVersion;
    result["hotelID"] = hotelID;
    result["deviceID"] = deviceID;
    result["version"] = version;
    result["documentSHA256"] = documentSHA256;
    result["document"] = std::move(body);
    result["steps"] = std::move(stepList);
    result["planOnly"] = planOnly;
    return result;
}

void InstallationPlan::validate(const Credential& credential) const {
    require(schemaVersion == 1);
    require(hotelID == credential.hotelID);
    require(deviceID == credential.deviceID);
    // Both ends count: 0 and 128 pass, -1 and 129 fail.
    require(version >= 0 && version <= maximumVersion);
    // Exactly 64 digits: a trailing line break is no more a digest than anything else.
    require(isLowerHexDigest(documentSHA256));
    // fromJson accepts a false value here; this line is what stops such a plan.
    require(planOnly);
    require(document.schemaVersion == 1);
    require(isOneOf(document.network.mode, modes));
    require(isOneOf(document.notifications.channel, channels));
    const std::vector<std::string>& recipients = document.notifications.recipients;
    // Counted before the loop, so at most five recipients are examined. An empty list passes
    // whatever the channel is.
    require(recipients.size() <= maximumRecipients);
    for (const std::string& recipient : recipients) {
        require(!recipient.empty() && recipient.size() <= 254 && isPrintableASCIIWithoutSpace(recipient));
    }
    require(steps.size() <= maximumSteps);
    for (const Step& step : steps) {
        require(!step.code.empty() && step.code.size() <= 64);
        require(!step.text.empty() && step.text.size() <= 2048 && hasNoControlBelowSpaceOrDelete(step.text));
    }
    // Only an SSID that is present is checked; none is demanded, even when the mode is "wifi". The
    // braces copy both optionals into a list that lives until the loop ends.
    for (const std::optional<std::string>& ssid : {document.network.primarySSID, document.network.backupSSID}) {
        if (ssid) require(isValidSSID(*ssid));
    }
}

}  // namespace sorvanti
