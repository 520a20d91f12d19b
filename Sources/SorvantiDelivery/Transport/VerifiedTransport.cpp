/*
 * Turns optional DER bytes into one OpenSSL certificate held as long as the object, keeps a PEM
 * copy, and installs the certificate as the sole trust root of each SSL_CTX handed in.
 * Construction and the static check share one parser, so both accept the same bytes. Without an
 * anchor, preparing a context only sets its minimum TLS version.
 */
#include "SorvantiDelivery/Transport/VerifiedTransport.h"

#include <stdexcept>

#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

namespace sorvanti {

struct VerifiedTransport::Anchor {
    X509* certificate = nullptr;
    ~Anchor() { X509_free(certificate); }
};

namespace {

// The caller owns the result. d2i_X509 moves cursor past what it parsed, so a 900-byte certificate
// followed by one extra byte gives null.
X509* parseCertificate(const std::vector<std::uint8_t>& der) {
    const unsigned char* cursor = der.data();
    X509* certificate = d2i_X509(nullptr, &cursor, static_cast<long>(der.size()));
    // Trailing bytes after the certificate mean the text was not one certificate.
    if (certificate != nullptr && cursor != der.data() + der.size()) {
        X509_free(certificate);
        return nullptr;
    }
    return certificate;
}

}  // namespace

VerifiedTransport::VerifiedTransport(std::string host, int port,
                                     std::optional<std::vector<std::uint8_t>> anchorDER)
    : host_(std::move(host)), port_(port) {
    if (!anchorDER) return;
    anchor_ = std::make_unique<Anchor>();
    // An empty vector still counts as a given anchor, so it throws instead of leaving the host
    // unpinned.
    anchor_->certificate = anchorDER->empty() ? nullptr : parseCertificate(*anchorDER);
    if (anchor_->certificate == nullptr) throw std::invalid_argument("trust anchor is not a certificate");
    BIO* memory = BIO_new(BIO_s_mem());
    if (memory == nullptr || PEM_write_bio_X509(memory, anchor_->certificate) != 1) {
        BIO_free(memory);
        throw std::runtime_error("trust anchor cannot be written as PEM");
    }
    char* data = nullptr;
    long length = BIO_get_mem_data(memory, &data);
    // data points into the BIO's own buffer, so the copy must come before BIO_free.
    anchorPEM_.assign(data, static_cast<std::size_t>(length));
    BIO_free(memory);
}

VerifiedTransport::~VerifiedTransport() = default;

bool VerifiedTransport::prepareContext(void* sslContext) const {
    auto* context = static_cast<SSL_CTX*>(sslContext);
    if (SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION) != 1) return false;
    if (!anchor_) return true;
    // A fresh store: whatever the HTTP stack loaded by default, only the anchor is trusted.
    X509_STORE* store = X509_STORE_new();
    if (store == nullptr) return false;
    // The store takes its own reference to the certificate, so anchor_ keeps its one and can serve
    // further contexts.
    if (X509_STORE_add_cert(store, anchor_->certificate) != 1 ||
        X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN) != 1) {
        X509_STORE_free(store);
        return false;
    }
    SSL_CTX_set_cert_store(context, store);  // takes ownership
    return true;
}

bool VerifiedTransport::isCertificate(const std::vector<std::uint8_t>& der) {
    if (der.empty()) return false;
    X509* certificate = parseCertificate(der);
    X509_free(certificate);
    return certificate != nullptr;
}

}  // namespace sorvanti
