#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "SorvantiAudio/ReleaseStore/HotelReleaseOperation.h"

namespace sorvanti::fixtures {

// A point where a worker thread stops until the test lets it go. The worker calls pass(); the
// test waits with waitReached() until it is there, looks around, and calls open(). Waits are
// bounded (60 s) so that a broken test fails instead of hanging; a timed-out wait is recorded.
class Gate {
public:
    // Worker side: marks the gate reached and waits until it is opened.
    void pass();
    // Test side: true once a worker has reached the gate (false after the bound).
    bool waitReached();
    void open();
    bool timedOut() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool reached_ = false;
    bool opened_ = false;
    bool timedOut_ = false;
};

// What one call of perform does, step by step: report a phase through the progress function
// (which may throw, ending the call), stop at a gate, throw an error, or set the result the call
// returns when it ends normally.
struct ScriptStep {
    std::optional<HotelReleasePhase> report{};
    std::shared_ptr<Gate> gate{};
    std::exception_ptr error{};
    std::shared_ptr<const HotelReleaseOperationResult> answer{};

    static ScriptStep reporting(HotelReleasePhase phase) { return {.report = phase}; }
    static ScriptStep waitingAt(std::shared_ptr<Gate> gate) { return {.gate = std::move(gate)}; }
    static ScriptStep answering(HotelReleaseOperationResult result) {
        return {.answer = std::make_shared<const HotelReleaseOperationResult>(std::move(result))};
    }
    template <class E>
    static ScriptStep throwing(E error) {
        return {.error = std::make_exception_ptr(std::move(error))};
    }
};

// A release storage for tests of the asynchronous store: each perform call runs the next
// script queued with expect() (none: it returns at once), then answers what the script's last
// `answering` step set, or `observed` with no selection. It logs what happened so tests can tell how far a call got:
//   "perform <case index>"   a call started
//   "reported <phase>"       progress returned normally after that report
//   "done"                   the call returned its result
//   "close"                  close() was called
// Thread-safe: the test thread scripts and reads while the worker performs.
class ScriptedReleaseStorage final : public HotelReleaseWorkerStorage {
public:
    void expect(std::vector<ScriptStep> script);

    HotelReleaseOperationResult perform(const HotelReleaseOperation& operation,
                                        const HotelReleaseProgress& progress) override;
    void close() noexcept override;

    std::vector<std::string> log() const;
    // Waits (bounded, 60 s) until close() was called; false when it was not.
    bool waitClosed();

private:
    mutable std::mutex mutex_;
    std::condition_variable closed_;
    std::deque<std::vector<ScriptStep>> scripts_;
    std::vector<std::string> log_;
};

}  // namespace sorvanti::fixtures
