/*
 * Plays a durable journal server on one route, with scripted misbehaviour on demand. Each request
 * is hashed, decoded if possible and logged, then takes the next scripted answer or the default
 * one; unless that is a ready reply, the batch goes through store, which accepts or refuses it.
 * Streams, receipts and script live in a State shared by the endpoint and its route, under one
 * mutex whose condition variable signals arrivals, releases and closing.
 */
#include "Fixtures/FakeJournalBatchEndpoint.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>

#include "SorvantiSupport/Base64.h"
#include "SorvantiSupport/Sha256.h"

namespace sorvanti::testing {

JournalBatchAnswer JournalBatchAnswer::receipt() { return {}; }

JournalBatchAnswer JournalBatchAnswer::mutated(std::function<void(JsonValue&)> mutate) {
    JournalBatchAnswer answer;
    answer.mutate = std::move(mutate);
    return answer;
}

// Goes through raw, so the batch is not stored and the same bytes sent again can still continue
// the stream.
JournalBatchAnswer JournalBatchAnswer::failure(int status) { return raw(ScriptedReply::text(status, "")); }

JournalBatchAnswer JournalBatchAnswer::raw(ScriptedReply reply) {
    JournalBatchAnswer answer;
    answer.kind = Kind::reply;
    answer.reply = std::move(reply);
    return answer;
}

JournalBatchAnswer JournalBatchAnswer::hang() {
    JournalBatchAnswer answer;
    answer.kind = Kind::hang;
    return answer;
}

JournalBatchAnswer JournalBatchAnswer::lostReply() {
    JournalBatchAnswer answer;
    answer.kind = Kind::lostReply;
    return answer;
}

struct FakeJournalBatchEndpoint::State {
    std::string hotelID;
    std::string deviceID;
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::deque<JournalBatchAnswer> script;
    std::vector<ReceivedBatch> received;
    std::map<std::string, StoredJournalStream> streams;
    // Receipts of every accepted batch, by the digest of its bytes.
    std::map<std::string, JsonValue> receipts;
    double nextReceivedAt = 1'765'000'000.5;
    std::uint64_t releases = 0;
    bool closed = false;

    static ScriptedReply json(int status, const JsonValue& body) {
        return ScriptedReply::text(status, writeJson(body), {{"Content-Type", "application/json"}});
    }

    // The durable server's answer; the caller holds the mutex.
    ScriptedReply store(const ReceivedBatch& batch, JsonValue& receipt) {
        // Looked up before the sequence check: a batch sent again no longer continues its stream
        // and would otherwise get 409 instead of its first receipt.
        if (auto known = receipts.find(batch.packetSHA256); known != receipts.end()) {
            receipt = known->second;
            return {};
        }
        if (!batch.packet) return ScriptedReply::text(400, "not a batch");
        const collection::CopyPacket& packet = *batch.packet;
        // Uses find rather than indexing, so a refused batch leaves no empty stream behind. An
        // unknown stream ends at 0, so its first batch must have afterSequence 0.
        const auto known = streams.find(packet.streamID);
        const std::int64_t through = known == streams.end() ? 0 : known->second.throughSequence;
        if (packet.afterSequence != through) return ScriptedReply::text(409, "does not continue the stream");
        std::int64_t bodyBytes = 0;
        for (std::size_t i = 0; i < packet.events.size(); ++i) {
            const auto body = base64::decode(packet.events[i].bodyBase64);
            // With afterSequence 3 the events must be numbered 4, 5 and so on. All checks come
            // before the first write, so a refusal at the last event leaves the stream as it was.
            if (packet.events[i].sequence != packet.afterSequence + 1 + static_cast<std::int64_t>(i) || !body) {
                return ScriptedReply::text(400, "events out of order");
            }
            bodyBytes += static_cast<std::int64_t>(body->size());
        }
        // The loop accepts an empty list, and back() below needs at least one event.
        if (packet.events.empty()) return ScriptedReply::text(400, "empty batch");
        StoredJournalStream& stream = streams[packet.streamID];
        stream.lane = packet.lane;
        stream.events.insert(stream.events.end(), packet.events.begin(), packet.events.end());
        stream.throughSequence = packet.events.back().sequence;
        receipt = JournalCollectionReceipt{.schemaVersion = 1,
                                           .kind = "durableJournalCopy",
                                           .hotelID = hotelID,
                                           .deviceID = deviceID,
                                           .streamID = packet.streamID,
                                           .packetSHA256 = batch.packetSHA256,
                                           .afterSequence = packet.afterSequence,
                                           .throughSequence = stream.throughSequence,
                                           .events = static_cast<std::int64_t>(packet.events.size()),
                                           .bodyBytes = bodyBytes,
                                           .receivedAt = nextReceivedAt}
                      .json();
        nextReceivedAt += 1;
        // The map keeps its own copy, so a mutate applied later to the caller's receipt does not
        // reach the one a resend gets.
        receipts[batch.packetSHA256] = receipt;
        return {};
    }

    ScriptedReply answer(const RecordedRequest& request) {
        ReceivedBatch batch{.request = request, .packetSHA256 = Sha256::hex(request.body), .packet = std::nullopt};
        try {
            batch.packet = collection::CopyPacket::fromJson(JsonObjectReader::parse(request.body));
        } catch (const JsonError&) {
            // Kept without a packet: the test looks at the raw request.
        }

        std::unique_lock lock(mutex);
        // Logged before the answer is chosen, so waitForRequests also counts a request that is
        // about to hang.
        received.push_back(batch);
        changed.notify_all();
        JournalBatchAnswer next;
        if (!script.empty()) {
            next = std::move(script.front());
            script.pop_front();
        }
        if (next.kind == JournalBatchAnswer::Kind::reply) return next.reply;
        if (next.kind == JournalBatchAnswer::Kind::hang) {
            // Only a release after this point counts: with releases at 2 the request waits for 3.
            // One release frees every request hanging at that moment. The wait gives up the mutex,
            // so others are answered meanwhile, and the batch is then checked against the stream
            // as it stands on waking.
            const std::uint64_t seen = releases;
            changed.wait(lock, [&] { return closed || releases != seen; });
        }
        JsonValue receipt;
        ScriptedReply refusal = store(batch, receipt);
        if (refusal.status != 200) return refusal;
        // Runs with the mutex held, so it must not call the endpoint's own methods, which would
        // lock it again.
        if (next.mutate) next.mutate(receipt);
        ScriptedReply reply = json(200, receipt);
        if (next.kind == JournalBatchAnswer::Kind::lostReply) {
            reply.framing = ScriptedReply::Framing::cut;
            // Taken before the body is halved: a 300-byte receipt announces 300 and sends 150. The
            // batch stays stored, so a resend finds its receipt.
            reply.announcedLength = reply.body.size();
            reply.body.resize(reply.body.size() / 2);
        }
        return reply;
    }
};

FakeJournalBatchEndpoint::FakeJournalBatchEndpoint(FakeManagementServer& server, std::string hotelID,
                                                   std::string deviceID)
    : state_(std::make_shared<State>()) {
    state_->hotelID = std::move(hotelID);
    state_->deviceID = std::move(deviceID);
    // The route holds the State itself, not the endpoint, so a request still being answered when
    // the endpoint is destroyed keeps valid data.
    server.route("POST", path, [state = state_](const RecordedRequest& request) { return state->answer(request); });
}

FakeJournalBatchEndpoint::~FakeJournalBatchEndpoint() {
    std::lock_guard lock(state_->mutex);
    // Stays set, so besides freeing the current hangs it makes a later scripted hang answer
    // without waiting.
    state_->closed = true;
    state_->changed.notify_all();
}

void FakeJournalBatchEndpoint::script(std::vector<JournalBatchAnswer> answers) {
    std::lock_guard lock(state_->mutex);
    for (JournalBatchAnswer& answer : answers) state_->script.push_back(std::move(answer));
}

void FakeJournalBatchEndpoint::releaseHangs() {
    std::lock_guard lock(state_->mutex);
    ++state_->releases;
    state_->changed.notify_all();
}

std::vector<ReceivedBatch> FakeJournalBatchEndpoint::received() const {
    std::lock_guard lock(state_->mutex);
    return state_->received;
}

std::map<std::string, StoredJournalStream> FakeJournalBatchEndpoint::streams() const {
    std::lock_guard lock(state_->mutex);
    return state_->streams;
}

bool FakeJournalBatchEndpoint::waitForRequests(std::size_t count, double seconds) const {
    std::unique_lock lock(state_->mutex);
    // The log only grows, so count is a total since construction, not a number of further
    // requests; if it is already reached this returns at once.
    return state_->changed.wait_for(lock, std::chrono::duration<double>(seconds),
                                    [&] { return state_->received.size() >= count; });
}

}  // namespace sorvanti::testing
