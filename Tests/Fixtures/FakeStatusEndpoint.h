#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Fixtures/FakeManagementServer.h"

namespace sorvanti::testing {

// How the fake server answers one POST "/v1/device/status".
struct StatusAnswer {
    enum class Kind {
        acknowledge,  // {"acknowledged":…,"runGeneration":…,"sequence":…} built from the report
        reply,        // `reply` as it stands (a failure status, a broken body, a cut connection)
        hang,         // holds the request until releaseHangs(), then acknowledges
    };

    Kind kind = Kind::acknowledge;
    bool acknowledged = true;
    // Added to the report's run generation and sequence in the acknowledgement.
    std::int64_t runGenerationShift = 0;
    std::int64_t sequenceShift = 0;
    ScriptedReply reply;

    // The acknowledgement a correct server gives: the report's own numbers.
    static StatusAnswer acknowledge();
    // An acknowledgement with the given flag and the report's numbers shifted.
    static StatusAnswer acknowledgeWith(bool acknowledged, std::int64_t runGenerationShift,
                                        std::int64_t sequenceShift);
    // That HTTP status with an empty body.
    static StatusAnswer failure(int status);
    static StatusAnswer raw(ScriptedReply reply);
    static StatusAnswer hang();
};

// One status request as the fake server received it, with its envelope's numbers when the body
// held a readable envelope.
struct ReceivedStatus {
    RecordedRequest request;
    std::optional<std::int64_t> runGeneration;
    std::optional<std::int64_t> sequence;
    std::optional<double> ageSeconds;
};

// The status endpoint of a FakeManagementServer: answers each POST "/v1/device/status" with
// the next scripted answer, and with acknowledge() once the script is used up. Hung requests are
// answered when releaseHangs() is called or the endpoint is destroyed; answers scripted after a
// release hang again. Any thread may script, release and read; the route holds the endpoint's
// state by shared_ptr, so the server may outlive the endpoint. Destroy the endpoint (or release
// its hangs) before its server: stopping a server waits for the requests it is answering.
class FakeStatusEndpoint {
public:
    static constexpr const char* path = "/v1/device/status";

    // Installs the route on `server` (replacing any earlier handler of it).
    explicit FakeStatusEndpoint(FakeManagementServer& server);
    // Releases every hang; later requests are all acknowledged.
    ~FakeStatusEndpoint();
    FakeStatusEndpoint(const FakeStatusEndpoint&) = delete;
    FakeStatusEndpoint& operator=(const FakeStatusEndpoint&) = delete;

    // Appends answers for the next requests.
    void script(std::vector<StatusAnswer> answers);
    void releaseHangs();

    // Every status request so far, in arrival order.
    std::vector<ReceivedStatus> received() const;
    // Waits until `count` requests have arrived (a hung one counts once it arrived); false after
    // `seconds` of real time, a margin against a broken client only.
    bool waitForRequests(std::size_t count, double seconds = 60) const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace sorvanti::testing
