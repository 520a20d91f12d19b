#pragma once

#include <functional>
#include <optional>
#include <string_view>

namespace sorvanti {

// The progress points of release store operations: `copying` before each chunk of an asset
// file copied by a registration, `verifying` before a staged release is verified (and, in
// prepareSelected, around the verification and once per asset), `willPublish` before the
// publishing rename, `willActivate` before the last check and rename of an activation.
enum class HotelReleasePhase { copying, verifying, willPublish, willActivate };

// "copying", "verifying", "willPublish", "willActivate".
std::string_view rawValue(HotelReleasePhase phase);
// The phase whose raw value is exactly `text`; none for any other text.
std::optional<HotelReleasePhase> hotelReleasePhase(std::string_view text);

// Receives each progress point on the operation's thread. What it throws ends the operation at
// that point and passes through unchanged: this is how cancellation reaches the store. An empty
// function reports nothing.
using HotelReleaseProgress = std::function<void(HotelReleasePhase)>;

}  // namespace sorvanti
