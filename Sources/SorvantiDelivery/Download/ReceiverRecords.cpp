/*
 * Turns the receive cycle's two root records into JSON and back, so a later cycle can resume from
 * them, and builds the layout paths that need the identity and importer headers.
 */
#include "SorvantiDelivery/Download/ReceiverRecords.h"

#include "SorvantiAudio/Assets/AssetImporter.h"
#include "SorvantiDelivery/Transport/Identity.h"

namespace sorvanti {

JsonValue Installed::toJson() const {
    JsonValue document = JsonValue::object();
    document["assignment"] = assignment.toJson();
    document["selection"] = selection.toJson();
    return document;
}

Installed Installed::fromJson(const JsonObjectReader& object) {
    return {.assignment = Assignment::fromJson(object.object("assignment")),
            .selection = HotelReleaseSelection::fromJson(object.object("selection"))};
}

JsonValue Pending::toJson() const {
    JsonValue document = JsonValue::object();
    document["assignment"] = assignment.toJson();
    // Without this key, reconcile counts from generation 0: it then accepts the pending release as
    // activated only at generation 1 with no previous release.
    if (expected) document["expected"] = expected->toJson();
    return document;
}

Pending Pending::fromJson(const JsonObjectReader& object) {
    std::optional<HotelReleaseSelection> expected;
    if (const auto member = object.optionalObject("expected")) expected = HotelReleaseSelection::fromJson(*member);
    return {.assignment = Assignment::fromJson(object.object("assignment")), .expected = std::move(expected)};
}

std::filesystem::path ReceiverLayout::identity() const { return root / Identity::fileName; }

std::filesystem::path ReceiverLayout::asset(const std::string& releaseID, const std::string& sourceSHA256) const {
    // The suffix is the importer's version, not the asset's converterVersion, so a changed
    // importer version downloads into a new directory.
    return assets(releaseID) / (sourceSHA256 + "-" + std::string(AssetImporter::version));
}

}  // namespace sorvanti
