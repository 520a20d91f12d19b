#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "SorvantiSupport/SystemCallFaults.h"

namespace sorvanti::testing {

// Installs a system-call hook for its lifetime and puts the previous one back afterwards.
class ScopedSystemCallHook {
public:
    explicit ScopedSystemCallHook(posix::SystemCallHook hook);
    ~ScopedSystemCallHook();
    ScopedSystemCallHook(const ScopedSystemCallHook&) = delete;
    ScopedSystemCallHook& operator=(const ScopedSystemCallHook&) = delete;

private:
    posix::SystemCallHook previous_;
};

// Makes matching calls of the file layer fail with `errorNumber`: the calls of kind `call`
// whose path contains `pathContains` (every path when empty), after letting `skip` of them
// through, `times` times (negative: every time).
class SystemCallFaultInjector {
public:
    SystemCallFaultInjector(posix::SystemCall call, int errorNumber, int skip = 0, int times = 1,
                            std::string pathContains = {});

    // Matching calls seen so far, failed or not.
    int matches() const noexcept { return counters_->matches.load(); }
    int failures() const noexcept { return counters_->failures.load(); }

private:
    struct Counters {
        std::atomic<int> matches{0};
        std::atomic<int> failures{0};
    };
    std::shared_ptr<Counters> counters_;
    ScopedSystemCallHook scope_;
};

}  // namespace sorvanti::testing
