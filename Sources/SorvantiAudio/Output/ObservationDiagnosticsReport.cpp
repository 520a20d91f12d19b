/*
 * Converts the observation counters and rejection logs of both sides to JSON and back. One table
 * per record pairs each key with a member pointer, and the shared encode and decode templates walk
 * it, so both directions use the same keys. The report joins the two optional parts under a schema
 * text.
 */
#include "SorvantiAudio/Output/ObservationDiagnosticsReport.h"

#include <array>
#include <utility>

namespace sorvanti {

namespace {

// Rows of JSON key and pointer to the counter it names; the record type is part of the pointer, so
// tables cannot be mixed up.
template <typename Record, std::size_t N>
using Counters = std::array<std::pair<const char*, std::uint64_t Record::*>, N>;

using A = AudioEvidenceObservationDiagnostics;
// A new counter needs a row here and a larger N, or it is silently left out of the JSON. An N
// above the number of rows would add entries with a null key and a null member pointer.
constexpr Counters<A, 7> acquisitionCounters = {{
    {"captureAttempts", &A::captureAttempts},
    {"observedCaptures", &A::observedCaptures},
    {"acquisitionRejections", &A::acquisitionRejections},
    {"validationRejections", &A::validationRejections},
    {"supersededRejections", &A::supersededRejections},
    {"notifications", &A::notifications},
    {"rejectedNotifications", &A::rejectedNotifications},
}};

using J = JournalObservationDiagnostics;
constexpr Counters<J, 8> journalCounters = {{
    {"notifications", &J::notifications},
    {"rejectedStatusNotifications", &J::rejectedStatusNotifications},
    {"repeatedRejectedStatusNotifications", &J::repeatedRejectedStatusNotifications},
    {"journalRejections", &J::journalRejections},
    {"rejectedInputs", &J::rejectedInputs},
    {"discardedFeedBatches", &J::discardedFeedBatches},
    {"discardedUnobservedEvents", &J::discardedUnobservedEvents},
    {"incompleteSourceEpochs", &J::incompleteSourceEpochs},
}};

template <typename Record, std::size_t N>
JsonValue encode(const Record& record, const Counters<Record, N>& counters) {
    JsonValue object = JsonValue::object();
    for (const auto& [key, member] : counters) object[key] = record.*member;
    // The log is not a counter, so it is handled outside the table, here and in decode.
    object["log"] = record.log.toJson();
    return object;
}

template <typename Record, std::size_t N>
Record decode(const JsonObjectReader& object, const Counters<Record, N>& counters) {
    Record record;
    // Reads by key, so the order of the keys in the document does not matter.
    for (const auto& [key, member] : counters) record.*member = object.uint64(key);
    record.log = ObservationRejectionLog::fromJson(object.object("log"));
    return record;
}

int retained(const ObservationRejectionLog& log) { return static_cast<int>(log.first().size() + log.last().size()); }

}  // namespace

JsonValue AudioEvidenceObservationDiagnostics::toJson() const { return encode(*this, acquisitionCounters); }

AudioEvidenceObservationDiagnostics AudioEvidenceObservationDiagnostics::fromJson(const JsonObjectReader& object) {
    return decode(object, acquisitionCounters);
}

JsonValue JournalObservationDiagnostics::toJson() const { return encode(*this, journalCounters); }

JournalObservationDiagnostics JournalObservationDiagnostics::fromJson(const JsonObjectReader& object) {
    return decode(object, journalCounters);
}

ObservationDiagnosticsReport::ObservationDiagnosticsReport(
    std::optional<AudioEvidenceObservationDiagnostics> acquisition, std::optional<JournalObservationDiagnostics> journal)
    : schema_(currentSchema), acquisition_(std::move(acquisition)), journal_(std::move(journal)) {}

int ObservationDiagnosticsReport::retainedSnapshots() const {
    // An absent part counts as 0: an acquisition log with 4 first and 1 last snapshots and no
    // journal gives 5.
    return (acquisition_ ? retained(acquisition_->log) : 0) + (journal_ ? retained(journal_->log) : 0);
}

JsonValue ObservationDiagnosticsReport::toJson() const {
    JsonValue object = JsonValue::object();
    object["schema"] = schema_;
    // The key is added only for a part that exists, so absence survives a round trip instead of
    // turning into zero counters.
    if (acquisition_) object["acquisition"] = acquisition_->toJson();
    if (journal_) object["journal"] = journal_->toJson();
    return object;
}

ObservationDiagnosticsReport ObservationDiagnosticsReport::fromJson(const JsonObjectReader& object) {
    std::optional<AudioEvidenceObservationDiagnostics> acquisition;
    if (const auto part = object.optionalObject("acquisition")) {
        acquisition = AudioEvidenceObservationDiagnostics::fromJson(*part);
    }
    std::optional<JournalObservationDiagnostics> journal;
    if (const auto part = object.optionalObject("journal")) journal = JournalObservationDiagnostics::fromJson(*part);
    ObservationDiagnosticsReport report(std::move(acquisition), std::move(journal));
    // Replaces the current schema set by the constructor with the text read. A report with another
    // schema therefore keeps it when encoded again, and compares unequal to a current one with the
    // same parts.
    report.schema_ = object.string("schema");
    return report;
}

}  // namespace sorvanti
