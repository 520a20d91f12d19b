/*
 * Reads and replaces the live selection, the current.json in the store's root that names the
 * current release and, if there is one, the previous release. Activation compares the selection on
 * disk with the one the caller expects, loads the target release, writes the successor in a
 * staging directory and renames it into place. The comparison runs again just before the rename,
 * so a change seen by then ends in staleSelection. Rollback is an activation of the previous
 * release.
 */
#include <limits>

#include "SorvantiAudio/ReleaseStore/HotelReleaseFiles.h"
#include "SorvantiAudio/ReleaseStore/HotelReleaseStaging.h"
#include "SorvantiAudio/ReleaseStore/HotelReleaseStore.h"

namespace sorvanti {
namespace {

using Case = HotelReleaseError::Case;

[[noreturn]] void fail(Case errorCase) { throw HotelReleaseError(errorCase); }

bool validSelection(const HotelReleaseSelection& selection, const std::string& hotelID) {
    if (selection.schemaVersion != 1 || selection.hotelID != hotelID || selection.generation < 1 ||
        !HotelReleaseFiles::validHash(selection.currentReleaseID)) {
        return false;
    }
    // A previous release equal to the current one is refused, since activate would return at once
    // for it and a rollback would change nothing.
    const std::optional<std::string>& previous = selection.previousReleaseID;
    return !previous || (HotelReleaseFiles::validHash(*previous) && *previous != selection.currentReleaseID);
}

}  // namespace

std::optional<HotelReleaseSelection> HotelReleaseStore::selection() const {
    requireOpen();
    const std::filesystem::path path = root_ / "current.json";
    if (!HotelReleaseFiles::info(path)) return std::nullopt;
    const std::vector<std::uint8_t> bytes = HotelReleaseFiles::read(path, documentLimit);
    HotelReleaseSelection live =
        HotelReleaseSelection::decode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    if (!validSelection(live, hotelID_)) fail(Case::invalidSelection);
    return live;
}

HotelReleaseSelection HotelReleaseStore::activate(const std::string& releaseID,
                                                  const std::optional<HotelReleaseSelection>& expected,
                                                  const HotelReleaseProgress& progress) {
    requireOpen();
    if (selection() != expected) fail(Case::staleSelection);
    (void)load(releaseID);
    // Placed after the load, so confirming the live release still requires it to load; the
    // generation stays as it is.
    if (expected && expected->currentReleaseID == releaseID) return *expected;

    HotelReleaseSelection next{.schemaVersion = 1, .hotelID = hotelID_, .generation = 1, .currentReleaseID = releaseID};
    if (expected) {
        if (expected->generation == std::numeric_limits<std::int64_t>::max()) fail(Case::limitExceeded);
        next.generation = expected->generation + 1;
        // With generation 4, current A and previous B, activating C gives generation 5, current C,
        // previous A. Rolling back then gives generation 6, current A, previous C.
        next.previousReleaseID = expected->currentReleaseID;
    }
    const std::string text = next.encoded();
    const std::vector<std::uint8_t> bytes(text.begin(), text.end());
    HotelReleaseFiles::space(root_, bytes.size(), static_cast<std::uint64_t>(limits_.reserveFreeBytes()));

    const HotelReleaseStaging staging(stagingDirectory(), limits_.maximumStagingEntries());
    HotelReleaseFiles::write(bytes, staging.path() / "current.json");
    HotelReleaseFiles::flushDirectory(staging.path());
    if (progress) progress(HotelReleasePhase::willActivate);
    if (selection() != expected) fail(Case::staleSelection);
    // Exclusive for a first selection, so that one that appeared meanwhile is never overwritten.
    HotelReleaseFiles::rename(staging.path() / "current.json", root_ / "current.json", !expected.has_value());
    // The rename has already taken effect here, so a failed sync leaves the new selection visible
    // but possibly not durable.
    try {
        HotelReleaseFiles::flushDirectory(root_);
        HotelReleaseFiles::flushDirectory(staging.path());
    } catch (const HotelReleaseError&) {
        throw HotelReleaseError::makeActivationUncertain(next);
    }
    return next;
}

HotelReleaseSelection HotelReleaseStore::rollback(const HotelReleaseSelection& expected,
                                                  const HotelReleaseProgress& progress) {
    if (!expected.previousReleaseID) fail(Case::noPreviousRelease);
    return activate(*expected.previousReleaseID, expected, progress);
}

}  // namespace sorvanti
