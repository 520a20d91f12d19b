#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include <sys/stat.h>

#include "PlayerTestSupport.h"
#include "SorvantiPlayer/PlayerConfiguration.h"
#include "SorvantiPlayer/PlayerPrivateFiles.h"

namespace sorvanti {
namespace {

namespace fs = std::filesystem;
using testing::codeOf;
using testing::PlayerSite;

// A site whose base holds a real directory, a link to it, and a link to the base itself.
class PlayerConfigurationTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directory(site.base / "real");
        fs::create_directory(site.base / "real/existing");
        fs::create_directory_symlink(site.base / "real", site.base / "linked");
    }

    std::string validate(const std::function<void(PlayerConfiguration&)>& change) const {
        PlayerConfiguration configuration = PlayerConfiguration::fromJson(JsonObjectReader(site.configuration()));
        change(configuration);
        return codeOf([&] { configuration.validate(); });
    }

    PlayerSite site;
};

TEST_F(PlayerConfigurationTest, ValidationRulesInTheirOrder) {
    const std::string base = site.base.string();
    std::string root4096 = base;
    while (4096 - root4096.size() > 201) root4096 += "/" + std::string(200, 'r');
    root4096 += "/" + std::string(4096 - root4096.size() - 1, 'r');
    ASSERT_EQ(root4096.size(), 4096u);
    struct Case {
        std::string name;
        std::function<void(PlayerConfiguration&)> change;
        std::string expected;
    };
    const Case cases[] = {
        {"valid as written", [](PlayerConfiguration&) {}, "ok"},
        {"schema 2", [](auto& c) { c.schemaVersion = 2; }, "invalid_configuration"},
        {"relative root", [](auto& c) { c.root = "runtime"; }, "invalid_configuration"},
        {"relative inbox", [](auto& c) { c.inbox = "inbox"; }, "invalid_configuration"},
        {"root of 4096 bytes", [&](auto& c) { c.root = root4096; }, "ok"},
        {"root of 4097 bytes", [&](auto& c) { c.root = root4096 + "r"; }, "invalid_configuration"},
        {"relative credential", [](auto& c) { c.credentialPath = "credential.json"; }, "invalid_configuration"},
        {"credential of 4097 bytes", [](auto& c) { c.credentialPath = "/" + std::string(4096, 'c'); },
         "invalid_configuration"},
        {"credential not canonical", [](auto& c) { c.credentialPath = "/a/../b//c"; }, "ok"},
        {"http", [](auto& c) { c.serverURL = "http://example.test"; }, "invalid_configuration"},
        {"scheme in capitals", [](auto& c) { c.serverURL = "HTTPS://example.test"; }, "invalid_configuration"},
        {"user", [](auto& c) { c.serverURL = "https://user@example.test"; }, "invalid_configuration"},
        {"user and password", [](auto& c) { c.serverURL = "https://user:secret@example.test/"; },
         "invalid_configuration"},
        {"query", [](auto& c) { c.serverURL = "https://example.test/?a=1"; }, "invalid_configuration"},
        {"fragment", [](auto& c) { c.serverURL = "https://example.test/#top"; }, "invalid_configuration"},
        {"no host", [](auto& c) { c.serverURL = "https:///path"; }, "invalid_configuration"},
        {"not a URL", [](auto& c) { c.serverURL = "https://exa mple.test"; }, "invalid_configuration"},
        {"port letters", [](auto& c) { c.serverURL = "https://example.test:44a"; }, "invalid_configuration"},
        {"port and path", [](auto& c) { c.serverURL = "https://example.test:8443/sorvanti/api"; }, "ok"},
        {"root equals inbox", [](auto& c) { c.inbox = c.root; }, "invalid_configuration"},
        {"root inside inbox", [](auto& c) { c.root = c.inbox + "/runtime"; }, "invalid_configuration"},
        {"inbox inside root", [](auto& c) { c.inbox = c.root + "/inbox"; }, "invalid_configuration"},
        {"siblings sharing a prefix", [](auto& c) { c.inbox = c.root + "-inbox"; }, "ok"},
        {"root ending in /", [](auto& c) { c.root += "/"; }, "unsafe_path"},
        {"root with ..", [&](auto& c) { c.root = base + "/real/../runtime"; }, "unsafe_path"},
        {"root with .", [&](auto& c) { c.root = base + "/./runtime"; }, "unsafe_path"},
        {"root with //", [&](auto& c) { c.root = base + "//runtime"; }, "unsafe_path"},
        {"existing root", [&](auto& c) { c.root = base + "/real/existing"; }, "ok"},
        {"root that is a link", [&](auto& c) { c.root = base + "/linked"; }, "unsafe_path"},
        {"existing root under a link", [&](auto& c) { c.root = base + "/linked/existing"; }, "unsafe_path"},
        {"missing root under a link", [&](auto& c) { c.root = base + "/linked/new/runtime"; }, "unsafe_path"},
        {"missing inbox under a link", [&](auto& c) { c.inbox = base + "/linked/inbox"; }, "unsafe_path"},
        {"missing root under a file", [&](auto& c) { c.root = site.configPath.string() + "/runtime"; }, "unsafe_path"},
        {"missing root several levels deep", [&](auto& c) { c.root = base + "/real/a/b/c"; }, "ok"},
    };
    site.writeConfiguration(site.configuration());
    for (const Case& c : cases) EXPECT_EQ(validate(c.change), c.expected) << c.name;
}

TEST_F(PlayerConfigurationTest, DecodingTakesTheEightKeysAndIgnoresOthers) {
    JsonValue document = site.configuration();
    document["futureKey"] = "kept out";
    document["outputPolicy"] = nullptr;
    document["credentialPath"] = nullptr;
    PlayerConfiguration configuration = PlayerConfiguration::fromJson(JsonObjectReader(document));
    EXPECT_EQ(configuration.outputPolicy, std::nullopt);
    EXPECT_EQ(configuration.credentialPath, std::nullopt);
    EXPECT_EQ(configuration.root, site.root.string());

    struct Refused {
        std::string name;
        std::function<void(JsonValue&)> change;
    };
    const Refused refused[] = {
        {"no inbox", [](JsonValue& d) { d.erase("inbox"); }},
        {"schema as text", [](JsonValue& d) { d["schemaVersion"] = "1"; }},
        {"schema as 1.0", [](JsonValue& d) { d["schemaVersion"] = 1.0; }},
        {"unknown policy", [](JsonValue& d) { d["outputPolicy"] = "speaker"; }},
        {"policy as number", [](JsonValue& d) { d["outputPolicy"] = 1; }},
        {"root null", [](JsonValue& d) { d["root"] = nullptr; }},
    };
    for (const Refused& r : refused) {
        JsonValue changed = site.configuration();
        r.change(changed);
        EXPECT_THROW(PlayerConfiguration::fromJson(JsonObjectReader(changed)), JsonError) << r.name;
    }
}

TEST_F(PlayerConfigurationTest, StoredFormRoundTripsAndLeavesAbsentFieldsOut) {
    PlayerConfiguration configuration = PlayerConfiguration::fromJson(JsonObjectReader(site.configuration()));
    savePrivate(configuration, site.base / "identity.json");
    const std::string stored = testing::readTestFile(site.base / "identity.json");
    EXPECT_EQ(stored.find("credentialPath"), std::string::npos);
    EXPECT_EQ(stored.find("outputPolicy"), std::string::npos);
    EXPECT_EQ(readPrivate<PlayerConfiguration>(site.base / "identity.json"), configuration);

    configuration.credentialPath = "/site/credential.json";
    configuration.outputPolicy = PlayerOutputPolicy::headphoneJackTrial;
    savePrivate(configuration, site.base / "identity.json");
    EXPECT_NE(testing::readTestFile(site.base / "identity.json").find("\"outputPolicy\": \"headphoneJackTrial\""),
              std::string::npos);
    EXPECT_EQ(readPrivate<PlayerConfiguration>(site.base / "identity.json"), configuration);
}

}  // namespace
}  // namespace sorvanti
