/*
 * Plays queued scripts on the thread that calls perform and logs how far each call got. The test
 * queues a script before the call it is meant for, since a call that finds the queue empty runs no
 * steps. Gates have a mutex of their own, so a worker stopped at one leaves the storage free for
 * the test.
 */
#include "Fixtures/ScriptedReleaseStorage.h"

#include <algorithm>
#include <chrono>

namespace sorvanti::fixtures {
namespace {

constexpr std::chrono::seconds bound{60};

}  // namespace

void Gate::pass() {
    std::unique_lock lock(mutex_);
    reached_ = true;
    changed_.notify_all();
    // Waiting releases the mutex, so open() can get in. The predicate lets a gate opened
    // beforehand pass at once. After a timeout the worker carries on, with only the flag to show
    // it.
    if (!changed_.wait_for(lock, bound, [&] { return opened_; })) timedOut_ = true;
}

bool Gate::waitReached() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, bound, [&] { return reached_; });
}

void Gate::open() {
    const std::lock_guard lock(mutex_);
    opened_ = true;
    changed_.notify_all();
}

bool Gate::timedOut() const {
    const std::lock_guard lock(mutex_);
    return timedOut_;
}

void ScriptedReleaseStorage::expect(std::vector<ScriptStep> script) {
    const std::lock_guard lock(mutex_);
    scripts_.push_back(std::move(script));
}

HotelReleaseOperationResult ScriptedReleaseStorage::perform(const HotelReleaseOperation& operation,
                                                            const HotelReleaseProgress& progress) {
    // Moved out under the lock but run without it; otherwise a closed gate would block log(),
    // expect() and close().
    std::vector<ScriptStep> script;
    {
        const std::lock_guard lock(mutex_);
        log_.push_back("perform " + std::to_string(operation.payload.index()));
        if (!scripts_.empty()) {
            script = std::move(scripts_.front());
            scripts_.pop_front();
        }
    }
    std::shared_ptr<const HotelReleaseOperationResult> answer;
    for (const ScriptStep& step : script) {
        if (step.answer) answer = step.answer;
        if (step.report) {
            progress(*step.report);
            // Not reached when progress throws, so the log then lacks this report.
            const std::lock_guard lock(mutex_);
            log_.push_back("reported " + std::string(rawValue(*step.report)));
        }
        if (step.gate) step.gate->pass();
        if (step.error) std::rethrow_exception(step.error);
    }
    const std::lock_guard lock(mutex_);
    log_.push_back("done");
    if (answer) return *answer;
    return {HotelReleaseOperationResult::Observed{}};
}

void ScriptedReleaseStorage::close() noexcept {
    const std::lock_guard lock(mutex_);
    log_.push_back("close");
    closed_.notify_all();
}

std::vector<std::string> ScriptedReleaseStorage::log() const {
    const std::lock_guard lock(mutex_);
    return log_;
}

bool ScriptedReleaseStorage::waitClosed() {
    std::unique_lock lock(mutex_);
    // The log entry is the condition itself, so a close() before this wait counts too.
    return closed_.wait_for(lock, bound, [&] { return std::find(log_.begin(), log_.end(), "close") != log_.end(); });
}

}  // namespace sorvanti::fixtures
