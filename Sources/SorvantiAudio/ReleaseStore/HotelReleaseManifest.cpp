/*
 * Converts a release manifest to its JSON form and back, leaving the rules on its content to
 * others.
 */
#include "SorvantiAudio/ReleaseStore/HotelReleaseManifest.h"

namespace sorvanti {

JsonValue HotelReleaseManifest::toJson() const {
    JsonValue object = JsonValue::object();
    object["schemaVersion"] = schemaVersion;
    object["program"] = program.toJson();
    JsonValue list = JsonValue::array();
    // Assets are written in the order they are held; nothing sorts them here, and the release ID
    // depends on the resulting bytes.
    for (const AssetManifest& asset : assets) list.push_back(asset.json());
    object["assets"] = std::move(list);
    return object;
}

std::string HotelReleaseManifest::encoded() const { return writeJson(toJson()); }

HotelReleaseManifest HotelReleaseManifest::decode(std::string_view bytes) {
    const JsonObjectReader object = JsonObjectReader::parse(bytes);
    // The version is read but not compared with 1, so a manifest of another version still decodes
    // if its fields fit.
    const std::int64_t schemaVersion = object.int64("schemaVersion");
    LocalHotelProgramDefinition program = LocalHotelProgramDefinition::fromJson(object.object("program"));
    std::vector<AssetManifest> assets;
    for (const JsonValueReader& element : object.array("assets")) assets.push_back(AssetManifest::decode(element.object()));
    return HotelReleaseManifest{.schemaVersion = schemaVersion, .program = std::move(program), .assets = std::move(assets)};
}

}  // namespace sorvanti
