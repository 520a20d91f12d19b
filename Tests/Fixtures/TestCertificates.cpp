/*
 * Builds small certificate hierarchies in memory with OpenSSL. Every certificate goes through one
 * issuing routine, which signs with the issuer's key or, for a root, with the certificate's own.
 * An authority keeps its key, its certificate, the DER bytes and the PEM of the intermediates
 * above it, so that a server identity can be put together without walking back up the hierarchy.
 * Failures of the checked OpenSSL calls surface as exceptions.
 */
#include "Fixtures/TestCertificates.h"

#include <stdexcept>

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "SorvantiSupport/Base64.h"

namespace sorvanti::testing {
namespace {

void require(bool condition, const char* what) {
    if (!condition) throw std::runtime_error(std::string("test certificate: ") + what);
}

struct KeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertificateDeleter {
    void operator()(X509* certificate) const { X509_free(certificate); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using Certificate = std::unique_ptr<X509, CertificateDeleter>;

Key newKey() {
    Key key(EVP_EC_gen("P-256"));
    require(key != nullptr, "key generation");
    return key;
}

std::string pem(X509* certificate) {
    BIO* memory = BIO_new(BIO_s_mem());
    require(memory != nullptr && PEM_write_bio_X509(memory, certificate) == 1, "certificate PEM");
    char* data = nullptr;
    // The pointer leads into the BIO's own buffer, so the text must be copied before BIO_free.
    long length = BIO_get_mem_data(memory, &data);
    std::string text(data, static_cast<std::size_t>(length));
    BIO_free(memory);
    return text;
}

std::string pem(EVP_PKEY* key) {
    BIO* memory = BIO_new(BIO_s_mem());
    // The null cipher and password arguments leave the key unencrypted, so a server can load it
    // without a passphrase.
    require(memory != nullptr && PEM_write_bio_PrivateKey(memory, key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
            "key PEM");
    char* data = nullptr;
    long length = BIO_get_mem_data(memory, &data);
    std::string text(data, static_cast<std::size_t>(length));
    BIO_free(memory);
    return text;
}

void addExtension(X509* certificate, X509* issuer, int nid, const char* value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    // Gives the extension code both certificates: "hash" works on the subject's public key,
    // "keyid" reads the issuer's key identifier.
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    require(extension != nullptr, "extension");
    // Adds a copy at the end (-1), so the local extension still has to be freed.
    X509_add_ext(certificate, extension, -1);
    X509_EXTENSION_free(extension);
}

// Issues a certificate for `subjectKey`; a null issuer makes it self-signed.
Certificate issue(const std::string& commonName, EVP_PKEY* subjectKey, X509* issuer, EVP_PKEY* issuerKey,
                  bool authority, const std::string& subjectAltName) {
    Certificate certificate(X509_new());
    require(certificate != nullptr, "X509_new");
    // Versions are stored from zero: 2 means X.509 v3, the version that allows extensions.
    X509_set_version(certificate.get(), 2);
    unsigned char serial[16];
    require(RAND_bytes(serial, sizeof serial) == 1, "serial");
    // Clears the top bit, so the number fits 16 bytes in DER without a leading zero byte: 0x9C
    // becomes 0x1C.
    serial[0] &= 0x7F;
    BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(number, X509_get_serialNumber(certificate.get()));
    BN_free(number);
    // Starting an hour back tolerates a peer whose clock runs a little behind.
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -3600);
    // 315,360,000 seconds, which still fits a 32-bit long. Leap days are not counted, so it ends a
    // few days short of ten calendar years.
    X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 10L * 365 * 24 * 3600);
    X509_set_pubkey(certificate.get(), subjectKey);
    X509_NAME* name = X509_get_subject_name(certificate.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName.c_str()),
                               -1, -1, 0);
    // A root is its own signer, so its subject name must be complete before it is copied as the
    // issuer name below.
    X509* signer = issuer != nullptr ? issuer : certificate.get();
    X509_set_issuer_name(certificate.get(), X509_get_subject_name(signer));
    // Needs the public key set above, as the identifier is a hash of it.
    addExtension(certificate.get(), signer, NID_subject_key_identifier, "hash");
    // "always" makes this fail if the issuer has no key identifier; certificates issued here do
    // have one.
    if (issuer != nullptr) addExtension(certificate.get(), signer, NID_authority_key_identifier, "keyid:always");
    // Verifiers accept a certificate as an issuer only with CA:TRUE and keyCertSign; server
    // certificates get neither.
    if (authority) {
        addExtension(certificate.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
        addExtension(certificate.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        addExtension(certificate.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
        addExtension(certificate.get(), signer, NID_key_usage, "critical,digitalSignature");
        addExtension(certificate.get(), signer, NID_ext_key_usage, "serverAuth");
        addExtension(certificate.get(), signer, NID_subject_alt_name, subjectAltName.c_str());
    }
    // Must come last, because the signature covers all the fields and extensions set above.
    // X509_sign returns the signature's size, or 0 on failure.
    require(X509_sign(certificate.get(), issuerKey != nullptr ? issuerKey : subjectKey, EVP_sha256()) > 0, "sign");
    return certificate;
}

bool isIPv4(const std::string& host) {
    return !host.empty() && host.find_first_not_of("0123456789.") == std::string::npos;
}

}  // namespace

struct TestCertificateAuthority::State {
    Key key;
    Certificate certificate;
    std::vector<std::uint8_t> der;
    // PEM of the intermediates between this authority and its root, nearest first.
    std::string chainAbovePEM;
    // Decides whether this certificate goes into the chains below it; a root is left out because
    // the client already holds it as its trust anchor.
    bool isRoot = true;
};

TestCertificateAuthority::TestCertificateAuthority(std::unique_ptr<State> state) : state_(std::move(state)) {
    // The first call, with a null output, only measures the length.
    int length = i2d_X509(state_->certificate.get(), nullptr);
    require(length > 0, "DER");
    state_->der.resize(static_cast<std::size_t>(length));
    // i2d_X509 moves the pointer past what it wrote, so it gets a copy and not the vector's own
    // pointer.
    unsigned char* cursor = state_->der.data();
    i2d_X509(state_->certificate.get(), &cursor);
}

TestCertificateAuthority::TestCertificateAuthority(const std::string& commonName)
    : TestCertificateAuthority([&] {
          auto state = std::make_unique<State>();
          state->key = newKey();
          state->certificate = issue(commonName, state->key.get(), nullptr, nullptr, true, "");
          return state;
      }()) {}

// Defaulted here, not in the header, because unique_ptr needs the complete State to delete it.
TestCertificateAuthority::~TestCertificateAuthority() = default;
TestCertificateAuthority::TestCertificateAuthority(TestCertificateAuthority&&) noexcept = default;
TestCertificateAuthority& TestCertificateAuthority::operator=(TestCertificateAuthority&&) noexcept = default;

TestCertificateAuthority TestCertificateAuthority::intermediate(const std::string& commonName) const {
    auto state = std::make_unique<State>();
    state->key = newKey();
    state->certificate =
        issue(commonName, state->key.get(), state_->certificate.get(), state_->key.get(), true, "");
    state->isRoot = false;
    // Puts this authority in front of its own chain, unless it is the root. With root R, A under R
    // and B under A, A stores an empty chain and B stores A's PEM.
    state->chainAbovePEM = (state_->isRoot ? std::string() : pem(state_->certificate.get())) + state_->chainAbovePEM;
    return TestCertificateAuthority(std::move(state));
}

TestServerIdentity TestCertificateAuthority::server(const std::vector<std::string>& hosts) const {
    std::string alternativeNames;
    for (const std::string& host : hosts) {
        if (!alternativeNames.empty()) alternativeNames += ",";
        alternativeNames += (isIPv4(host) ? "IP:" : "DNS:") + host;
    }
    Key key = newKey();
    Certificate certificate = issue(hosts.empty() ? "server" : hosts.front(), key.get(), state_->certificate.get(),
                                    state_->key.get(), false, alternativeNames);
    TestServerIdentity identity;
    // TLS order, each certificate followed by its issuer: a server under B, itself under A, gets
    // server, B, A. Directly under a root it gets its own certificate alone.
    identity.chainPEM = pem(certificate.get()) + (state_->isRoot ? std::string() : pem(state_->certificate.get())) +
                        state_->chainAbovePEM;
    identity.privateKeyPEM = pem(key.get());
    return identity;
}

const std::vector<std::uint8_t>& TestCertificateAuthority::certificateDER() const { return state_->der; }

std::string TestCertificateAuthority::certificatePEM() const { return pem(state_->certificate.get()); }

std::string TestCertificateAuthority::certificateBase64() const { return base64::encode(state_->der); }

}  // namespace sorvanti::testing
