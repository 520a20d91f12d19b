// The stored forms of the receiver's records and result: other programs and later cycles read
// these bytes, so they are frozen here.
#include <string>

#include <gtest/gtest.h>

#include "Fixtures/ErrorOutcome.h"
#include "SorvantiDelivery/Download/DeviceDownloadResult.h"
#include "SorvantiDelivery/Transport/Identity.h"
#include "SorvantiDelivery/Download/ReceiverRecords.h"
#include "SorvantiDelivery/Transport/PrivateDocuments.h"

namespace sorvanti {
namespace {

const std::string releaseID(64, 'a');

std::string encodedText(const JsonValue& document) {
    const std::vector<std::uint8_t> bytes = delivery::encoded(document);
    return {bytes.begin(), bytes.end()};
}

// The same record is spelled out as stored text in assignmentText, with its keys in alphabetical
// order, so a change to either constant needs the matching change in the other.
const Assignment assignment{
    .hotelID = "hotel-1", .generation = 7, .releaseID = releaseID, .manifestBytes = 812, .programSchema = 2};
const std::string assignmentText =
    R"({"generation":7,"hotelID":"hotel-1","manifestBytes":812,"programSchema":2,"releaseID":")" + releaseID + "\"}";
// Generation 3 differs on purpose from the assignment's 7: the two records count separately, and a
// mix-up between them would show in the comparisons below.
const HotelReleaseSelection selection{
    .schemaVersion = 1, .hotelID = "hotel-1", .generation = 3, .currentReleaseID = releaseID};

TEST(ReceiverRecords, identityKeepsItsKeysInOrderAndTellsAnAnchorFromNone) {
    Identity identity{.deviceID = "device-1", .hotelID = "hotel-1", .serverURL = "https://manage.example/"};
    EXPECT_EQ(encodedText(identity.toJson()),
              R"({"deviceID":"device-1","hotelID":"hotel-1","serverURL":"https://manage.example/"})");
    // Without an anchor the key is left out of the text altogether, not written as null. Setting
    // one adds the key at the end, where sorting puts it.
    Identity pinned = identity;
    pinned.trustAnchorSHA256 = std::string(64, 'f');
    EXPECT_EQ(encodedText(pinned.toJson()), R"({"deviceID":"device-1","hotelID":"hotel-1","serverURL":"https://manage.example/","trustAnchorSHA256":")" +
                                                std::string(64, 'f') + "\"}");
    EXPECT_NE(identity, pinned);
    EXPECT_EQ(Identity::fromJson(JsonObjectReader::parse(encodedText(pinned.toJson()))), pinned);
    // Reading is more lenient than writing: a null anchor counts as none and the unknown key
    // "extra" is ignored, so the result equals the identity that has no anchor.
    EXPECT_EQ(Identity::fromJson(JsonObjectReader::parse(
                  R"({"deviceID":"device-1","hotelID":"hotel-1","serverURL":"https://manage.example/","trustAnchorSHA256":null,"extra":1})")),
              identity);
}

TEST(ReceiverRecords, pendingAndInstalledRecordsReadBackWhatTheyWrite) {
    const Pending first{.assignment = assignment};
    EXPECT_EQ(encodedText(first.toJson()), R"({"assignment":)" + assignmentText + "}");
    // An explicit null for "expected" reads as absent, although toJson leaves the key out in that
    // case.
    EXPECT_EQ(Pending::fromJson(JsonObjectReader::parse(R"({"assignment":)" + assignmentText + R"(,"expected":null})")),
              first);
    const Pending next{.assignment = assignment, .expected = selection};
    EXPECT_EQ(Pending::fromJson(JsonObjectReader::parse(encodedText(next.toJson()))), next);

    const Installed installed{.assignment = assignment, .selection = selection};
    // The nested selection has the same bytes as its stand-alone encoding, so both forms must
    // change together.
    EXPECT_EQ(encodedText(installed.toJson()), R"({"assignment":)" + assignmentText + R"(,"selection":)" +
                                                   selection.encoded() + "}");
    // A key this reader does not know must not make the record unreadable, nor show up in the
    // value read.
    JsonValue extended = installed.toJson();
    extended["note"] = "kept by a newer writer";
    EXPECT_EQ(Installed::fromJson(JsonObjectReader::parse(writeJson(extended))), installed);
    // The selection is required here, whereas a Pending without "expected" is complete.
    EXPECT_EQ(testing::outcomeOf([] { (void)Installed::fromJson(JsonObjectReader::parse(R"({"assignment":)" + assignmentText + "}")); }),
              "JsonError.missingKey");
}

TEST(ReceiverRecords, resultsLeaveOutWhatAnUnassignedCycleDoesNotHave) {
    // The two flags are written even when false, while an unset releaseID or generation leaves no
    // key behind.
    EXPECT_EQ(encodedText(DeviceDownloadResult{.state = "unassigned"}.toJson()),
              R"({"playbackAdopted":false,"reused":false,"state":"unassigned"})");
    EXPECT_EQ(encodedText(DeviceDownloadResult{.state = "installed", .releaseID = releaseID, .generation = 7, .reused = true}
                              .toJson()),
              R"({"generation":7,"playbackAdopted":false,"releaseID":")" + releaseID +
                  R"(","reused":true,"state":"installed"})");
}

}  // namespace
}  // namespace sorvanti
