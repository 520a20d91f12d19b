#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "Fixtures/Eventually.h"
#include "SorvantiJournal/AsyncEventJournal.h"
#include "SorvantiJournal/JournalWriter.h"

namespace sorvanti::testing {

// Steers and records the journal writers it opens, for tests of their owners. Each step of a
// writer (opening, one append, closing) first passes a gate that the test may shut, so a test
// can hold the worker inside any step; appends can be made to fail or answer chosen receipts.
// Thread-safe; writers keep it alive.
class FakeJournalBackend : public std::enable_shared_from_this<FakeJournalBackend> {
public:
    enum class Step { open, append, close };

    struct Call {
        std::vector<JournalEvent> events;
        // The bodies given to appendEncoded; none for a plain append.
        std::optional<std::vector<std::vector<std::uint8_t>>> bodies;
    };

    static std::shared_ptr<FakeJournalBackend> make() { return std::shared_ptr<FakeJournalBackend>(new FakeJournalBackend); }

    // A factory for AsyncEventJournal: every call passes the open gate, then throws the open
    // failure if one is set, else returns a new writer that offers appendEncoded when
    // `encoded`, or only append.
    AsyncEventJournal::WriterFactory factory(bool encoded = true);

    void shut(Step step);
    void release(Step step);
    // Blocks until `count` steps of this kind have reached their gate; false after `limit`
    // (a safety net for a broken test, never a measure of speed).
    bool waitUntilReached(Step step, int count, std::chrono::seconds limit = std::chrono::seconds(60));

    void failOpen(std::exception_ptr error);
    // The append with this 0-based index throws `error` (after passing its gate).
    void failAppend(int index, std::exception_ptr error);
    // The append with this 0-based index returns `receipts` instead of consecutive sequences.
    void answerAppend(int index, std::vector<JournalReceipt> receipts);

    std::vector<Call> calls() const;
    int reached(Step step) const;
    // Closes of writers, completed.
    int closes() const;

    // Used by the writers.
    std::vector<JournalReceipt> append(std::span<const JournalEvent> events,
                                       std::optional<std::vector<std::vector<std::uint8_t>>> bodies);
    void close() noexcept;

private:
    FakeJournalBackend() = default;
    void pass(std::unique_lock<std::mutex>& guard, Step step);

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::array<bool, 3> shut_{};
    std::array<int, 3> reached_{};
    int closes_ = 0;
    std::exception_ptr openFailure_;
    std::map<int, std::exception_ptr> appendFailures_;
    std::map<int, std::vector<JournalReceipt>> answers_;
    std::vector<Call> calls_;
    std::int64_t nextSequence_ = 1;
};


}  // namespace sorvanti::testing
