#pragma once

// What the counted helper programs share: a file-layer hook that kills the process with SIGKILL
// just before its `killAt`-th call (never, for 0). With `renamed`, a file name, only the renames
// onto a file of that name count, so that 1 kills the program after it wrote that file's
// temporary and before the rename. Returns the count, which the program prints when it ends.
#include <csignal>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include <unistd.h>

#include "SorvantiSupport/SystemCallFaults.h"

namespace sorvanti::testing {

inline std::shared_ptr<unsigned long long> killAtCall(const char* killAt, const std::string& renamed = {}) {
    const unsigned long long at = std::strtoull(killAt, nullptr, 10);
    const std::string target = renamed.empty() ? std::string() : "/" + renamed;
    auto calls = std::make_shared<unsigned long long>(0);
    posix::setSystemCallHook([calls, at, target](posix::SystemCall call, std::string_view path) {
        if (!target.empty() && (call != posix::SystemCall::rename || !path.ends_with(target))) return 0;
        if (++*calls == at) ::kill(::getpid(), SIGKILL);
        return 0;
    });
    return calls;
}

}  // namespace sorvanti::testing
