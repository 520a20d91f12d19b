#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Fixtures/TestCertificates.h"

namespace sorvanti::testing {

using FakeHeaders = std::vector<std::pair<std::string, std::string>>;

// One request as the fake server received it.
struct RecordedRequest {
    std::string method;
    std::string path;
    FakeHeaders headers;
    std::string body;
    // The client's port: equal for requests that came over one kept connection.
    int remotePort = 0;

    // First value of a header, compared case-insensitively.
    std::optional<std::string> header(std::string_view name) const;
};

// What the fake server answers. The body is `body`, or the slice [sourceOffset, sourceOffset +
// sourceLength) of `source` (shared, never copied: for large files).
struct ScriptedReply {
    enum class Framing {
        contentLength,  // Content-Length and the whole body
        chunked,        // Transfer-Encoding: chunked, no Content-Length
        cut,            // Content-Length `announcedLength`, then the body, then the connection drops
    };

    int status = 200;
    FakeHeaders headers;
    std::string body;
    Framing framing = Framing::contentLength;
    std::size_t announcedLength = 0;
    std::shared_ptr<const std::string> source;
    std::size_t sourceOffset = 0;
    std::size_t sourceLength = 0;

    static ScriptedReply text(int status, std::string body, FakeHeaders headers = {});
    // The reply of a file server holding `content` with ETag `"<lower-case SHA-256>"` (the
    // digest given, or computed when empty): with a "bytes=a-b" range a 206 of that slice with
    // its Content-Range, without one a 200 of everything, a range outside the file 416.
    static ScriptedReply file(const std::shared_ptr<const std::string>& content, const std::string& digest,
                              const std::optional<std::string>& rangeHeader);
};

// A scriptable management server on 127.0.0.1 for tests: plain HTTP, or HTTPS with a
// certificate chain made at test time. Routes are exact (method, path) pairs; an unrouted
// request gets 404. Every request is logged with method, path, headers and body before it is
// answered. Any thread may script, read the log or stop it; handlers run on the server's
// threads.
class FakeManagementServer {
public:
    using Handler = std::function<ScriptedReply(const RecordedRequest&)>;

    static std::unique_ptr<FakeManagementServer> startHttp();
    static std::unique_ptr<FakeManagementServer> startHttps(const TestServerIdentity& identity);
    ~FakeManagementServer();
    FakeManagementServer(const FakeManagementServer&) = delete;
    FakeManagementServer& operator=(const FakeManagementServer&) = delete;

    int port() const noexcept;
    // "http://127.0.0.1:<port>" or "https://127.0.0.1:<port>".
    std::string origin() const;

    // Replaces the route's handler.
    void route(const std::string& method, const std::string& path, Handler handler);
    // Answers with these replies in order; the last one repeats.
    void reply(const std::string& method, const std::string& path, std::vector<ScriptedReply> replies);
    void reply(const std::string& method, const std::string& path, ScriptedReply reply);
    // GET `path` serves `content` as ScriptedReply::file does. Returns the digest.
    std::string serveFile(const std::string& path, std::string content);

    // Interrupts file transfers, as a server that goes away would: once `files` file replies
    // (those ScriptedReply::file makes) have sent the last byte of their file, counted from this
    // call, every further file reply sends its head and drops the connection. None: never
    // (the default).
    void abortFilesAfter(std::optional<std::size_t> files);

    std::vector<RecordedRequest> requests() const;
    std::vector<RecordedRequest> requests(const std::string& path) const;
    void clearLog();

    // Stops accepting and waits for the listener (also done on destruction).
    void stop();

    struct Implementation;

private:
    explicit FakeManagementServer(std::unique_ptr<Implementation> implementation);
    std::unique_ptr<Implementation> implementation_;
};

}  // namespace sorvanti::testing
