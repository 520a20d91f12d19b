#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Fixtures/FakeManagementServer.h"
#include "SorvantiDelivery/Collection/JournalCollectionOutbox.h"
#include "SorvantiSupport/Json.h"

namespace sorvanti::testing {

// How the fake server answers one POST "/v1/device/journal-batches".
struct JournalBatchAnswer {
    enum class Kind {
        receipt,    // a durable server: stores the batch (or finds it stored) and answers its receipt
        reply,      // `reply` as it stands; nothing is stored
        hang,       // holds the request until releaseHangs(), then answers as `receipt`
        lostReply,  // stores the batch, then the connection drops in the middle of the receipt
    };

    Kind kind = Kind::receipt;
    // Applied to the receipt just before it is sent (the stored receipt stays correct).
    std::function<void(JsonValue&)> mutate;
    ScriptedReply reply;

    static JournalBatchAnswer receipt();
    static JournalBatchAnswer mutated(std::function<void(JsonValue&)> mutate);
    // That HTTP status with an empty body.
    static JournalBatchAnswer failure(int status);
    static JournalBatchAnswer raw(ScriptedReply reply);
    static JournalBatchAnswer hang();
    static JournalBatchAnswer lostReply();
};

// One batch request as the fake server received it.
struct ReceivedBatch {
    RecordedRequest request;
    // Lower-case hex SHA-256 of the body.
    std::string packetSHA256;
    // The body as a batch, when it decoded as one.
    std::optional<collection::CopyPacket> packet;
};

// What the server holds durably of one upload stream.
struct StoredJournalStream {
    std::string lane;
    std::int64_t throughSequence = 0;
    // Every stored event in sequence order, 1...throughSequence.
    std::vector<JournalCopyRow> events;
};

// The journal-batch endpoint of a FakeManagementServer, answering as a durable server would:
// a batch whose bytes it already accepted gets the same receipt again; a batch that continues a
// stream where it ends is stored and receipted; any other batch gets 409 (a body that is not a
// batch, or events that do not follow its afterSequence one by one, get 400). Scripted answers
// are used first, one per request; once used up every request is answered as `receipt`.
//
// Receipts carry the endpoint's hotel and device IDs and a receivedAt that grows by one second
// per stored batch. Any thread may script, release and read; the route holds the endpoint's
// state by shared_ptr. Destroy the endpoint (or release its hangs) before its server.
class FakeJournalBatchEndpoint {
public:
    static constexpr const char* path = "/v1/device/journal-batches";

    explicit FakeJournalBatchEndpoint(FakeManagementServer& server, std::string hotelID = "hotel-1",
                                      std::string deviceID = "device-1");
    ~FakeJournalBatchEndpoint();
    FakeJournalBatchEndpoint(const FakeJournalBatchEndpoint&) = delete;
    FakeJournalBatchEndpoint& operator=(const FakeJournalBatchEndpoint&) = delete;

    // Appends answers for the next requests.
    void script(std::vector<JournalBatchAnswer> answers);
    void releaseHangs();

    // Every batch request so far, in arrival order.
    std::vector<ReceivedBatch> received() const;
    // The streams stored so far, by stream ID.
    std::map<std::string, StoredJournalStream> streams() const;
    // Waits until `count` requests arrived; false after `seconds` of real time, a margin against
    // a broken client only.
    bool waitForRequests(std::size_t count, double seconds = 60) const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace sorvanti::testing
