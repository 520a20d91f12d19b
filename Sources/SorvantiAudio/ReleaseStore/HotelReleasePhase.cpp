/*
 * Translates progress phases to text and back through one shared table, so the two directions
 * cannot disagree. A new phase needs its own row here and a larger table size.
 */
#include "SorvantiAudio/ReleaseStore/HotelReleasePhase.h"

#include "SorvantiSupport/NameTable.h"

namespace sorvanti {
namespace {

constexpr names::Table<HotelReleasePhase, 4> phases{{
    {HotelReleasePhase::copying, "copying"},
    {HotelReleasePhase::verifying, "verifying"},
    {HotelReleasePhase::willPublish, "willPublish"},
    {HotelReleasePhase::willActivate, "willActivate"},
}};

}  // namespace

std::string_view rawValue(HotelReleasePhase phase) { return names::nameOf(phases, phase); }

std::optional<HotelReleasePhase> hotelReleasePhase(std::string_view text) { return names::valueOf(phases, text); }

}  // namespace sorvanti
