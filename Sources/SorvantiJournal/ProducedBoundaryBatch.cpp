/*
 * Turns a batch of rendered track boundaries into its canonical JSON text and back, and maps a
 * boundary kind to its text and its journal event kind. Writing and reading share one name table,
 * so a kind written by one is found again by the other. The functions keep no state, and the
 * frame, order and identity rules are left to the buffer that stages the batch.
 */
#include "SorvantiJournal/ProducedBoundaryBatch.h"

#include "SorvantiJournal/JournalBodyJson.h"
#include "SorvantiSupport/Json.h"
#include "SorvantiSupport/NameTable.h"

namespace sorvanti {

namespace {

// Must stay in the enumeration's order, because toText uses the enumerator's value as the index:
// resumed is 4 and picks the fifth name.
constexpr names::OrderedNames<5> kindTexts{"started", "ended", "interrupted", "paused", "resumed"};

}  // namespace

std::string_view toText(TrackBoundaryKind value) { return kindTexts.at(static_cast<std::size_t>(value)); }

std::optional<TrackBoundaryKind> trackBoundaryKindFromText(std::string_view text) {
    return names::caseNamed<TrackBoundaryKind>(kindTexts, text);
}

JournalEventKind journalEventKind(TrackBoundaryKind kind) {
    switch (kind) {
    case TrackBoundaryKind::started: return JournalEventKind::trackStarted;
    case TrackBoundaryKind::ended: return JournalEventKind::trackEnded;
    case TrackBoundaryKind::interrupted: return JournalEventKind::trackInterrupted;
    case TrackBoundaryKind::paused: return JournalEventKind::trackPaused;
    case TrackBoundaryKind::resumed: return JournalEventKind::trackResumed;
    }
    // Reached only by a value outside the enumeration. The switch has no default, so a compiler
    // can warn when a new kind is not handled.
    return JournalEventKind::trackStarted;
}

// With output observed through frame 480, frames up to 479 have played: an ended boundary at 480
// counts as played, a started one waits for 481.
bool needsSamplePastBoundary(TrackBoundaryKind kind) {
    return kind == TrackBoundaryKind::started || kind == TrackBoundaryKind::resumed;
}

std::string ProducedBoundaryBatch::json() const {
    JsonValue boundaryList = JsonValue::array();
    // Boundaries keep their order, since an event's ID depends on its boundary's position in the
    // batch.
    for (const ProducedTrackBoundary& boundary : boundaries) {
        JsonValue item = JsonValue::object();
        item["assetID"] = boundary.assetID;
        item["frame"] = boundary.frame;
        item["kind"] = std::string(toText(boundary.kind));
        item["lane"] = std::string(toText(boundary.lane));
        // Writing null for an absent reason would change the hashed bytes.
        if (boundary.reason) item["reason"] = std::string(toText(*boundary.reason));
        boundaryList.push_back(std::move(item));
    }
    JsonValue document = JsonValue::object();
    document["boundaries"] = std::move(boundaryList);
    document["epoch"] = epoch.uppercaseString();
    document["fromFrame"] = fromFrame;
    document["generation"] = generation;
    document["sequence"] = sequence;
    document["throughFrame"] = throughFrame;
    return writeJson(document);
}

ProducedBoundaryBatch ProducedBoundaryBatch::decode(std::string_view json) {
    const auto object = JsonObjectReader::parse(json);
    ProducedBoundaryBatch batch;
    batch.epoch = uuidValue(object, "epoch");
    // Unsigned, as in the struct: a generation above 2^63 - 1 would not fit int64.
    batch.generation = object.uint64("generation");
    batch.sequence = object.uint64("sequence");
    batch.fromFrame = object.int64("fromFrame");
    batch.throughFrame = object.int64("throughFrame");
    for (const JsonValueReader& value : object.array("boundaries")) {
        const auto item = value.object();
        ProducedTrackBoundary boundary;
        boundary.kind = enumValue(item.value("kind"), &trackBoundaryKindFromText);
        boundary.frame = item.int64("frame");
        boundary.lane = enumValue(item.value("lane"), &journalLaneFromText);
        boundary.assetID = item.string("assetID");
        if (auto reason = item.optionalValue("reason")) boundary.reason = enumValue(*reason, &journalTrackReasonFromText);
        batch.boundaries.push_back(std::move(boundary));
    }
    return batch;
}

}  // namespace sorvanti
