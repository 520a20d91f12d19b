#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "SorvantiAudio/Output/ObservationRejectionLog.h"
#include "SorvantiSupport/Json.h"

namespace sorvanti {

// The acquisition side's counters and log, kept by the evidence capture core. Every counter is
// raised only by saturatingIncrement.
struct AudioEvidenceObservationDiagnostics {
    std::uint64_t captureAttempts = 0;
    std::uint64_t observedCaptures = 0;
    std::uint64_t acquisitionRejections = 0;
    std::uint64_t validationRejections = 0;
    // Rejections replaced by a newer capture before any notification carried them.
    std::uint64_t supersededRejections = 0;
    std::uint64_t notifications = 0;
    // Notifications numbered while the clock status was rejected.
    std::uint64_t rejectedNotifications = 0;
    ObservationRejectionLog log;

    // The field names as keys. Decoding requires every key and ignores others; throws JsonError.
    JsonValue toJson() const;
    static AudioEvidenceObservationDiagnostics fromJson(const JsonObjectReader& object);

    friend bool operator==(const AudioEvidenceObservationDiagnostics&,
                           const AudioEvidenceObservationDiagnostics&) = default;
};

// The journal side's counters and log, kept by the playback journal bridge: the first four as
// evidence updates arrive, the next four copied from the bridge and its evidence buffer.
struct JournalObservationDiagnostics {
    std::uint64_t notifications = 0;
    std::uint64_t rejectedStatusNotifications = 0;
    std::uint64_t repeatedRejectedStatusNotifications = 0;
    std::uint64_t journalRejections = 0;
    std::uint64_t rejectedInputs = 0;
    std::uint64_t discardedFeedBatches = 0;
    std::uint64_t discardedUnobservedEvents = 0;
    std::uint64_t incompleteSourceEpochs = 0;
    ObservationRejectionLog log;

    // The field names as keys. Decoding requires every key and ignores others; throws JsonError.
    JsonValue toJson() const;
    static JournalObservationDiagnostics fromJson(const JsonObjectReader& object);

    friend bool operator==(const JournalObservationDiagnostics&, const JournalObservationDiagnostics&) = default;
};

// The observation diagnostics document: why clock readings of the audio output did not become
// playback evidence, from both sides. Built anew from copies of the two sides for every health
// record; read-only once built.
class ObservationDiagnosticsReport {
public:
    static constexpr std::string_view currentSchema = "sorvanti.observation-diagnostics.v1";

    // `schema` is the current one; either part may be absent.
    ObservationDiagnosticsReport(std::optional<AudioEvidenceObservationDiagnostics> acquisition,
                                 std::optional<JournalObservationDiagnostics> journal);

    const std::string& schema() const { return schema_; }
    const std::optional<AudioEvidenceObservationDiagnostics>& acquisition() const { return acquisition_; }
    const std::optional<JournalObservationDiagnostics>& journal() const { return journal_; }
    // Snapshots held in the logs of the parts present (first and last), 0 to 16.
    int retainedSnapshots() const;

    // {"acquisition", "journal", "schema"}, absent parts left out.
    JsonValue toJson() const;
    // Takes `schema` whatever its text; a missing or null part is absent; other keys are ignored.
    // Throws JsonError (a missing `schema`, a wrong type, a stage, reason or step outside the
    // vocabulary).
    static ObservationDiagnosticsReport fromJson(const JsonObjectReader& object);

    friend bool operator==(const ObservationDiagnosticsReport&, const ObservationDiagnosticsReport&) = default;

private:
    std::string schema_;
    std::optional<AudioEvidenceObservationDiagnostics> acquisition_;
    std::optional<JournalObservationDiagnostics> journal_;
};

}  // namespace sorvanti
