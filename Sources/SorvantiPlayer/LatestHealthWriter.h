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
// atomically (written beside it, then renamed over it), so the file always holds one complete
// record. The runtime's last record goes in with finish(), after which nothing else lands.
//
// `Record` needs `JsonValue toJson() const` for the default write. submit(), idle() and
// failed() may be called from any thread; the owner's loop thread is the usual caller.
template <typename Record>
class LatestHealthWriter {
public:
    // How one record is written beside the file: to a new private file, synced, whose path it
    // returns (stagePrivate); the writer renames it over the file. Tests inject slow or failing
    // writes. Throwing marks the writer failed.
    using Write = std::function<std::filesystem::path(const Record& record, const std::filesystem::path& path)>;

    // Creates the queue; does not create the file (the first submit does). Cannot fail but
    // for resources (std::system_error).
    explicit LatestHealthWriter(std::filesystem::path path, Write write = defaultWrite())
        : state_(std::make_shared<State>(std::move(path), std::move(write))), queue_("sorvanti.player-health") {}

    // Never waits for a write in progress: a pass that is still running finishes on its own,
    // keeping only the shared state alive. Owners that need the last record on disk call
    // finish() first.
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
    // a write pass unless one is running. Never blocks on a write and never fails. Ignored once
    // finished.
    void submit(Record record) {
        {
            std::lock_guard guard(state_->lock);
            if (state_->finished) return;
            state_->pending = std::move(record);
            if (state_->active) return;
            state_->active = true;
        }
        queue_.async([state = state_] { writePass(*state); });
    }

    // Writes `record` on the calling thread as the file's last record and ends the writer: a
    // record still waiting is dropped, and one whose write is still running (held up on a
    // starved machine, say) never replaces it, however late that write ends. Waits only for a
    // rename in progress, never for another write. Throws what the write throws; the writer is
    // ended all the same and the file keeps what it held. The owner's thread, once.
    void finish(const Record& record) {
        {
            std::lock_guard guard(state_->lock);
            state_->finished = true;
            state_->pending.reset();
        }
        const std::filesystem::path staged = state_->write(record, state_->path);
        std::lock_guard publishing(state_->publishing);
        publishPrivate(staged, state_->path);
    }

    // No write running or waiting: every submitted record has been written, has failed or was
    // dropped by finish().
    bool idle() const {
        std::lock_guard guard(state_->lock);
        return !state_->active && !state_->pending;
    }

    // At least one write of a pass failed; never reset. Later records are still written.
    bool failed() const {
        std::lock_guard guard(state_->lock);
        return state_->failed;
    }

    const std::filesystem::path& path() const noexcept { return state_->path; }

    static Write defaultWrite() {
        return [](const Record& record, const std::filesystem::path& path) { return stagePrivate(record, path); };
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
        bool finished = false;
        // Held while a record is renamed into place, so that the last one stays last.
        std::mutex publishing;
    };

    // The lock is never held while the file is written.
    static void writePass(State& state) {
        std::unique_lock guard(state.lock);
        while (state.pending && !state.finished) {
            Record record = std::move(*state.pending);
            state.pending.reset();
            guard.unlock();
            bool succeeded = true;
            try {
                const std::filesystem::path staged = state.write(record, state.path);
                std::lock_guard publishing(state.publishing);
                bool overtaken = false;
                {
                    std::lock_guard check(state.lock);
                    overtaken = state.finished;
                }
                if (overtaken) {
                    std::error_code ignored;
                    std::filesystem::remove(staged, ignored);
                } else {
                    publishPrivate(staged, state.path);
                }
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
