#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "SorvantiDelivery/Deployment/CompactDeploymentRecord.h"
#include "SorvantiSupport/Json.h"

// The records installation preparation keeps in a site root and its service package. Each is a
// plain value. json() gives the document that preparation writes (through the canonical
// writer: sorted keys, compact, "/" raw, so equal records give equal bytes); fromJson() reads
// one back leniently: every field required with its JSON type, unknown keys ignored, a
// decoding failure thrown as JsonError (never an InstallationError). Neither checks values:
// that is the preparation flow's work.
namespace sorvanti::installation {

// Most bytes of a stored record when read.
inline constexpr std::int64_t recordFileLimit = 32768;
// Most bytes of the credential file when read.
inline constexpr std::int64_t credentialFileLimit = 16384;

// The part of the device credential file that preparation reads; its other keys (the trust
// anchor among them) are ignored.
struct Credential {
    std::string hotelID;
    std::string deviceID;
    std::string serverURL;
    std::string token;

    bool operator==(const Credential&) const = default;

    static Credential fromJson(const JsonObjectReader& object);
};

// "preparation.json": ties a site root to one credential, one bundle and one device identity.
struct Binding {
    static constexpr const char* fileName = "preparation.json";

    std::int64_t schemaVersion = 1;
    std::string credentialPath;
    std::string credentialSHA256;
    std::string bundlePath;
    std::string bundleManifestSHA256;
    std::string siteRoot;
    std::string hotelID;
    std::string deviceID;
    std::string serverURL;
    std::string label;

    // All ten fields equal; texts compare as Unicode text, canonically equivalent texts (NFC)
    // counting as equal.
    bool operator==(const Binding& other) const;

    JsonValue json() const;
    static Binding fromJson(const JsonObjectReader& object);
};

// One file of the service package.
struct FileIdentity {
    // Lower-case hexadecimal SHA-256 of the file's bytes.
    std::string sha256;
    std::int64_t bytes = 0;

    bool operator==(const FileIdentity&) const = default;

    JsonValue json() const;
    static FileIdentity fromJson(const JsonObjectReader& object);
};

// "sha256.json" of the service directory: file name to identity. The package has exactly six
// names; which ones is checked by package verification, not here.
struct PackageManifest {
    static constexpr const char* fileName = "sha256.json";

    std::map<std::string, FileIdentity> files;

    bool operator==(const PackageManifest&) const = default;

    JsonValue json() const;
    // Every member must be a FileIdentity object.
    static PackageManifest fromJson(const JsonObjectReader& object);
};

// "prepared.json", written last: the service package is complete and its manifest has this
// digest. `record` keeps the compact deployment record in its own JSON form.
struct Completion {
    static constexpr const char* fileName = "prepared.json";

    std::int64_t schemaVersion = 1;
    Binding binding;
    CompactDeploymentRecord record;
    std::string serviceManifestSHA256;

    bool operator==(const Completion&) const = default;

    JsonValue json() const;
    static Completion fromJson(const JsonObjectReader& object);
};

}  // namespace sorvanti::installation
