/*
 * Tests the lock file that allows one owner at a time, and the handing of a held lock to a worker
 * process. ForeignHolder supplies a competing process, and codeOf turns each refusal into a code.
 * For the handover the parent keeps its Lease while the child receives the same descriptor, named
 * by an environment variable that takeInheritedLeaseDescriptor reads and removes. That variable
 * belongs to the whole process, so the test that sets it also leaves it unset.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include "SorvantiStartup/ChildRunner.h"
#include "SorvantiStartup/Lease.h"
#include "FailureCode.h"
#include "TemporaryDirectory.h"

namespace sorvanti {
namespace {

using testing::TemporaryDirectory;

using testing::codeOf;

// Another process holding the lock until destroyed.
class ForeignHolder {
public:
    // Returns once the child has reported through the ready pipe, so locked is settled before a
    // test goes on. The child then blocks on the release pipe and keeps its lock.
    explicit ForeignHolder(const std::string& path) {
        int ready[2];
        if (::pipe(ready) != 0 || ::pipe(release_) != 0) throw std::runtime_error("pipe");
        pid_ = ::fork();
        // The child has to close its copy of the release pipe's write end. While it held one, its
        // own read would never see end of file, and the destructor would wait forever.
        if (pid_ == 0) {
            ::close(release_[1]);
            int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0600);
            // LOCK_NB reports a taken lock at once instead of waiting. A failed open gives
            // descriptor -1, on which flock fails too, so '0' covers both.
            char byte = ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? '1' : '0';
            (void)!::write(ready[1], &byte, 1);
            (void)!::read(release_[0], &byte, 1);
            ::_exit(0);
        }
        ::close(release_[0]);
        char byte = 0;
        (void)!::read(ready[0], &byte, 1);
        ::close(ready[0]);
        ::close(ready[1]);
        locked = byte == '1';
    }
    // Closing the write end wakes the child with end of file and it exits, which drops its lock.
    // Waiting for that exit ensures the lock is free when the destructor returns.
    ~ForeignHolder() {
        ::close(release_[1]);
        ::waitpid(pid_, nullptr, 0);
    }
    // Tests must check this first; without the child's lock, a later "owner_busy" would prove
    // nothing.
    bool locked = false;

private:
    pid_t pid_ = -1;
    int release_[2] = {-1, -1};
};

TEST(Lease, AnotherHolderMakesItBusyUntilReleased) {
    TemporaryDirectory dir;
    std::string path = dir / "player.lock";
    {
        ForeignHolder holder(path);
        ASSERT_TRUE(holder.locked);
        EXPECT_EQ(codeOf([&] { Lease lease(path); }), "owner_busy");
    }
    {
        Lease lease(path);
        // Matches the rule for the lease variable, which refuses descriptors 0 to 2.
        EXPECT_GE(lease.fd, 3);
        EXPECT_EQ(::fcntl(lease.fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
        // An flock lock belongs to the open file, not to the process, so a second open in this
        // same process is refused too.
        EXPECT_EQ(codeOf([&] { Lease second(path); }), "owner_busy");
    }
    EXPECT_EQ(codeOf([&] { Lease again(path); }), "ok");
    // The file outlives its holders: release drops the lock but leaves the path in place.
    struct stat record {};
    ASSERT_EQ(::stat(path.c_str(), &record), 0);
    EXPECT_EQ(record.st_mode & 0777, 0600u);
}

TEST(Lease, RefusesUnsafeLockFiles) {
    TemporaryDirectory dir;
    std::string shared = dir.write("shared.lock", "", 0644);
    // The hard link made next gives this file a second name, which is the reason it is refused.
    std::string linked = dir.write("linked.lock", "");
    ::link(linked.c_str(), (dir / "second.lock").c_str());
    std::string target = dir.write("target.lock", "");
    ::symlink(target.c_str(), (dir / "symlink.lock").c_str());
    // A file that others can read or that has two names gives unsafe_lock. A symlink or an absent
    // directory gives lock_unavailable instead.
    EXPECT_EQ(codeOf([&] { Lease lease(shared); }), "unsafe_lock");
    EXPECT_EQ(codeOf([&] { Lease lease(linked); }), "unsafe_lock");
    EXPECT_EQ(codeOf([&] { Lease lease(dir / "symlink.lock"); }), "lock_unavailable");
    EXPECT_EQ(codeOf([&] { Lease lease(dir / "missing/x.lock"); }), "lock_unavailable");
    // An inherited descriptor of another file is refused and closed.
    int other = ::open(target.c_str(), O_RDONLY);
    EXPECT_EQ(codeOf([&] { Lease lease(dir / "fresh.lock", other); }), "unsafe_lock");
    // F_GETFD fails on a closed descriptor, so -1 shows that the refused one was not left open.
    EXPECT_EQ(::fcntl(other, F_GETFD), -1);
}

TEST(Lease, RefusesAForeignOwnedLockFile) {
    // Giving a file to another user takes root, so an ordinary run skips this test.
    if (::getuid() != 0) GTEST_SKIP() << "chown needs root";
    TemporaryDirectory dir;
    std::string path = dir.write("foreign.lock", "");
    ASSERT_EQ(::chown(path.c_str(), 4242, 4242), 0);
    EXPECT_EQ(codeOf([&] { Lease lease(path); }), "unsafe_lock");
}

TEST(Lease, TheVariableMustBeTheExactDecimalOfADescriptorAboveTwo) {
    // 2147483648 is one more than an int can hold; its neighbour 2147483647 is accepted below.
    for (const char* value : {"2", "03", "+3", "3x", "", " 3", "-4", "2147483648", "0"}) {
        ::setenv(leaseVariable, value, 1);
        EXPECT_EQ(codeOf([] { takeInheritedLeaseDescriptor(); }), "worker_lease_required") << value;
        // A refused value stays in the environment; a successful take removes it, as the last
        // check shows.
        EXPECT_NE(::getenv(leaseVariable), nullptr);
    }
    ::unsetenv(leaseVariable);
    EXPECT_EQ(codeOf([] { takeInheritedLeaseDescriptor(); }), "worker_lease_required");
    ::setenv(leaseVariable, "2147483647", 1);
    // The number is returned although this test opened no such descriptor: the variable's text is
    // what counts here.
    EXPECT_EQ(takeInheritedLeaseDescriptor(), 2147483647);
    EXPECT_EQ(::getenv(leaseVariable), nullptr);
}

TEST(Lease, AChildAdoptsTheInheritedDescriptorWhileTheParentHoldsIt) {
    TemporaryDirectory dir;
    std::string path = dir / "player.lock";
    Lease lease(path);
    // Gives the helper the path of the lock file through the plan argument.
    std::string plan = dir.write("plan", "lease:" + path + "\n");
    ChildRunnerSeams seams;
    seams.reportDirectory = dir.path();
    ChildResult result = child(SORVANTI_HELPER_FAKEWORKER,
                               {"--worker", "--config", "c", "--maintenance-plan", plan}, lease, 5.0, seams);
    EXPECT_EQ(result.status, 0);
    J report = J::parse(result.output);
    EXPECT_EQ(*report.find("code"), J::string("adopted")) << result.output;
    // The child sees the parent's descriptor number, so the number in the variable holds in both
    // processes.
    EXPECT_EQ(*report.find("seen"), J::string(std::to_string(lease.fd)));
    EXPECT_EQ(*report.find("otherLocked"), J::boolean(false));
    EXPECT_EQ(*report.find("variableLeft"), J::boolean(false));
    // The spawn's dup2 of the descriptor onto itself cleared close-on-exec in the child only
    // (this C library's behaviour the runner relies on); the parent keeps the flag and the lock.
    EXPECT_EQ(::fcntl(lease.fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    // The child has finished by now, and its exit must not have released the parent's lock.
    EXPECT_EQ(codeOf([&] { Lease second(path); }), "owner_busy");
}

}  // namespace
}  // namespace sorvanti
