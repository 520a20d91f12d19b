/*
 * Checks which credentials are valid, what validation derives from them, their JSON form and the
 * reading of their file. The rules table applies one change at a time to a valid credential and
 * asks validateCredential for a verdict. Encoding and decoding are tested apart from validation
 * and let through values that it would refuse. Reading from a file adds conditions on the file
 * itself, such as its mode, links and size.
 */
#include "SorvantiDelivery/Transport/Credential.h"

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "Fixtures/ScratchDirectory.h"
#include "Fixtures/TestCertificates.h"
#include "SorvantiSupport/Base64.h"
#include "SorvantiSupport/Sha256.h"
#include "TransportTestSupport.h"

namespace sorvanti {
namespace {

using testing::TestCertificateAuthority;

// The static is built on the first call and shared by all tests in the process. Repeated calls
// therefore return the same certificate, which the digest comparisons depend on.
const TestCertificateAuthority& authority() {
    static const TestCertificateAuthority instance("Credential Test Root");
    return instance;
}

// A valid HTTPS credential with no explicit port and no anchor; the tests change single fields of
// a copy.
Credential base() { return testing::sampleCredential("https://sync.example.com"); }

TEST(CredentialTests, validationRules) {
    struct Case {
        const char* name;
        std::function<void(Credential&)> change;
        bool valid;
    };
    const std::string anchor = authority().certificateBase64();
    const Case cases[] = {
        {"plain origin", [](Credential&) {}, true},
        {"trailing slash", [](Credential& c) { c.serverURL += "/"; }, true},
        {"longer path", [](Credential& c) { c.serverURL += "/v1"; }, false},
        {"http to loopback", [](Credential& c) { c.serverURL = "http://127.0.0.1:8080"; }, true},
        {"http to loopback with anchor",
         [&](Credential& c) {
             // Loopback HTTP and the anchor are each valid in rows of their own; it is the
             // combination that is refused.
             c.serverURL = "http://127.0.0.1:8080";
             c.trustAnchorDER = anchor;
         },
         false},
        {"http to localhost", [](Credential& c) { c.serverURL = "http://localhost"; }, false},
        {"http to other loopback", [](Credential& c) { c.serverURL = "http://127.0.0.2"; }, false},
        {"http to other host", [](Credential& c) { c.serverURL = "http://sync.example.com"; }, false},
        {"upper-case scheme", [](Credential& c) { c.serverURL = "HTTPS://sync.example.com"; }, false},
        {"other scheme", [](Credential& c) { c.serverURL = "ftp://sync.example.com"; }, false},
        {"no scheme", [](Credential& c) { c.serverURL = "sync.example.com"; }, false},
        {"IPv6 host", [](Credential& c) { c.serverURL = "https://[::1]"; }, false},
        {"no host", [](Credential& c) { c.serverURL = "https://"; }, false},
        {"port 0", [](Credential& c) { c.serverURL += ":0"; }, false},
        {"port 1", [](Credential& c) { c.serverURL += ":1"; }, true},
        {"port 65535", [](Credential& c) { c.serverURL += ":65535"; }, true},
        {"port 65536", [](Credential& c) { c.serverURL += ":65536"; }, false},
        {"empty port", [](Credential& c) { c.serverURL += ":"; }, false},
        {"user", [](Credential& c) { c.serverURL = "https://user@sync.example.com"; }, false},
        {"user and password", [](Credential& c) { c.serverURL = "https://u:p@sync.example.com"; }, false},
        {"empty query", [](Credential& c) { c.serverURL += "/?"; }, false},
        {"query", [](Credential& c) { c.serverURL += "?a=1"; }, false},
        {"empty fragment", [](Credential& c) { c.serverURL += "#"; }, false},
        {"token without prefix", [](Credential& c) { c.token = std::string(47, 'a'); }, false},
        {"token of 19 with prefix",
         [](Credential& c) { c.token = std::string(credentialTokenPrefix) + std::string(15, 'a'); }, false},
        {"token of 20 with prefix",
         [](Credential& c) { c.token = std::string(credentialTokenPrefix) + std::string(16, 'a'); }, true},
        {"token of 129", [](Credential& c) { c.token += std::string(82, 'a'); }, false},
        {"token with a dot", [](Credential& c) { c.token += "."; }, false},
        {"hotel upper case", [](Credential& c) { c.hotelID = "Hotel-1"; }, false},
        {"hotel underscore", [](Credential& c) { c.hotelID = "hotel_1"; }, false},
        {"hotel of 100", [](Credential& c) { c.hotelID = std::string(100, 'h'); }, true},
        {"hotel of 101", [](Credential& c) { c.hotelID = std::string(101, 'h'); }, false},
        {"hotel empty", [](Credential& c) { c.hotelID = ""; }, false},
        {"device upper case", [](Credential& c) { c.deviceID = "Device"; }, false},
        {"device of 101", [](Credential& c) { c.deviceID = std::string(101, 'd'); }, false},
        {"anchor", [&](Credential& c) { c.trustAnchorDER = anchor; }, true},
        {"anchor of 8193 bytes", [&](Credential& c) { c.trustAnchorDER = std::string(8193, 'A'); }, false},
        {"anchor with a line break",
         [&](Credential& c) { c.trustAnchorDER = anchor.substr(0, 64) + "\n" + anchor.substr(64); }, false},
        {"anchor decoding to nothing", [](Credential& c) { c.trustAnchorDER = ""; }, false},
        {"anchor not a certificate", [](Credential& c) { c.trustAnchorDER = base64::encode("not a certificate"); },
         false},
        {"anchor with trailing bytes",
         [&](Credential& c) {
             // A parser that stops at the end of the certificate would not notice the extra byte.
             // Encoding the longer data again keeps the Base64 correct, so the refusal must come
             // from checking that the certificate fills all of it.
             auto der = authority().certificateDER();
             der.push_back(0);
             c.trustAnchorDER = base64::encode(der);
         },
         false},
    };
    for (const Case& c : cases) {
        // A new copy for each row keeps one change from leaking into the next.
        Credential credential = base();
        c.change(credential);
        if (c.valid) {
            EXPECT_NO_THROW(validateCredential(credential)) << c.name;
        } else {
            // Adds the row's name to a failure reported from inside the macro.
            SCOPED_TRACE(c.name);
            EXPECT_SYNC_ERROR(validateCredential(credential), invalidInput);
        }
    }
}

TEST(CredentialTests, derivedPortHostAndAnchorDigest) {
    // Without an explicit port the scheme decides: 443 for https and 80 for http.
    EXPECT_EQ(validateCredential(base()).port, 443);
    EXPECT_EQ(validateCredential(testing::sampleCredential("http://127.0.0.1")).port, 80);
    // The slash after the port must end up in neither the port nor the host.
    ValidatedCredential explicitPort = validateCredential(testing::sampleCredential("https://sync.example.com:8443/"));
    EXPECT_EQ(explicitPort.port, 8443);
    EXPECT_EQ(explicitPort.host, "sync.example.com");
    EXPECT_FALSE(explicitPort.trustAnchorSHA256);

    ValidatedCredential pinned =
        validateCredential(testing::sampleCredential("https://sync.example.com", authority().certificateBase64()));
    // The digest covers the decoded DER bytes. The next check makes sure that hashing the Base64
    // text by mistake would give a different value and be noticed.
    EXPECT_EQ(pinned.trustAnchorSHA256, Sha256::hex(std::span<const std::uint8_t>(authority().certificateDER())));
    EXPECT_NE(pinned.trustAnchorSHA256, Sha256::hex(std::string_view(authority().certificateBase64())));
}

TEST(CredentialTests, jsonFormIsSortedCompactAndOmitsAbsentAnchor) {
    Credential credential = base();
    auto bytes = encodeCredential(credential);
    // Compares the exact text: keys in alphabetical order, no spaces, and no trustAnchorDER key at
    // all when there is no anchor.
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()),
              R"({"deviceID":"device-1","hotelID":"hotel-1","serverURL":"https://sync.example.com","token":")" +
                  testing::sampleToken() + R"("})");
    // Four characters are far too few for a certificate, yet the value survives the round trip,
    // because neither direction validates.
    credential.trustAnchorDER = "QUJD";
    auto pinned = encodeCredential(credential);
    EXPECT_EQ(decodeCredential(pinned), credential);
}

TEST(CredentialTests, readerIgnoresUnknownKeysAndTakesNullAsNoAnchor) {
    const std::string text =
        R"({"comment":"x","deviceID":"d","hotelID":"h","serverURL":"https://a","token":"t","trustAnchorDER":null})";
    Credential credential = decodeCredential(std::span<const std::uint8_t>(
        reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    // The fields are filled by position, with the token before the server address, unlike the
    // order in the JSON. A token of one character would fail validation, but decoding passes it
    // on.
    EXPECT_EQ(credential, (Credential{"d", "h", "t", "https://a", std::nullopt}));
    // The token is left out here. Unlike the anchor it is required, so decoding fails instead of
    // giving an empty value.
    const std::string missing = R"({"deviceID":"d","hotelID":"h","serverURL":"https://a"})";
    EXPECT_THROW(decodeCredential(std::span<const std::uint8_t>(
                     reinterpret_cast<const std::uint8_t*>(missing.data()), missing.size())),
                 JsonError);
}

TEST(CredentialTests, fileReaderChecksThePrivateFileFirst) {
    testing::ScratchDirectory scratch;
    const auto bytes = encodeCredential(base());
    const std::string text(bytes.begin(), bytes.end());
    testing::writeTestFile(scratch / "credential.json", text);
    EXPECT_EQ(readCredentialFile(scratch / "credential.json"), base());

    testing::writeTestFile(scratch / "shared.json", text, 0640);
    // The second argument chooses the error case for a file that others may read. It does not
    // cover every failure: the symbolic link below gets the same argument and still gives
    // invalidInput.
    EXPECT_SYNC_ERROR(readCredentialFile(scratch / "shared.json", SyncError::Case::invalidState), invalidState);
    // This gives the file that was just read successfully a second name. The file is now refused
    // under its first name too, so the successful read has to come before this step.
    std::filesystem::create_hard_link(scratch / "credential.json", scratch / "second-link.json");
    EXPECT_SYNC_ERROR(readCredentialFile(scratch / "credential.json"), invalidInput);
    std::filesystem::create_symlink(scratch / "shared.json", scratch / "link.json");
    EXPECT_SYNC_ERROR(readCredentialFile(scratch / "link.json", SyncError::Case::invalidState), invalidInput);
    // 16,385 spaces are one byte more than 16 KiB. They are not JSON either, so invalidInput in
    // place of a JsonError shows that the file is refused before it is parsed.
    testing::writeTestFile(scratch / "large.json", std::string(16385, ' '));
    EXPECT_SYNC_ERROR(readCredentialFile(scratch / "large.json"), invalidInput);
}

}  // namespace
}  // namespace sorvanti
