// The site-setup plan: decoding, its validation rules and the on-site procedure text.
#include "SorvantiDelivery/Installation/InstallationPlan.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Fixtures/ErrorOutcome.h"
#include "Fixtures/FakeHandoffEndpoints.h"

namespace sorvanti {
namespace {

using testing::FakeHandoffEndpoints;

// The device comes first here and the hotel second, the reverse of the order in which fullPlan and
// emptyPlan take them. Validation compares both with the plan, so hotel-osaka or device-8 is
// refused.
const Credential credential{"device-7", "hotel-kyoto", "svt_" + std::string(43, 'A'), "https://example.test", std::nullopt};

// What decoding and validating the document comes to.
std::string outcomeOfPlan(const JsonValue& document) {
    // Decoding and validation share one call, and the outcome tells them apart: a document of the
    // wrong shape ends in a JsonError, a well-formed one that breaks a rule in
    // SyncError.integrity.
    return testing::outcomeOf([&] { InstallationPlan::fromJson(JsonObjectReader(document)).validate(credential); });
}

// Builds a new document of version 3 on each call, so callers can alter theirs freely.
JsonValue validPlan() { return FakeHandoffEndpoints::fullPlan(credential.hotelID, credential.deviceID, 3); }

// A count of 0 gives an empty array, which is not the same as a missing key: the plan may have no
// steps, but it must have the steps key. All entries share the code "c", and sixteen of them pass,
// so codes need not be unique.
JsonValue steps(std::size_t count, const std::string& text = "step") {
    JsonValue list = JsonValue::array();
    for (std::size_t index = 0; index < count; ++index) list.push_back(JsonValue{{"code", "c"}, {"text", text}});
    return list;
}

// Repeats one address. Five equal recipients are accepted, so the limit counts entries and
// duplicates are no error.
JsonValue recipients(std::size_t count, const std::string& recipient = "a@b.example") {
    JsonValue list = JsonValue::array();
    for (std::size_t index = 0; index < count; ++index) list.push_back(recipient);
    return list;
}

// Most limits are tried on the last accepted value and the first refused one. Versions run from 0
// to 128, recipients up to 5 with at most 254 bytes each, steps up to 16 with at most 2048 bytes
// of text, and an SSID up to 32 bytes. An empty recipient, step code, step text or SSID is
// refused, while an empty list of recipients or steps is fine.
TEST(InstallationPlanTests, validationAcceptsTheEdgesAndRefusesJustBeyondThem) {
    const std::string ok = "ok";
    const std::string integrity = "SyncError.integrity";
    // 11 × 3 = 33 bytes, one more than an SSID may have, although 11 characters would be well
    // within 32. The case fails if the length is ever counted in characters.
    const std::string japanese11 = "無線無線無線無線無線無";  // 11 characters of 3 bytes
    struct Case {
        const char* name;
        // Alters a fresh valid plan in one place. Cases that write to steps[0] rely on the built
        // plan having at least one step.
        std::function<void(JsonValue&)> change;
        // Null is allowed for an SSID but is a wrong type for the mode, and an unknown key is
        // ignored while a missing steps key is an error.
        std::string expected;
    };
    // The digest has to match as a whole, so 64 good characters followed by a line feed are
    // refused. Step text refuses tab, line feed and delete but lets the C1 character U+0085 (bytes
    // C2 85) through; an SSID also refuses the invisible zero-width joiner. Literals such as
    // "a\x7F" "b" are split because b is a hex digit and would otherwise be read as part of the
    // escape. SSIDs may stay filled in when the mode is ethernet.
    const std::vector<Case> cases = {
        {"valid as built", [](JsonValue&) {}, ok},
        {"schema 2", [](JsonValue& p) { p["schemaVersion"] = 2; }, integrity},
        {"other hotel", [](JsonValue& p) { p["hotelID"] = "hotel-osaka"; }, integrity},
        {"other device", [](JsonValue& p) { p["deviceID"] = "device-8"; }, integrity},
        {"version 0", [](JsonValue& p) { p["version"] = 0; }, ok},
        {"version 128", [](JsonValue& p) { p["version"] = 128; }, ok},
        {"version 129", [](JsonValue& p) { p["version"] = 129; }, integrity},
        {"version -1", [](JsonValue& p) { p["version"] = -1; }, integrity},
        {"digest upper case", [](JsonValue& p) { p["documentSHA256"] = std::string(64, 'A'); }, integrity},
        {"digest of 63", [](JsonValue& p) { p["documentSHA256"] = std::string(63, 'a'); }, integrity},
        {"digest of 65", [](JsonValue& p) { p["documentSHA256"] = std::string(65, 'a'); }, integrity},
        {"digest and line feed", [](JsonValue& p) { p["documentSHA256"] = std::string(64, 'a') + "\n"; }, integrity},
        {"not plan only", [](JsonValue& p) { p["planOnly"] = false; }, integrity},
        {"document schema 2", [](JsonValue& p) { p["document"]["schemaVersion"] = 2; }, integrity},
        {"mode WiFi", [](JsonValue& p) { p["document"]["network"]["mode"] = "WiFi"; }, integrity},
        {"mode Wi-Fi", [](JsonValue& p) { p["document"]["network"]["mode"] = "Wi-Fi"; }, integrity},
        {"mode ethernet with SSIDs", [](JsonValue& p) { p["document"]["network"]["mode"] = "ethernet"; }, ok},
        {"channel Email", [](JsonValue& p) { p["document"]["notifications"]["channel"] = "Email"; }, integrity},
        {"channel dashboard", [](JsonValue& p) { p["document"]["notifications"]["channel"] = "dashboard"; }, ok},
        {"no recipients", [](JsonValue& p) { p["document"]["notifications"]["recipients"] = recipients(0); }, ok},
        {"five recipients", [](JsonValue& p) { p["document"]["notifications"]["recipients"] = recipients(5); }, ok},
        {"six recipients", [](JsonValue& p) { p["document"]["notifications"]["recipients"] = recipients(6); }, integrity},
        {"recipient 254 bytes",
         [](JsonValue& p) { p["document"]["notifications"]["recipients"] = recipients(1, std::string(254, 'x')); }, ok},
        {"recipient 255 bytes",
         [](JsonValue& p) { p["document"]["notifications"]["recipients"] = recipients(1, std::string(255, 'x')); },
         integrity},
        {"recipient empty", [](JsonValue& p) { p["document"]["notifications"]["recipients"] = recipients(1, ""); },
         integrity},
        {"recipient with space",
         [](JsonValue& p) { p["document"]["notifications"]["recipients"] = recipients(1, "a b@c.example"); }, integrity},
        {"recipient not ASCII",
         [](JsonValue& p) { p["document"]["notifications"]["recipients"] = recipients(1, "担当@c.example"); }, integrity},
        {"no steps", [](JsonValue& p) { p["steps"] = steps(0); }, ok},
        {"sixteen steps", [](JsonValue& p) { p["steps"] = steps(16); }, ok},
        {"seventeen steps", [](JsonValue& p) { p["steps"] = steps(17); }, integrity},
        {"step code empty", [](JsonValue& p) { p["steps"][0]["code"] = ""; }, integrity},
        {"step code 65 bytes", [](JsonValue& p) { p["steps"][0]["code"] = std::string(65, 'c'); }, integrity},
        {"step text empty", [](JsonValue& p) { p["steps"][0]["text"] = ""; }, integrity},
        {"step text 2048 bytes", [](JsonValue& p) { p["steps"] = steps(1, std::string(2048, 't')); }, ok},
        {"step text 2049 bytes", [](JsonValue& p) { p["steps"] = steps(1, std::string(2049, 't')); }, integrity},
        {"step text with tab", [](JsonValue& p) { p["steps"][0]["text"] = "a\tb"; }, integrity},
        {"step text with line feed", [](JsonValue& p) { p["steps"][0]["text"] = "a\nb"; }, integrity},
        {"step text with delete", [](JsonValue& p) { p["steps"][0]["text"] = "a\x7F" "b"; }, integrity},
        {"step text with C1", [](JsonValue& p) { p["steps"][0]["text"] = "a\xC2\x85" "b"; }, ok},
        {"SSID 32 ASCII", [](JsonValue& p) { p["document"]["network"]["primarySSID"] = std::string(32, 's'); }, ok},
        {"SSID 33 ASCII",
         [](JsonValue& p) { p["document"]["network"]["backupSSID"] = std::string(33, 's'); }, integrity},
        {"SSID 33 bytes of Japanese",
         [&](JsonValue& p) { p["document"]["network"]["primarySSID"] = japanese11; }, integrity},
        {"SSID empty", [](JsonValue& p) { p["document"]["network"]["backupSSID"] = ""; }, integrity},
        {"SSID null", [](JsonValue& p) { p["document"]["network"]["primarySSID"] = nullptr; }, ok},
        {"SSID with zero-width joiner",
         [](JsonValue& p) { p["document"]["network"]["primarySSID"] = "a\xE2\x80\x8D" "b"; }, integrity},
        {"SSID with control",
         [](JsonValue& p) { p["document"]["network"]["backupSSID"] = "a\x01" "b"; }, integrity},
        {"unknown key", [](JsonValue& p) { p["comment"] = "ignored"; }, ok},
        {"no steps key", [](JsonValue& p) { p.erase("steps"); }, "JsonError.missingKey"},
        {"null mode", [](JsonValue& p) { p["document"]["network"]["mode"] = nullptr; }, "JsonError.wrongType"},
        {"version as text", [](JsonValue& p) { p["version"] = "3"; }, "JsonError.wrongType"},
    };
    for (const Case& c : cases) {
        // Rebuilt for each case, so that one change does not carry over into the next.
        JsonValue document = validPlan();
        c.change(document);
        EXPECT_EQ(outcomeOfPlan(document), c.expected) << c.name;
    }
}

TEST(InstallationPlanTests, encodingLeavesAbsentSSIDsOutAndReadsBackEqual) {
    const InstallationPlan plan = InstallationPlan::fromJson(JsonObjectReader(validPlan()));
    // Compares plans rather than text, so what json() writes must be enough to restore each field
    // that takes part in the comparison.
    EXPECT_EQ(InstallationPlan::fromJson(JsonObjectReader(plan.json())), plan);
    const JsonValue empty = FakeHandoffEndpoints::emptyPlan(credential.hotelID, credential.deviceID, 0);
    const JsonValue written = InstallationPlan::fromJson(JsonObjectReader(empty)).json();
    // The empty plan comes without SSID keys, so writing them as null would already change the
    // text. This is the opposite of a report, which spells out its missing values as null.
    EXPECT_EQ(writeJson(written), writeJson(empty));
    EXPECT_FALSE(written["document"]["network"].contains("primarySSID"));
}

// The text has thirteen line feeds, which split it into fourteen pieces, the last one empty. With
// no steps to list, the blank line before them and the one after them stand next to each other.
TEST(InstallationPlanTests, theEmptyPlanGivesFourteenLines) {
    const InstallationPlan plan = InstallationPlan::fromJson(
        JsonObjectReader(FakeHandoffEndpoints::emptyPlan(credential.hotelID, credential.deviceID, 0)));
    // Throws if a rule is broken, which would fail the test; version 0, the value the text
    // explains as not saved, has to pass.
    plan.validate(credential);
    EXPECT_EQ(plan.instructions(),
              "Quenmarsh BGM 導入設定・現場手順（計画のみ）\n"
              "施設: hotel-kyoto\n"
              "Mac: device-7\n"
              "保存版: 0（0は未保存）\n"
              "設定の保存と受信は、現場での実施・受入の証明ではありません。\n"
              "接続方法: 未定\n"
              "主Wi-Fi名: 未定\n"
              "予備Wi-Fi名: 未定\n"
              "通知: 未定\n"
              "メール候補: 未定\n"
              "\n"
              "\n"
              "パスワードは現場のMacで入力してください。\n");
}

TEST(InstallationPlanTests, ssidsAreQuotedAsJsonLiteralsAndStepsNumbered) {
    JsonValue document = validPlan();
    // Holds a slash and two quotes, each of which gets a backslash in the output: the text shows
    // "Lobby\/5G \"Guest\"", with the outer quotes included.
    document["document"]["network"]["primarySSID"] = "Lobby/5G \"Guest\"";
    document["document"]["network"]["backupSSID"] = "ロビー\\予備";
    document["document"]["notifications"]["channel"] = "email";
    document["document"]["notifications"]["recipients"] = JsonValue::array({"a@x.example", "b@x.example", "c@x.example"});
    const InstallationPlan plan = InstallationPlan::fromJson(JsonObjectReader(document));
    plan.validate(credential);
    // A name that is set appears in quotes and a missing one as bare 未定, so a network really
    // called 未定 could still be told from an undecided one. Recipients are joined with a comma and
    // a space, and steps are numbered from 1.
    EXPECT_EQ(plan.instructions(),
              "Quenmarsh BGM 導入設定・現場手順（計画のみ）\n"
              "施設: hotel-kyoto\n"
              "Mac: device-7\n"
              "保存版: 3（0は未保存）\n"
              "設定の保存と受信は、現場での実施・受入の証明ではありません。\n"
              "接続方法: Wi-Fi\n"
              "主Wi-Fi名: \"Lobby\\/5G \\\"Guest\\\"\"\n"
              "予備Wi-Fi名: \"ロビー\\\\予備\"\n"
              "通知: メール候補のみ・送信なし\n"
              "メール候補: a@x.example, b@x.example, c@x.example\n"
              "\n"
              "1. ヘッドホン端子にアンプを接続する\n"
              "2. Play the test chime\n"
              "\n"
              "パスワードは現場のMacで入力してください。\n");
}

TEST(InstallationPlanTests, modeAndChannelLabels) {
    // Mode and channel labels are checked in pairs by index, three documents for both tables. The
    // loop runs to the size of this table, so the two must stay equally long.
    const std::vector<std::pair<std::string, std::string>> modes = {
        {"undecided", "未定"}, {"ethernet", "有線LAN"}, {"wifi", "Wi-Fi"}};
    const std::vector<std::pair<std::string, std::string>> channels = {
        {"undecided", "未定"}, {"dashboard", "管理画面のみ"}, {"email", "メール候補のみ・送信なし"}};
    for (std::size_t index = 0; index < modes.size(); ++index) {
        JsonValue document = validPlan();
        document["document"]["network"]["mode"] = modes[index].first;
        document["document"]["notifications"]["channel"] = channels[index].first;
        // Read without calling validate first: the labels depend on decoding alone.
        const std::string text = InstallationPlan::fromJson(JsonObjectReader(document)).instructions();
        // The search text includes the line feeds on both sides, so a longer label that merely
        // contains the expected one does not match. The heading is needed as well, since 未定 can
        // stand on several lines.
        EXPECT_NE(text.find("\n接続方法: " + modes[index].second + "\n"), std::string::npos) << modes[index].first;
        EXPECT_NE(text.find("\n通知: " + channels[index].second + "\n"), std::string::npos) << channels[index].first;
    }
}

}  // namespace
}  // namespace sorvanti
