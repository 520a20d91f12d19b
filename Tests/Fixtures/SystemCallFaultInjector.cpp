/*
 * Fails chosen system calls through a scoped hook. The hook and the injector share the counters,
 * so a test can read them while calls are still coming in; returning 0 lets a call through.
 */
#include "Fixtures/SystemCallFaultInjector.h"

namespace sorvanti::testing {

ScopedSystemCallHook::ScopedSystemCallHook(posix::SystemCallHook hook)
    : previous_(posix::setSystemCallHook(std::move(hook))) {}

ScopedSystemCallHook::~ScopedSystemCallHook() { posix::setSystemCallHook(std::move(previous_)); }

SystemCallFaultInjector::SystemCallFaultInjector(posix::SystemCall call, int errorNumber, int skip, int times,
                                                 std::string pathContains)
    : counters_(std::make_shared<Counters>()),
      scope_([counters = counters_, call, errorNumber, skip, times, pathContains = std::move(pathContains)](
                 posix::SystemCall seen, std::string_view path) {
          if (seen != call) return 0;
          if (!pathContains.empty() && path.find(pathContains) == std::string_view::npos) return 0;
          // Numbers only the matching calls, from 0. With skip 2 and times 1, calls 0 and 1 pass,
          // 2 fails, and 3 onwards pass.
          int index = counters->matches.fetch_add(1);
          if (index < skip) return 0;
          if (times >= 0 && index >= skip + times) return 0;
          counters->failures.fetch_add(1);
          return errorNumber;
      }) {}

}  // namespace sorvanti::testing
