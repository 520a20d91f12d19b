/*
 * Converts a selection to and from JSON. Text goes through the same object form that other
 * documents can embed, so toJson and fromJson alone define the keys and must change together.
 */
#include "SorvantiAudio/ReleaseStore/HotelReleaseSelection.h"

namespace sorvanti {

JsonValue HotelReleaseSelection::toJson() const {
    JsonValue object = JsonValue::object();
    object["schemaVersion"] = schemaVersion;
    object["hotelID"] = hotelID;
    object["generation"] = generation;
    object["currentReleaseID"] = currentReleaseID;
    setIfPresent(object, "previousReleaseID", previousReleaseID);
    return object;
}

std::string HotelReleaseSelection::encoded() const { return writeJson(toJson()); }

HotelReleaseSelection HotelReleaseSelection::decode(std::string_view bytes) {
    return fromJson(JsonObjectReader::parse(bytes));
}

HotelReleaseSelection HotelReleaseSelection::fromJson(const JsonObjectReader& object) {
    // Braced initialisers run in order, so if several keys are missing or mistyped, the error
    // concerns the first one in this list.
    return HotelReleaseSelection{.schemaVersion = object.int64("schemaVersion"),
                                 .hotelID = object.string("hotelID"),
                                 .generation = object.int64("generation"),
                                 .currentReleaseID = object.string("currentReleaseID"),
                                 .previousReleaseID = object.optionalString("previousReleaseID")};
}

}  // namespace sorvanti
