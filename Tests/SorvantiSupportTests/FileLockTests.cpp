/*
 * Checks an exclusive file lock against a second attempt in the same process and one in a forked
 * child, then its release by call and by destruction. Two further tests look at what a failed
 * attempt throws: one puts a symbolic link at the lock's name, the other injects a flock error.
 */
#include "SorvantiSupport/FileLock.h"

#include <cerrno>

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Fixtures/ScratchDirectory.h"
#include "Fixtures/SystemCallFaultInjector.h"

namespace sorvanti {
namespace {

using testing::ScratchDirectory;

// 0: the child found the lock busy; 1: it took the lock; 2: it failed otherwise.
int lockInChild(const std::filesystem::path& path) {
    pid_t child = ::fork();
    if (child == 0) {
        // Stays at 2 when tryAcquire throws. The child must leave through _exit, or it would
        // return into its copy of the test run and go on with the parent's tests.
        int code = 2;
        try {
            code = FileLock::tryAcquire(path) ? 1 : 0;
        } catch (...) {
        }
        ::_exit(code);
    }
    int status = 0;
    // Minus one keeps a failed fork or a child killed by a signal apart from the codes 0 to 2.
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

TEST(FileLockTests, aHeldLockIsBusyInThisProcessAndInAnotherUntilReleased) {
    ScratchDirectory scratch;
    const auto path = scratch / "writer.lock";
    auto lock = FileLock::tryAcquire(path);
    ASSERT_TRUE(lock);
    EXPECT_TRUE(lock->held());
    EXPECT_EQ(lock->status().permissions(), 0600U);

    // flock ties a lock to the open file, so a second open of the path conflicts even within one
    // process.
    EXPECT_FALSE(FileLock::tryAcquire(path));
    EXPECT_EQ(lockInChild(path), 0);

    lock->release();
    EXPECT_FALSE(lock->held());
    EXPECT_EQ(lockInChild(path), 1);
    {
        auto again = FileLock::tryAcquire(path);
        EXPECT_TRUE(again);
    }
    // Destruction released it.
    EXPECT_TRUE(FileLock::tryAcquire(path));
}

TEST(FileLockTests, aLockFileBehindASymbolicLinkIsRefused) {
    ScratchDirectory scratch;
    ASSERT_EQ(::symlink("target.lock", (scratch / "writer.lock").c_str()), 0);
    try {
        FileLock::tryAcquire(scratch / "writer.lock");
        FAIL() << "no error";
    } catch (const posix::PosixError& error) {
        EXPECT_EQ(error.errorNumber(), ELOOP);
    }
}

TEST(FileLockTests, flockFailuresCarryTheirErrno) {
    ScratchDirectory scratch;
    testing::SystemCallFaultInjector fault(posix::SystemCall::flock, ENOLCK);
    try {
        FileLock::tryAcquire(scratch / "writer.lock");
        FAIL() << "no error";
    } catch (const posix::PosixError& error) {
        EXPECT_EQ(error.errorNumber(), ENOLCK);
        EXPECT_EQ(error.call(), posix::SystemCall::flock);
    }
}

}  // namespace
}  // namespace sorvanti
