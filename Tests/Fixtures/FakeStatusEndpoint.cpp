/*
 * Plays the status endpoint of a fake management server. Each request is parsed as far as
 * possible, recorded, and then answered from a queue of scripted answers, with a plain
 * acknowledgement when the queue is empty. The route handler and the test-facing methods meet in
 * one shared state under a mutex, and its condition variable wakes both tests waiting for requests
 * and requests being held. Recording comes before answering, so a test can wait for a held request
 * to arrive and then release it.
 */
#include "Fixtures/FakeStatusEndpoint.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

#include "SorvantiSupport/Json.h"

namespace sorvanti::testing {

// The member defaults already describe a true acknowledgement with no shifts.
StatusAnswer StatusAnswer::acknowledge() { return {}; }

StatusAnswer StatusAnswer::acknowledgeWith(bool acknowledged, std::int64_t runGenerationShift,
                                           std::int64_t sequenceShift) {
    StatusAnswer answer;
    answer.acknowledged = acknowledged;
    answer.runGenerationShift = runGenerationShift;
    answer.sequenceShift = sequenceShift;
    return answer;
}

StatusAnswer StatusAnswer::failure(int status) { return raw(ScriptedReply::text(status, "")); }

StatusAnswer StatusAnswer::raw(ScriptedReply reply) {
    StatusAnswer answer;
    answer.kind = Kind::reply;
    answer.reply = std::move(reply);
    return answer;
}

StatusAnswer StatusAnswer::hang() {
    StatusAnswer answer;
    answer.kind = Kind::hang;
    return answer;
}

struct FakeStatusEndpoint::State {
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::deque<StatusAnswer> script;
    std::vector<ReceivedStatus> received;
    std::uint64_t releases = 0;
    bool closed = false;

    ScriptedReply answer(const RecordedRequest& request) {
        ReceivedStatus entry;
        entry.request = request;
        // Parsing needs no shared state and is done before locking. Numbers read before an error
        // are kept: a report without a readable ageSeconds still has its generation and sequence
        // acknowledged.
        try {
            const JsonObjectReader envelope = JsonObjectReader::parse(request.body);
            const JsonObjectReader report = envelope.object("report");
            entry.runGeneration = report.int64("runGeneration");
            entry.sequence = report.int64("sequence");
            entry.ageSeconds = envelope.number("ageSeconds");
        } catch (const JsonError&) {
            // Kept without numbers: the test looks at the raw request.
        }

        std::unique_lock lock(mutex);
        // Stored as a copy, because the entry's numbers are needed again for the reply.
        received.push_back(entry);
        changed.notify_all();
        StatusAnswer next;
        if (!script.empty()) {
            next = std::move(script.front());
            script.pop_front();
        }
        if (next.kind == StatusAnswer::Kind::reply) return next.reply;
        if (next.kind == StatusAnswer::Kind::hang) {
            // Only a release after this point ends the wait, so earlier releases do not let a new
            // hang through. When woken, it continues to the acknowledgement below.
            const std::uint64_t seen = releases;
            changed.wait(lock, [&] { return closed || releases != seen; });
        }
        JsonValue body = JsonValue::object();
        body["acknowledged"] = next.acknowledged;
        // A report with generation 5 and a shift of -1 is acknowledged as 4. An unreadable number
        // counts as 0, so the reply then carries the shift alone.
        body["runGeneration"] = entry.runGeneration.value_or(0) + next.runGenerationShift;
        body["sequence"] = entry.sequence.value_or(0) + next.sequenceShift;
        return ScriptedReply::text(200, writeJson(body), {{"Content-Type", "application/json"}});
    }
};

FakeStatusEndpoint::FakeStatusEndpoint(FakeManagementServer& server) : state_(std::make_shared<State>()) {
    server.route("POST", path, [state = state_](const RecordedRequest& request) { return state->answer(request); });
}

FakeStatusEndpoint::~FakeStatusEndpoint() {
    // Held requests use the shared state, which their handler keeps alive, so they can finish
    // after this object is gone.
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    state_->changed.notify_all();
}

void FakeStatusEndpoint::script(std::vector<StatusAnswer> answers) {
    std::lock_guard lock(state_->mutex);
    for (StatusAnswer& answer : answers) state_->script.push_back(std::move(answer));
}

void FakeStatusEndpoint::releaseHangs() {
    std::lock_guard lock(state_->mutex);
    ++state_->releases;
    state_->changed.notify_all();
}

std::vector<ReceivedStatus> FakeStatusEndpoint::received() const {
    std::lock_guard lock(state_->mutex);
    return state_->received;
}

bool FakeStatusEndpoint::waitForRequests(std::size_t count, double seconds) const {
    std::unique_lock lock(state_->mutex);
    // Counts every request since construction, including those received before this call.
    return state_->changed.wait_for(lock, std::chrono::duration<double>(seconds),
                                    [&] { return state_->received.size() >= count; });
}

}  // namespace sorvanti::testing
