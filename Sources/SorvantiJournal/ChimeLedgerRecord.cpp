/*
 * Converts a ledger revision to the JSON text kept in a journal event and back. Decoding checks
 * the form of the fields, while the links between revisions are left to the ledger's
 * checkStoredRevision.
 */
#include "SorvantiJournal/ChimeLedgerRecord.h"

#include "SorvantiJournal/JournalJsonValues.h"
#include "SorvantiSupport/NameTable.h"

namespace sorvanti {

namespace {

// The order must match ChimeLedgerState, because toText uses the enum value as an index: completed
// is 2 and picks the third name. Renaming an entry would leave stored records unreadable.
constexpr names::OrderedNames<4> stateTexts{"registered", "reserved", "completed", "skipped"};

}  // namespace

std::string_view toText(ChimeLedgerState value) { return stateTexts.at(static_cast<std::size_t>(value)); }

std::optional<ChimeLedgerState> chimeLedgerStateFromText(std::string_view text) {
    return names::caseNamed<ChimeLedgerState>(stateTexts, text);
}

std::string ChimeLedgerRecord::encoded() const {
    JsonValue object = JsonValue::object();
    object["occurrence"] = occurrence.json();
    object["revision"] = revision;
    // Revision 1 has no predecessor, so its text has no such key.
    if (previousID) object["previousID"] = previousID->uppercaseString();
    object["requestID"] = requestID.uppercaseString();
    object["state"] = std::string(toText(state));
    if (span) object["span"] = span->json();
    object["decision"] = decision;
    return writeJson(object);
}

ChimeLedgerRecord ChimeLedgerRecord::decode(std::string_view text) {
    const auto object = JsonObjectReader::parse(text);
    std::optional<UUID> previous;
    if (const auto value = object.optionalValue("previousID")) previous = uuidValue(*value);
    std::optional<ChimeOutputSpan> span;
    if (const auto value = object.optionalObject("span")) span = ChimeOutputSpan::fromJson(*value);
    // Values bind to fields by position, so this list must follow the declaration order of
    // ChimeLedgerRecord.
    return ChimeLedgerRecord{ChimeOccurrence::fromJson(object.object("occurrence")),
                             object.int64("revision"),
                             previous,
                             uuidValue(object, "requestID"),
                             enumValue(object.value("state"), &chimeLedgerStateFromText),
                             span,
                             object.string("decision")};
}

}  // namespace sorvanti
