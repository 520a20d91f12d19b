#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace sorvanti {

// The trust rules of one server origin: the host and port the client may talk to and, when
// pinned, the one certificate the server's chain must lead to. With an anchor it is the only
// trust root (the system store is not consulted) and an intermediate may be the anchor (partial
// chains); without one the system store decides. The host name is always verified and redirects
// are never followed (HttpSession applies these rules). Immutable after construction; any
// thread may use it.
class VerifiedTransport {
public:
    // `anchorDER` must be one DER-encoded X.509 certificate (std::invalid_argument otherwise).
    VerifiedTransport(std::string host, int port, std::optional<std::vector<std::uint8_t>> anchorDER);
    ~VerifiedTransport();
    VerifiedTransport(const VerifiedTransport&) = delete;
    VerifiedTransport& operator=(const VerifiedTransport&) = delete;

    const std::string& host() const noexcept { return host_; }
    int port() const noexcept { return port_; }
    bool pinned() const noexcept { return anchor_ != nullptr; }
    // The anchor in PEM form, for the HTTP stack's in-memory CA; empty when not pinned.
    const std::string& anchorPEM() const noexcept { return anchorPEM_; }

    // Prepares an OpenSSL SSL_CTX (passed as void* so that no TLS header leaks out) for one
    // connection: with an anchor the certificate store is replaced by one holding exactly the
    // anchor, with partial chains allowed and nothing fetched from the network. Returns false
    // when the store cannot be built (the connection then fails).
    bool prepareContext(void* sslContext) const;

    // True when DER bytes form exactly one X.509 certificate.
    static bool isCertificate(const std::vector<std::uint8_t>& der);

private:
    std::string host_;
    int port_;
    struct Anchor;
    std::unique_ptr<Anchor> anchor_;
    std::string anchorPEM_;
};

}  // namespace sorvanti
