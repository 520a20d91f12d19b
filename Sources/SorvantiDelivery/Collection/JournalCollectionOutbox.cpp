/*
 * Converts the outbox documents between their structs and JSON, with one writer and one reader per
 * type. The nesting follows the types: a state carries its binding and may carry a receipt, a
 * packet carries its rows. The readers ask for the same key names the writers set, so a key
 * renamed on one side must be renamed on the other. They test presence and JSON type, not ranges
 * or agreement between fields.
 */
#include "SorvantiDelivery/Collection/JournalCollectionOutbox.h"

namespace sorvanti::collection {

JsonValue CopyBinding::json() const {
    JsonValue document = JsonValue::object();
    document["identity"] = identity.toJson();
    document["source"] = source;
    document["lane"] = lane;
    return document;
}

CopyBinding CopyBinding::fromJson(const JsonObjectReader& object) {
    return {.identity = Identity::fromJson(object.object("identity")),
            .source = object.string("source"),
            .lane = object.string("lane")};
}

JsonValue CopyState::json() const {
    JsonValue document = JsonValue::object();
    document["binding"] = binding.json();
    document["streamID"] = streamID;
    document["anchor"] = anchor;
    document["throughSequence"] = throughSequence;
    setIfPresent(document, "boundarySHA256", boundarySHA256);
    if (receipt) document["receipt"] = receipt->json();
    return document;
}

CopyState CopyState::fromJson(const JsonObjectReader& object) {
    CopyState state{.binding = CopyBinding::fromJson(object.object("binding")),
                    .streamID = object.string("streamID"),
                    .anchor = object.string("anchor"),
                    .throughSequence = object.int64("throughSequence"),
                    .boundarySHA256 = object.optionalString("boundarySHA256")};
    // Filled in after the braces because the nested object has to be converted first. A receipt
    // that is present but malformed makes the whole read throw instead of passing for an absent
    // one.
    if (auto receipt = object.optionalObject("receipt")) state.receipt = JournalCollectionReceipt::fromJson(*receipt);
    return state;
}

JsonValue CopyPacket::json() const {
    JsonValue document = JsonValue::object();
    document["schemaVersion"] = schemaVersion;
    document["streamID"] = streamID;
    document["anchor"] = anchor;
    document["lane"] = lane;
    document["afterSequence"] = afterSequence;
    // Built as an array up front, so that a packet without events still writes the "events" key
    // its reader requires. Rows keep their vector order.
    JsonValue rows = JsonValue::array();
    for (const JournalCopyRow& row : events) rows.push_back(row.json());
    document["events"] = std::move(rows);
    return document;
}

CopyPacket CopyPacket::fromJson(const JsonObjectReader& object) {
    CopyPacket packet{.schemaVersion = object.int64("schemaVersion"),
                      .streamID = object.string("streamID"),
                      .anchor = object.string("anchor"),
                      .lane = object.string("lane"),
                      .afterSequence = object.int64("afterSequence")};
    // The first row that does not parse throws out of the loop, so no caller receives a packet
    // with some of its rows missing.
    for (const JsonValueReader& row : object.array("events")) {
        packet.events.push_back(JournalCopyRow::fromJson(row.object()));
    }
    return packet;
}

}  // namespace sorvanti::collection
