/*
 * Translates the two end-reason enums to and from their text, using tables indexed by the
 * enumerator's numeric value, so the names must stay in the order in which the header declares the
 * cases, and a new case needs its name in the table.
 */
#include "SorvantiAudio/Output/AudioPlaybackEvidenceSink.h"

#include "SorvantiSupport/NameTable.h"

namespace sorvanti {

namespace {
constexpr names::OrderedNames<5> outputEndNames = {"finished", "interrupted", "startFailed", "cancelled", "exhausted"};
constexpr names::OrderedNames<3> runEndNames = {"finished", "cancelled", "exhausted"};
}  // namespace

std::string_view rawValue(AudioEvidenceOutputEnd end) { return outputEndNames.at(static_cast<std::size_t>(end)); }
std::string_view rawValue(AudioEvidenceRunEnd end) { return runEndNames.at(static_cast<std::size_t>(end)); }

std::optional<AudioEvidenceOutputEnd> outputEndFromRaw(std::string_view raw) {
    return names::caseNamed<AudioEvidenceOutputEnd>(outputEndNames, raw);
}

std::optional<AudioEvidenceRunEnd> runEndFromRaw(std::string_view raw) {
    return names::caseNamed<AudioEvidenceRunEnd>(runEndNames, raw);
}

}  // namespace sorvanti
