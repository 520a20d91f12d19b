// The installation records are read back by later preparations and by the hand-off, and their
// bytes are compared write-once: these tests freeze their forms.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Fixtures/ErrorCase.h"
#include "SorvantiDelivery/Installation/InstallationError.h"
#include "SorvantiDelivery/Installation/InstallationRecords.h"
#include "SorvantiDelivery/Installation/InstallationResult.h"
#include "SorvantiDelivery/Transport/PrivateDocuments.h"

namespace sorvanti {
namespace {

using installation::Binding;
using installation::Completion;
using installation::FileIdentity;
using installation::PackageManifest;

// Goes through the same encoder that writes the records, so key order, spacing and escaping in the
// expected texts are the encoder's and not those of a dump made by the test.
std::string encodedText(const JsonValue& document) {
    const std::vector<std::uint8_t> bytes = delivery::encoded(document);
    return {bytes.begin(), bytes.end()};
}

// Sets each field except schemaVersion, which keeps its default; the frozen text in the first test
// shows that default to be 1. The two digests repeat different letters, so swapping them in json()
// or fromJson() would change the bytes.
Binding sampleBinding() {
    return Binding{.credentialPath = "/Users/site/credential.json",
                   .credentialSHA256 = std::string(64, 'c'),
                   .bundlePath = "/Volumes/bundle",
                   .bundleManifestSHA256 = std::string(64, 'b'),
                   .siteRoot = "/Users/site/installations/hotel-1-device-1",
                   .hotelID = "hotel-1",
                   .deviceID = "device-1",
                   .serverURL = "https://manage.example",
                   .label = "jp.sorvanti.hotel-1"};
}

// The generation is 2^53 - 1, the top of the range in which a double represents every integer
// exactly, so the sample sits at the edge of what JSON numbers carry between programs. Assignment
// and selection name the same release, 'a', while the previous release, 'e', differs from it.
CompactDeploymentRecord sampleRecord() {
    return CompactDeploymentRecord{
        .schemaVersion = 1,
        .assignment = {.schemaVersion = 1,
                       .generation = 9'007'199'254'740'991,
                       .manifestBytes = 1024,
                       .hotelID = "hotel-1",
                       .deviceID = "device-1",
                       .releaseID = std::string(64, 'a'),
                       .requiredPlayerCapability = "sorvanti-compact-deployment-v1",
                       .bundleCapability = "sorvanti-compact-complete-v1",
                       .authorizationKind = "explicitDeviceCompleteRelease",
                       .activationPolicy = "afterNativeVerificationAtSafeBoundary",
                       .bgmReleaseID = std::string(64, 'b'),
                       .chimePlanSHA256 = std::string(64, 'c')},
        .selection = {.schemaVersion = 1,
                      .purpose = "compact-complete-preparation-only",
                      .identitySHA256 = std::string(64, 'd'),
                      .localRevision = 2,
                      .releaseID = std::string(64, 'a'),
                      .previousReleaseID = std::string(64, 'e')}};
}

// Freezes the whole text first, then sends it through the decoder and encoder again. A key renamed
// on both sides would survive the round trip alone; the literal is what catches it.
TEST(InstallationRecords, bindingBytesAreSortedCompactAndReadBackIgnoringExtraKeys) {
    const Binding binding = sampleBinding();
    const std::string text = encodedText(binding.json());
    // Keys sort by byte value, so "bundleManifestSHA256" comes before "bundlePath" because 'M' is
    // less than 'P'. Slashes stay unescaped and there is no space after a colon or comma. Since
    // stored bytes are compared, a change to any of this would make existing records look
    // different.
    EXPECT_EQ(text, R"({"bundleManifestSHA256":")" + std::string(64, 'b') +
                        R"(","bundlePath":"/Volumes/bundle","credentialPath":"/Users/site/credential.json",)"
                        R"("credentialSHA256":")" + std::string(64, 'c') +
                        R"(","deviceID":"device-1","hotelID":"hotel-1","label":"jp.sorvanti.hotel-1",)"
                        R"("schemaVersion":1,"serverURL":"https://manage.example",)"
                        R"("siteRoot":"/Users/site/installations/hotel-1-device-1"})");
    EXPECT_EQ(encodedText(Binding::fromJson(JsonObjectReader::parse(text)).json()), text);

    // An unknown key must not make the record unreadable, nor leave a trace in the decoded value,
    // which still equals the original binding.
    JsonValue extended = binding.json();
    extended["writtenBy"] = "a later version";
    EXPECT_EQ(Binding::fromJson(JsonObjectReader(extended)), binding);
}

// Equality has to be loose in one respect and strict in all others: canonically equivalent Unicode
// spellings match, while a change to any single field does not.
TEST(InstallationRecords, bindingsCompareFieldByFieldAsUnicodeText) {
    const Binding binding = sampleBinding();
    Binding composed = binding;
    // The two spellings differ as bytes: "café" takes five bytes here and six in the decomposed
    // form below. A plain std::string comparison would call the same directory two different ones.
    composed.siteRoot = "/Users/site/installations/caf\xC3\xA9";    // é as one scalar
    Binding decomposed = binding;
    decomposed.siteRoot = "/Users/site/installations/cafe\xCC\x81";  // e + combining acute
    EXPECT_EQ(composed, decomposed);

    // One entry for each of the ten fields. A field added to Binding needs an entry here too, or
    // leaving it out of the comparison would go unnoticed. Some entries also pin that nothing is
    // normalised: a trailing slash on siteRoot or serverURL counts as a change, and so does
    // "Device-1" for "device-1".
    const std::vector<void (*)(Binding&)> changes = {
        [](Binding& b) { b.schemaVersion = 2; },        [](Binding& b) { b.credentialPath += "x"; },
        [](Binding& b) { b.credentialSHA256[0] = 'd'; }, [](Binding& b) { b.bundlePath += "x"; },
        [](Binding& b) { b.bundleManifestSHA256 = ""; }, [](Binding& b) { b.siteRoot += "/"; },
        [](Binding& b) { b.hotelID = "hotel-2"; },       [](Binding& b) { b.deviceID = "Device-1"; },
        [](Binding& b) { b.serverURL += "/"; },          [](Binding& b) { b.label += ".x"; },
    };
    for (std::size_t index = 0; index < changes.size(); ++index) {
        // Starting from a fresh copy each time keeps the changes from piling up, so a failure
        // points at the one field whose index is printed.
        Binding changed = binding;
        changes[index](changed);
        EXPECT_NE(changed, binding) << "change " << index;
    }
}

// A malformed record surfaces as JsonError with its own case, not translated into an
// InstallationError. Callers that tell the two apart depend on this.
TEST(InstallationRecords, decodingFailuresAreTheDecodersOwnErrors) {
    // Three documents, each valid except for one key, so the reported case can only come from that
    // key.
    JsonValue missing = sampleBinding().json();
    missing.erase("label");
    JsonValue wrongType = sampleBinding().json();
    wrongType["schemaVersion"] = "1";
    JsonValue nullField = sampleBinding().json();
    // A null value is a key that is present with the wrong type. It must not be treated like an
    // absent key, which gives missingKey.
    nullField["hotelID"] = nullptr;
    EXPECT_EQ(testing::errorCaseOf<JsonError>([&] { (void)Binding::fromJson(JsonObjectReader(missing)); }),
              JsonError::Case::missingKey);
    EXPECT_EQ(testing::errorCaseOf<JsonError>([&] { (void)Binding::fromJson(JsonObjectReader(wrongType)); }),
              JsonError::Case::wrongType);
    EXPECT_EQ(testing::errorCaseOf<JsonError>([&] { (void)Binding::fromJson(JsonObjectReader(nullField)); }),
              JsonError::Case::wrongType);

    // The same rule holds one level down: a nested object that is required but absent is reported
    // as missingKey as well.
    JsonValue recordWithoutSelection = sampleRecord().json();
    recordWithoutSelection.erase("selection");
    EXPECT_EQ(testing::errorCaseOf<JsonError>(
                  [&] { (void)CompactDeploymentRecord::fromJson(JsonObjectReader(recordWithoutSelection)); }),
              JsonError::Case::missingKey);
}

// The deployment record has to appear inside the completion as exactly the text it has on its own,
// so that either form can be compared with the other by bytes.
TEST(InstallationRecords, completionKeepsTheDeploymentRecordByteForByte) {
    const Completion completion{.binding = sampleBinding(),
                                .record = sampleRecord(),
                                .serviceManifestSHA256 = std::string(64, 'f')};
    const std::string text = encodedText(completion.json());
    const std::string recordText = encodedText(sampleRecord().json());
    // The trailing comma is part of the search because other keys sort after "record". It shows
    // that the record is embedded as an object that ends where its own text ends, with nothing
    // added inside it.
    EXPECT_NE(text.find(R"("record":)" + recordText + ","), std::string::npos) << text;

    // Equality alone would be too weak here, since bindings treat differently encoded Unicode text
    // as equal. The comparisons of encoded text that follow cover the bytes, for the completion
    // and for the record taken out of it.
    const Completion readBack = Completion::fromJson(JsonObjectReader::parse(text));
    EXPECT_EQ(readBack, completion);
    EXPECT_EQ(encodedText(readBack.json()), text);
    EXPECT_EQ(encodedText(readBack.record.json()), recordText);

    // A record without a previous release has no such key, and reads back as one without it.
    CompactDeploymentRecord first = sampleRecord();
    // The field is optional, and an empty one must be left out rather than written as null: the
    // search finds no such key in the text. The last check makes sure that the missing value still
    // counts in equality.
    first.selection.previousReleaseID.reset();
    const std::string firstText = encodedText(first.json());
    EXPECT_EQ(firstText.find("previousReleaseID"), std::string::npos);
    EXPECT_EQ(CompactDeploymentRecord::fromJson(JsonObjectReader::parse(firstText)), first);
    EXPECT_NE(first, sampleRecord());

    // Another schema version still decodes: refusing it is the reader's step.
    JsonValue later = completion.json();
    // Decoding passes the number through unchanged, so code that reads a completion has to compare
    // schemaVersion itself before relying on the other fields.
    later["schemaVersion"] = 2;
    EXPECT_EQ(Completion::fromJson(JsonObjectReader(later)).schemaVersion, 2);
}

// The manifest has no wrapper or version key: the file names themselves are the top-level keys,
// each with its size and digest.
TEST(InstallationRecords, packageManifestMapsNamesToIdentities) {
    PackageManifest manifest;
    // 4294967296 is 2^32, one more than an unsigned 32-bit integer holds. A size narrowed to 32
    // bits on the way would come back as 0 and fail the comparison.
    manifest.files["SorvantiPlayer"] = FileIdentity{.sha256 = std::string(64, '1'), .bytes = 4'294'967'296};
    manifest.files["agent.plist"] = FileIdentity{.sha256 = std::string(64, '2'), .bytes = 0};
    const std::string text = encodedText(manifest.json());
    // Uppercase letters sort before lowercase ones in byte order, so "SorvantiPlayer" precedes
    // "agent.plist". The size of zero is written out like any other and not dropped.
    EXPECT_EQ(text, R"({"SorvantiPlayer":{"bytes":4294967296,"sha256":")" + std::string(64, '1') +
                        R"("},"agent.plist":{"bytes":0,"sha256":")" + std::string(64, '2') + "\"}}");
    EXPECT_EQ(PackageManifest::fromJson(JsonObjectReader::parse(text)), manifest);
    // The name is acceptable to the decoder; it is the value, a number where an identity object
    // belongs, that is refused. Which names must be present is checked by verifyPackage, not here.
    EXPECT_EQ(testing::errorCaseOf<JsonError>(
                  [] { (void)PackageManifest::fromJson(JsonObjectReader::parse(R"({"config.json":1})")); }),
              JsonError::Case::wrongType);
}

TEST(InstallationRecords, credentialViewReadsFourKeysAndIgnoresTheAnchor) {
    const auto credential = installation::Credential::fromJson(JsonObjectReader::parse(
        R"({"deviceID":"device-1","hotelID":"hotel-1","serverURL":"https://m.example","token":"svt_x",)"
        R"("trustAnchorDER":"AAAA"})"));
    // The positional order is hotel, device, server and token, unlike the alphabetical order of
    // the keys in the text. Swapping two of them would still compile, as all are strings. The
    // outer parentheses keep the macro from splitting the braces at their commas.
    EXPECT_EQ(credential, (installation::Credential{"hotel-1", "device-1", "https://m.example", "svt_x"}));
}

// The four factories differ in which keys they write as well as in their values. A release ID is
// missing only while waiting for a complete release, and a service path appears only in the two
// prepared states.
TEST(InstallationResults, eachOutcomeCarriesItsKeysAndNeverClaimsPlaybackServiceOrProduction) {
    struct Row {
        InstallationResult result;
        std::string expected;
    };
    const std::string root = "/s/site";
    const std::string release(64, 'a');
    // These two keys are adjacent in sorted order and false in every outcome, so one shared piece
    // fits into all four expected texts.
    const std::string fixed = R"("playbackStarted":false,"productionAccepted":false,)";
    // Only the already prepared outcome has "reused" true and "remoteAssignmentChecked" false.
    // Media counts as verified in this call for the storage receipt and freshly prepared outcomes,
    // and for neither of the others.
    const std::vector<Row> rows = {
        {InstallationResult::waitingForCompleteRelease(root, "hotel-1", "device-1"),
         R"({"deviceID":"device-1","hotelID":"hotel-1","mediaVerifiedThisCall":false,)" + fixed +
             R"("remoteAssignmentChecked":true,"reused":false,"serviceInstalledThisCall":false,)"
             R"("siteRoot":"/s/site","state":"waitingForCompleteRelease"})"},
        {InstallationResult::waitingForStorageReceipt(root, "hotel-1", "device-1", release),
         R"({"deviceID":"device-1","hotelID":"hotel-1","mediaVerifiedThisCall":true,)" + fixed +
             R"("releaseID":")" + release + R"(","remoteAssignmentChecked":true,"reused":false,)"
             R"("serviceInstalledThisCall":false,"siteRoot":"/s/site","state":"waitingForStorageReceipt"})"},
        {InstallationResult::installationPrepared(root, "hotel-1", "device-1", release),
         R"({"deviceID":"device-1","hotelID":"hotel-1","mediaVerifiedThisCall":true,)" + fixed +
             R"("releaseID":")" + release + R"(","remoteAssignmentChecked":true,"reused":false,)"
             R"("serviceInstalledThisCall":false,"servicePath":"/s/site/service","siteRoot":"/s/site",)"
             R"("state":"installationPrepared"})"},
        {InstallationResult::installationAlreadyPrepared(root, "hotel-1", "device-1", release),
         R"({"deviceID":"device-1","hotelID":"hotel-1","mediaVerifiedThisCall":false,)" + fixed +
             R"("releaseID":")" + release + R"(","remoteAssignmentChecked":false,"reused":true,)"
             R"("serviceInstalledThisCall":false,"servicePath":"/s/site/service","siteRoot":"/s/site",)"
             R"("state":"installationAlreadyPrepared"})"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(encodedText(row.result.json()), row.expected);
        EXPECT_EQ(encodedText(row.result.json()), encodedText(row.result.json()));
    }
}

// Taking the JSON before and after the hand-off is set, then erasing the one new key, proves that
// no existing key changes along with it.
TEST(InstallationResults, aHandoffAddsOnlyItsObjectWithNothingAppliedOrNotified) {
    InstallationResult result = InstallationResult::installationPrepared("/s", "hotel-1", "device-1", "r");
    const JsonValue without = result.json();
    result.handoff = InstallationHandoffResult{
        .planVersion = 3, .instructionsPath = "/s/handoff/x.txt", .managementAcknowledged = true, .receivedAt = 1.5};
    JsonValue with = result.json();
    // The initializer never sets "externalNotificationEnabled" or "networkApplied", yet both are
    // written as false, so a reader finds them stated rather than absent. The time 1.5 is exact in
    // binary and therefore prints without rounding digits.
    EXPECT_EQ(encodedText(with["handoff"]),
              R"({"externalNotificationEnabled":false,"instructionsPath":"/s/handoff/x.txt",)"
              R"("managementAcknowledged":true,"networkApplied":false,"planVersion":3,"receivedAt":1.5})");
    with.erase("handoff");
    EXPECT_EQ(with, without);
}

TEST(InstallationError, caseNamesAreTheirTextValues) {
    // The order matters as much as the spelling, because the loop expects caseIndex() to equal the
    // position in this list. Inserting a case in the middle of the enumeration shifts the later
    // indexes and fails here.
    const std::vector<std::string> names = {"unsafePath",    "changedInput",          "ownerBusy",  "invalidCredential",
                                            "invalidBundle", "incompletePreparation", "fileBudget", "writeFailed"};
    for (std::size_t index = 0; index < names.size(); ++index) {
        const auto errorCase = InstallationError::caseNamed(names[index]);
        // Has to be an ASSERT: the next line dereferences the optional, which would be undefined
        // for a name that was not found.
        ASSERT_TRUE(errorCase) << names[index];
        const InstallationError error(*errorCase);
        EXPECT_EQ(error.caseName(), names[index]);
        EXPECT_EQ(error.caseIndex(), index);
        EXPECT_EQ(error.moduleName(), "SorvantiDelivery");
    }
    // Lookup is exact, including case: "ownerbusy" does not find ownerBusy.
    EXPECT_FALSE(InstallationError::caseNamed("ownerbusy"));
    EXPECT_FALSE(InstallationError::caseNamed(""));
}

}  // namespace
}  // namespace sorvanti
