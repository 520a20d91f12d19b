#include "SorvantiDelivery/Deployment/CompactPreparationSelection.h"

#include "SorvantiAudio/ReleaseStore/HotelReleaseFiles.h"
#include "SorvantiDelivery/Transport/PrivateDocuments.h"

namespace sorvanti {

JsonValue CompactPreparationSelection::toJson() const {
    JsonValue document = JsonValue::object();
    document["schemaVersion"] = schemaVersion;
    document["purpose"] = purpose;
    document["identitySHA256"] = identitySHA256;
    document["localRevision"] = localRevision;
    document["releaseID"] = releaseID;
    setIfPresent(document, "previousReleaseID", previousReleaseID);
    return document;
}

CompactPreparationSelection CompactPreparationSelection::fromJson(const JsonObjectReader& object) {
    return {.schemaVersion = object.int64("schemaVersion"),
            .purpose = object.string("purpose"),
            .identitySHA256 = object.string("identitySHA256"),
            .localRevision = object.int64("localRevision"),
            .releaseID = object.string("releaseID"),
            .previousReleaseID = object.optionalString("previousReleaseID")};
}

bool CompactPreparationSelection::isValid(const std::string& identityHash) const {
    return schemaVersion == currentSchemaVersion && purpose == purposeWord && identitySHA256 == identityHash &&
           localRevision >= 1 && HotelReleaseFiles::validHash(releaseID) &&
           (!previousReleaseID || (HotelReleaseFiles::validHash(*previousReleaseID) && *previousReleaseID != releaseID));
}

const char* phaseName(CompactPreparationPhase phase) {
    switch (phase) {
        case CompactPreparationPhase::copying: return "copying";
        case CompactPreparationPhase::verifying: return "verifying";
        case CompactPreparationPhase::willPublish: return "willPublish";
        case CompactPreparationPhase::didPublish: return "didPublish";
        case CompactPreparationPhase::willSelect: return "willSelect";
        case CompactPreparationPhase::didSelect: return "didSelect";
    }
    return "unknown";
}

CompactPreparationFailure CompactPreparationFailure::makePublicationUncertain(std::string releaseID) {
    CompactPreparationFailure failure(Case::publicationUncertain, releaseID);
    failure.releaseID_ = std::move(releaseID);
    return failure;
}

CompactPreparationFailure CompactPreparationFailure::makeSelectionUncertain(CompactPreparationSelection selection) {
    const std::vector<std::uint8_t> bytes = delivery::encoded(selection.toJson());
    CompactPreparationFailure failure(Case::selectionUncertain, std::string(bytes.begin(), bytes.end()));
    failure.selection_ = std::move(selection);
    return failure;
}

}  // namespace sorvanti
