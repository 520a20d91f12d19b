#include "SorvantiJournal/JournalBodyJson.h"

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace sorvanti {

namespace {

// Bodies are hashed and compared byte for byte: this writer fixes their bytes. Escapes are the
// house JSON ones (short forms, other controls as lower-case \u00xx), so a body equals what
// the shared JSON writer would produce for the same object.
class BodyWriter {
public:
    void key(std::string_view name) {
        out_.push_back(first_ ? '{' : ',');
        first_ = false;
        string(name);
        out_.push_back(':');
    }
    void string(std::string_view text) {
        static constexpr char hex[] = "0123456789abcdef";
        out_.push_back('"');
        for (const char c : text) {
            const auto byte = static_cast<unsigned char>(c);
            switch (c) {
            case '"': out_ += "\\\""; break;
            case '\\': out_ += "\\\\"; break;
            case '\b': out_ += "\\b"; break;
            case '\f': out_ += "\\f"; break;
            case '\n': out_ += "\\n"; break;
            case '\r': out_ += "\\r"; break;
            case '\t': out_ += "\\t"; break;
            default:
                if (byte < 0x20) {
                    out_ += "\\u00";
                    out_.push_back(hex[byte >> 4]);
                    out_.push_back(hex[byte & 0xF]);
                } else {
                    out_.push_back(c);
                }
            }
        }
        out_.push_back('"');
    }
    void integer(std::int64_t value) { out_ += std::to_string(value); }
    void raw(std::string_view text) { out_ += text; }
    void end() { out_ += first_ ? "{}" : "}"; }
    std::string& text() { return out_; }

private:
    std::string out_;
    bool first_ = true;
};

[[noreturn]] void malformed() { throw JournalError(JournalError::Case::invalidDatabase); }

using Json = nlohmann::json;

const Json* member(const Json& object, const char* name) {
    const auto found = object.find(name);
    if (found == object.end() || found->is_null()) return nullptr;
    return &*found;
}

const Json& required(const Json& object, const char* name) {
    const auto* value = member(object, name);
    if (value == nullptr) malformed();
    return *value;
}

std::string stringValue(const Json& value) {
    if (!value.is_string()) malformed();
    return value.get_ref<const std::string&>();
}

std::int64_t integerValue(const Json& value) {
    if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
    if (value.is_number_unsigned()) {
        const auto unsignedValue = value.get<std::uint64_t>();
        if (unsignedValue > static_cast<std::uint64_t>(INT64_MAX)) malformed();
        return static_cast<std::int64_t>(unsignedValue);
    }
    malformed();
}

UUID uuidValue(const Json& value) {
    const auto parsed = UUID::parse(stringValue(value));
    if (!parsed) malformed();
    return *parsed;
}

template <typename Enum>
Enum enumValue(const Json& value, std::optional<Enum> (*fromText)(std::string_view)) {
    const auto parsed = fromText(stringValue(value));
    if (!parsed) malformed();
    return *parsed;
}

}  // namespace

std::vector<std::uint8_t> journalBodyJson(const JournalEvent& event) {
    BodyWriter writer;
    if (event.assetID) {
        writer.key("assetID");
        writer.string(*event.assetID);
    }
    writer.key("detail");
    writer.string(event.detail);
    writer.key("evidence");
    writer.string(toText(event.evidence));
    if (event.frame) {
        writer.key("frame");
        writer.integer(*event.frame);
    }
    writer.key("id");
    writer.string(event.id.uppercaseString());
    writer.key("identity");
    writer.raw("{\"deviceID\":");
    writer.string(event.identity.deviceID);
    writer.raw(",\"hotelID\":");
    writer.string(event.identity.hotelID);
    writer.raw("}");
    writer.key("kind");
    writer.string(toText(event.kind));
    if (event.lane) {
        writer.key("lane");
        writer.string(toText(*event.lane));
    }
    if (event.observedThroughFrame) {
        writer.key("observedThroughFrame");
        writer.integer(*event.observedThroughFrame);
    }
    if (event.outputEpoch) {
        writer.key("outputEpoch");
        writer.string(event.outputEpoch->uppercaseString());
    }
    writer.key("recordedAtUnixMilliseconds");
    writer.integer(event.recordedAtUnixMilliseconds);
    writer.key("runID");
    writer.string(event.runID.uppercaseString());
    if (event.trackReason) {
        writer.key("trackReason");
        writer.string(toText(*event.trackReason));
    }
    writer.end();
    const auto& text = writer.text();
    return std::vector<std::uint8_t>(text.begin(), text.end());
}

JournalEvent journalEventFromBodyJson(std::span<const std::uint8_t> body) {
    const Json root = Json::parse(body.begin(), body.end(), nullptr, false);
    if (root.is_discarded() || !root.is_object()) malformed();
    const Json& identity = required(root, "identity");
    if (!identity.is_object()) malformed();
    JournalEvent event(uuidValue(required(root, "id")),
                       JournalIdentity{stringValue(required(identity, "hotelID")),
                                       stringValue(required(identity, "deviceID"))},
                       uuidValue(required(root, "runID")),
                       enumValue(required(root, "kind"), &journalEventKindFromText),
                       enumValue(required(root, "evidence"), &journalEvidenceFromText),
                       integerValue(required(root, "recordedAtUnixMilliseconds")), std::nullopt,
                       std::nullopt, std::nullopt, std::nullopt,
                       stringValue(required(root, "detail")), std::nullopt, std::nullopt);
    if (const auto* value = member(root, "frame")) event.frame = integerValue(*value);
    if (const auto* value = member(root, "outputEpoch")) event.outputEpoch = uuidValue(*value);
    if (const auto* value = member(root, "observedThroughFrame")) event.observedThroughFrame = integerValue(*value);
    if (const auto* value = member(root, "lane")) event.lane = enumValue(*value, &journalLaneFromText);
    if (const auto* value = member(root, "assetID")) event.assetID = stringValue(*value);
    if (const auto* value = member(root, "trackReason")) {
        event.trackReason = enumValue(*value, &journalTrackReasonFromText);
    }
    return event;
}

}  // namespace sorvanti
