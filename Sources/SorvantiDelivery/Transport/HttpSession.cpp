/*
 * Runs one HTTP exchange at a time over a single reused libcurl handle, bound to its transport's
 * host and port. perform() sets the handle up afresh; libcurl then calls back while
 * curl_easy_perform() runs: header lines are parsed into an HttpResponse, body bytes go straight
 * to the caller's handler, and the progress callback polls the cancel token. An Exchange on
 * perform()'s stack ties these callbacks together and carries an exception out of them. Afterwards
 * the outcome is picked in a fixed order: parked exception, cancellation, libcurl error, response.
 */
#include "SorvantiDelivery/Transport/HttpSession.h"

#include <charconv>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <strings.h>

#include <curl/curl.h>

#include "SorvantiDelivery/Transport/TransferError.h"
#include "SorvantiSupport/Error.h"

namespace sorvanti {

namespace {

// In seconds. The exchange limit covers the whole transfer, connecting included, so a reply that
// keeps flowing is still cut off after 30 seconds.
constexpr long connectTimeoutSeconds = 15;
constexpr long idleTimeoutSeconds = 15;
constexpr long exchangeTimeoutSeconds = 30;

// The static runs curl_global_init() once, even when several threads arrive together. A failure is
// kept, so later calls throw as well.
void initialiseOnce() {
    static const CURLcode result = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (result != CURLE_OK) throw TransferError(TransferError::Case::failed, static_cast<int>(result));
}

// libcurl passes header lines with their line ending, so CR and LF are removed at the end; the
// blank line closing a header block becomes empty.
std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
        text.remove_suffix(1);
    }
    return text;
}

// The sizes are compared first because the views need not end in a zero byte, and strncasecmp()
// would otherwise read past the shorter one.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Groups libcurl's codes into the cases callers tell apart and keeps the original code beside the
// case. A code not listed becomes `failed`.
TransferError transferError(CURLcode code) {
    switch (code) {
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_CONNECT:
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_GOT_NOTHING:
        case CURLE_PARTIAL_FILE:
            return TransferError(TransferError::Case::connection, code);
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_ISSUER_ERROR:
            return TransferError(TransferError::Case::trust, code);
        case CURLE_OPERATION_TIMEDOUT:
            return TransferError(TransferError::Case::timedOut, code);
        case CURLE_ABORTED_BY_CALLBACK:
            return TransferError(TransferError::Case::cancelled, code);
        default:
            return TransferError(TransferError::Case::failed, code);
    }
}

// State of one transfer, shared with libcurl's callbacks. Callbacks never let an exception
// cross the C library: they park it here and tell libcurl to stop.
struct Exchange {
    const CancelToken* cancel = nullptr;
    const HttpSession::HeadersHandler* onHeaders = nullptr;
    const HttpSession::BodyHandler* onBody = nullptr;
    HttpResponse response;
    bool headersComplete = false;
    bool chunked = false;
    std::exception_ptr failure;
};

size_t onHeaderLine(char* data, size_t size, size_t count, void* context) {
    auto& exchange = *static_cast<Exchange*>(context);
    const size_t length = size * count;
    std::string_view line(data, length);
    try {
        // "HTTP/1.1 200 OK" yields the three characters after the first space, 200. Without a
        // space or digits the status stays 0.
        if (line.starts_with("HTTP/")) {
            // A new status line starts a new header block (after 1xx replies).
            exchange.response = HttpResponse{};
            exchange.chunked = false;
            auto space = line.find(' ');
            int status = 0;
            if (space != std::string_view::npos) {
                std::string_view code = line.substr(space + 1, 3);
                std::from_chars(code.data(), code.data() + code.size(), status);
            }
            exchange.response.status = status;
            return length;
        }
        std::string_view content = trim(line);
        if (content.empty()) {
            // An interim 1xx block is not the answer, so the handler is not called; the next
            // status line resets the response.
            if (exchange.response.status >= 100 && exchange.response.status < 200) return length;
            // Done at the end of the block so that the order of the two headers does not matter. A
            // chunked body has its own framing, and an announced length must not be relied on.
            if (exchange.chunked) exchange.response.contentLength.reset();
            exchange.headersComplete = true;
            // Runs before body bytes are delivered, so a handler can throw here to refuse a reply
            // by its status or length.
            if (*exchange.onHeaders) (*exchange.onHeaders)(exchange.response);
            return length;
        }
        auto colon = content.find(':');
        if (colon == std::string_view::npos) return length;
        std::string name(trim(content.substr(0, colon)));
        std::string value(trim(content.substr(colon + 1)));
        if (equalsIgnoringCase(name, "Content-Length")) {
            std::int64_t announced = -1;
            auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), announced);
            // The whole value must be a non-negative number that fits: "120" is taken, while
            // "12x", "-5" or an overflowing value leaves the length unset. The header itself is
            // still stored below.
            if (error == std::errc() && end == value.data() + value.size() && announced >= 0) {
                exchange.response.contentLength = announced;
            }
        } else if (equalsIgnoringCase(name, "Transfer-Encoding")) {
            // Set for whatever value the header has; its content is not examined.
            exchange.chunked = true;
        }
        // Repeated headers are kept separately in the order received.
        exchange.response.headers.emplace_back(std::move(name), std::move(value));
        return length;
    } catch (...) {
        exchange.failure = std::current_exception();
        // A count other than the line's length makes libcurl stop the transfer; perform() then
        // throws the parked exception instead of libcurl's write error.
        return 0;
    }
}

size_t onBodyBytes(char* data, size_t size, size_t count, void* context) {
    auto& exchange = *static_cast<Exchange*>(context);
    const size_t length = size * count;
    try {
        // Nothing is collected here: with an empty handler the bytes are dropped, and the
        // HttpResponse carries no body.
        if (*exchange.onBody) (*exchange.onBody)(reinterpret_cast<const std::uint8_t*>(data), length);
        return length;
    } catch (...) {
        exchange.failure = std::current_exception();
        return CURL_WRITEFUNC_ERROR;
    }
}

// libcurl calls this repeatedly, also while no data arrives, so a stalled transfer can be
// cancelled. A nonzero result aborts it.
int onProgress(void* context, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto& exchange = *static_cast<Exchange*>(context);
    return exchange.cancel->isCancelled() ? 1 : 0;
}

// libcurl calls this while setting up TLS for a new connection, before the handshake. A refusal
// ends up as the `trust` case through transferError().
CURLcode onSslContext(CURL*, void* sslContext, void* context) {
    auto* transport = static_cast<const VerifiedTransport*>(context);
    return transport->prepareContext(sslContext) ? CURLE_OK : CURLE_SSL_CERTPROBLEM;
}

// The host and port a URL leads to (the scheme's default port when none is given).
std::optional<std::pair<std::string, int>> destinationOf(const std::string& text) {
    CURLU* url = curl_url();
    if (url == nullptr) throw std::bad_alloc();
    std::optional<std::pair<std::string, int>> destination;
    char* host = nullptr;
    char* port = nullptr;
    if (curl_url_set(url, CURLUPART_URL, text.c_str(), 0) == CURLUE_OK &&
        curl_url_get(url, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(url, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
        destination = std::make_pair(std::string(host), std::atoi(port));
    }
    curl_free(host);
    curl_free(port);
    curl_url_cleanup(url);
    return destination;
}

}  // namespace

// Returns the first match when a header was sent more than once.
std::optional<std::string> HttpResponse::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (equalsIgnoringCase(key, name)) return value;
    }
    return std::nullopt;
}

// Owns the libcurl handle, and with it the cached connection, which closes when the session is
// destroyed.
struct HttpSession::Handle {
    CURL* curl = nullptr;
    ~Handle() {
        if (curl != nullptr) curl_easy_cleanup(curl);
    }
};

HttpSession::HttpSession(std::shared_ptr<const VerifiedTransport> transport, bool allowPlainHttp)
    : transport_(std::move(transport)), allowPlainHttp_(allowPlainHttp), handle_(std::make_unique<Handle>()) {
    if (!transport_) throw std::invalid_argument("HttpSession needs a transport");
    // Must come before curl_easy_init(), which would otherwise do the global initialisation
    // itself, without the guard of initialiseOnce().
    initialiseOnce();
    handle_->curl = curl_easy_init();
    if (handle_->curl == nullptr) throw TransferError(TransferError::Case::failed, CURLE_FAILED_INIT);
}

HttpSession::~HttpSession() = default;

HttpResponse HttpSession::perform(const HttpRequest& request, const CancelToken& cancel,
                                  const HeadersHandler& onHeaders, const BodyHandler& onBody) {
    // Checked before anything else, so a call already cancelled opens no connection.
    if (cancel.isCancelled()) throw CancellationError();
    // The session talks to its transport's host and port only, whatever the request's URL.
    auto destination = destinationOf(request.url);
    // Compared before the handle is touched; a mismatch is reported as a trust failure and nothing
    // is sent.
    if (!destination || destination->first != transport_->host() || destination->second != transport_->port()) {
        throw TransferError(TransferError::Case::trust, CURLE_PEER_FAILED_VERIFICATION);
    }
    // Held for the whole transfer, handlers included, because the handle serves one transfer at a
    // time. Calls from other threads wait here.
    std::lock_guard lock(mutex_);
    CURL* curl = handle_->curl;
    // A reset keeps the open connection and TLS session for the next request.
    curl_easy_reset(curl);

    Exchange exchange;
    exchange.cancel = &cancel;
    exchange.onHeaders = &onHeaders;
    exchange.onBody = &onBody;

    struct curl_slist* headers = nullptr;
    // The guard refers to the variable, not to its value, so it frees the list as it stands on
    // every way out of perform(). It must outlive the transfer, since libcurl does not copy the
    // list.
    struct HeaderList {
        curl_slist*& list;
        ~HeaderList() { curl_slist_free_all(list); }
    } headerGuard{headers};
    auto append = [&headers](const std::string& line) {
        // On failure curl_slist_append() returns null and leaves the old list intact; assigning
        // after the check keeps that list reachable for the guard.
        curl_slist* extended = curl_slist_append(headers, line.c_str());
        if (extended == nullptr) throw std::bad_alloc();
        headers = extended;
    };
    for (const auto& [name, value] : request.headers) append(name + ": " + value);
    // No "Expect: 100-continue" round trip, and no compressed replies whose length differs
    // from what is delivered.
    append("Expect:");

    const VerifiedTransport& transport = *transport_;
    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    // Without allowPlainHttp an http URL fails in libcurl even when its host and port match the
    // transport.
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, allowPlainHttp_ ? "http,https" : "https");
    // A redirect is returned as an ordinary reply, so the host and port checked above stay the
    // ones contacted.
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    // Sets the lowest version accepted; newer TLS versions remain possible.
    curl_easy_setopt(curl, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    // The first option checks the certificate chain, the second that the certificate names the
    // host.
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, onSslContext);
    curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, const_cast<VerifiedTransport*>(&transport));
    struct curl_blob anchor {};
    if (transport.pinned()) {
        anchor.data = const_cast<char*>(transport.anchorPEM().data());
        anchor.len = transport.anchorPEM().size();
        // libcurl keeps a pointer to the PEM bytes instead of copying them, so they must stay
        // unchanged until the transfer is over.
        anchor.flags = CURL_BLOB_NOCOPY;
        // The default CA file and directory are cleared so that the pinned anchor is not joined by
        // the system's authorities.
        curl_easy_setopt(curl, CURLOPT_CAINFO, nullptr);
        curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
        curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &anchor);
        // Partial chains let an intermediate be the anchor (prepareContext sets it as well).
        curl_easy_setopt(curl, CURLOPT_SSL_OPTIONS, 0L);
    }
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, connectTimeoutSeconds);
    // Together with the next option this ends a transfer that stays below 1 byte per second for 15
    // seconds, as a time-out.
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, idleTimeoutSeconds);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, exchangeTimeoutSeconds);
    // Keeps libcurl from using signals for time-outs, which is unsuitable in a program with
    // several threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXCONNECTS, 1L);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    if (request.body) {
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        // The size is given explicitly because the body may contain zero bytes. The data is not
        // copied, so request.body must stay unchanged during the transfer.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body->data());
    } else {
        curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    }
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeaderLine);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &exchange);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBodyBytes);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &exchange);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &exchange);

    CURLcode result = curl_easy_perform(curl);
    // A parked exception comes first because it caused the error libcurl reports. Cancellation
    // comes next, so that an abort by onProgress() surfaces as CancellationError and not as a
    // TransferError.
    if (exchange.failure) std::rethrow_exception(exchange.failure);
    if (cancel.isCancelled()) throw CancellationError();
    if (result != CURLE_OK) throw transferError(result);
    if (!exchange.headersComplete) throw TransferError(TransferError::Case::failed, CURLE_GOT_NOTHING);
    return std::move(exchange.response);
}

// Checks syntax without any network access. The scheme must be present, and passing says nothing
// about whether perform() would accept the host, port or protocol.
bool HttpSession::parsesAsURL(const std::string& text) {
    initialiseOnce();
    CURLU* url = curl_url();
    if (url == nullptr) throw std::bad_alloc();
    CURLUcode result = curl_url_set(url, CURLUPART_URL, text.c_str(), 0);
    curl_url_cleanup(url);
    return result == CURLUE_OK;
}

}  // namespace sorvanti
