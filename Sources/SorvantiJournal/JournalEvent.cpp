/*
 * Holds the rules that decide whether a journal event is well formed, and the texts its enum
 * values have in JSON. validate() is the centre: encoded() runs it before writing the body, while
 * decode() leaves it to the caller, so a decoded event may still break a rule. Which fields must
 * be present follows from the evidence and the kind, and accepts() settles which reason goes with
 * a kind. JournalLimits checks its own ranges when it is built.
 */
#include "SorvantiJournal/JournalEvent.h"

#include "SorvantiSupport/NameTable.h"

#include <array>
#include <utility>

#include "SorvantiJournal/JournalBodyJson.h"
#include "SorvantiSupport/Text.h"

namespace sorvanti {

namespace {

// In these tables a text's position is the numeric value of its enumerator, so reordering one side
// alone would change the meaning of bodies already written.
constexpr std::array<std::string_view, 3> evidenceTexts{"systemState", "generatedAudio",
                                                        "observedOutput"};
constexpr std::array<std::string_view, 11> kindTexts{
    "runStarted",      "runEnded",        "trackStarted", "trackEnded",
    "outputInterrupted", "outputRecovered", "scheduleChanged", "diagnostic",
    "trackInterrupted", "trackPaused",     "trackResumed"};
constexpr std::array<std::string_view, 2> laneTexts{"a", "b"};
constexpr std::array<std::string_view, 4> reasonTexts{"replacement", "readFailure", "stop",
                                                      "chime"};

[[noreturn]] void invalid() { throw JournalError(JournalError::Case::invalidEvent); }

// A kind left out of this list escapes the demand for a lane and an asset in validate().
bool isTrackKind(JournalEventKind kind) {
    switch (kind) {
    case JournalEventKind::trackStarted:
    case JournalEventKind::trackEnded:
    case JournalEventKind::trackInterrupted:
    case JournalEventKind::trackPaused:
    case JournalEventKind::trackResumed: return true;
    default: return false;
    }
}

bool isRunKind(JournalEventKind kind) {
    return kind == JournalEventKind::runStarted || kind == JournalEventKind::runEnded;
}

}  // namespace

// at() throws std::out_of_range for a value beyond the table instead of reading past its end.
std::string_view toText(JournalEvidence value) { return evidenceTexts.at(static_cast<std::size_t>(value)); }
std::string_view toText(JournalEventKind value) { return kindTexts.at(static_cast<std::size_t>(value)); }
std::string_view toText(JournalLane value) { return laneTexts.at(static_cast<std::size_t>(value)); }
std::string_view toText(JournalTrackReason value) { return reasonTexts.at(static_cast<std::size_t>(value)); }

std::optional<JournalEvidence> journalEvidenceFromText(std::string_view text) {
    return names::caseNamed<JournalEvidence>(evidenceTexts, text);
}
std::optional<JournalEventKind> journalEventKindFromText(std::string_view text) {
    return names::caseNamed<JournalEventKind>(kindTexts, text);
}
std::optional<JournalLane> journalLaneFromText(std::string_view text) {
    return names::caseNamed<JournalLane>(laneTexts, text);
}
std::optional<JournalTrackReason> journalTrackReasonFromText(std::string_view text) {
    return names::caseNamed<JournalTrackReason>(reasonTexts, text);
}

// An empty optional equals no reason, so the three kinds listed here refuse a missing one.
// trackPaused passes with chime but not with stop; trackEnded must have no reason.
bool accepts(JournalEventKind kind, std::optional<JournalTrackReason> reason) {
    switch (kind) {
    case JournalEventKind::trackInterrupted:
        return reason == JournalTrackReason::replacement || reason == JournalTrackReason::readFailure ||
               reason == JournalTrackReason::stop;
    case JournalEventKind::trackPaused:
    case JournalEventKind::trackResumed: return reason == JournalTrackReason::chime;
    default: return !reason.has_value();
    }
}

// The limit counts bytes, not characters: 64 two-byte letters fit, 65 do not.
bool JournalIdentity::validID(std::string_view text) {
    // containsControl treats invalid UTF-8 as a control, so it is never valid either.
    return text.size() <= 128 && !text::containsControl(text, true) && !text::isBlank(text);
}

// Takes the fields as they are; the rules are applied only when validate() runs.
JournalEvent::JournalEvent(UUID id, JournalIdentity identity, UUID runID, JournalEventKind kind,
                           JournalEvidence evidence, std::int64_t recordedAtUnixMilliseconds,
                           std::optional<std::int64_t> frame, std::optional<UUID> outputEpoch,
                           std::optional<JournalLane> lane, std::optional<std::string> assetID,
                           std::string detail, std::optional<std::int64_t> observedThroughFrame,
                           std::optional<JournalTrackReason> trackReason)
    : id(id),
      identity(std::move(identity)),
      runID(runID),
      kind(kind),
      evidence(evidence),
      recordedAtUnixMilliseconds(recordedAtUnixMilliseconds),
      frame(frame),
      outputEpoch(outputEpoch),
      observedThroughFrame(observedThroughFrame),
      lane(lane),
      assetID(std::move(assetID)),
      detail(std::move(detail)),
      trackReason(trackReason) {}

void JournalEvent::validate() const {
    if (!JournalIdentity::validID(identity.hotelID) || !JournalIdentity::validID(identity.deviceID)) invalid();
    if (recordedAtUnixMilliseconds < 0 || recordedAtUnixMilliseconds >= journalRecordedAtLimit) invalid();
    if (detail.size() > journalMaximumDetailBytes || detail.find('\0') != std::string::npos ||
        !text::isValidUTF8(detail)) {
        invalid();
    }
    if (frame && (*frame < 0 || *frame >= journalFrameLimit)) invalid();
    if (assetID && !JournalIdentity::validID(*assetID)) invalid();
    if (!accepts(kind, trackReason)) invalid();
    // With frame 100, an observedThroughFrame of 100 passes and 99 does not. The test for a
    // missing frame has to come first, since the next line reads *frame.
    if (observedThroughFrame) {
        if (evidence != JournalEvidence::observedOutput || !frame) invalid();
        if (*observedThroughFrame < *frame || *observedThroughFrame >= journalFrameLimit) invalid();
    }
    // The evidence decides on frame and outputEpoch together: systemState has neither,
    // generatedAudio only the frame, observedOutput both.
    switch (evidence) {
    case JournalEvidence::systemState:
        if (frame || outputEpoch) invalid();
        break;
    case JournalEvidence::generatedAudio:
        if (!frame || outputEpoch) invalid();
        break;
    case JournalEvidence::observedOutput:
        if (!frame || !outputEpoch) invalid();
        break;
    }
    // Track kinds need a lane, an asset and evidence other than systemState; run kinds need
    // exactly the opposite. The remaining kinds, such as diagnostic, are bound only by the checks
    // above.
    if (isTrackKind(kind) && (evidence == JournalEvidence::systemState || !lane || !assetID)) invalid();
    if (isRunKind(kind) && (evidence != JournalEvidence::systemState || lane || assetID)) invalid();
}

std::vector<std::uint8_t> JournalEvent::encoded() const {
    // Validation has to come first: journalBodyJson() throws JsonError for text that is not UTF-8,
    // where validate() reports invalidEvent.
    validate();
    auto body = journalBodyJson(*this);
    // The size can be judged only after writing, because field names and escapes add to the length
    // of the texts.
    if (body.size() > journalMaximumBodyBytes) invalid();
    return body;
}

// Encodes the whole event just to count its bytes, so it throws whatever encoded() throws.
std::int64_t JournalEvent::encodedByteCount() const {
    return static_cast<std::int64_t>(encoded().size());
}

JournalEvent JournalEvent::decode(std::span<const std::uint8_t> body) {
    return journalEventFromBodyJson(body);
}

JournalLimits::JournalLimits(std::int64_t maximumEvents, std::int64_t maximumEncodedBytes,
                             std::int64_t maximumDatabaseBytes, std::int64_t reserveFreeBytes)
    : maximumEvents_(maximumEvents),
      maximumEncodedBytes_(maximumEncodedBytes),
      maximumDatabaseBytes_(maximumDatabaseBytes),
      reserveFreeBytes_(reserveFreeBytes) {
    // The database limit must be a whole number of 4096-byte pages: 65536 is 16 pages and passes,
    // while 70000 leaves a remainder of 368 and is refused. Throwing from the constructor means
    // that no object is built from values out of range.
    const bool valid = maximumEvents >= 1 && maximumEvents <= 1000000 &&
                       maximumEncodedBytes >= 8192 && maximumEncodedBytes <= 1073741824 &&
                       maximumDatabaseBytes >= 65536 && maximumDatabaseBytes <= 2147483648 &&
                       maximumDatabaseBytes % 4096 == 0 && reserveFreeBytes >= 0 &&
                       reserveFreeBytes < journalFrameLimit;
    if (!valid) throw JournalError(JournalError::Case::invalidLimits);
}

}  // namespace sorvanti
