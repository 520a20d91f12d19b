#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "SorvantiPlayer/PlayerPrivateFiles.h"
#include "SorvantiSupport/SerialQueue.h"

namespace sorvanti {

// Writes the newest health record of a runtime to its "health.json" without ever blocking the
// runtime's loop. Records are saved one at a time on the writer's own serial queue
// ("sorvanti.player-health"); when they arrive faster than they are written, only the latest
// waiting one is written next, so at most one record ever waits. Each write replaces the file
// atomically (savePrivate), so the file always holds one complete record.
//
// `Record` needs `JsonValue toJson() const` for the default write. submit(), idle() and
// failed() may be called from any thread; the owner's loop thread is the usual caller.
template <typename Record>
class LatestHealthWriter {
public:
    // How one record reaches the file; tests inject slow or failing writes. Throwing marks the
    // writer failed.
    using Write = std::function<void(const Record& record, const std::filesystem::path& path)>;

    // Creates the queue; does not create the file (the first submit does). Cannot fail but
    // for resources (std::system_error).
    explicit LatestHealthWriter(std::filesystem::path path, Write write = defaultWrite())
        : state_(std::make_shared<State>(std::move(path), std::move(write))), queue_("sorvanti.player-health") {}

    // Never waits for a write in progress: a pass that is still running finishes on its own,
    // keeping only the shared state alive. Owners that need the last record on disk wait for
    // idle() first.
    ~LatestHealthWriter() {
        if (idle()) {
            queue_.close();
        } else {
            queue_.closeWithin(std::chrono::nanoseconds(0));
        }
    }
    LatestHealthWriter(const LatestHealthWriter&) = delete;
    LatestHealthWriter& operator=(const LatestHealthWriter&) = delete;

    // Takes the record as the one to write next, replacing any record still waiting, and starts
    // a write pass unless one is running. Never blocks on a write and never fails.
    void submit(Record record) {
        {
            std::lock_guard guard(state_->lock);
            state_->pending = std::move(record);
            if (state_->active) return;
            state_->active = true;
        }
        queue_.async([state = state_] { writePass(*state); });
    }

    // No write running or waiting: every submitted record has been written or has failed.
    bool idle() const {
        std::lock_guard guard(state_->lock);
        return !state_->active && !state_->pending;
    }

    // At least one write failed; never reset. Later records are still written.
    bool failed() const {
        std::lock_guard guard(state_->lock);
        return state_->failed;
    }

    const std::filesystem::path& path() const noexcept { return state_->path; }

    static Write defaultWrite() {
        return [](const Record& record, const std::filesystem::path& path) { savePrivate(record, path); };
    }

private:
    struct State {
        State(std::filesystem::path path, Write write) : path(std::move(path)), write(std::move(write)) {}
        const std::filesystem::path path;
        const Write write;
        mutable std::mutex lock;
        std::optional<Record> pending;
        bool active = false;  // a pass is scheduled or running
        bool failed = false;
    };

    // The lock is never held while the file is written.
    static void writePass(State& state) {
        std::unique_lock guard(state.lock);
        while (state.pending) {
            Record record = std::move(*state.pending);
            state.pending.reset();
            guard.unlock();
            bool succeeded = true;
            try {
                state.write(record, state.path);
            } catch (...) {
                succeeded = false;
            }
            guard.lock();
            if (!succeeded) state.failed = true;
        }
        state.active = false;
    }

    std::shared_ptr<State> state_;
    SerialQueue queue_;
};

}  // namespace sorvanti
