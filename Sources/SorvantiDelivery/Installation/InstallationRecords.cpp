/*
 * Converts the installation records to and from JSON documents and compares bindings. Nested
 * records go through their own conversions: a Completion holds a whole Binding and a deployment
 * record, a PackageManifest one FileIdentity per file name. Reading gives back a complete record
 * or throws, never one half filled. The key texts in a record's json and fromJson must stay equal,
 * or a written record can no longer be read back.
 */
#include "SorvantiDelivery/Installation/InstallationRecords.h"

#include "SorvantiSupport/Text.h"

namespace sorvanti::installation {

Credential Credential::fromJson(const JsonObjectReader& object) {
    // Designated initializers run in order, so when several keys are missing the first of them
    // decides the error. A member left out of such a list would silently keep its default.
    return Credential{
        .hotelID = object.string("hotelID"),
        .deviceID = object.string("deviceID"),
        .serverURL = object.string("serverURL"),
        .token = object.string("token"),
    };
}

// A defaulted comparison would go by bytes. Here a label with "é" as one code point equals one
// with "e" and a combining accent, though their JSON differs. Completion's defaulted comparison
// uses this one for its binding. A new member must be added here as well as to json and fromJson.
bool Binding::operator==(const Binding& other) const {
    const auto same = [](const std::string& left, const std::string& right) {
        return text::canonicallyEquivalent(left, right);
    };
    return schemaVersion == other.schemaVersion && same(credentialPath, other.credentialPath) &&
           same(credentialSHA256, other.credentialSHA256) && same(bundlePath, other.bundlePath) &&
           same(bundleManifestSHA256, other.bundleManifestSHA256) && same(siteRoot, other.siteRoot) &&
           same(hotelID, other.hotelID) && same(deviceID, other.deviceID) && same(serverURL, other.serverURL) &&
           same(label, other.label);
}

JsonValue Binding::json() const {
    JsonValue document = JsonValue::object();
    document["schemaVersion"] = schemaVersion;
    document["credentialPath"] = credentialPath;
    document["credentialSHA256"] = credentialSHA256;
    document["bundlePath"] = bundlePath;
    document["bundleManifestSHA256"] = bundleManifestSHA256;
    document["siteRoot"] = siteRoot;
    document["hotelID"] = hotelID;
    document["deviceID"] = deviceID;
    document["serverURL"] = serverURL;
    document["label"] = label;
    return document;
}

Binding Binding::fromJson(const JsonObjectReader& object) {
    return Binding{
        .schemaVersion = object.int64("schemaVersion"),
        .credentialPath = object.string("credentialPath"),
        .credentialSHA256 = object.string("credentialSHA256"),
        .bundlePath = object.string("bundlePath"),
        .bundleManifestSHA256 = object.string("bundleManifestSHA256"),
        .siteRoot = object.string("siteRoot"),
        .hotelID = object.string("hotelID"),
        .deviceID = object.string("deviceID"),
        .serverURL = object.string("serverURL"),
        .label = object.string("label"),
    };
}

JsonValue FileIdentity::json() const {
    JsonValue document = JsonValue::object();
    document["sha256"] = sha256;
    document["bytes"] = bytes;
    return document;
}

FileIdentity FileIdentity::fromJson(const JsonObjectReader& object) {
    return FileIdentity{.sha256 = object.string("sha256"), .bytes = object.int64("bytes")};
}

JsonValue PackageManifest::json() const {
    JsonValue document = JsonValue::object();
    for (const auto& [name, identity] : files) document[name] = identity.json();
    return document;
}

PackageManifest PackageManifest::fromJson(const JsonObjectReader& object) {
    PackageManifest manifest;
    // Every key counts as a file name, so each needs an object with both identity fields. An empty
    // object reads as an empty manifest, which verifyPackage refuses by its name check.
    for (const std::string& name : object.keys()) manifest.files[name] = FileIdentity::fromJson(object.object(name));
    return manifest;
}

JsonValue Completion::json() const {
    JsonValue document = JsonValue::object();
    document["schemaVersion"] = schemaVersion;
    document["binding"] = binding.json();
    document["record"] = record.json();
    document["serviceManifestSHA256"] = serviceManifestSHA256;
    return document;
}

Completion Completion::fromJson(const JsonObjectReader& object) {
    return Completion{
        .schemaVersion = object.int64("schemaVersion"),
        .binding = Binding::fromJson(object.object("binding")),
        .record = CompactDeploymentRecord::fromJson(object.object("record")),
        .serviceManifestSHA256 = object.string("serviceManifestSHA256"),
    };
}

}  // namespace sorvanti::installation
