// The assignment poll and the acknowledgement against scripted server replies.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../Transport/TransportTestSupport.h"
#include "Fixtures/ErrorOutcome.h"
#include "Fixtures/ScratchDirectory.h"
#include "SorvantiDelivery/Transport/Receiver.h"

namespace sorvanti {
namespace {

using testing::ScriptedReply;

// 64 lower-case hex digits are the accepted form; the rows with 63, 65 and upper-case digits are
// refused.
const std::string releaseID(64, 'd');

class AssignmentExchangeTests : public ::testing::Test {
protected:
    testing::ScratchDirectory scratch;
    testing::PinnedServer pinned;
    // Declared last because it is built from `pinned` and `scratch`; it is also destroyed before
    // them.
    Receiver receiver{pinned.credential(), scratch.path()};

    // The credential's envelope around `assignment` (a JSON text, or none for no key).
    static std::string envelope(const std::optional<std::string>& assignment, const std::string& deviceID = "device-1",
                                const std::string& hotelID = "hotel-1") {
        // The assignment text is pasted in unescaped, so a row can supply any JSON value. With
        // nullopt the result is {"deviceID":"device-1","hotelID":"hotel-1"}; with "null" the key
        // is present and holds null.
        std::string text = R"({"deviceID":")" + deviceID + R"(","hotelID":")" + hotelID + "\"";
        if (assignment) text += R"(,"assignment":)" + *assignment;
        return text + "}";
    }
    // The defaults form a valid assignment, so a row that changes one argument fails for that
    // argument alone. The parameter hides the file's constant of the same name.
    static std::string assignment(const std::string& releaseID, std::int64_t generation = 1,
                                  std::int64_t manifestBytes = 100, std::int64_t programSchema = 2,
                                  const std::string& hotelID = "hotel-1") {
        return R"({"hotelID":")" + hotelID + R"(","generation":)" + std::to_string(generation) +
               R"(,"releaseID":")" + releaseID + R"(","manifestBytes":)" + std::to_string(manifestBytes) +
               R"(,"programSchema":)" + std::to_string(programSchema) + "}";
    }
};

TEST_F(AssignmentExchangeTests, pollRepliesAreCheckedForTheDeviceThenTheAssignment) {
    struct Row {
        std::string name;
        std::string body;
        std::string outcome;  // "none", "assigned" or the error
    };
    // The envelope is judged before its content: a wrong device gives integrity even with no
    // assignment, while a bad field inside the assignment gives invalidInput. The manifest limit
    // is inclusive: 16 * 1024 * 1024 = 16777216 passes and 16777217 does not. The 1.5 row also
    // lacks the release ID, so its wrongType shows that the generation's type is reported before
    // the missing keys.
    const std::vector<Row> rows = {
        {"no assignment key", envelope(std::nullopt), "none"},
        {"a null assignment", envelope("null"), "none"},
        {"generation 1", envelope(assignment(releaseID)), "assigned"},
        {"the largest manifest", envelope(assignment(releaseID, 1, 16777216)), "assigned"},
        {"another device, no assignment", envelope(std::nullopt, "device-2"), "SyncError.integrity"},
        {"another hotel", envelope(assignment(releaseID), "device-1", "hotel-2"), "SyncError.integrity"},
        {"an assignment for another hotel", envelope(assignment(releaseID, 1, 100, 2, "hotel-2")),
         "SyncError.invalidInput"},
        {"generation 0", envelope(assignment(releaseID, 0)), "SyncError.invalidInput"},
        {"upper-case release ID", envelope(assignment(std::string(64, 'D'))), "SyncError.invalidInput"},
        {"63 digits", envelope(assignment(std::string(63, 'd'))), "SyncError.invalidInput"},
        {"65 digits", envelope(assignment(std::string(65, 'd'))), "SyncError.invalidInput"},
        {"empty manifest", envelope(assignment(releaseID, 1, 0)), "SyncError.invalidInput"},
        {"manifest of 16 MiB + 1", envelope(assignment(releaseID, 1, 16777217)), "SyncError.invalidInput"},
        {"programme schema 1", envelope(assignment(releaseID, 1, 100, 1)), "SyncError.invalidInput"},
        {"programme schema 3", envelope(assignment(releaseID, 1, 100, 3)), "SyncError.invalidInput"},
        {"a generation that is not an integer", envelope(R"({"hotelID":"hotel-1","generation":1.5})"),
         "JsonError.wrongType"},
        {"no device", R"({"hotelID":"hotel-1"})", "JsonError.missingKey"},
        {"not JSON", "assignment: none", "JsonError.invalidSyntax"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        pinned.server->reply("GET", "/v1/device/assignment", ScriptedReply::text(200, row.body));
        // Fresh for each row, so an assignment from an earlier row cannot make a later "none" look
        // assigned.
        std::optional<Assignment> polled;
        const std::string outcome = testing::outcomeOf([&] { polled = receiver.assignment(); });
        // Success is split by whether an assignment came back; otherwise the error name itself is
        // compared.
        EXPECT_EQ(outcome == "ok" ? (polled ? "assigned" : "none") : outcome, row.outcome);
    }
    const auto polls = pinned.server->requests("/v1/device/assignment");
    ASSERT_FALSE(polls.empty());
    EXPECT_EQ(polls[0].method, "GET");
    EXPECT_EQ(polls[0].header("Authorization"), "Bearer " + testing::sampleToken());
}

TEST_F(AssignmentExchangeTests, anAcknowledgementCarriesTheReceiptAndNeedsStrictBooleans) {
    // The generations differ, 7 for the assignment and 3 for the local selection, so the body
    // check below would reveal the two being swapped.
    const Installed installed{
        .assignment = {.hotelID = "hotel-1", .generation = 7, .releaseID = releaseID, .manifestBytes = 10, .programSchema = 2},
        .selection = {.schemaVersion = 1, .hotelID = "hotel-1", .generation = 3, .currentReleaseID = releaseID}};
    // Only acknowledged true together with playbackAdopted false is accepted. Both must be present
    // as JSON booleans, so 1, "true" and null are refused, while an extra key is ignored. An array
    // parses but is not an object and gives integrity; text that does not parse gives
    // invalidSyntax.
    const std::vector<std::pair<std::string, std::string>> rows = {
        {R"({"acknowledged":true,"playbackAdopted":false,"note":"any"})", "ok"},
        {R"({"acknowledged":true})", "SyncError.integrity"},
        {R"({"playbackAdopted":false})", "SyncError.integrity"},
        {R"({"acknowledged":false,"playbackAdopted":false})", "SyncError.integrity"},
        {R"({"acknowledged":true,"playbackAdopted":true})", "SyncError.integrity"},
        {R"({"acknowledged":1,"playbackAdopted":false})", "SyncError.integrity"},
        {R"({"acknowledged":"true","playbackAdopted":false})", "SyncError.integrity"},
        {R"({"acknowledged":true,"playbackAdopted":null})", "SyncError.integrity"},
        {R"([true,false])", "SyncError.integrity"},
        {"acknowledged", "JsonError.invalidSyntax"},
    };
    for (const auto& [body, outcome] : rows) {
        SCOPED_TRACE(body);
        pinned.server->reply("POST", "/v1/device/installed", ScriptedReply::text(200, body));
        EXPECT_EQ(testing::outcomeOf([&] { receiver.acknowledge(installed); }), outcome);
    }
    const auto posts = pinned.server->requests("/v1/device/installed");
    // Exactly one request per row: a refused reply is not followed by a second attempt inside
    // acknowledge. It asserts because posts[0] is read next.
    ASSERT_EQ(posts.size(), rows.size());
    EXPECT_EQ(posts[0].method, "POST");
    EXPECT_EQ(posts[0].header("Content-Type"), "application/json");
    // The generation comes from the assignment and localGeneration from the selection. The text is
    // compared whole, so key order and spacing count too.
    EXPECT_EQ(posts[0].body,
              R"({"generation":7,"localGeneration":3,"releaseID":")" + releaseID + R"(","state":"installed"})");
    // Every repeat sends the same bytes.
    for (const auto& post : posts) EXPECT_EQ(post.body, posts[0].body);
}

}  // namespace
}  // namespace sorvanti
