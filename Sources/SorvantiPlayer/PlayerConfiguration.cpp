/*
 * Converts the player's configuration between its JSON document and the plain struct, and checks
 * the rules that JSON types alone cannot express. Reading and checking are separate steps:
 * fromJson takes paths, URL and schema version as they come, so a caller runs validate before
 * relying on them, as runMode does before it takes the lock. One name table serves both directions
 * of the output policy.
 */
#include "SorvantiPlayer/PlayerConfiguration.h"

#include "SorvantiPlayer/PlayerFailure.h"
#include "SorvantiSupport/FileSystem.h"
#include "SorvantiSupport/NameTable.h"
#include "SorvantiSupport/UrlParts.h"

namespace sorvanti {
namespace {

// These words are stored in documents: renaming one makes existing files that carry it fail in
// fromJson.
constexpr names::Table<PlayerOutputPolicy, 3> policyNames{{
    {PlayerOutputPolicy::headphoneJackMuted, "headphoneJackMuted"},
    {PlayerOutputPolicy::headphoneJackTrial, "headphoneJackTrial"},
    {PlayerOutputPolicy::headphoneJack, "headphoneJack"},
}};

constexpr std::size_t maximumPathBytes = 4096;

// The limit counts bytes, not characters, and 4096 itself passes. An empty path fails for want of
// the leading slash.
bool isAbsoluteWithinLimit(const std::string& path) {
    return path.starts_with('/') && path.size() <= maximumPathBytes;
}

bool isServerOrigin(const std::string& text) {
    const std::optional<url::Parts> parts = url::parse(text);
    return parts && parts->scheme == "https" && !parts->host.empty() && !parts->hasUserInfo && !parts->hasQuery &&
           !parts->hasFragment;
}

// The added slash keeps siblings apart: "/a/inbox2" does not start with "/a/inbox/", so it is not
// inside "/a/inbox". Equal paths give false, which is why validate compares them separately.
bool isInside(const std::string& path, const std::string& directory) {
    return path.starts_with(directory + "/");
}

}  // namespace

std::string_view rawValue(PlayerOutputPolicy policy) { return names::nameOf(policyNames, policy); }

std::optional<PlayerOutputPolicy> playerOutputPolicyFromRaw(std::string_view raw) {
    return names::valueOf(policyNames, raw);
}

PlayerConfiguration PlayerConfiguration::fromJson(const JsonObjectReader& object) {
    PlayerConfiguration configuration;
    configuration.schemaVersion = object.int64("schemaVersion");
    configuration.hotelID = object.string("hotelID");
    configuration.deviceID = object.string("deviceID");
    configuration.serverURL = object.string("serverURL");
    configuration.root = object.string("root");
    configuration.inbox = object.string("inbox");
    configuration.credentialPath = object.optionalString("credentialPath");
    // An absent policy stays empty, while an unknown word throws with the key's path, so a
    // misspelt policy cannot pass for a missing one.
    if (std::optional<std::string> policy = object.optionalString("outputPolicy")) {
        configuration.outputPolicy = playerOutputPolicyFromRaw(*policy);
        if (!configuration.outputPolicy) {
            throw JsonError(JsonError::Case::outOfRange, object.value("outputPolicy").path());
        }
    }
    return configuration;
}

JsonValue PlayerConfiguration::toJson() const {
    JsonValue document = JsonValue::object();
    document["schemaVersion"] = schemaVersion;
    document["hotelID"] = hotelID;
    document["deviceID"] = deviceID;
    document["serverURL"] = serverURL;
    document["root"] = root;
    document["inbox"] = inbox;
    setIfPresent(document, "credentialPath", credentialPath);
    if (outputPolicy) document["outputPolicy"] = std::string(rawValue(*outputPolicy));
    return document;
}

void PlayerConfiguration::validate() const {
    const auto invalid = [] { throw PlayerFailure("invalid_configuration"); };
    if (schemaVersion != 1) invalid();
    if (!isAbsoluteWithinLimit(root) || !isAbsoluteWithinLimit(inbox)) invalid();
    if (credentialPath && !isAbsoluteWithinLimit(*credentialPath)) invalid();
    if (!isServerOrigin(serverURL)) invalid();
    // This compares text only. The check below refuses other spellings and links, which could make
    // two different texts name one directory.
    if (root == inbox || isInside(root, inbox) || isInside(inbox, root)) invalid();
    // Resolving only the existing part of a path would let a missing root be created later
    // through a linked ancestor; the deepest existing ancestor must itself be link-free.
    for (const std::string* path : {&root, &inbox}) {
        if (!posix::isCanonicalPath(*path)) throw PlayerFailure("unsafe_path");
    }
}

}  // namespace sorvanti
