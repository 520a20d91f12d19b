#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include "SorvantiSupport/CancelToken.h"
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "SorvantiDelivery/Transport/VerifiedTransport.h"

namespace sorvanti {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
    std::string url;
    HttpHeaders headers;
    // Present: a POST of these bytes; absent: a GET.
    std::optional<std::vector<std::uint8_t>> body;
};

// The final response's status line and headers as received.
struct HttpResponse {
    int status = 0;
    HttpHeaders headers;
    // Content-Length when announced and the body is not chunked; none otherwise.
    std::optional<std::int64_t> contentLength;

    // First value of a header, compared case-insensitively; none when absent.
    std::optional<std::string> header(std::string_view name) const;
};

// The one wrapper of the HTTP stack (libcurl with OpenSSL). One session per receiver: HTTP/1.1,
// TLS 1.2 or later, at most one connection kept to the server, no cookies, no cache, redirects
// never followed, the transport's trust rules on every connection. Time-outs: 15 s to connect
// and 15 s without any byte (idle), 30 s for a whole exchange (the shorter of the 30 s resource
// and 60 s request limits). Plain http is allowed only when `allowPlainHttp` is set (the
// credential rules allow it only for 127.0.0.1). One request at a time: concurrent callers
// wait for each other. Destroying the session closes its connection.
class HttpSession {
public:
    HttpSession(std::shared_ptr<const VerifiedTransport> transport, bool allowPlainHttp);
    ~HttpSession();
    HttpSession(const HttpSession&) = delete;
    HttpSession& operator=(const HttpSession&) = delete;

    // Called once with the final response's headers, before any body byte is delivered; what it
    // throws ends the transfer at once and passes through perform().
    using HeadersHandler = std::function<void(const HttpResponse&)>;
    // Called with each piece of the body; what it throws ends the transfer and passes through.
    using BodyHandler = std::function<void(const std::uint8_t* data, std::size_t size)>;

    // Sends the request and returns the final response's head. Throws TransferError for failures
    // of the transfer itself (connection, trust, time-out, a reply cut short; a URL leading to
    // another host or port than the transport's is a trust failure, nothing is sent) and
    // CancellationError when `cancel` is requested before or during the transfer.
    HttpResponse perform(const HttpRequest& request, const CancelToken& cancel,
                         const HeadersHandler& onHeaders, const BodyHandler& onBody);

    // True when the text parses as an absolute URL.
    static bool parsesAsURL(const std::string& text);

private:
    struct Handle;
    std::shared_ptr<const VerifiedTransport> transport_;
    bool allowPlainHttp_;
    std::mutex mutex_;
    std::unique_ptr<Handle> handle_;
};

}  // namespace sorvanti
