#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "SorvantiPlatform/AlsaSystem.h"

namespace sorvanti::fixtures {

// ALSA facts a test sets: cards, and for each PCM name a probe result (one that names a refused
// setting stands for a PCM that opens and then refuses it). A PCM without a set probe is probed
// for real through alsa-lib (a `file` plugin PCM, say), so engines can render to it, and alsa-lib's
// configuration is the process's own.
// Shared between the test and the hardware; any thread.
class FakeAlsaSystem : public AlsaSystem {
public:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<AlsaCardFacts> cards;
        std::map<std::string, AlsaPCMProbe> probes;
        // PCMs another program holds: their probes fail with -EBUSY whatever `probes` says.
        std::set<std::string> busy;
        std::uint64_t generation = 0;  // bumped by change()
        std::uint64_t looks = 0;       // cards() calls so far
        // A PCM's next period waits this long before it renders (once).
        std::map<std::string, std::chrono::milliseconds> stalls;
        // Called on the device thread, without the lock, each time a period of the PCM is about
        // to render, after its stall: a test's engine owner may act there.
        std::function<void(const std::string& pcm)> beforeRender;
        // A PCM's device-thread calls answered here instead of by alsa-lib, each while it is set:
        // what availableFrames, waitForRoom (at once) and writeFrames return.
        struct Script {
            std::optional<long> room = std::nullopt;
            std::optional<int> wait = std::nullopt;
            std::optional<long> write = std::nullopt;
        };
        std::map<std::string, Script> scripts;
        // Each PCM's waits for room and pauses of its device thread so far, scripted or not; a
        // pause sleeps as long as asked.
        struct Calls {
            std::uint64_t waits = 0;
            std::uint64_t pauses = 0;
            std::chrono::nanoseconds shortestPause = std::chrono::nanoseconds::max();
        };
        std::map<std::string, Calls> calls;
        // Added to alsa-lib's configuration generation: a test that changes `probes` raises it
        // where the PCMs' definitions would have changed in alsa-lib's files.
        std::uint64_t configurationChanges = 0;
        bool looksHeld = false;  // see LookHold
        bool waiting = false;    // the hardware's event thread waits between two looks
    };

    // Keeps the hardware from looking at the cards while it lives: returns once the event thread
    // waits between two looks, and it waits on until the hold ends. End it before the hardware.
    class LookHold {
    public:
        explicit LookHold(State& state);
        ~LookHold();
        LookHold(const LookHold&) = delete;
        LookHold& operator=(const LookHold&) = delete;

    private:
        State& state_;
    };

    explicit FakeAlsaSystem(std::shared_ptr<State> state) : state_(std::move(state)) {}

    // Replaces the cards and raises a control event.
    static void change(State& state, std::vector<AlsaCardFacts> cards);
    // Another program takes the PCM (`busy`) or lets it go. Raises no control event, as ALSA
    // raises none: the hardware finds out at its next look (see awaitLook).
    static void setBusy(State& state, const std::string& pcm, bool busy);
    // Waits until the hardware has looked at the cards after the last change().
    static void awaitLook(State& state);

    std::uint64_t configurationGeneration() override;
    std::vector<AlsaCardFacts> cards() override;
    AlsaPCMProbe probe(const std::string& pcm) override;
    void waitForChange(std::chrono::milliseconds timeout) override;
    void wake() override;
    void willRender(const std::string& pcm) override;
    long availableFrames(const std::string& pcm, _snd_pcm* handle) override;
    int waitForRoom(const std::string& pcm, _snd_pcm* handle, int milliseconds) override;
    long writeFrames(const std::string& pcm, _snd_pcm* handle, const void* frames, unsigned long count) override;
    void pause(const std::string& pcm, std::chrono::nanoseconds duration) override;

private:
    std::shared_ptr<State> state_;
    std::uint64_t seen_ = 0;
    std::unique_ptr<AlsaSystem> machine_ = AlsaSystem::machine();
};

// A card as the facts give it. `jack`: absent, no jack control; {std::nullopt}: a jack control
// that cannot be read.
AlsaCardFacts alsaCard(std::string id, std::string driver, std::vector<std::string> pcms,
                       std::optional<std::optional<bool>> jack = std::nullopt);

}  // namespace sorvanti::fixtures
