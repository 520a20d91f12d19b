/*
 * Converts a journal event to the JSON bytes of its body and back again. Writing fills one JSON
 * object field by field; reading parses the bytes, builds the event and then adds the optional
 * fields that need a conversion. Neither direction applies the event's rules, so
 * JournalEvent::encoded() validates before writing, and whoever decodes has to call validate()
 * afterwards.
 */
#include "SorvantiJournal/JournalBodyJson.h"

#include <string>
#include <string_view>

#include "SorvantiSupport/Json.h"

namespace sorvanti {

// Text that does not parse as a UUID is reported as wrongType with the value's path, so the error
// names the field at fault.
UUID journalUUIDValue(const JsonObjectReader& object, std::string_view key) {
    const auto value = object.value(key);
    const auto parsed = UUID::parse(value.string());
    if (!parsed) throw JsonError(JsonError::Case::wrongType, value.path());
    return *parsed;
}

std::vector<std::uint8_t> journalBodyJson(const JournalEvent& event) {
    JsonValue body = JsonValue::object();
    setIfPresent(body, "assetID", event.assetID);
    body["detail"] = event.detail;
    body["evidence"] = std::string(toText(event.evidence));
    setIfPresent(body, "frame", event.frame);
    body["id"] = event.id.uppercaseString();
    body["identity"] = JsonValue{{"deviceID", event.identity.deviceID}, {"hotelID", event.identity.hotelID}};
    body["kind"] = std::string(toText(event.kind));
    if (event.lane) body["lane"] = std::string(toText(*event.lane));
    setIfPresent(body, "observedThroughFrame", event.observedThroughFrame);
    if (event.outputEpoch) body["outputEpoch"] = event.outputEpoch->uppercaseString();
    body["recordedAtUnixMilliseconds"] = event.recordedAtUnixMilliseconds;
    body["runID"] = event.runID.uppercaseString();
    if (event.trackReason) body["trackReason"] = std::string(toText(*event.trackReason));
    const auto text = writeJson(body);
    return std::vector<std::uint8_t>(text.begin(), text.end());
}

JournalEvent journalEventFromBodyJson(std::span<const std::uint8_t> body) {
    const auto root = JsonObjectReader::parse(
        std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
    const auto identity = root.object("identity");
    // The arguments are positional: the three nullopts stand for outputEpoch, lane and
    // trackReason, which the lines below fill when present. C++ leaves the evaluation order of the
    // arguments open, so with several bad fields it is not fixed which one is reported.
    JournalEvent event(journalUUIDValue(root, "id"), JournalIdentity{identity.string("hotelID"), identity.string("deviceID")},
                       journalUUIDValue(root, "runID"), journalEnumValue(root.value("kind"), &journalEventKindFromText),
                       journalEnumValue(root.value("evidence"), &journalEvidenceFromText),
                       root.int64("recordedAtUnixMilliseconds"), root.optionalInt64("frame"), std::nullopt,
                       std::nullopt, root.optionalString("assetID"), root.string("detail"),
                       root.optionalInt64("observedThroughFrame"), std::nullopt);
    if (root.optionalValue("outputEpoch")) event.outputEpoch = journalUUIDValue(root, "outputEpoch");
    if (const auto lane = root.optionalValue("lane")) event.lane = journalEnumValue(*lane, &journalLaneFromText);
    if (const auto reason = root.optionalValue("trackReason")) {
        event.trackReason = journalEnumValue(*reason, &journalTrackReasonFromText);
    }
    return event;
}

}  // namespace sorvanti
