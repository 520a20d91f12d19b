/*
 * Converts the JSON text of a release request into a ReleaseRequest value. decode() parses the
 * text once, takes the common strings and then fills the definition, addition and expected
 * selection only where the document has them. It does not relate the operation to those parts; the
 * code that applies the request checks that the ones it needs are there.
 */
#include "SorvantiAssetTool/ReleaseRequest.h"

namespace sorvanti {
namespace {

// Keeps hashes and measurements in document order and does not compare the lengths of the two
// lists. The lane stays plain text here; laneNamed() later accepts only "A" or "B".
ReleaseRequestAddition additionFromJson(const JsonObjectReader& object) {
    ReleaseRequestAddition addition{.lane = object.string("lane"),
                                    .startsAt = object.string("startsAt"),
                                    .expectedPlaylistID = object.string("expectedPlaylistID"),
                                    .sourceHashes = {},
                                    .measurements = {}};
    for (const JsonValueReader& hash : object.array("sourceHashes")) addition.sourceHashes.push_back(hash.string());
    for (const JsonValueReader& measurement : object.array("measurements")) {
        addition.measurements.push_back(TrackLoudness::fromJson(measurement.object()));
    }
    return addition;
}

}  // namespace

ReleaseRequest ReleaseRequest::decode(std::string_view bytes) {
    const JsonObjectReader object = JsonObjectReader::parse(bytes);
    ReleaseRequest request{.operation = object.string("operation"),
                           .hotelID = object.string("hotelID"),
                           .releaseStore = object.string("releaseStore"),
                           .assetStore = object.string("assetStore"),
                           .definition = std::nullopt,
                           .addition = std::nullopt,
                           .expectedSelection = std::nullopt};
    // An absent object leaves the field at nullopt, which initialize() and append() test before
    // using it.
    if (const auto definition = object.optionalObject("definition")) {
        request.definition = LocalHotelProgramDefinition::fromJson(*definition);
    }
    if (const auto addition = object.optionalObject("addition")) request.addition = additionFromJson(*addition);
    if (const auto selection = object.optionalObject("expectedSelection")) {
        request.expectedSelection = HotelReleaseSelection::fromJson(*selection);
    }
    return request;
}

}  // namespace sorvanti
