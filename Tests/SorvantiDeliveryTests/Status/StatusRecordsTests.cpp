/*
 * Checks the JSON form of the status records and the rules for their numbers. One full snapshot is
 * built into a report, and the report into an envelope and a stored record; the expected texts are
 * nested in the same way, so each level is compared byte for byte. Reading is tested by a round
 * trip, by hand-written variants and by breaking one member of a good text at a time. The
 * remaining tests take acknowledgements, run and sequence limits, ages and the status made from a
 * receipt.
 */
#include "SorvantiDelivery/Status/StatusRecords.h"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "SorvantiDelivery/Status/DeviceStatusSnapshot.h"
#include "SorvantiDelivery/Transport/PrivateDocuments.h"
#include "SorvantiSupport/Json.h"

namespace sorvanti {
namespace {

using namespace status;

constexpr WallInstant captureInstant = 1'700'000'000;  // 2023-11-14T22:13:20Z
// Read from lower case here, while epochText below is the same UUID in the upper case that the
// writer uses.
const UUID epoch = *UUID::parse("0b6f3c52-8f1e-4a57-9a3e-5d2c7b9e1f00");
const std::string epochText = "0B6F3C52-8F1E-4A57-9A3E-5D2C7B9E1F00";

// Gives the encoded bytes as a string, so that key order, spacing and escaping all count in a
// comparison.
std::string text(const JsonValue& document) {
    const std::vector<std::uint8_t> bytes = delivery::encoded(document);
    return std::string(bytes.begin(), bytes.end());
}

DeviceStatusSnapshot fullSnapshot() {
    // The plan takes its localGeneration 4 and release-b from this selection; the previous release
    // does not appear in the written plan.
    const HotelReleaseSelection selection{.schemaVersion = 1,
                                          .hotelID = "hotel-1",
                                          .generation = 4,
                                          .currentReleaseID = "release-b",
                                          .previousReleaseID = "release-a"};
    // The stored generation 12 differs from the local generation 4, so exchanged members would
    // show in the text. The extra 0.75 s is there to be dropped.
    return DeviceStatusSnapshot::make(
        DeviceReportedState::needsAttention, DeviceReportedOutputMode::audio,
        DeviceStoredStatus{.generation = 12, .localGeneration = 4, .releaseID = "release-b"},
        DevicePlanStatus::make(selection, epoch, 96000),
        DeviceOutputStatus{.outputEpoch = epoch, .observedThroughFrame = 480000, .sampleRate = 48000},
        captureInstant + 0.75);
}

// Built from epochText, and fullReportText below is built from this. Constants of one source file
// that are set up at run time are initialized in the order of their definitions, so these must
// stay in this order.
const std::string fullSnapshotText =
    R"({"capturedAtUTC":"2023-11-14T22:13:20Z",)"
    R"("output":{"observedThroughFrame":480000,"outputEpoch":")" + epochText + R"(","sampleRate":48000},)"
    R"("outputMode":"audio",)"
    R"("plan":{"fromFrame":96000,"localGeneration":4,"outputEpoch":")" + epochText + R"(","releaseID":"release-b"},)"
    R"("state":"needsAttention",)"
    R"("stored":{"generation":12,"localGeneration":4,"releaseID":"release-b"}})";

// Run 3 and sequence 7 are repeated in the records and acknowledgements below, which have to match
// them.
Report fullReport() {
    return {.schemaVersion = 1,
            .deviceID = "device-1",
            .hotelID = "hotel-1",
            .runGeneration = 3,
            .sequence = 7,
            .snapshot = fullSnapshot()};
}

const std::string fullReportText = R"({"deviceID":"device-1","hotelID":"hotel-1","runGeneration":3,)"
                                   R"("schemaVersion":1,"sequence":7,"snapshot":)" +
                                   fullSnapshotText + "}";

TEST(StatusRecordsTests, minimalSnapshotHasOnlyItsThreeRequiredKeys) {
    const DeviceStatusSnapshot snapshot = DeviceStatusSnapshot::make(
        DeviceReportedState::starting, DeviceReportedOutputMode::muted, std::nullopt, std::nullopt, std::nullopt,
        captureInstant);
    // Optional parts without a value are left out; they are not written as null.
    EXPECT_EQ(text(deviceStatusSnapshotJson(snapshot)),
              R"({"capturedAtUTC":"2023-11-14T22:13:20Z","outputMode":"muted","state":"starting"})");
}

TEST(StatusRecordsTests, fullRecordsKeepSortedKeysUpperCaseUUIDsAndPlainSlashes) {
    // The fraction of the capture instant is dropped: whole seconds with "Z".
    EXPECT_EQ(fullSnapshot().capturedAtUTC, "2023-11-14T22:13:20Z");
    EXPECT_EQ(text(deviceStatusSnapshotJson(fullSnapshot())), fullSnapshotText);
    EXPECT_EQ(text(reportJson(fullReport())), fullReportText);
    // The envelope puts the age beside the report and not inside it, so a report sent again later
    // keeps the same text.
    EXPECT_EQ(text(statusEnvelopeJson({.report = fullReport(), .ageSeconds = 2.5})),
              R"({"ageSeconds":2.5,"report":)" + fullReportText + "}");

    const StatusRecord record{.identity = {.deviceID = "device-1",
                                           .hotelID = "hotel-1",
                                           .serverURL = "https://status.example.net/",
                                           .trustAnchorSHA256 = std::string(64, 'a')},
                              .runGeneration = 3,
                              .sequence = 7,
                              .report = fullReport()};
    // The run and sequence numbers stand twice, in the report and in the record around it. The
    // server URL shows that slashes are written without a backslash.
    EXPECT_EQ(text(statusRecordJson(record)),
              R"({"identity":{"deviceID":"device-1","hotelID":"hotel-1","serverURL":"https://status.example.net/",)"
              R"("trustAnchorSHA256":")" + std::string(64, 'a') + R"("},"report":)" + fullReportText +
                  R"(,"runGeneration":3,"sequence":7})");

    // The record of a run's start has no report key at all, and no anchor without one.
    StatusRecord start = record;
    start.report.reset();
    start.identity.trustAnchorSHA256.reset();
    // Sequence 0 goes with a run that has no report yet.
    start.sequence = 0;
    EXPECT_EQ(text(statusRecordJson(start)),
              R"({"identity":{"deviceID":"device-1","hotelID":"hotel-1","serverURL":"https://status.example.net/"},)"
              R"("runGeneration":3,"sequence":0})");
}

TEST(StatusRecordsTests, recordsReadBackAndOptionalMembersMayBeNullOrMissing) {
    // The identity has no trust anchor, so the round trip covers a missing optional member too.
    // The snapshot dropped its fraction of a second when it was made, so nothing is lost in the
    // text and the records compare equal.
    const StatusRecord record{.identity = {.deviceID = "device-1", .hotelID = "hotel-1", .serverURL = "https://s/"},
                              .runGeneration = 3,
                              .sequence = 7,
                              .report = fullReport()};
    EXPECT_EQ(statusRecordFromJson(JsonObjectReader::parse(text(statusRecordJson(record)))), record);

    // Null and missing optionals are absent, unknown keys are ignored, lower-case UUIDs accepted.
    const std::string snapshotText =
        R"({"capturedAtUTC":"x","outputMode":"muted","state":"stopped","stored":null,"plan":null,"extra":[1],)"
        R"("output":{"outputEpoch":"0b6f3c52-8f1e-4a57-9a3e-5d2c7b9e1f00",)"
        R"("observedThroughFrame":5,"sampleRate":44100}})";
    // The reader takes capturedAtUTC as plain text: even "x" is accepted, while state and
    // outputMode have to be known words.
    const DeviceStatusSnapshot snapshot = deviceStatusSnapshotFromJson(JsonObjectReader::parse(snapshotText));
    EXPECT_FALSE(snapshot.stored);
    EXPECT_FALSE(snapshot.plan);
    ASSERT_TRUE(snapshot.output);
    EXPECT_EQ(snapshot.output->outputEpoch, epoch);
    EXPECT_EQ(snapshot.state, DeviceReportedState::stopped);
}

TEST(StatusRecordsTests, aBadMemberAnywhereFailsTheWholeRecord) {
    const std::string good = text(statusRecordJson({.identity = {.deviceID = "d", .hotelID = "h", .serverURL = "u"},
                                                    .runGeneration = 3,
                                                    .sequence = 7,
                                                    .report = fullReport()}));
    struct Case {
        std::string from;
        std::string to;
        JsonError::Case expected;
    };
    // Each pattern is chosen for the place its first match hits. With "snapshot" after it, the
    // sequence is the report's; with the closing brace, the run and sequence pair is the record's
    // own. The UUID pattern stops before the closing quote, which stays in the text and closes
    // "not-a-uuid", so the JSON remains well formed and only the member is wrong.
    const Case cases[] = {
        {R"("state":"needsAttention")", R"("state":"paused")", JsonError::Case::outOfRange},
        {R"("outputMode":"audio")", R"("outputMode":"loud")", JsonError::Case::outOfRange},
        {R"("sequence":7,"snapshot")", R"("sequence":7.5,"snapshot")", JsonError::Case::wrongType},
        {"\"outputEpoch\":\"" + epochText, R"("outputEpoch":"not-a-uuid)", JsonError::Case::wrongType},
        {R"("runGeneration":3,"sequence":7})", R"("sequence":7})", JsonError::Case::missingKey},
    };
    for (const Case& c : cases) {
        std::string broken = good;
        const auto at = broken.find(c.from);
        // Stops the test if a pattern no longer occurs in the text, since the unbroken record
        // would prove nothing.
        ASSERT_NE(at, std::string::npos) << c.from;
        broken.replace(at, c.from.size(), c.to);
        try {
            statusRecordFromJson(JsonObjectReader::parse(broken));
            // Reached only when the reader did not throw. It records the failure and lets the
            // other cases run.
            ADD_FAILURE() << "accepted " << c.to;
        } catch (const JsonError& error) {
            EXPECT_EQ(error.errorCase(), c.expected) << c.to;
        }
    }
}

TEST(StatusRecordsTests, acknowledgementAcceptsOnlyThisReportsNumbers) {
    const Report report = fullReport();  // run 3, sequence 7
    struct Case {
        DeviceStatusAcknowledgement reply;
        bool accepted;
    };
    // All three members must fit: the second case is an earlier report of the same run, the last
    // the same sequence in an earlier run.
    const Case cases[] = {
        {{.acknowledged = true, .runGeneration = 3, .sequence = 7}, true},
        {{.acknowledged = true, .runGeneration = 3, .sequence = 6}, false},
        {{.acknowledged = false, .runGeneration = 3, .sequence = 7}, false},
        {{.acknowledged = true, .runGeneration = 2, .sequence = 7}, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(accepts(c.reply, report), c.accepted) << c.reply.runGeneration << "/" << c.reply.sequence;
    }
    EXPECT_EQ(deviceStatusAcknowledgementFromJson(
                  JsonObjectReader::parse(R"({"sequence":7,"acknowledged":true,"runGeneration":3,"note":"x"})")),
              (DeviceStatusAcknowledgement{.acknowledged = true, .runGeneration = 3, .sequence = 7}));
    // The text "true" is not taken for the boolean.
    EXPECT_THROW(deviceStatusAcknowledgementFromJson(
                     JsonObjectReader::parse(R"({"acknowledged":"true","runGeneration":3,"sequence":7})")),
                 JsonError);
}

TEST(StatusRecordsTests, numberingStaysWithinTheExactJsonIntegers) {
    // Up to 9007199254740991 a double holds each integer exactly, so a number cannot change on its
    // way through JSON.
    constexpr std::int64_t top = largestNumber;  // 2^53 - 1
    struct Case {
        std::int64_t runGeneration;
        std::int64_t sequence;
        std::optional<std::int64_t> next;
    };
    // The next run is the stored one plus one: 1 gives 2, and top - 1 gives top, which has no
    // successor. A stored run must be at least 1 and a sequence between 0 and top; outside these
    // there is no next number.
    const Case cases[] = {
        {1, 0, 2}, {top - 1, top, top}, {top, 0, std::nullopt}, {0, 0, std::nullopt},
        {-4, 0, std::nullopt}, {5, -1, std::nullopt}, {5, top + 1, std::nullopt},
    };
    for (const Case& c : cases) {
        const StatusRecord stored{.identity = {}, .runGeneration = c.runGeneration, .sequence = c.sequence};
        EXPECT_EQ(nextRunGeneration(stored), c.next) << c.runGeneration << "/" << c.sequence;
    }
    // After top - 1 there is still top to give out; after top there is nothing.
    EXPECT_TRUE(canNumberAfter(top - 1));
    EXPECT_FALSE(canNumberAfter(top));

    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double infinity = std::numeric_limits<double>::infinity();
    // Both ends of the range are accepted and a thousandth of a second beyond either is not. NaN
    // needs its own case because each ordered comparison with it is false.
    for (double age : {0.0, 31'622'400.0}) EXPECT_TRUE(acceptableAge(age)) << age;
    for (double age : {-0.001, 31'622'400.001, nan, infinity}) EXPECT_FALSE(acceptableAge(age)) << age;
}

TEST(StatusRecordsTests, storedStatusComesFromAReceiptsAssignmentAndSelection) {
    // Local stand-alone types with just the members that are read: make() accepts any receipt of
    // this shape.
    struct Assignment {
        std::int64_t generation;
        std::string releaseID;
    };
    struct Receipt {
        Assignment assignment;
        HotelReleaseSelection selection;
    };
    const Receipt receipt{.assignment = {.generation = 41, .releaseID = "release-x"},
                          .selection = {.hotelID = "hotel-1",
                                        .generation = 9,
                                        .currentReleaseID = "release-x",
                                        .previousReleaseID = std::nullopt}};
    // The assignment's 41 becomes the generation and the selection's 9 the local generation; the
    // two differ so that a mix-up would show.
    EXPECT_EQ(DeviceStoredStatus::make(receipt),
              (DeviceStoredStatus{.generation = 41, .localGeneration = 9, .releaseID = "release-x"}));
}

}  // namespace
}  // namespace sorvanti
