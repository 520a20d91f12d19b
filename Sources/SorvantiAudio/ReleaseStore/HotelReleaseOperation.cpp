/*
 * Turns each request to the release store into one value, estimates the bytes it may need, and
 * carries it out. The factories place their arguments in the payload variant, which isReadOnly,
 * budget and HotelReleaseStore::perform each inspect by alternative. budget doubles as an
 * admission check: it throws for requests it finds malformed, too large or meant for another
 * hotel. perform does not call budget, so a caller that wants the estimate asks for it beforehand.
 */
#include "SorvantiAudio/ReleaseStore/HotelReleaseOperation.h"

#include "SorvantiAudio/ReleaseStore/HotelReleaseFiles.h"
#include "SorvantiAudio/ReleaseStore/HotelReleaseStore.h"
#include "SorvantiSupport/FileURL.h"

namespace sorvanti {
namespace {

using Admission = ReleaseAdmissionError::Case;

// The fixed parts of the budgets: room for a result and its bookkeeping.
constexpr std::int64_t baseBytes = 8192;
// Used in place of baseBytes by the two operations on downloaded releases.
constexpr std::int64_t recordBytes = 16384;
constexpr std::int64_t maximumPathBytes = 16384;
constexpr std::int64_t maximumSelectionBytes = 4096;
constexpr std::int64_t maximumTextBytes = 128;
constexpr std::int64_t maximumPlaylists = 256;
// Counts the hashes of all playlists of a definition together, not those of one playlist.
constexpr std::int64_t maximumSourceHashes = 10000;
constexpr std::int64_t maximumHashBytes = 64;
// Applies to each schedule separately, so a definition with two may hold 2880 entries.
constexpr std::int64_t maximumScheduleEntries = 1440;

[[noreturn]] void refuse(Admission errorCase) { throw ReleaseAdmissionError(errorCase); }

std::int64_t bytesOf(const std::string& text) { return static_cast<std::int64_t>(text.size()); }

// The size is known only once the text has been written, so the limit bounds what is admitted, not
// the work of encoding it.
std::int64_t encoded(const JsonValue& value, std::int64_t maximum) {
    const std::int64_t bytes = bytesOf(writeJson(value));
    if (bytes > maximum) refuse(Admission::requestTooLarge);
    return bytes;
}

// The empty path is the one value that names no file.
std::int64_t path(const std::filesystem::path& url) {
    if (url.empty()) refuse(Admission::invalidRequest);
    // The file URL text is measured, not the bare path, so whatever the URL form adds counts
    // towards the limit.
    const std::int64_t bytes = bytesOf(fileURLString(url));
    if (bytes > maximumPathBytes) refuse(Admission::requestTooLarge);
    return bytes;
}

// An absent selection is valid and costs nothing. One that is present is checked for its hotel
// first, so a malformed selection of another hotel is reported as wrongHotel.
std::int64_t selectionBytes(const std::optional<HotelReleaseSelection>& selection, const std::string& hotelID) {
    if (!selection) return 0;
    if (selection->hotelID != hotelID) throw HotelReleaseError(HotelReleaseError::Case::wrongHotel);
    const std::optional<std::string>& previous = selection->previousReleaseID;
    // Generations start at 1, and a previous release, if named, must differ from the current one.
    if (selection->schemaVersion != 1 || selection->generation < 1 ||
        !HotelReleaseFiles::validHash(selection->currentReleaseID) ||
        (previous && (!HotelReleaseFiles::validHash(*previous) || *previous == selection->currentReleaseID))) {
        refuse(Admission::invalidRequest);
    }
    return encoded(selection->toJson(), maximumSelectionBytes);
}

// The maximum itself is allowed: a text of 128 bytes passes a limit of 128, and 129 is refused.
void requireWithin(std::int64_t value, std::int64_t maximum) {
    if (value > maximum) refuse(Admission::requestTooLarge);
}

// The number of entries is checked first, which bounds the loop over them.
void checkSchedule(const DailySchedule& schedule) {
    requireWithin(static_cast<std::int64_t>(schedule.entries().size()), maximumScheduleEntries);
    requireWithin(bytesOf(schedule.timeZoneIdentifier()), maximumTextBytes);
    for (const ScheduleEntry& entry : schedule.entries()) requireWithin(bytesOf(entry.playlistID), maximumTextBytes);
}

// The field checks run before the definition is encoded, so one with too many playlists, hashes or
// schedule entries is refused without writing its JSON.
std::int64_t registerBudget(const HotelReleaseOperation::Register& request, const std::string& hotelID) {
    const LocalHotelProgramDefinition& definition = request.definition;
    if (definition.hotelID != hotelID) throw HotelReleaseError(HotelReleaseError::Case::wrongHotel);
    requireWithin(bytesOf(definition.revision), maximumTextBytes);
    requireWithin(bytesOf(definition.deploymentStatus), maximumTextBytes);
    requireWithin(static_cast<std::int64_t>(definition.playlists.size()), maximumPlaylists);
    std::int64_t hashes = 0;
    for (const LocalPlaylistDefinition& playlist : definition.playlists) {
        requireWithin(bytesOf(playlist.id), maximumTextBytes);
        hashes += static_cast<std::int64_t>(playlist.sourceHashes.size());
        // The running total is tested before the hashes of this playlist are walked. Playlists of
        // 6000 and 5000 hashes are refused at the second, since 11000 exceeds 10000.
        requireWithin(hashes, maximumSourceHashes);
        // Only the length is limited here; whether the text is a proper hash is not tested.
        for (const std::string& hash : playlist.sourceHashes) requireWithin(bytesOf(hash), maximumHashBytes);
    }
    checkSchedule(definition.a);
    if (definition.b) checkSchedule(*definition.b);
    // A definition of 3000 bytes with a store URL of 40 bytes gives 3000 + 8192 + 40 = 11232.
    const std::int64_t definitionBytes = encoded(definition.toJson(), HotelReleaseManifest::maximumProgramBytes);
    return definitionBytes + baseBytes + path(request.sourceStore);
}

// Joins several lambdas into one visitor, and overload resolution picks the one for the held type.
// With std::visit, an alternative that no lambda accepts fails to compile, so a new operation
// cannot be forgotten.
template <class... Visitors>
struct Overloaded : Visitors... {
    using Visitors::operator()...;
};

}  // namespace

HotelReleaseOperation HotelReleaseOperation::readDownloadedReceipt(DownloadedHotelReleaseRequest request) {
    return {ReadDownloadedReceipt{std::move(request)}};
}

HotelReleaseOperation HotelReleaseOperation::prepareSelected(HotelReleaseSelection expected,
                                                             HotelReleasePreparationLimits limits) {
    return {PrepareSelected{std::move(expected), limits}};
}

HotelReleaseOperation HotelReleaseOperation::registerRelease(LocalHotelProgramDefinition definition,
                                                             std::filesystem::path sourceStore) {
    return {Register{std::move(definition), std::move(sourceStore)}};
}

HotelReleaseOperation HotelReleaseOperation::add(HotelPlaylistAddition addition, std::filesystem::path incomingStore,
                                                 HotelReleaseSelection expected) {
    return {Add{std::move(addition), std::move(incomingStore), std::move(expected)}};
}

HotelReleaseOperation HotelReleaseOperation::activate(std::string releaseID,
                                                      std::optional<HotelReleaseSelection> expected) {
    return {Activate{std::move(releaseID), std::move(expected)}};
}

HotelReleaseOperation HotelReleaseOperation::rollback(HotelReleaseSelection expected) {
    return {Rollback{std::move(expected)}};
}

HotelReleaseOperation HotelReleaseOperation::installDownloaded(DownloadedHotelReleaseRequest request,
                                                               std::optional<HotelReleaseSelection> expected) {
    return {InstallDownloaded{std::move(request), std::move(expected)}};
}

HotelReleaseOperation HotelReleaseOperation::readSelection() { return {ReadSelection{}}; }

// A new alternative counts as writing until it is listed here, because this test, unlike the
// visitors, compiles without it.
bool HotelReleaseOperation::isReadOnly() const {
    return std::holds_alternative<ReadDownloadedReceipt>(payload) || std::holds_alternative<PrepareSelected>(payload) ||
           std::holds_alternative<ReadSelection>(payload);
}

std::int64_t HotelReleaseOperation::budget(const std::string& hotelID) const {
    return std::visit(
        Overloaded{
            [](const ReadDownloadedReceipt& read) { return recordBytes + path(read.request.inbox()); },
            [&](const PrepareSelected& prepare) {
                // The caller's whole metadata limit is counted, not an estimate of actual use. A
                // limit of 8192 gives 16384 plus the encoded selection.
                return prepare.limits.maximumMetadataBytes() + baseBytes + selectionBytes(prepare.expected, hotelID);
            },
            [&](const Register& request) { return registerBudget(request, hotelID); },
            [&](const Add& add) {
                if (add.addition.hotelID() != hotelID) throw HotelReleaseError(HotelReleaseError::Case::wrongHotel);
                // Computed in its own statement because the operands of a sum have no fixed order
                // of evaluation. A bad path is thus reported before a bad selection.
                const std::int64_t store = path(add.incomingStore);
                // Each source hash counts as 64 bytes whatever its length: three of them add 192.
                return baseBytes + maximumHashBytes * static_cast<std::int64_t>(add.addition.sourceHashes().size()) +
                       bytesOf(add.addition.expectedPlaylistID()) + store + selectionBytes(add.expected, hotelID);
            },
            [&](const Activate& activate) {
                // The release ID must have the form of a hash before the expected selection is
                // looked at. Without a selection the budget is 8192 + 64 = 8256.
                if (!HotelReleaseFiles::validHash(activate.releaseID)) refuse(Admission::invalidRequest);
                // Room for the release ID besides the fixed part.
                return selectionBytes(activate.expected, hotelID) + baseBytes + maximumHashBytes;
            },
            [&](const Rollback& rollback) { return selectionBytes(rollback.expected, hotelID) + baseBytes; },
            [&](const InstallDownloaded& install) {
                // Taken out of the sum so that an error in the path comes before one in the
                // selection.
                const std::int64_t inbox = path(install.request.inbox());
                return recordBytes + inbox + selectionBytes(install.expected, hotelID) +
                       bytesOf(install.request.deviceID()) + bytesOf(install.request.serverURL());
            },
            [](const ReadSelection&) { return baseBytes; },
        },
        payload);
}

HotelReleaseOperationResult HotelReleaseStore::perform(const HotelReleaseOperation& operation,
                                                       const HotelReleaseProgress& progress) {
    using Operation = HotelReleaseOperation;
    using Result = HotelReleaseOperationResult;
    // Each lambda names Result as its return type because std::visit needs the same type from all
    // of them, while the braces build different alternatives. Errors of the store methods pass
    // through unchanged.
    return std::visit(
        Overloaded{
            [&](const Operation::ReadDownloadedReceipt& read) -> Result {
                return {Result::DownloadedReceipt{downloadedReceipt(read.request)}};
            },
            [&](const Operation::PrepareSelected& prepare) -> Result {
                return {Result::Prepared{prepareSelected(prepare.expected, prepare.limits, progress)}};
            },
            [&](const Operation::Register& request) -> Result {
                return {Result::Registered{registerRelease(request.definition, request.sourceStore, progress)}};
            },
            [&](const Operation::Add& add) -> Result {
                return {Result::Added{registerAddition(add.addition, add.incomingStore, add.expected, progress)}};
            },
            [&](const Operation::Activate& request) -> Result {
                // Activation and rollback share the Selected result, so a caller cannot tell from
                // it which of them ran.
                return {Result::Selected{activate(request.releaseID, request.expected, progress)}};
            },
            [&](const Operation::Rollback& request) -> Result {
                return {Result::Selected{rollback(request.expected, progress)}};
            },
            [&](const Operation::InstallDownloaded& install) -> Result {
                return {Result::Downloaded{installDownloaded(install.request, install.expected, progress)}};
            },
            [&](const Operation::ReadSelection&) -> Result { return {Result::Observed{selection()}}; },
        },
        operation.payload);
}

}  // namespace sorvanti
