/*
 * Fills rejection snapshots, keeps them in a log of bounded size and converts both to and from
 * JSON. A snapshot starts with its stage and reason, takes further values through setCandidate and
 * apply, and gets its ordinal when append stores it. Encoding and decoding walk the same tables of
 * keys and member pointers, so a field listed there is handled in both directions. Names of
 * stages, reasons and steps go through lookups that throw JsonError for unknown text.
 */
#include "SorvantiAudio/Output/ObservationRejectionLog.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <utility>

namespace sorvanti {

namespace {

using S = ObservationRejectionSnapshot;

// Pairs a JSON key with a pointer to an optional member, so one loop can read or write every field
// of a type. A new optional field needs a row in the table of its type and a larger array size;
// without the row it still takes part in == but is lost in JSON. upstreamReason and
// acquisitionStep are handled separately because they are stored as names.
template <typename T>
using Field = std::pair<const char*, std::optional<T> S::*>;

// The optional fields by type; keys equal the field names.
constexpr std::array<Field<std::uint64_t>, 14> unsignedFields = {{
    {"captureID", &S::captureID},
    {"notificationSequence", &S::notificationSequence},
    {"captureInNotification", &S::captureInNotification},
    {"outputGeneration", &S::outputGeneration},
    {"observedGeneration", &S::observedGeneration},
    {"previousValidCaptureID", &S::previousValidCaptureID},
    {"previousValidRenderHostTime", &S::previousValidRenderHostTime},
    {"previousValidCaptureHostTime", &S::previousValidCaptureHostTime},
    {"renderHostTime", &S::renderHostTime},
    {"captureHostTime", &S::captureHostTime},
    {"discardedUnobservedEvents", &S::discardedUnobservedEvents},
    {"incompleteSourceEpochs", &S::incompleteSourceEpochs},
    {"discardedFeedBatches", &S::discardedFeedBatches},
    {"rejectedInputs", &S::rejectedInputs},
}};
constexpr std::array<Field<std::int64_t>, 8> signedFields = {{
    {"originFrame", &S::originFrame},
    {"deliveredFrames", &S::deliveredFrames},
    {"submittedFrames", &S::submittedFrames},
    {"producedThroughFrame", &S::producedThroughFrame},
    {"candidateFrame", &S::candidateFrame},
    {"previousValidFrame", &S::previousValidFrame},
    {"previousValidPlayerSampleTime", &S::previousValidPlayerSampleTime},
    {"playerSampleTime", &S::playerSampleTime},
}};
constexpr std::array<Field<double>, 7> doubleFields = {{
    {"candidateUptime", &S::candidateUptime},
    {"candidateWallMilliseconds", &S::candidateWallMilliseconds},
    {"previousValidUptime", &S::previousValidUptime},
    {"playerSampleRate", &S::playerSampleRate},
    {"formatSampleRate", &S::formatSampleRate},
    {"captureSpanSeconds", &S::captureSpanSeconds},
    {"renderToCaptureSeconds", &S::renderToCaptureSeconds},
}};
constexpr std::array<Field<bool>, 3> booleanFields = {{
    {"repeatedNotification", &S::repeatedNotification},
    {"epochMatches", &S::epochMatches},
    {"candidateNonFinite", &S::candidateNonFinite},
}};

// Turns NaN and the infinities into an absent value, since JSON has no number for them; an absent
// value passes through.
std::optional<double> finite(std::optional<double> value) {
    if (value && !std::isfinite(*value)) return std::nullopt;
    return value;
}

// Parse returns an optional, and an empty result means the text is outside the vocabulary. The
// error carries the reader's path, which tells where in the document the bad name stands.
template <typename T, typename Parse>
T named(const JsonValueReader& value, Parse parse) {
    const auto parsed = parse(value.string());
    if (!parsed) throw JsonError(JsonError::Case::outOfRange, value.path());
    return *parsed;
}

ObservationStage stageOf(const JsonValueReader& value) {
    return named<ObservationStage>(value, observation::stageFromRaw);
}

ObservationRejectReason reasonOf(const JsonValueReader& value) {
    return named<ObservationRejectReason>(value, observation::reasonFromRaw);
}

// Keeps the document's order, which matters for snapshots; an exception from one element abandons
// the whole array.
template <typename T>
std::vector<T> arrayOf(const JsonObjectReader& object, std::string_view key) {
    std::vector<T> values;
    for (const auto& element : object.array(key)) values.push_back(T::fromJson(element.object()));
    return values;
}

template <typename T>
JsonValue jsonArray(const std::vector<T>& values) {
    JsonValue array = JsonValue::array();
    for (const auto& value : values) array.push_back(value.toJson());
    return array;
}

}  // namespace

// --- ObservationRejectionSnapshot ---

ObservationRejectionSnapshot::ObservationRejectionSnapshot(ObservationStage stage, ObservationRejectReason reason)
    : stage(stage), reason(reason) {}

// With frame 480, uptime NaN and wall time 1000.0, the frame and wall time are stored, the uptime
// is absent and candidateNonFinite becomes true.
void ObservationRejectionSnapshot::setCandidate(std::optional<std::int64_t> frame, std::optional<double> uptime,
                                                std::optional<double> wallMilliseconds) {
    candidateFrame = frame;
    candidateUptime = finite(uptime);
    candidateWallMilliseconds = finite(wallMilliseconds);
    // Compares what was given with what survived the filter, so a value that was absent from the
    // start does not raise the flag. The flag is not cleared here: an earlier true remains.
    if ((uptime && !candidateUptime) || (wallMilliseconds && !candidateWallMilliseconds)) candidateNonFinite = true;
}

// Overwrites every field it covers, also with absent values, so a submittedFrames set earlier is
// replaced by the probe's.
void ObservationRejectionSnapshot::apply(const NativeEvidenceReadProbe& probe) {
    acquisitionStep = probe.step;
    renderHostTime = probe.renderHostTime;
    playerSampleTime = probe.playerSampleTime;
    submittedFrames = probe.submittedFrames;
    captureHostTime = probe.captureHostTime;
    playerSampleRate = finite(probe.playerSampleRate);
    formatSampleRate = finite(probe.formatSampleRate);
    captureSpanSeconds = finite(probe.captureSpanSeconds);
    renderToCaptureSeconds = finite(probe.renderToCaptureSeconds);
}

JsonValue ObservationRejectionSnapshot::toJson() const {
    JsonValue object = JsonValue::object();
    object["stage"] = observation::rawValue(stage);
    object["reason"] = observation::rawValue(reason);
    object["ordinal"] = ordinal;
    for (const auto& [key, member] : unsignedFields) setIfPresent(object, key, this->*member);
    for (const auto& [key, member] : signedFields) setIfPresent(object, key, this->*member);
    // Filters again because the members are public and can be assigned without going through
    // setCandidate or apply.
    for (const auto& [key, member] : doubleFields) setIfPresent(object, key, finite(this->*member));
    for (const auto& [key, member] : booleanFields) setIfPresent(object, key, this->*member);
    if (upstreamReason) object["upstreamReason"] = observation::rawValue(*upstreamReason);
    if (acquisitionStep) object["acquisitionStep"] = NativeEvidenceReadProbe::rawValue(*acquisitionStep);
    return object;
}

// The stage is read as written rather than derived from the reason, so a snapshot whose stage
// differs from its reason's own stage survives a round trip.
ObservationRejectionSnapshot ObservationRejectionSnapshot::fromJson(const JsonObjectReader& object) {
    S snapshot(stageOf(object.value("stage")), reasonOf(object.value("reason")));
    snapshot.ordinal = object.uint64("ordinal");
    for (const auto& [key, member] : unsignedFields) snapshot.*member = object.optionalUInt64(key);
    for (const auto& [key, member] : signedFields) snapshot.*member = object.optionalInt64(key);
    for (const auto& [key, member] : doubleFields) snapshot.*member = object.optionalNumber(key);
    for (const auto& [key, member] : booleanFields) snapshot.*member = object.optionalBoolean(key);
    if (const auto value = object.optionalValue("upstreamReason")) snapshot.upstreamReason = reasonOf(*value);
    if (const auto value = object.optionalValue("acquisitionStep")) {
        snapshot.acquisitionStep = named<NativeEvidenceReadProbe::Step>(*value, NativeEvidenceReadProbe::stepFromRaw);
    }
    return snapshot;
}

// --- ObservationReasonCount ---

JsonValue ObservationReasonCount::toJson() const {
    JsonValue object = JsonValue::object();
    object["stage"] = observation::rawValue(stage);
    object["reason"] = observation::rawValue(reason);
    object["count"] = count;
    return object;
}

ObservationReasonCount ObservationReasonCount::fromJson(const JsonObjectReader& object) {
    return {stageOf(object.value("stage")), reasonOf(object.value("reason")), object.uint64("count")};
}

// --- ObservationRejectionLog ---

void ObservationRejectionLog::append(ObservationRejectionSnapshot snapshot) {
    // Raised before it is assigned, so ordinals start at 1. Once the counter is saturated, further
    // snapshots share the largest ordinal.
    saturatingIncrement(recorded);
    snapshot.ordinal = recorded;
    // A linear search is enough: append adds at most one entry per reason, and new entries go to
    // the end, which keeps the order of first appearance.
    auto entry = std::find_if(counts_.begin(), counts_.end(),
                              [&](const ObservationReasonCount& count) { return count.reason == snapshot.reason; });
    if (entry != counts_.end()) {
        saturatingIncrement(entry->count);
    } else {
        // Uses the reason's own stage, not snapshot.stage, so the entry does not depend on which
        // snapshot came first.
        counts_.push_back({observation::stage(snapshot.reason), snapshot.reason, 1});
    }
    // The return keeps the first four snapshots out of last_. The snapshot is moved from here, so
    // its reason has to be counted before this point.
    if (first_.size() < firstCapacity) {
        first_.push_back(std::move(snapshot));
        return;
    }
    // Drops the oldest entry to make room, which leaves the rest oldest first. After ten appends
    // first_ holds ordinals 1 to 4, last_ holds 7 to 10, and omittedSnapshots_ is 2 for ordinals 5
    // and 6.
    if (last_.size() == lastCapacity) {
        last_.erase(last_.begin());
        saturatingIncrement(omittedSnapshots_);
    }
    last_.push_back(std::move(snapshot));
}

// An entry is created with count 1, so 0 from an appended log means the reason has not occurred.
std::uint64_t ObservationRejectionLog::count(ObservationRejectReason reason) const {
    for (const auto& entry : counts_) {
        if (entry.reason == reason) return entry.count;
    }
    return 0;
}

JsonValue ObservationRejectionLog::toJson() const {
    JsonValue object = JsonValue::object();
    object["recorded"] = recorded;
    object["counts"] = jsonArray(counts_);
    object["first"] = jsonArray(first_);
    object["last"] = jsonArray(last_);
    object["omittedSnapshots"] = omittedSnapshots_;
    return object;
}

// Restores the stored state directly instead of replaying append, which would renumber the
// snapshots and could not recover the omitted ones. With recorded restored as 10, the next append
// gets ordinal 11.
ObservationRejectionLog ObservationRejectionLog::fromJson(const JsonObjectReader& object) {
    ObservationRejectionLog log;
    log.recorded = object.uint64("recorded");
    log.counts_ = arrayOf<ObservationReasonCount>(object, "counts");
    log.first_ = arrayOf<ObservationRejectionSnapshot>(object, "first");
    log.last_ = arrayOf<ObservationRejectionSnapshot>(object, "last");
    log.omittedSnapshots_ = object.uint64("omittedSnapshots");
    return log;
}

}  // namespace sorvanti
