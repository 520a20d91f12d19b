#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "Fixtures/SystemCallFaultInjector.h"

namespace sorvanti::testing {

// A starved machine's SQLite write, held up for as long as the test likes (SQLite rereading
// what page reclaim dropped): once hold() is called, every write of the process waits until
// open(). A runtime that waits for a held write would never end by itself, so a guard opens the
// gate after five minutes, and guardOpened() tells that it had to. The hook's state is shared:
// a journal's worker may still be in a write once the test is over.
class HeldSqliteWrites {
public:
    HeldSqliteWrites()
        : gate_(std::make_shared<Gate>()),
          hook_([gate = gate_](posix::SystemCall call, std::string_view) {
              if (call != posix::SystemCall::sqliteWrite) return 0;
              std::unique_lock lock(gate->mutex);
              if (gate->holding) {
                  gate->held = true;
                  gate->changed.wait(lock, [&] { return gate->open; });
              }
              return 0;
          }),
          guard_([gate = gate_, opened = guardOpened_] {
              std::unique_lock lock(gate->mutex);
              if (gate->changed.wait_for(lock, std::chrono::minutes(5), [&] { return gate->open; })) return;
              opened->store(true);
              gate->open = true;
              gate->changed.notify_all();
          }) {}
    ~HeldSqliteWrites() {
        open();
        guard_.join();
    }
    HeldSqliteWrites(const HeldSqliteWrites&) = delete;
    HeldSqliteWrites& operator=(const HeldSqliteWrites&) = delete;

    void hold() {
        std::lock_guard lock(gate_->mutex);
        gate_->holding = true;
    }
    void open() {
        {
            std::lock_guard lock(gate_->mutex);
            gate_->open = true;
        }
        gate_->changed.notify_all();
    }
    bool holding() const {
        std::lock_guard lock(gate_->mutex);
        return gate_->holding;
    }
    // A write was held.
    bool held() const {
        std::lock_guard lock(gate_->mutex);
        return gate_->held;
    }
    bool guardOpened() const { return guardOpened_->load(); }

private:
    struct Gate {
        std::mutex mutex;
        std::condition_variable changed;
        bool holding = false;
        bool held = false;
        bool open = false;
    };
    std::shared_ptr<Gate> gate_;
    std::shared_ptr<std::atomic<bool>> guardOpened_ = std::make_shared<std::atomic<bool>>(false);
    ScopedSystemCallHook hook_;
    std::thread guard_;
};

}  // namespace sorvanti::testing
