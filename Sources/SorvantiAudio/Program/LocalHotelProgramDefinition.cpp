/*
 * Converts a programme definition and its playlists to and from JSON. decode parses the bytes and
 * hands the object to LocalHotelProgramDefinition::fromJson, which in turn decodes the schedules
 * and each playlist; the toJson methods nest in the same way. Route and order travel as their raw
 * text, and unknown text is rejected on reading. Nothing here tests the meaning of the values, so
 * a decoded definition still has to pass validation before use.
 */
#include "SorvantiAudio/Program/LocalHotelProgramDefinition.h"

namespace sorvanti {

namespace {

// Reports the path of the offending value, so the caller can tell which entry failed. Being
// noreturn, it lets the two readers below end without a return value.
[[noreturn]] void outOfRange(const JsonValueReader& value) {
    throw JsonError(JsonError::Case::outOfRange, value.path());
}

PlaybackRoute routeFromJson(const JsonValueReader& value) {
    if (auto route = playbackRouteFromRawValue(value.string())) return *route;
    outOfRange(value);
}

PlaylistOrder orderFromJson(const JsonValueReader& value) {
    if (auto order = playlistOrderFromRawValue(value.string())) return *order;
    outOfRange(value);
}

}  // namespace

// Each key written here has to be read under the same name by fromJson, or a round trip would no
// longer give an equal value.
JsonValue LocalPlaylistDefinition::toJson() const {
    JsonValue object = JsonValue::object();
    object["id"] = id;
    // An array keeps the play order and repeated hashes; both count when two definitions are
    // compared.
    object["sourceHashes"] = sourceHashes;
    object["order"] = std::string(rawValue(order));
    object["seed"] = seed;
    object["edgeFadeFrames"] = edgeFadeFrames;
    if (normalization) object["normalization"] = normalization->toJson();
    return object;
}

LocalPlaylistDefinition LocalPlaylistDefinition::fromJson(const JsonObjectReader& object) {
    std::vector<std::string> hashes;
    // The hashes and the normalization are read before the other keys, so if several entries are
    // bad, an error in the hashes is the one reported.
    for (const JsonValueReader& element : object.array("sourceHashes")) hashes.push_back(element.string());
    std::optional<PlaylistNormalization> normalization;
    if (auto value = object.optionalValue("normalization")) normalization = PlaylistNormalization::fromJson(value->object());
    // A defaulted field added to the struct but not listed here would silently keep its default
    // after decoding.
    return LocalPlaylistDefinition{.id = object.string("id"),
                                   .sourceHashes = std::move(hashes),
                                   .order = orderFromJson(object.value("order")),
                                   .seed = object.uint64("seed"),
                                   .edgeFadeFrames = object.int64("edgeFadeFrames"),
                                   .normalization = std::move(normalization)};
}

// gainB is written even when lane b is absent, because fromJson asks for it in either case.
JsonValue LocalHotelProgramDefinition::toJson() const {
    JsonValue object = JsonValue::object();
    object["schemaVersion"] = schemaVersion;
    object["deploymentStatus"] = deploymentStatus;
    object["hotelID"] = hotelID;
    object["revision"] = revision;
    object["route"] = std::string(rawValue(route));
    object["a"] = a.toJson();
    if (b) object["b"] = b->toJson();
    object["chimesEnabled"] = chimesEnabled;
    object["gainA"] = gainA;
    object["gainB"] = gainB;
    object["masterGain"] = masterGain;
    object["startupFadeFrames"] = startupFadeFrames;
    object["changeFadeOutFrames"] = changeFadeOutFrames;
    object["changeFadeInFrames"] = changeFadeInFrames;
    JsonValue list = JsonValue::array();
    // The list keeps the order of the playlists, which equality of two definitions depends on.
    for (const LocalPlaylistDefinition& playlist : playlists) list.push_back(playlist.toJson());
    object["playlists"] = std::move(list);
    return object;
}

LocalHotelProgramDefinition LocalHotelProgramDefinition::fromJson(const JsonObjectReader& object) {
    // The version is read but not compared with a supported one, so an unknown version decodes as
    // long as the expected keys are present. prepareCompact, for one, accepts only version 1.
    const std::int64_t schemaVersion = object.int64("schemaVersion");
    std::string deploymentStatus = object.string("deploymentStatus");
    std::string hotelID = object.string("hotelID");
    std::string revision = object.string("revision");
    const PlaybackRoute route = routeFromJson(object.value("route"));
    DailySchedule a = DailySchedule::fromJson(object.object("a"));
    std::optional<DailySchedule> b;
    // An empty optional stands for a programme without lane b; whether the route needs that lane
    // is not decided here.
    if (auto value = object.optionalValue("b")) b = DailySchedule::fromJson(value->object());
    const bool chimesEnabled = object.boolean("chimesEnabled");
    const double gainA = object.number("gainA");
    const double gainB = object.number("gainB");
    const double masterGain = object.number("masterGain");
    const std::int64_t startupFade = object.int64("startupFadeFrames");
    const std::int64_t fadeOut = object.int64("changeFadeOutFrames");
    const std::int64_t fadeIn = object.int64("changeFadeInFrames");
    std::vector<LocalPlaylistDefinition> playlists;
    for (const JsonValueReader& element : object.array("playlists")) {
        playlists.push_back(LocalPlaylistDefinition::fromJson(element.object()));
    }
    return LocalHotelProgramDefinition{.schemaVersion = schemaVersion,
                                       .deploymentStatus = std::move(deploymentStatus),
                                       .hotelID = std::move(hotelID),
                                       .revision = std::move(revision),
                                       .route = route,
                                       .a = std::move(a),
                                       .b = std::move(b),
                                       .chimesEnabled = chimesEnabled,
                                       .gainA = gainA,
                                       .gainB = gainB,
                                       .masterGain = masterGain,
                                       .startupFadeFrames = startupFade,
                                       .changeFadeOutFrames = fadeOut,
                                       .changeFadeInFrames = fadeIn,
                                       .playlists = std::move(playlists)};
}

LocalHotelProgramDefinition LocalHotelProgramDefinition::decode(std::string_view bytes) {
    return fromJson(JsonObjectReader::parse(bytes));
}

}  // namespace sorvanti
