// The two exchanges that frame a receive cycle: the assignment poll and the acknowledgement.
#include <string>
#include <string_view>

#include "SorvantiAudio/ReleaseStore/HotelReleaseFiles.h"
#include "SorvantiDelivery/Transport/PrivateDocuments.h"
#include "SorvantiDelivery/Transport/Receiver.h"
#include "SorvantiDelivery/Transport/SyncError.h"

namespace sorvanti {
namespace {

constexpr std::string_view assignmentPath = "/v1/device/assignment";
constexpr std::string_view installedPath = "/v1/device/installed";
constexpr std::int64_t replyLimit = 16384;
constexpr std::int64_t largestManifestBytes = 16777216;

[[noreturn]] void fail(SyncError::Case errorCase) { throw SyncError(errorCase); }

// The view borrows the bytes, so the reply must outlive the view.
std::string_view textOf(const std::vector<std::uint8_t>& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

// Returns none when the server has assigned nothing. An assignment that is returned has passed the
// checks below, so callers can rely on its ranges.
std::optional<Assignment> Receiver::assignment(const CancelToken& cancel) {
    Request poll;
    poll.maximum = replyLimit;
    const Reply reply = request(assignmentPath, poll, cancel);

    const JsonObjectReader envelope = JsonObjectReader::parse(textOf(reply.body));
    const std::string hotelID = envelope.string("hotelID");
    const std::string deviceID = envelope.string("deviceID");
    std::optional<Assignment> assigned;
    if (const auto member = envelope.optionalObject("assignment")) assigned = Assignment::fromJson(*member);
    // Tested before the empty case, so that a reply meant for another hotel or device is not read
    // as "nothing assigned".
    if (hotelID != credential_.hotelID || deviceID != credential_.deviceID) fail(SyncError::Case::integrity);
    if (!assigned) return std::nullopt;

    // Generations start at 1. The manifest size may be 1 to 16777216 bytes, both included; 0 and
    // 16777217 are refused.
    if (assigned->hotelID != credential_.hotelID || assigned->generation < 1 ||
        !HotelReleaseFiles::validHash(assigned->releaseID) || assigned->programSchema != 2 ||
        assigned->manifestBytes < 1 || assigned->manifestBytes > largestManifestBytes) {
        fail(SyncError::Case::invalidInput);
    }
    return assigned;
}

// The receipt carries two separate counters: the generation of the server's assignment and that of
// the local selection. Returning normally means the server confirmed the receipt.
void Receiver::acknowledge(const Installed& installed, const CancelToken& cancel) {
    JsonValue receipt = JsonValue::object();
    receipt["generation"] = installed.assignment.generation;
    receipt["releaseID"] = installed.assignment.releaseID;
    receipt["localGeneration"] = installed.selection.generation;
    receipt["state"] = "installed";
    Request post;
    post.body = delivery::encoded(receipt);
    post.maximum = replyLimit;
    const Reply reply = request(installedPath, post, cancel);

    const JsonValueReader answer = JsonValueReader::parse(textOf(reply.body));
    // An array or a number is valid JSON but no answer, so it is reported as an integrity error
    // before the object is read.
    if (!answer.json().is_object()) fail(SyncError::Case::integrity);
    const JsonObjectReader object = answer.object();
    // Strict JSON Booleans: a 1 or "true" is not an acknowledgement.
    const auto flag = [&object](std::string_view key) -> std::optional<bool> {
        const std::optional<JsonValueReader> value = object.optionalValue(key);
        if (!value || !value->json().is_boolean()) return std::nullopt;
        return value->boolean();
    };
    // An empty optional differs from both true and false, so a missing or wrongly typed flag fails
    // either test. In particular, playbackAdopted must be present and false; leaving it out is not
    // enough.
    if (flag("acknowledged") != true || flag("playbackAdopted") != false) fail(SyncError::Case::integrity);
}

}  // namespace sorvanti
