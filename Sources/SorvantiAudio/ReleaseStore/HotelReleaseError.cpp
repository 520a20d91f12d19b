/*
 * Builds the errors that carry a value, storing it twice: as a typed member and as payload text.
 * Since equality looks at the text, selectionText writes out each field of a selection, with
 * strings quoted and escaped.
 */
#include "SorvantiAudio/ReleaseStore/HotelReleaseError.h"

namespace sorvanti {
namespace {

// Quoted so that no text can make two different selections print alike.
std::string quoted(const std::string& text) {
    std::string result = "\"";
    for (char c : text) {
        // The text a"b becomes "a\"b", so a quote inside an ID cannot pass for its end.
        if (c == '"' || c == '\\') result += '\\';
        result += c;
    }
    return result + "\"";
}

std::string selectionText(const HotelReleaseSelection& selection) {
    std::string text = "schemaVersion: " + std::to_string(selection.schemaVersion) +
                       ", hotelID: " + quoted(selection.hotelID) +
                       ", generation: " + std::to_string(selection.generation) +
                       ", currentReleaseID: " + quoted(selection.currentReleaseID);
    // Left out when absent, which keeps no previous release distinct from an empty ID.
    if (selection.previousReleaseID) text += ", previousReleaseID: " + quoted(*selection.previousReleaseID);
    return text;
}

}  // namespace

HotelReleaseError HotelReleaseError::makeStorage(std::int32_t errorNumber) {
    HotelReleaseError error(Case::storage, std::to_string(errorNumber));
    error.errorNumber_ = errorNumber;
    return error;
}

HotelReleaseError HotelReleaseError::makePublicationUncertain(std::string releaseID) {
    // Copies the ID into the payload before the next line moves it away.
    HotelReleaseError error(Case::publicationUncertain, releaseID);
    error.releaseID_ = std::move(releaseID);
    return error;
}

HotelReleaseError HotelReleaseError::makeActivationUncertain(HotelReleaseSelection selection) {
    HotelReleaseError error(Case::activationUncertain, selectionText(selection));
    error.selection_ = std::move(selection);
    return error;
}

}  // namespace sorvanti
