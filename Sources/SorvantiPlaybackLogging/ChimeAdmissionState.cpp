/*
 * Converts admission states to text and back through one table, so both directions share the same
 * spelling.
 */
#include "SorvantiPlaybackLogging/ChimeAdmissionState.h"

#include "SorvantiSupport/NameTable.h"

namespace sorvanti {

namespace {

// Indexed by the enumerator's value, so the order must match ChimeAdmissionState.
constexpr names::OrderedNames<4> stateTexts{"saving", "ready", "consumed", "failed"};

}  // namespace

std::string_view toText(ChimeAdmissionState value) { return stateTexts.at(static_cast<std::size_t>(value)); }

std::optional<ChimeAdmissionState> chimeAdmissionStateFromText(std::string_view text) {
    return names::caseNamed<ChimeAdmissionState>(stateTexts, text);
}

}  // namespace sorvanti
