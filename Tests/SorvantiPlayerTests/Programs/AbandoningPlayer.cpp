// The real player entry and process end (as SorvantiPlayer's main has them) with a stand-in
// runtime that abandons a worker, as a shutdown does when a worker misses its deadline. Usage:
// AbandoningPlayer <lock file> <player arguments...>. The runtime starts a detached worker that
// takes OpenSSL's per-thread state (random bytes and a digest) and then waits; once that worker
// is certainly running, an inspection returns normally and every other mode fails with
// "duration", as a shutdown that reports an undrained worker does.
//
// Should the process end through exit(), a handler registered before OpenSSL's own (so it runs
// after OpenSSL has cleaned up) lets the worker end and waits until its thread has passed its
// thread-exit handlers: the moment a late worker ends beside a process that is going away. Its
// per-thread OpenSSL state is then lost, and the leak check that exit() runs last reports it.
#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include <pthread.h>

#include "SorvantiPlayer/PlayerEntry.h"
#include "SorvantiPlayer/PlayerFailure.h"
#include "SorvantiSupport/DetachedTask.h"
#include "SorvantiSupport/ProcessEnd.h"
#include "SorvantiSupport/RandomBytes.h"
#include "SorvantiSupport/Sha256.h"

namespace {

using namespace sorvanti;

// Shared by the worker, the runtime and the exit handler; never destroyed.
struct Worker {
    std::mutex lock;
    std::condition_variable changed;
    bool running = false;
    bool released = false;
    bool ended = false;
};
Worker& worker() {
    static Worker& shared = *new Worker;
    return shared;
}

// Runs after every thread-exit handler with a lower key, OpenSSL's among them.
void workerThreadEnded(void*) {
    std::lock_guard guard(worker().lock);
    worker().ended = true;
    worker().changed.notify_all();
}

void releaseWorkerAtExit() {
    std::unique_lock guard(worker().lock);
    if (!worker().running) return;
    worker().released = true;
    worker().changed.notify_all();
    worker().changed.wait(guard, [] { return worker().ended; });
}

class AbandoningRuntime : public PlayerRuntime {
public:
    void run(std::optional<double>, bool inspect) override {
        startDetachedTask("abandoned", TaskPriority::utility, [] {
            const std::vector<std::uint8_t> bytes = randomBytes(32);
            (void)Sha256::digest(bytes);
            pthread_key_t key{};
            if (::pthread_key_create(&key, workerThreadEnded) != 0) std::abort();
            (void)::pthread_setspecific(key, &worker());
            std::unique_lock guard(worker().lock);
            worker().running = true;
            worker().changed.notify_all();
            worker().changed.wait(guard, [] { return worker().released; });
        });
        std::unique_lock guard(worker().lock);
        worker().changed.wait(guard, [] { return worker().running; });
        if (!inspect) throw PlayerFailure("duration");
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    std::atexit(releaseWorkerAtExit);
    PlayerRuntimeRegistry runtimes;
    for (PlayerRuntimeKind kind :
         {PlayerRuntimeKind::continuous, PlayerRuntimeKind::compactContinuous, PlayerRuntimeKind::compactDeployment}) {
        runtimes.add(kind, [](const PlayerRuntimeContext&) { return std::make_unique<AbandoningRuntime>(); });
    }
    // The entry takes its first word as the program name: here the lock file's path.
    PlayerEntrySeams seams;
    seams.lockPath = argv[1];
    endProcess(runPlayer(argc - 1, argv + 1, runtimes, seams));
}
