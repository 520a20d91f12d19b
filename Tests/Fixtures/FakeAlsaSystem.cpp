/*
 * Answers the hardware's ALSA calls from a State that a test fills, and passes PCM calls on to
 * alsa-lib where the test has set no answer. The test and the hardware's threads meet in that
 * State under its mutex, which is free again before a stall, hook, pause or alsa-lib call runs.
 * Raising the generation wakes the event thread in waitForChange; the looks count and the waiting
 * flag tell awaitLook and LookHold where that thread is.
 */
#include "Fixtures/FakeAlsaSystem.h"

#include <algorithm>
#include <cerrno>
#include <thread>

namespace sorvanti::fixtures {

void FakeAlsaSystem::change(State& state, std::vector<AlsaCardFacts> cards) {
    {
        std::lock_guard lock(state.mutex);
        state.cards = std::move(cards);
        ++state.generation;
    }
    state.changed.notify_all();
}

void FakeAlsaSystem::setBusy(State& state, const std::string& pcm, bool busy) {
    std::lock_guard lock(state.mutex);
    if (busy) {
        state.busy.insert(pcm);
    } else {
        state.busy.erase(pcm);
    }
}

void FakeAlsaSystem::awaitLook(State& state) {
    std::unique_lock lock(state.mutex);
    // A look that began after the change has read the new cards; two looks guarantee one did.
    const std::uint64_t target = state.looks + 2;
    ++state.generation;
    state.changed.notify_all();
    // Each arrival short of the target raises the generation again, so the event thread need not
    // sit out its timeout. With looks at 5 the target is 7: the arrival that makes it 6 may end a
    // look begun before the change, the one that makes it 7 cannot.
    state.changed.wait(lock, [&] {
        if (state.looks >= target) return true;
        ++state.generation;
        state.changed.notify_all();
        return false;
    });
}

std::uint64_t FakeAlsaSystem::configurationGeneration() {
    const std::uint64_t machine = machine_->configurationGeneration();
    std::lock_guard lock(state_->mutex);
    return machine + state_->configurationChanges;
}

std::vector<AlsaCardFacts> FakeAlsaSystem::cards() {
    std::vector<AlsaCardFacts> cards;
    {
        std::lock_guard lock(state_->mutex);
        cards = state_->cards;
    }
    return cards;
}

AlsaPCMProbe FakeAlsaSystem::probe(const std::string& pcm) {
    {
        std::lock_guard lock(state_->mutex);
        // Checked before probes, so a held PCM fails even with a result set, and that result
        // counts again once setBusy lets go.
        if (state_->busy.count(pcm) != 0) return {-EBUSY, std::nullopt};
        if (const auto found = state_->probes.find(pcm); found != state_->probes.end()) return found->second;
    }
    return machine_->probe(pcm);
}

void FakeAlsaSystem::waitForChange(std::chrono::milliseconds timeout) {
    std::unique_lock lock(state_->mutex);
    ++state_->looks;
    state_->waiting = true;
    state_->changed.notify_all();
    // seen_ is the generation at the previous return, so a change made while the thread was
    // reading the cards ends this wait at once.
    state_->changed.wait_for(lock, timeout, [&] { return state_->generation != seen_; });
    // A wait that timed out also stops here while a LookHold lives; otherwise a look would slip in
    // during the hold.
    state_->changed.wait(lock, [&] { return !state_->looksHeld; });
    state_->waiting = false;
    seen_ = state_->generation;
}

FakeAlsaSystem::LookHold::LookHold(State& state) : state_(state) {
    std::unique_lock lock(state_.mutex);
    // This is a flag, not a count: with two holds at once, the first to end would free the thread
    // for both.
    state_.looksHeld = true;
    state_.changed.wait(lock, [&] { return state_.waiting; });
}

FakeAlsaSystem::LookHold::~LookHold() {
    {
        std::lock_guard lock(state_.mutex);
        state_.looksHeld = false;
    }
    state_.changed.notify_all();
}

void FakeAlsaSystem::wake() {
    {
        std::lock_guard lock(state_->mutex);
        ++state_->generation;
    }
    state_->changed.notify_all();
}

void FakeAlsaSystem::willRender(const std::string& pcm) {
    std::chrono::milliseconds stall{0};
    std::function<void(const std::string&)> hook;
    {
        std::lock_guard lock(state_->mutex);
        if (const auto found = state_->stalls.find(pcm); found != state_->stalls.end()) {
            stall = found->second;
            state_->stalls.erase(found);
        }
        hook = state_->beforeRender;
    }
    std::this_thread::sleep_for(stall);
    // Runs on a copy with the mutex free, so the hook may itself call change or setBusy, which
    // lock it.
    if (hook) hook(pcm);
}

long FakeAlsaSystem::availableFrames(const std::string& pcm, _snd_pcm* handle) {
    {
        std::lock_guard lock(state_->mutex);
        // The optional is tested, not its number, so a scripted room of 0 is returned as set.
        if (const auto script = state_->scripts.find(pcm); script != state_->scripts.end() && script->second.room) {
            return *script->second.room;
        }
    }
    return AlsaSystem::availableFrames(pcm, handle);
}

int FakeAlsaSystem::waitForRoom(const std::string& pcm, _snd_pcm* handle, int milliseconds) {
    {
        std::lock_guard lock(state_->mutex);
        ++state_->calls[pcm].waits;
        if (const auto script = state_->scripts.find(pcm); script != state_->scripts.end() && script->second.wait) {
            return *script->second.wait;
        }
    }
    return AlsaSystem::waitForRoom(pcm, handle, milliseconds);
}

long FakeAlsaSystem::writeFrames(const std::string& pcm, _snd_pcm* handle, const void* frames, unsigned long count) {
    {
        std::lock_guard lock(state_->mutex);
        if (const auto script = state_->scripts.find(pcm); script != state_->scripts.end() && script->second.write) {
            return *script->second.write;
        }
    }
    return AlsaSystem::writeFrames(pcm, handle, frames, count);
}

void FakeAlsaSystem::pause(const std::string& pcm, std::chrono::nanoseconds duration) {
    {
        std::lock_guard lock(state_->mutex);
        State::Calls& calls = state_->calls[pcm];
        ++calls.pauses;
        calls.shortestPause = std::min(calls.shortestPause, duration);
    }
    AlsaSystem::pause(pcm, duration);
}

AlsaCardFacts alsaCard(std::string id, std::string driver, std::vector<std::string> pcms,
                       std::optional<std::optional<bool>> jack) {
    AlsaCardFacts card;
    card.id = std::move(id);
    card.driver = std::move(driver);
    card.headphoneJack = jack;
    // Entries are numbered by position: {"a", "b"} gives 0 with "a" and 1 with "b".
    for (std::size_t i = 0; i < pcms.size(); ++i) card.playback.push_back({static_cast<int>(i), pcms[i]});
    return card;
}

}  // namespace sorvanti::fixtures
