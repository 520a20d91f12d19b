/*
 * Backs the SerialExecutor interface with one privately owned SerialQueue, so submitted tasks run
 * in order on that queue's thread.
 */
#include "SorvantiSupport/SerialExecutor.h"

#include "SorvantiSupport/SerialQueue.h"

namespace sorvanti {
namespace {

class QueueExecutor final : public SerialExecutor {
public:
    explicit QueueExecutor(std::string label) : queue_(std::move(label)) {}
    // Abandons first, so the queue's own destructor finds no joinable thread and does not drain.
    ~QueueExecutor() override { queue_.abandon(); }
    QueueExecutor(const QueueExecutor&) = delete;
    QueueExecutor& operator=(const QueueExecutor&) = delete;

    bool submit(std::function<void()> task) override { return queue_.async(std::move(task)); }

private:
    SerialQueue queue_;
};

}  // namespace

std::shared_ptr<SerialExecutor> makeSerialQueueExecutor(std::string label) {
    return std::make_shared<QueueExecutor>(std::move(label));
}

}  // namespace sorvanti
