#pragma once

#include <exception>
#include <functional>
#include <utility>

#include "SorvantiJournal/JournalError.h"
#include "SorvantiSupport/CancelToken.h"

namespace sorvanti {

// How journal work waits for a database that another connection holds. A reader's transaction
// keeps a commit from taking its lock for longer than the busy timeout, and the write then fails
// with SQLite's busy code and is rolled back; that is a wait, not a failure of the journal: the
// work pauses and tries the same transaction again, for as long as it takes, until the wait is
// stopped. Every other error ends the work as before.
//
// One wait is shared by everything one owner runs over one journal; stop() ends every pause at
// once and makes later busy refusals final, so that an owner that shuts down is not held by a
// reader. Threads: any thread; pause() may run on several threads at once.
class JournalBusyWait {
public:
    // The pause between two attempts. Each attempt itself waits up to the journal's 200 ms busy
    // timeout holding the lock that keeps new readers out, so a waiting writer blocks them for at
    // most 0.2 s in every 0.7 s.
    static constexpr double pauseSeconds = 0.5;

    // Waits `seconds` or until `cancel` is cancelled, then throwing CancellationError.
    using Sleep = std::function<void(double seconds, const CancelToken& cancel)>;

    // Null `sleep`: sleepFor (real time).
    explicit JournalBusyWait(Sleep sleep = nullptr);
    JournalBusyWait(const JournalBusyWait&) = delete;
    JournalBusyWait& operator=(const JournalBusyWait&) = delete;

    // storage(5) and storage(6): SQLite's busy and locked codes, in their extended forms too.
    static bool isBusy(const JournalError& error) noexcept;
    // The same for a caught error; false for anything that is not a JournalError.
    static bool isBusy(const std::exception_ptr& error) noexcept;

    // One pause between two attempts; false at once when stopped, or when stopped meanwhile.
    bool pause() const;
    // Ends the pauses under way and refuses later ones. Idempotent; any thread.
    void stop() noexcept { stop_.cancel(); }
    bool stopped() const noexcept { return stop_.isCancelled(); }

    // Runs `attempt` and returns what it returns. While it throws a busy JournalError, pauses and
    // runs it again; once stopped, the busy error passes on like any other. `attempt` must be
    // safe to repeat after a busy refusal (a journal transaction is: it was rolled back).
    template <typename Attempt>
    decltype(auto) run(Attempt&& attempt) const {
        for (;;) {
            try {
                return attempt();
            } catch (const JournalError& error) {
                if (!isBusy(error) || !pause()) throw;
            }
        }
    }

private:
    Sleep sleep_;
    CancelSource stop_;
};

}  // namespace sorvanti
