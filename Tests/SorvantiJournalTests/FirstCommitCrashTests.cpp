#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>

#include "Fixtures/SystemCallFaultInjector.h"
#include "SorvantiJournal/EventJournal.h"
#include "SorvantiJournalTests/JournalTestSupport.h"

namespace sorvanti {
namespace {

using namespace journaltest;

bool isSqliteFileStep(posix::SystemCall call) {
    return call == posix::SystemCall::sqliteWrite || call == posix::SystemCall::sqliteUnlink;
}

// SQLite's writes and deletions while a journal is created in a new directory.
int creationSteps() {
    TemporaryDirectory temporary;
    std::atomic<int> steps{0};
    testing::ScopedSystemCallHook hook([&](posix::SystemCall call, std::string_view) {
        if (isSqliteFileStep(call)) ++steps;
        return 0;
    });
    EventJournal journal(temporary.path() / "journal", identity(), roomyLimits());
    return steps.load();
}

// A child process creates the journal and is killed just before SQLite's step `stop` (0-based),
// so every earlier write reached the file and none after it.
void createAndDieAt(const std::filesystem::path& directory, int stop) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int seen = 0;
        posix::setSystemCallHook([&](posix::SystemCall call, std::string_view) {
            if (isSqliteFileStep(call) && seen++ == stop) ::raise(SIGKILL);
            return 0;
        });
        try {
            EventJournal journal(directory, identity(), roomyLimits());
        } catch (...) {
        }
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "step " << stop;
}

// A process killed anywhere in a new journal's first commit (a first boot cut short) must leave
// a journal that the next start opens, empty and whole, never one that looks damaged.
TEST(FirstCommitCrashTest, KillAtEveryWriteOfTheFirstCommitLeavesAJournalThatOpens) {
    const int steps = creationSteps();
    ASSERT_GE(steps, 3);  // rollback journal, database pages, journal removal at least
    for (int stop = 0; stop < steps; ++stop) {
        TemporaryDirectory temporary;
        const auto directory = temporary.path() / "journal";
        createAndDieAt(directory, stop);
        try {
            EventJournal journal(directory, identity(), roomyLimits());
            EXPECT_EQ(journal.statistics().count, 0) << "step " << stop;
            EXPECT_EQ(journal.append(std::vector{numberedEvent(1)}).size(), 1u);
        } catch (const JournalError& error) {
            ADD_FAILURE() << "step " << stop << " of " << steps << ": " << error.describe();
        }
        EXPECT_EQ(rawDatabase(directory).queryInt64("PRAGMA application_id"), 1397904970) << "step " << stop;
    }
}

}  // namespace
}  // namespace sorvanti
