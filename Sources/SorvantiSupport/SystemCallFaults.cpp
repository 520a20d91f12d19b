/*
 * Keeps one process-wide hook that can answer a system call with an errno. A call copies the
 * shared pointer under the lock and runs the hook after releasing it.
 */
#include "SorvantiSupport/SystemCallFaults.h"

#include <atomic>
#include <memory>
#include <mutex>

namespace sorvanti::posix {
namespace {

std::mutex hookMutex;
std::shared_ptr<const SystemCallHook> currentHook;
// Lets production runs skip the lock entirely.
std::atomic<bool> hookInstalled{false};
thread_local bool insideHook = false;

}  // namespace

SystemCallHook setSystemCallHook(SystemCallHook hook) {
    std::shared_ptr<const SystemCallHook> replacement;
    if (hook) replacement = std::make_shared<const SystemCallHook>(std::move(hook));
    std::lock_guard lock(hookMutex);
    std::shared_ptr<const SystemCallHook> previous = std::move(currentHook);
    currentHook = std::move(replacement);
    hookInstalled.store(currentHook != nullptr, std::memory_order_release);
    return previous ? *previous : SystemCallHook{};
}

int injectedFault(SystemCall call, std::string_view path) {
    if (!hookInstalled.load(std::memory_order_acquire) || insideHook) return 0;
    // This reference keeps the function alive if setSystemCallHook replaces it during the call.
    std::shared_ptr<const SystemCallHook> hook;
    {
        std::lock_guard lock(hookMutex);
        hook = currentHook;
    }
    // The hook may have been removed between the flag check and the lock.
    if (!hook) return 0;
    insideHook = true;
    // Clears the flag even when the hook throws; otherwise this thread would skip the hook from
    // then on.
    struct Reset {
        ~Reset() { insideHook = false; }
    } reset;
    return (*hook)(call, path);
}

}  // namespace sorvanti::posix
