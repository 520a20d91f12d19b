/*
 * Backs tests of journal owners: the writers hold only a pointer to one shared backend and forward
 * to it, and the backend counts, holds, fails or answers their steps. Opening, append and close
 * all go through pass, which counts the arrival before it waits at the gate. A test can therefore
 * shut a gate, wait until the step is reached, change the script and then release it. One mutex
 * guards the state, and one condition variable carries both arrivals and releases.
 */
#include "Fixtures/FakeJournalWriter.h"

#include <thread>

namespace sorvanti::testing {

namespace {

std::size_t index(FakeJournalBackend::Step step) { return static_cast<std::size_t>(step); }

class FakeEncodedWriter final : public EncodedJournalWriter {
public:
    explicit FakeEncodedWriter(std::shared_ptr<FakeJournalBackend> backend) : backend_(std::move(backend)) {}
    std::vector<JournalReceipt> append(std::span<const JournalEvent> events) override {
        return backend_->append(events, std::nullopt);
    }
    // Copies the bodies because the spans only view the caller's memory, while the recorded call
    // is kept. An encoded append without bodies records an empty vector, which stays distinct from
    // the nullopt of a plain append.
    std::vector<JournalReceipt> appendEncoded(std::span<const JournalEvent> events,
                                              std::span<const std::vector<std::uint8_t>> bodies) override {
        return backend_->append(events, std::vector<std::vector<std::uint8_t>>(bodies.begin(), bodies.end()));
    }
    void close() noexcept override { backend_->close(); }

private:
    std::shared_ptr<FakeJournalBackend> backend_;
};

class FakePlainWriter final : public JournalWriter {
public:
    explicit FakePlainWriter(std::shared_ptr<FakeJournalBackend> backend) : backend_(std::move(backend)) {}
    std::vector<JournalReceipt> append(std::span<const JournalEvent> events) override {
        return backend_->append(events, std::nullopt);
    }
    void close() noexcept override { backend_->close(); }

private:
    std::shared_ptr<FakeJournalBackend> backend_;
};

}  // namespace

AsyncEventJournal::WriterFactory FakeJournalBackend::factory(bool encoded) {
    return [self = shared_from_this(), encoded]() -> std::unique_ptr<JournalWriter> {
        std::exception_ptr failure;
        {
            std::unique_lock guard(self->mutex_);
            self->pass(guard, Step::open);
            // Read after the gate, so a failure set while the opening is held still takes effect.
            // The copy lets the throw happen without the lock.
            failure = self->openFailure_;
        }
        if (failure) std::rethrow_exception(failure);
        if (encoded) return std::make_unique<FakeEncodedWriter>(self);
        return std::make_unique<FakePlainWriter>(self);
    };
}

void FakeJournalBackend::pass(std::unique_lock<std::mutex>& guard, Step step) {
    // Counted before the wait, so waitUntilReached can succeed while the step is still held. The
    // wait gives up the mutex, so other calls may change the state meanwhile.
    ++reached_[index(step)];
    changed_.notify_all();
    changed_.wait(guard, [&] { return !shut_[index(step)]; });
}

void FakeJournalBackend::shut(Step step) {
    std::lock_guard guard(mutex_);
    shut_[index(step)] = true;
}

void FakeJournalBackend::release(Step step) {
    {
        std::lock_guard guard(mutex_);
        shut_[index(step)] = false;
    }
    changed_.notify_all();
}

bool FakeJournalBackend::waitUntilReached(Step step, int count, std::chrono::seconds limit) {
    std::unique_lock guard(mutex_);
    return changed_.wait_for(guard, limit, [&] { return reached_[index(step)] >= count; });
}

void FakeJournalBackend::failOpen(std::exception_ptr error) {
    std::lock_guard guard(mutex_);
    openFailure_ = std::move(error);
}

void FakeJournalBackend::failAppend(int appendIndex, std::exception_ptr error) {
    std::lock_guard guard(mutex_);
    appendFailures_[appendIndex] = std::move(error);
}

void FakeJournalBackend::answerAppend(int appendIndex, std::vector<JournalReceipt> receipts) {
    std::lock_guard guard(mutex_);
    answers_[appendIndex] = std::move(receipts);
}

std::vector<FakeJournalBackend::Call> FakeJournalBackend::calls() const {
    std::lock_guard guard(mutex_);
    return calls_;
}

int FakeJournalBackend::reached(Step step) const {
    std::lock_guard guard(mutex_);
    return reached_[index(step)];
}

int FakeJournalBackend::closes() const {
    std::lock_guard guard(mutex_);
    return closes_;
}

std::vector<JournalReceipt> FakeJournalBackend::append(std::span<const JournalEvent> events,
                                                       std::optional<std::vector<std::vector<std::uint8_t>>> bodies) {
    std::unique_lock guard(mutex_);
    // Taken before pass raises the counter, so the first append gets 0 and keeps that index even
    // if others arrive while it is held.
    const int appendIndex = reached_[index(Step::append)];
    pass(guard, Step::append);
    // Recorded after the gate: a held append shows in reached() but not yet in calls(). Appends
    // that go on to fail are recorded too.
    calls_.push_back({std::vector<JournalEvent>(events.begin(), events.end()), std::move(bodies)});
    if (auto failure = appendFailures_.find(appendIndex); failure != appendFailures_.end()) {
        std::rethrow_exception(failure->second);
    }
    if (auto answer = answers_.find(appendIndex); answer != answers_.end()) return answer->second;
    std::vector<JournalReceipt> receipts;
    // Three events and then two get 1, 2, 3 and 4, 5. Failed or scripted appends use up no
    // numbers.
    for (std::size_t i = 0; i < events.size(); ++i) receipts.push_back({nextSequence_++, true});
    return receipts;
}

void FakeJournalBackend::close() noexcept {
    std::unique_lock guard(mutex_);
    pass(guard, Step::close);
    ++closes_;
    changed_.notify_all();
}

}  // namespace sorvanti::testing
