#pragma once

#include <functional>
#include <string>

namespace sorvanti {

// How much CPU a background task may take from the program's own threads.
enum class TaskPriority {
    utility,     // work the owner waits for on a later poll (nice 10)
    background,  // work nobody waits for (nice 19)
};

// Runs `body` once on a new detached thread named `label` (cut to 15 bytes, the Linux limit),
// at the given priority. Lowering the priority is best effort: a thread already running at a
// lower priority keeps it. `body` must not throw (std::terminate otherwise) and must own, or
// share by shared_ptr, everything it touches: nobody joins the thread. Throws std::system_error
// when no thread can be started; `body` has not run then. Any thread may call.
void startDetachedTask(std::string label, TaskPriority priority, std::function<void()> body);

}  // namespace sorvanti
