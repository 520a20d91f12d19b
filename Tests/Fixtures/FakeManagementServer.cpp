/*
 * Runs an httplib server on its own thread and answers each request from scripted routes. A
 * request is logged, matched to a handler, turned into a ScriptedReply, possibly cut short by the
 * abort rule, and then written out with the framing the reply asks for. Tests change the routes,
 * log and abort rule from their own threads, so one mutex guards these, and it is not held while a
 * handler runs. Body bytes are sent after the handler has returned, so they live in shared strings
 * that the content providers keep alive.
 */
#include "Fixtures/FakeManagementServer.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <stdexcept>
#include <strings.h>
#include <thread>

#include <httplib.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include "SorvantiSupport/Sha256.h"

namespace sorvanti::testing {
namespace {

// The sizes are compared first because strncasecmp gets one length for both views, which need not
// end in a null byte.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// "bytes=a-b" with both ends given; none for anything else.
std::optional<std::pair<std::size_t, std::size_t>> parseRange(std::string_view header) {
    if (!header.starts_with("bytes=")) return std::nullopt;
    header.remove_prefix(6);
    auto dash = header.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    std::size_t first = 0;
    std::size_t last = 0;
    auto a = std::from_chars(header.data(), header.data() + dash, first);
    auto b = std::from_chars(header.data() + dash + 1, header.data() + header.size(), last);
    // Both numbers must use up their whole part of the text, which rules out open, suffix and
    // multiple ranges: "bytes=5-", "bytes=-5" and "bytes=0-1,4-5" all give none.
    if (a.ec != std::errc() || a.ptr != header.data() + dash || b.ec != std::errc() ||
        b.ptr != header.data() + header.size() || last < first) {
        return std::nullopt;
    }
    return std::make_pair(first, last);
}

bool configureTls(SSL_CTX& context, const TestServerIdentity& identity) {
    // The BIO reads the string in place without copying it, so identity must outlive it.
    BIO* chain = BIO_new_mem_buf(identity.chainPEM.data(), static_cast<int>(identity.chainPEM.size()));
    X509* leaf = PEM_read_bio_X509(chain, nullptr, nullptr, nullptr);
    bool ok = leaf != nullptr && SSL_CTX_use_certificate(&context, leaf) == 1;
    // The context took its own reference, so this one is released either way; X509_free accepts
    // null.
    X509_free(leaf);
    // The remaining certificates in the PEM text form the chain. A failed read is the normal end
    // of this loop and leaves ok true.
    while (ok) {
        X509* next = PEM_read_bio_X509(chain, nullptr, nullptr, nullptr);
        if (next == nullptr) break;
        // On success the context takes over the certificate without adding a reference, so it is
        // freed here only on failure.
        ok = SSL_CTX_add0_chain_cert(&context, next) == 1;
        if (!ok) X509_free(next);
    }
    // The read that ended the loop left an error in this thread's OpenSSL queue, where later TLS
    // calls could mistake it for their own.
    ERR_clear_error();
    BIO_free(chain);
    BIO* keyText = BIO_new_mem_buf(identity.privateKeyPEM.data(), static_cast<int>(identity.privateKeyPEM.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(keyText, nullptr, nullptr, nullptr);
    // The leaf is installed before the key, so OpenSSL can check that the two match.
    ok = ok && key != nullptr && SSL_CTX_use_PrivateKey(&context, key) == 1;
    EVP_PKEY_free(key);
    BIO_free(keyText);
    return ok;
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (equalsIgnoringCase(key, name)) return value;
    }
    return std::nullopt;
}

ScriptedReply ScriptedReply::text(int status, std::string body, FakeHeaders headers) {
    ScriptedReply reply;
    reply.status = status;
    reply.body = std::move(body);
    reply.headers = std::move(headers);
    return reply;
}

ScriptedReply ScriptedReply::file(const std::shared_ptr<const std::string>& content, const std::string& digest,
                                  const std::optional<std::string>& rangeHeader) {
    ScriptedReply reply;
    // A caller that already knows the digest passes it, which saves hashing a large file for every
    // request.
    const std::string tag = digest.empty() ? Sha256::hex(std::string_view(*content)) : digest;
    reply.headers.emplace_back("ETag", "\"" + tag + "\"");
    reply.source = content;
    if (!rangeHeader) {
        reply.sourceLength = content->size();
        return reply;
    }
    auto range = parseRange(*rangeHeader);
    // A header parseRange does not accept ends here too, not in a full reply. With empty content
    // every range is refused, since no first byte exists.
    if (!range || range->first >= content->size()) {
        reply.status = 416;
        reply.source.reset();
        reply.headers.emplace_back("Content-Range", "bytes */" + std::to_string(content->size()));
        return reply;
    }
    // An end beyond the file is clamped. For 10 bytes and "bytes=6-99", last is 9, the offset 6
    // and the length 4, and the header reads "bytes 6-9/10".
    const std::size_t last = std::min(range->second, content->size() - 1);
    reply.status = 206;
    reply.sourceOffset = range->first;
    reply.sourceLength = last - range->first + 1;
    reply.headers.emplace_back("Content-Range", "bytes " + std::to_string(range->first) + "-" + std::to_string(last) +
                                                    "/" + std::to_string(content->size()));
    return reply;
}

// The mutex guards the members declared after it. Those before it are set up while the server is
// being started, before any request can arrive.
struct FakeManagementServer::Implementation {
    std::unique_ptr<httplib::Server> server;
    bool https = false;
    int port = 0;
    std::thread listener;

    mutable std::mutex mutex;
    std::map<std::pair<std::string, std::string>, Handler> routes;
    std::vector<RecordedRequest> log;
    std::optional<std::size_t> abortAfter;
    std::size_t completedFiles = 0;

    // A file reply past the abort point loses its body and its connection.
    void interrupt(ScriptedReply& reply) {
        // Text replies have no source and a 416 has dropped its own, so neither is cut or counted.
        if (!reply.source || (reply.status != 200 && reply.status != 206)) return;
        std::lock_guard lock(mutex);
        if (abortAfter && completedFiles >= *abortAfter) {
            // The full slice length is still announced while nothing is left to send, so the
            // client sees a transfer that broke off. With abortAfter at 2 the third file reply is
            // the first one cut; with 0 it is the very first.
            reply.framing = ScriptedReply::Framing::cut;
            reply.announcedLength = reply.sourceLength;
            reply.sourceLength = 0;
        } else if (reply.sourceOffset + reply.sourceLength == reply.source->size()) {
            // Only a reply that reaches the end of its file counts: a 10-byte file fetched as 0-4
            // and 5-9 adds one, at the second request.
            ++completedFiles;
        }
    }

    void handle(const httplib::Request& request, httplib::Response& response) {
        RecordedRequest recorded;
        recorded.method = request.method;
        recorded.path = request.path;
        for (const auto& [name, value] : request.headers) {
            // httplib adds these itself; they were not sent.
            if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT") {
                continue;
            }
            recorded.headers.emplace_back(name, value);
        }
        recorded.body = request.body;
        recorded.remotePort = request.remote_port;
        // The handler is copied under the lock and called outside it. It may thus call route or
        // requests on this server, which would deadlock on the held mutex, and a slow handler does
        // not hold up other requests.
        Handler handler;
        {
            std::lock_guard lock(mutex);
            log.push_back(recorded);
            auto found = routes.find({request.method, request.path});
            if (found != routes.end()) handler = found->second;
        }
        // The scripted reply decides every byte: httplib must not slice the body for a Range.
        const_cast<httplib::Request&>(request).ranges.clear();
        ScriptedReply reply = handler ? handler(recorded) : ScriptedReply::text(404, "");
        interrupt(reply);
        write(reply, response);
    }

    static void write(const ScriptedReply& reply, httplib::Response& response) {
        response.status = reply.status;
        std::string contentType = "application/octet-stream";
        for (const auto& [name, value] : reply.headers) {
            // httplib takes the content type together with the body, so it is kept apart here
            // rather than set as a second header.
            if (equalsIgnoringCase(name, "Content-Type")) {
                contentType = value;
            } else {
                response.set_header(name, value);
            }
        }
        // httplib calls the providers after this function has returned and the reply is gone. They
        // capture this pointer by value; a text body is copied into a shared string once for that
        // purpose.
        auto shared = reply.source ? reply.source : std::make_shared<const std::string>(reply.body);
        const std::size_t offset = reply.source ? reply.sourceOffset : 0;
        const std::size_t length = reply.source ? reply.sourceLength : reply.body.size();
        switch (reply.framing) {
            case ScriptedReply::Framing::contentLength:
                if (length == 0) {
                    response.set_content("", contentType);
                    return;
                }
                response.set_content_provider(
                    length, contentType, [shared, offset](std::size_t at, std::size_t count, httplib::DataSink& sink) {
                        // httplib calls again with a larger at until the whole length is sent, so
                        // each call may send just a piece, here up to 64 KiB. The position counts
                        // from the start of the slice: offset 6 and at 2 give byte 8 of the
                        // source.
                        const std::size_t piece = std::min<std::size_t>(count, 65536);
                        return sink.write(shared->data() + offset + at, piece);
                    });
                return;
            case ScriptedReply::Framing::chunked:
                response.set_chunked_content_provider(
                    contentType, [shared, offset, length](std::size_t at, httplib::DataSink& sink) {
                        // A chunked body has no length to end it, so done() must send the closing
                        // chunk. An empty body comes here on its first call.
                        if (at >= length) {
                            sink.done();
                            return true;
                        }
                        const std::size_t piece = std::min<std::size_t>(length - at, 65536);
                        return sink.write(shared->data() + offset + at, piece);
                    });
                return;
            case ScriptedReply::Framing::cut:
                response.set_content_provider(
                    std::max<std::size_t>(reply.announcedLength, 1), contentType,
                    [shared, offset, length](std::size_t at, std::size_t count, httplib::DataSink& sink) {
                        if (at >= length) return false;  // drop the connection here
                        // With 100 bytes announced and a body of 40, the 40 are sent, and the next
                        // call finds at equal to length and drops the connection.
                        const std::size_t piece = std::min(count, length - at);
                        return sink.write(shared->data() + offset + at, piece);
                    });
                return;
        }
    }
};

std::unique_ptr<FakeManagementServer> FakeManagementServer::startHttp() {
    auto implementation = std::make_unique<Implementation>();
    implementation->server = std::make_unique<httplib::Server>();
    return std::unique_ptr<FakeManagementServer>(new FakeManagementServer(std::move(implementation)));
}

std::unique_ptr<FakeManagementServer> FakeManagementServer::startHttps(const TestServerIdentity& identity) {
    auto implementation = std::make_unique<Implementation>();
    implementation->https = true;
    auto server = std::make_unique<httplib::SSLServer>(
        [identity](SSL_CTX& context) { return configureTls(context, identity); });
    // The server is invalid when configureTls returned false, for example for an unreadable
    // certificate or key.
    if (!server->is_valid()) throw std::runtime_error("fake server: TLS setup failed");
    implementation->server = std::move(server);
    return std::unique_ptr<FakeManagementServer>(new FakeManagementServer(std::move(implementation)));
}

FakeManagementServer::FakeManagementServer(std::unique_ptr<Implementation> implementation)
    : implementation_(std::move(implementation)) {
    // The lambdas below keep this reference. It stays valid because the Implementation lives on
    // the heap, and the destructor joins the listener before freeing it.
    Implementation& state = *implementation_;
    auto handler = [&state](const httplib::Request& request, httplib::Response& response) {
        state.handle(request, response);
    };
    state.server->Get(".*", handler);
    state.server->Post(".*", handler);
    state.server->Put(".*", handler);
    state.server->Delete(".*", handler);
    // Like a real server: a client's kept connection serves many requests, no Nagle delays.
    state.server->set_keep_alive_timeout(30);
    state.server->set_keep_alive_max_count(1'000'000);
    state.server->set_tcp_nodelay(true);
    state.server->set_payload_max_length(64 * 1024 * 1024);
    // The system picks a free port. Binding happens before the thread starts, so the port is known
    // and never changes while requests are served.
    state.port = state.server->bind_to_any_port("127.0.0.1");
    if (state.port <= 0) throw std::runtime_error("fake server: cannot bind 127.0.0.1");
    // The constructor then polls until the server runs, so a caller gets it only once it is ready
    // for requests.
    state.listener = std::thread([&state] { state.server->listen_after_bind(); });
    while (!state.server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeManagementServer::~FakeManagementServer() { stop(); }

void FakeManagementServer::stop() {
    // A stopped listener is no longer joinable, so the destructor can call this again after an
    // explicit stop without effect.
    if (implementation_->listener.joinable()) {
        implementation_->server->stop();
        implementation_->listener.join();
    }
}

int FakeManagementServer::port() const noexcept { return implementation_->port; }

std::string FakeManagementServer::origin() const {
    return std::string(implementation_->https ? "https" : "http") + "://127.0.0.1:" + std::to_string(port());
}

void FakeManagementServer::route(const std::string& method, const std::string& path, Handler handler) {
    std::lock_guard lock(implementation_->mutex);
    // A request that is already being handled keeps its copy of the old handler; the new one
    // applies from the next lookup.
    implementation_->routes[{method, path}] = std::move(handler);
}

void FakeManagementServer::reply(const std::string& method, const std::string& path,
                                 std::vector<ScriptedReply> replies) {
    // An empty list has no last reply to repeat, and size() - 1 below would wrap around.
    if (replies.empty()) throw std::invalid_argument("fake server: no replies");
    // The handler is copied for every request, so the replies and the position sit behind shared
    // pointers; otherwise each copy would start again at the first reply. The list has its own
    // mutex because handlers can run on several threads at once.
    auto queue = std::make_shared<std::pair<std::mutex, std::vector<ScriptedReply>>>();
    queue->second = std::move(replies);
    auto next = std::make_shared<std::size_t>(0);
    route(method, path, [queue, next](const RecordedRequest&) {
        std::lock_guard lock(queue->first);
        // With two replies, successive requests get index 0, 1, 1 and so on.
        const std::size_t index = std::min(*next, queue->second.size() - 1);
        ++*next;
        return queue->second[index];
    });
}

void FakeManagementServer::reply(const std::string& method, const std::string& path, ScriptedReply reply) {
    this->reply(method, path, std::vector<ScriptedReply>{std::move(reply)});
}

std::string FakeManagementServer::serveFile(const std::string& path, std::string content) {
    auto shared = std::make_shared<const std::string>(std::move(content));
    // Hashed once here and captured, so requests for the file reuse it as the ETag.
    std::string digest = Sha256::hex(std::string_view(*shared));
    route("GET", path, [shared, digest](const RecordedRequest& request) {
        return ScriptedReply::file(shared, digest, request.header("Range"));
    });
    return digest;
}

void FakeManagementServer::abortFilesAfter(std::optional<std::size_t> files) {
    std::lock_guard lock(implementation_->mutex);
    implementation_->abortAfter = files;
    // Starts the count anew, so files completed before this call do not bring the cut closer.
    implementation_->completedFiles = 0;
}

std::vector<RecordedRequest> FakeManagementServer::requests() const {
    std::lock_guard lock(implementation_->mutex);
    return implementation_->log;
}

std::vector<RecordedRequest> FakeManagementServer::requests(const std::string& path) const {
    std::vector<RecordedRequest> matching;
    // Works on the copy that requests() returns, so entries can be moved out without touching the
    // log, and the lock is already released.
    for (RecordedRequest& request : requests()) {
        if (request.path == path) matching.push_back(std::move(request));
    }
    return matching;
}

void FakeManagementServer::clearLog() {
    std::lock_guard lock(implementation_->mutex);
    // Empties only the log; the routes, their place in a reply list and the abort count stay as
    // they are.
    implementation_->log.clear();
}

}  // namespace sorvanti::testing
