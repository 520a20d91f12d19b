/*
 * Applies a release request to a hotel's release store and reports the selection that results.
 * release() decodes the document, opens the store and hands both to initialize() or append(), each
 * of which either registers and activates a release or recognises that the same request already
 * took effect. It then loads the selected release again and builds the result from it.
 * Registration has to precede activation, because activation needs the release ID that
 * registration returns. The checks run through require(), which turns a broken condition into a
 * HotelReleaseError.
 */
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include <fcntl.h>

#include "SorvantiAssetTool/AssetTool.h"
#include "SorvantiAssetTool/ReleaseRequest.h"
#include "SorvantiAudio/Program/HotelPlaylistAddition.h"
#include "SorvantiAudio/ReleaseStore/HotelReleaseError.h"
#include "SorvantiAudio/ReleaseStore/HotelReleaseStore.h"
#include "SorvantiSupport/FileSystem.h"

namespace sorvanti {
namespace {

using Case = HotelReleaseError::Case;

void require(bool condition, Case failure) {
    if (!condition) throw HotelReleaseError(failure);
}

std::string readRequest(const std::filesystem::path& path) {
    // O_NONBLOCK: a FIFO named as the request reads as empty instead of hanging the tool.
    const posix::FileDescriptor file = posix::openPath(path, O_RDONLY | O_NONBLOCK);
    const posix::BoundedRead read = posix::readBounded(file.get(), AssetTool::maximumRequestBytes);
    // The size flag is checked before the bytes are used, so a cut-off document never reaches the
    // decoder.
    require(!read.exceeded, Case::limitExceeded);
    return std::string(read.bytes.begin(), read.bytes.end());
}

// Matches exactly, so "a" is refused; after the check, anything that is not "A" must be "B".
PlaybackSource laneNamed(const std::string& lane) {
    require(lane == "A" || lane == "B", Case::invalidManifest);
    return lane == "A" ? PlaybackSource::a : PlaybackSource::b;
}

struct Outcome {
    HotelReleaseSelection selection;
    bool reused = false;
};

// Registers first and looks at the live selection afterwards, because the registered ID is what a
// live selection is compared with. Registration therefore happens even when the request then turns
// out to be stale.
Outcome initialize(HotelReleaseStore& store, const ReleaseRequest& request) {
    require(request.definition.has_value() && request.definition->schemaVersion == 2, Case::invalidManifest);
    const RegisteredHotelRelease registered = store.registerRelease(*request.definition, request.assetStore);
    const std::optional<HotelReleaseSelection> live = store.selection();
    // Passing nullopt states that no selection is expected to exist yet. Here `reused` tells
    // whether the registration found the release already present.
    if (!live) return {store.activate(registered.releaseID, std::nullopt), registered.reused};
    // Only an identical earlier run may have left a selection behind.
    require(live->generation == 1 && !live->previousReleaseID && live->currentReleaseID == registered.releaseID,
            Case::staleSelection);
    // Nothing was activated, so this counts as reused. A store at generation 2, or one with a
    // previous release, has moved on and was refused above.
    return {*live, true};
}

// True when `live` is what this very addition made of `expected`: one activation later, with
// the expected release as its previous one and exactly the planned programme.
bool alreadyApplied(const HotelReleaseStore& store, const HotelPlaylistAddition& addition,
                    const HotelReleaseSelection& expected, const HotelReleaseSelection& live) {
    // The plan is worked out again from the expected release, giving the programme this addition
    // would produce; matching generation numbers alone would not tell it from another addition.
    const HotelPlaylistAdditionPlan plan = addition.plan(store.load(expected.currentReleaseID));
    const PreparedHotelRelease current = store.load(live.currentReleaseID);
    // The limit is tested first so that adding 1 cannot overflow. With expected generation 4, the
    // live one must be 5. The programmes are compared as JSON text.
    return expected.generation < std::numeric_limits<std::int64_t>::max() &&
           live.generation == expected.generation + 1 && live.previousReleaseID == expected.currentReleaseID &&
           writeJson(current.manifest().program.toJson()) == writeJson(plan.definition.toJson());
}

// Compares the live selection with the expected one to choose between doing the work, accepting an
// earlier run of it and refusing it as stale.
Outcome append(HotelReleaseStore& store, const ReleaseRequest& request) {
    require(request.expectedSelection.has_value() && request.addition.has_value(), Case::invalidManifest);
    const HotelReleaseSelection& expected = *request.expectedSelection;
    require(expected.schemaVersion == 1 && expected.hotelID == request.hotelID && expected.generation >= 1,
            Case::invalidManifest);
    const ReleaseRequestAddition& wanted = *request.addition;
    const PlaybackSource lane = laneNamed(wanted.lane);
    // Built before the store is consulted, so input that its constructor or TimeOfDay rejects
    // leaves the store unchanged.
    const HotelPlaylistAddition addition(request.hotelID, lane, TimeOfDay(wanted.startsAt), wanted.expectedPlaylistID,
                                         wanted.sourceHashes, wanted.measurements);

    const std::optional<HotelReleaseSelection> live = store.selection();
    // A store without a selection takes this path as well; both calls receive `expected`, not the
    // live value.
    if (!live || *live == expected) {
        const RegisteredHotelAddition registered = store.registerAddition(addition, request.assetStore, expected);
        return {store.activate(registered.release.releaseID, expected), registered.release.reused};
    }
    require(alreadyApplied(store, addition, expected, *live), Case::staleSelection);
    return {*live, true};
}

}  // namespace

std::string AssetTool::release(const std::filesystem::path& requestPath) {
    const ReleaseRequest request = ReleaseRequest::decode(readRequest(requestPath));
    // The destructor closes the store on every failure below.
    HotelReleaseStore store(request.releaseStore, request.hotelID, HotelReleaseLimits::standard());
    Outcome outcome;
    if (request.operation == "initialize") {
        outcome = initialize(store, request);
    } else if (request.operation == "append") {
        outcome = append(store, request);
    } else {
        throw HotelReleaseError(Case::invalidManifest);
    }
    // Loaded after activation, so the ID and asset count describe what the store now holds rather
    // than what the request asked for.
    const PreparedHotelRelease current = store.load(outcome.selection.currentReleaseID);
    const ReleaseResult result{.selection = outcome.selection,
                               .releaseID = current.releaseID(),
                               .assetCount = static_cast<std::int64_t>(current.manifest().assets.size()),
                               .reused = outcome.reused,
                               .deviceApplied = false};
    // Encoded before the store is closed; should close() throw, the caller gets that error and no
    // document.
    std::string encoded = writeJson(result.toJson());
    store.close();
    return encoded;
}

}  // namespace sorvanti
