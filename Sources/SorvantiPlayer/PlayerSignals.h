#pragma once

#include <mutex>
#include <thread>

namespace sorvanti {

// Turns SIGTERM and SIGINT into a stop request that the runtimes poll; neither signal ends the
// process. The request is never cleared.
//
// The watching constructor blocks both signals in the calling thread and starts one watcher
// thread that takes them with sigwait. It must run on the main thread before any other thread
// exists: threads created later inherit the blocked mask, so the signals reach only the watcher
// and never interrupt playback code. The signals stay blocked after the object is gone. The
// player's entry holds them from its first instruction (and the launcher execs the player with
// them held), so a stop that comes before the watcher exists waits, pending, and the watcher
// takes it at once.
class PlayerSignals {
public:
    enum class Watching { signals, none };

    // `none` builds the flag alone, for runtimes driven by tests through request(). Throws
    // std::system_error when the watcher thread cannot be started.
    explicit PlayerSignals(Watching watching = Watching::signals);
    // Stops and joins the watcher.
    ~PlayerSignals();
    PlayerSignals(const PlayerSignals&) = delete;
    PlayerSignals& operator=(const PlayerSignals&) = delete;

    // True once a signal (or request()) arrived. Any thread.
    bool requested() const;
    // What a signal does: sets the request. Any thread.
    void request();

private:
    void watch();

    mutable std::mutex lock_;
    bool requested_ = false;
    bool closing_ = false;
    std::thread watcher_;
};

}  // namespace sorvanti
