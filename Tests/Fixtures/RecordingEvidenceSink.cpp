/*
 * Each callback packs its arguments into a Call and passes it to record(), which notes it in the
 * journal, if there is one, and then keeps it. Both the journal and sequence() get their text from
 * word(), so their wording cannot drift apart.
 */
#include "Fixtures/RecordingEvidenceSink.h"

namespace sorvanti::fixtures {

RecordingEvidenceSink::RecordingEvidenceSink(std::string name, std::shared_ptr<std::vector<std::string>> journal)
    : name_(std::move(name)), journal_(std::move(journal)) {}

void RecordingEvidenceSink::evidenceBegan(const AudioEvidenceOutput& output) {
    record({.kind = Kind::began, .output = output});
}

void RecordingEvidenceSink::evidenceUpdated(const AudioEvidenceUpdate& update) {
    record({.kind = Kind::updated, .update = update});
}

void RecordingEvidenceSink::evidenceEnded(const AudioEvidenceUpdate& finalUpdate, AudioEvidenceOutputEnd reason) {
    record({.kind = Kind::ended, .update = finalUpdate, .outputEnd = reason});
}

void RecordingEvidenceSink::evidenceRunEnded(AudioEvidenceRunEnd reason) {
    record({.kind = Kind::runEnded, .runEnd = reason});
}

void RecordingEvidenceSink::flush() { record({.kind = Kind::flush}); }

void RecordingEvidenceSink::record(Call call) {
    // Must precede the move below, which empties the call. A sink without a name writes ":flush".
    if (journal_) journal_->push_back(name_ + ":" + word(call));
    calls_.push_back(std::move(call));
}

std::string RecordingEvidenceSink::word(const Call& call) {
    switch (call.kind) {
    case Kind::began: return "began";
    case Kind::updated: return "updated";
    // The dereference relies on evidenceEnded() having filled `outputEnd`; a Call a test builds by
    // hand needs it too, as `runEnded` needs `runEnd`.
    case Kind::ended: return "ended(" + std::string(rawValue(*call.outputEnd)) + ")";
    case Kind::runEnded: return "runEnded(" + std::string(rawValue(*call.runEnd)) + ")";
    case Kind::flush: return "flush";
    }
    return {};
}

std::vector<std::string> RecordingEvidenceSink::sequence() const {
    std::vector<std::string> words;
    words.reserve(calls_.size());
    for (const auto& call : calls_) words.push_back(word(call));
    return words;
}

}  // namespace sorvanti::fixtures
