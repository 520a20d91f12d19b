#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace sorvanti::testing {

// What a TLS server needs: its certificate followed by the intermediates up to (not including)
// the root, and its private key, both PEM.
struct TestServerIdentity {
    std::string chainPEM;
    std::string privateKeyPEM;
};

// A certificate authority made at test time with OpenSSL (P-256 keys, SHA-256 signatures, valid
// from an hour ago for ten years). Roots are self-signed; intermediate() makes a CA signed by
// this one. Immutable once made; any thread may use it.
class TestCertificateAuthority {
public:
    explicit TestCertificateAuthority(const std::string& commonName);
    ~TestCertificateAuthority();
    TestCertificateAuthority(TestCertificateAuthority&&) noexcept;
    TestCertificateAuthority& operator=(TestCertificateAuthority&&) noexcept;

    // A CA certificate signed by this authority.
    TestCertificateAuthority intermediate(const std::string& commonName) const;
    // A server certificate for 127.0.0.1 and "localhost" (or `hosts` as DNS names / IPv4
    // addresses) signed by this authority.
    TestServerIdentity server(const std::vector<std::string>& hosts = {"127.0.0.1", "localhost"}) const;

    const std::vector<std::uint8_t>& certificateDER() const;
    std::string certificatePEM() const;
    // Base64 of the DER bytes, the form a credential's trustAnchorDER holds.
    std::string certificateBase64() const;

private:
    struct State;
    explicit TestCertificateAuthority(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace sorvanti::testing
