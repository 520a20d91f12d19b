/*
 * Exercises the lock file that lets one holder at a time own an installation role: who is refused
 * while it is held, which files are not accepted as a lock, and how a failing lock call is
 * reported. Contenders are tried in the same process, in a forked child, and through the
 * launcher's own sorvanti::Lease, which has to exclude this one on the same file. A lease is taken
 * by constructing it and given back by destroying it, so scopes set the order of events. Refusals
 * are compared as outcome text in the same process and as an exit status from a child.
 */
#include "SorvantiDelivery/Installation/InstallationFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "Fixtures/ScratchDirectory.h"
#include "Fixtures/SystemCallFaultInjector.h"
#include "InstallationTestSupport.h"
#include "SorvantiStartup/Failure.h"
#include "SorvantiStartup/Lease.h"

namespace sorvanti::installation {
namespace {

using testing::modeOf;
using testing::outcomeOf;
using testing::ScratchDirectory;
using testing::writeTestFile;
namespace fs = std::filesystem;

using namespace testing::outcomes;

// Runs `attempt` in a child process and returns its exit status: 0 taken, 1 busy, 2 unsafe,
// 3 anything else.
int inChild(const std::function<void()>& attempt) {
    // The child works on a copy of the parent's memory, so its result can come back through the
    // exit status alone; a failed EXPECT inside attempt would not reach the parent's test result.
    const pid_t child = ::fork();
    if (child == 0) {
        // Stays 3 when something other than an InstallationError is thrown. Nothing may escape the
        // try, or the child would unwind into its copy of the test runner; _exit likewise leaves
        // without running the destructors of objects copied from the parent.
        int code = 3;
        try {
            attempt();
            code = 0;
        } catch (const InstallationError& error) {
            code = error.errorCase() == InstallationError::Case::ownerBusy    ? 1
                   : error.errorCase() == InstallationError::Case::unsafePath ? 2
                                                                               : 3;
        } catch (...) {
        }
        ::_exit(code);
    }
    int status = 0;
    EXPECT_EQ(::waitpid(child, &status, 0), child);
    // A child ended by a signal gives -1, which matches none of the expected statuses.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(InstallationLeaseTests, leasesAreTheLauncherAndPlayerLockFiles) {
    // Both classes must arrive at the same path, otherwise each would lock a file of its own and
    // neither would keep the other out.
    EXPECT_EQ(Lease::path("service"), sorvanti::Lease::servicePath());
    EXPECT_EQ(Lease::path("player"), sorvanti::Lease::globalPath());
    EXPECT_EQ(Lease::path("service", "/x"), "/x/sorvanti-service-" + std::to_string(::getuid()) + ".lock");
}

TEST(InstallationLeaseTests, aHeldLeaseRefusesEveryOtherHolderUntilReleased) {
    ScratchDirectory scratch;
    const std::string directory = scratch.path();
    // Optional so that the lease can be given up in the middle of the test with reset.
    std::optional<Lease> held;
    held.emplace("service", directory);
    EXPECT_GE(held->fd(), 3);
    EXPECT_EQ(modeOf(Lease::path("service", directory)), 0600U);

    // A second attempt in the same process must fail too: flock ties the lock to the opened file,
    // not to the process, so opening the file again makes a rival.
    EXPECT_EQ(outcomeOf([&] { Lease second("service", directory); }), ownerBusy);
    EXPECT_EQ(inChild([&] { Lease other("service", directory); }), 1);
    // The launcher's lease on the same file is kept out as well, and keeps this one out.
    EXPECT_THROW(sorvanti::Lease(Lease::path("service", directory)), Failure);
    // The other role has its own lock file and is not affected by the held one.
    EXPECT_EQ(outcomeOf([&] { Lease player("player", directory); }), ok);

    held.reset();
    // The child's lease ends with its process at the latest, so the file is free again for the
    // launcher below.
    EXPECT_EQ(inChild([&] { Lease other("service", directory); }), 0);
    {
        sorvanti::Lease launcher(Lease::path("service", directory));
        EXPECT_EQ(outcomeOf([&] { Lease blocked("service", directory); }), ownerBusy);
    }
    EXPECT_EQ(outcomeOf([&] { Lease again("service", directory); }), ok);
}

TEST(InstallationLeaseTests, anUnsafeLockFileIsRefused) {
    const struct {
        const char* name;
        std::function<void(const std::string& path)> build;
        // Giving a file to another user takes privileges; without them the case is skipped, not
        // failed.
        bool needsRoot;
    } cases[] = {
        {"mode 0644", [](const std::string& path) { writeTestFile(path, "", 0644); }, false},
        {"symbolic link",
         [](const std::string& path) {
             // The link leads to an existing file, so the refusal is not about a dangling target.
             writeTestFile(path + ".real", "");
             fs::create_symlink(path + ".real", path);
         },
         false},
        {"two links",
         [](const std::string& path) {
             writeTestFile(path, "");
             fs::create_hard_link(path, path + ".second");
         },
         false},
        {"a directory", [](const std::string& path) { fs::create_directory(path); }, false},
        {"another user's",
         [](const std::string& path) {
             writeTestFile(path, "");
             // A group of -1 leaves the group as it is, so the owner is all that changes.
             ASSERT_EQ(::chown(path.c_str(), testing::foreignUser, static_cast<gid_t>(-1)), 0);
         },
         true},
    };
    for (const auto& entry : cases) {
        if (entry.needsRoot && !testing::canChangeOwners()) continue;
        ScratchDirectory scratch;
        entry.build(Lease::path("service", scratch.path().string()));
        EXPECT_EQ(outcomeOf([&] { Lease lease("service", scratch.path().string()); }), unsafePath) << entry.name;
    }
}

TEST(InstallationLeaseTests, aLeaseNeverSitsOnAStandardDescriptor) {
    ScratchDirectory scratch;
    const std::string directory = scratch.path();
    // With descriptor 0 closed, the next open gets the lowest free number, 0, and the lease must
    // refuse it as unsafe (status 2). Done in a child so that the test process keeps its standard
    // input.
    EXPECT_EQ(inChild([&] {
                  ::close(STDIN_FILENO);
                  Lease lease("service", directory);
              }),
              2);
    // The refused descriptor was closed: the lock is free for the next holder.
    EXPECT_EQ(outcomeOf([&] { Lease lease("service", directory); }), ok);
}

TEST(InstallationLeaseTests, aFailingLockCallIsReportedBusy) {
    ScratchDirectory scratch;
    // ENOLCK means that no lock could be provided, not that somebody holds the file, yet the
    // caller sees the same ownerBusy. The fault is set before the lease is constructed, as the
    // lock is taken there.
    testing::SystemCallFaultInjector fault(posix::SystemCall::flock, ENOLCK);
    EXPECT_EQ(outcomeOf([&] { Lease lease("service", scratch.path().string()); }), ownerBusy);
}

}  // namespace
}  // namespace sorvanti::installation
