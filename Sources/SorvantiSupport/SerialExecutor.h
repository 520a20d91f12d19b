#pragma once

#include <functional>
#include <memory>
#include <string>

namespace sorvanti {

// Where a worker's tasks run: one at a time, in submission order, on a thread the executor
// chooses. Production code gets a serial queue (makeSerialQueueExecutor); tests pass an executor
// they step by hand, so that what a worker does between two calls does not depend on timing.
class SerialExecutor {
public:
    virtual ~SerialExecutor() = default;
    // Queues `task`; false (and the task dropped) when the executor takes no more work. Any
    // thread. Tasks must not throw.
    virtual bool submit(std::function<void()> task) = 0;
};

// An executor on its own SerialQueue named `label`. Destroying it never waits for a running or
// queued task (a task may be blocked on a lock its owner holds): the queue is abandoned and its
// thread finishes what is queued on its own, so tasks hold what they use by shared_ptr. It may
// be destroyed on any thread, its own included.
std::shared_ptr<SerialExecutor> makeSerialQueueExecutor(std::string label);

}  // namespace sorvanti
