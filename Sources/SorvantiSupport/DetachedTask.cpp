#include "SorvantiSupport/DetachedTask.h"

#include <cerrno>
#include <thread>
#include <utility>

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

namespace sorvanti {
namespace {

int niceValue(TaskPriority priority) { return priority == TaskPriority::utility ? 10 : 19; }

// On Linux a thread's nice value is its own: PRIO_PROCESS with the thread ID sets only it.
void lowerCurrentThreadPriority(TaskPriority priority) {
    const auto thread = static_cast<id_t>(::gettid());
    errno = 0;
    const int current = ::getpriority(PRIO_PROCESS, thread);
    if (errno != 0) return;
    const int wanted = niceValue(priority);
    if (current < wanted) (void)::setpriority(PRIO_PROCESS, thread, wanted);
}

}  // namespace

void startDetachedTask(std::string label, TaskPriority priority, std::function<void()> body) {
    std::thread([name = label.substr(0, 15), priority, body = std::move(body)] {
        (void)::pthread_setname_np(::pthread_self(), name.c_str());
        lowerCurrentThreadPriority(priority);
        body();
    }).detach();
}

}  // namespace sorvanti
