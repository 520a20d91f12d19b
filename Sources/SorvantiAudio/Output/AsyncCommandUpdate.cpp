/*
 * Converts command update states to and from their raw names and turns caught errors into text
 * short enough for a receipt.
 */
#include "SorvantiAudio/Output/AsyncCommandUpdate.h"

#include "SorvantiCore/ErrorDescription.h"
#include "SorvantiSupport/NameTable.h"
#include "SorvantiSupport/Text.h"

namespace sorvanti {
namespace {

// Indexed by the enum's numeric value, so the names must stay in the order of the
// AsyncCommandUpdateState cases.
constexpr names::OrderedNames<6> stateNames{"queued", "preparing", "applied", "rejected", "stale", "cancelled"};

}  // namespace

std::string_view rawValue(AsyncCommandUpdateState state) { return stateNames[static_cast<std::size_t>(state)]; }

std::optional<AsyncCommandUpdateState> asyncCommandUpdateStateFromRawValue(std::string_view text) {
    return names::caseNamed<AsyncCommandUpdateState>(stateNames, text);
}

std::string commandUpdateDetail(const std::exception_ptr& error) {
    return text::prefixCharacters(describeError(error), AsyncCommandUpdateReceipt::maximumDetailCharacters);
}

}  // namespace sorvanti
