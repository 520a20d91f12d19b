/*
 * Tests how the launcher turns a configuration and a maintenance plan into lanes. configuration
 * reads the first file, and planLanes checks the plan against that value before it builds each
 * lane's journal, vault, binding and identity. The fixture creates real directories, because paths
 * are checked on disk, and supplies a matching pair of documents that each test alters in one
 * place. httpsOrigin is tested apart, for the normalised server address that also appears in a
 * binding.
 */
#include <gtest/gtest.h>

#include <functional>
#include <sys/stat.h>

#include "SorvantiStartup/MaintenancePlan.h"
#include "FailureCode.h"
#include "TemporaryDirectory.h"

namespace sorvanti {
namespace {

using testing::TemporaryDirectory;

using testing::codeOf;

// Upper case on purpose: the lane binding must carry it in lower case.
const char* streamID = "0F8E1C2A-3B4D-4E5F-8A9B-0C1D2E3F4A5B";

class MaintenancePlanTest : public ::testing::Test {
protected:
    MaintenancePlanTest() {
        // Parents come before their children, since mkdir does not create missing parents.
        // root/inner exists so that a vault inside the root fails for its position and not for
        // being absent.
        for (const char* name : {"root", "root/journal", "root/chime-journal", "vault", "vault2", "root/inner"}) {
            ::mkdir((dir / name).c_str(), 0700);
        }
        root = dir / "root";
    }

    // extra is raw JSON placed before the closing brace, so it must begin with a comma.
    std::string configurationText(const std::string& extra = "") const {
        return "{\"schemaVersion\":1,\"hotelID\":\"H-1\",\"deviceID\":\"D_1\",\"serverURL\":\"https://Example.test\","
               "\"root\":\"" + root + "\"" + extra + "}";
    }

    J lane(const std::string& name, const std::string& vault, const std::string& id = streamID) const {
        return J::object({{"lane", J::string(name)}, {"streamID", J::string(id)}, {"vault", J::string(vault)}});
    }

    // Repeats the values of configurationText, so an unaltered plan matches. A test that changes
    // one side gets plan_identity.
    J plan(J::Array lanes) const {
        return J::object({{"schemaVersion", J::number("1")},
                          {"root", J::string(root)},
                          {"hotelID", J::string("H-1")},
                          {"deviceID", J::string("D_1")},
                          {"serverURL", J::string("https://Example.test")},
                          {"lanes", J::array(std::move(lanes))}});
    }

    std::string planCode(const J& value) { return planCode(value.text()); }
    // Takes raw text because a J value cannot be built from broken JSON such as a lone surrogate.
    std::string planCode(const std::string& text) {
        std::string path = dir.write("plan.json", text);
        // Loaded outside codeOf, so a bad configuration throws out of the test instead of passing
        // for a plan failure.
        J configurationValue = configuration(dir.write("config.json", configurationText()));
        return codeOf([&] { planLanes(path, configurationValue); });
    }

    TemporaryDirectory dir;
    std::string root;
};

TEST_F(MaintenancePlanTest, ConfigurationChecks) {
    struct Case {
        std::string text;
        std::string expected;
    };
    // The number 1.0 and the string "1" are both refused as schema version, because the comparison
    // is by literal. An absent hotelID or root gives json_string, a dot or 129 characters in an
    // identity gives configuration_identity, and a trailing slash makes the root noncanonical. The
    // broken escape sits in an unrelated key and still fails, as the whole document is parsed.
    const Case cases[] = {
        {configurationText(), "ok"},
        {"[]", "json_object"},
        {"{\"schemaVersion\":1.0,\"hotelID\":\"H\",\"deviceID\":\"D\",\"root\":\"" + root + "\"}", "configuration_schema"},
        {"{\"schemaVersion\":\"1\",\"hotelID\":\"H\",\"deviceID\":\"D\",\"root\":\"" + root + "\"}", "configuration_schema"},
        {"{\"schemaVersion\":1,\"deviceID\":\"D\",\"root\":\"" + root + "\"}", "json_string"},
        {"{\"schemaVersion\":1,\"hotelID\":\"H\",\"deviceID\":\"D.1\",\"root\":\"" + root + "\"}", "configuration_identity"},
        {"{\"schemaVersion\":1,\"hotelID\":\"" + std::string(129, 'h') + "\",\"deviceID\":\"D\",\"root\":\"" + root + "\"}",
         "configuration_identity"},
        {"{\"schemaVersion\":1,\"hotelID\":\"H\",\"deviceID\":\"D\",\"root\":\"" + root + "/\"}", "noncanonical_path"},
        {"{\"schemaVersion\":1,\"hotelID\":\"H\",\"deviceID\":\"D\"}", "json_string"},
        {configurationText(",\"note\":\"\\ud800\""), "json_string"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(codeOf([&] { configuration(dir.write("config.json", c.text)); }), c.expected) << c.text;
    }
}

TEST_F(MaintenancePlanTest, BuildsLanesWithBindings) {
    std::string path = dir.write("plan.json", plan({lane("chime", dir / "vault"), lane("song", dir / "vault2")}).text());
    std::vector<Lane> lanes = planLanes(path, configuration(dir.write("config.json", configurationText())));
    // An assertion and not an expectation, because the lines below index both lanes.
    ASSERT_EQ(lanes.size(), 2u);
    EXPECT_EQ(lanes[0].name, "chime");
    // The two journals are not named alike: chime uses chime-journal, song plain journal.
    EXPECT_EQ(lanes[0].journal, root + "/chime-journal");
    EXPECT_EQ(lanes[1].journal, root + "/journal");
    EXPECT_EQ(lanes[1].vault, dir / "vault2");
    // The host and the stream id are lowered, but deviceID and hotelID keep their case. Any change
    // in these bytes gives a different binding.
    EXPECT_EQ(lanes[0].binding.text(),
              "{\"deviceID\":\"D_1\",\"hotelID\":\"H-1\",\"lane\":\"chime\",\"serverURL\":\"https://example.test\","
              "\"streamID\":\"0f8e1c2a-3b4d-4e5f-8a9b-0c1d2e3f4a5b\"}");
    EXPECT_EQ(lanes[0].identity.text(), "{\"deviceID\":\"D_1\",\"hotelID\":\"H-1\"}");
}

TEST_F(MaintenancePlanTest, PlanChecks) {
    J good = plan({lane("song", dir / "vault")});
    // Copies the good plan and replaces one member, so a case fails for that member alone.
    auto with = [&](const std::string& key, J value) {
        J changed = good;
        changed.set(key, std::move(value));
        return changed;
    };
    J extraKey = good;
    extraKey.set("extra", J::null());
    struct Case {
        J value;
        std::string expected;
    };
    // Three lanes exceed the budget even though one is a duplicate and its vault does not exist,
    // so the count is checked first. Lanes may not share a name or a vault, and a vault may not be
    // the root, lie inside it or contain it; dir.path() is the root's parent. Both bad stream ids
    // are 36 characters long, the length of a proper UUID, so a length check would not catch them.
    const Case cases[] = {
        {good, "ok"},
        {J::array(), "json_object"},
        {extraKey, "json_keys"},
        {with("schemaVersion", J::string("1")), "plan_identity"},
        {with("schemaVersion", J::number("1.0")), "plan_identity"},
        {with("hotelID", J::string("H-2")), "plan_identity"},
        {with("lanes", J::object()), "json_array"},
        {with("lanes", J::array()), "lane_budget"},
        {with("lanes", J::array({lane("song", dir / "vault"), lane("chime", dir / "vault2"), lane("song", dir / "x")})),
         "lane_budget"},
        {with("lanes", J::array({lane("song", dir / "vault"), lane("song", dir / "vault2")})), "lane_identity"},
        {with("lanes", J::array({lane("music", dir / "vault")})), "lane_identity"},
        {with("lanes", J::array({lane("song", dir / "vault"), lane("chime", dir / "vault")})), "lane_identity"},
        {with("lanes", J::array({lane("song", root)})), "lane_identity"},
        {with("lanes", J::array({lane("song", root + "/inner")})), "lane_identity"},
        {with("lanes", J::array({lane("song", dir.path())})), "lane_identity"},
        {with("lanes", J::array({lane("song", dir / "vault", "0f8e1c2a3b4d4e5f8a9b0c1d2e3f4a5b1234")})), "invalid_uuid"},
        {with("lanes", J::array({lane("song", dir / "vault", "{0f8e1c2a-3b4d-4e5f-8a9b-0c1d2e3f4a}")})), "invalid_uuid"},
        {with("lanes", J::array({J::object({{"lane", J::string("song")}})})), "json_keys"},
        {with("lanes", J::array({J::number("1")})), "json_object"},
        {with("lanes", J::array({lane("song", dir / "missing")})), "path_unavailable"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(planCode(c.value), c.expected) << c.value.text();
    }
    // A lone surrogate is refused like a cut-off string.
    std::string text = good.text();
    // size() - 1 is the position of the closing brace, so the member lands inside the object. An
    // extra key would give json_keys, but parsing fails earlier.
    text.insert(text.size() - 1, ",\"note\":\"\\ud800\"");
    EXPECT_EQ(planCode(text), "json_string");
    // A missing configuration key counts as null.
    std::string path = dir.write("plan.json", good.text());
    J withoutURL = J::parse(configurationText());
    // The object is edited in memory and given straight to planLanes, without going through
    // configuration. The plan still names a server address, which does not equal null.
    J::Object members = *withoutURL.asObject();
    members.erase("serverURL");
    EXPECT_EQ(codeOf([&] { planLanes(path, J::object(members)); }), "plan_identity");
}

TEST(HttpsOrigin, AcceptsOnlyPlainHttpsOrigins) {
    struct Case {
        std::string url;
        std::string expected;
    };
    // A trailing slash is dropped and the host lowered, while a port is kept even when it is the
    // default 443. The scheme must already be lower case. Ports 0 and 65536 lie just outside the
    // valid range, and a path, query, fragment or user name is refused, as is a host with
    // non-ASCII bytes.
    const Case cases[] = {
        {"https://example.test", "https://example.test"},
        {"https://example.test/", "https://example.test"},
        {"https://Example.TEST:8443", "https://example.test:8443"},
        {"https://[::1]:443/", "https://[::1]:443"},
        {"http://example.test", "https_origin_required"},
        {"HTTPS://example.test", "https_origin_required"},
        {"https://example.test/path", "https_origin_required"},
        {"https://example.test?q", "https_origin_required"},
        {"https://example.test#f", "https_origin_required"},
        {"https://user@example.test", "https_origin_required"},
        {"https://example.test:0", "https_origin_required"},
        {"https://example.test:65536", "https_origin_required"},
        {"https://ex\xC3\xA4mple.test", "https_origin_required"},
        {"https://", "https_origin_required"},
        {"https:example.test", "https_origin_required"},
    };
    for (const Case& c : cases) {
        // Holds either the returned origin or the failure code, so one expected column serves both
        // kinds of case.
        std::string result;
        try {
            result = httpsOrigin(c.url);
        } catch (const Failure& failure) {
            result = failure.code;
        }
        EXPECT_EQ(result, c.expected) << c.url;
    }
}

}  // namespace
}  // namespace sorvanti
