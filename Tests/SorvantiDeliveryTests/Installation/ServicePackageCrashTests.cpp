// A package writer killed at a call of the file layer, then run again as the next preparation
// would: the second run must complete a package that verifies, whatever the first left behind.
// The kill points are spread evenly over every call a whole write makes; SORVANTI_CRASH_TRIALS
// sets how many (default 32, every call when it asks for at least as many).
#include "Fixtures/CrashTrials.h"
#include "SorvantiDelivery/Installation/ServicePackage.h"

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "Fixtures/ServicePackageFixtures.h"
#include "Fixtures/SystemCallFaultInjector.h"
#include "InstallationTestSupport.h"

namespace sorvanti::installation {
namespace {

int crashTrials() { return static_cast<int>(testing::environmentNumber("SORVANTI_CRASH_TRIALS", 32)); }

// Writes a package into the site's staging directory, dying (as if killed) just before the
// file layer call numbered `killAt`; gives the number of calls made when it was not killed.
int writeInChild(const testing::PackageSite& site, int killAt) {
    const pid_t child = ::fork();
    if (child == 0) {
        std::atomic<int> calls{0};
        testing::ScopedSystemCallHook hook([&](posix::SystemCall, std::string_view) {
            if (calls.fetch_add(1) == killAt) ::_exit(9);
            return 0;
        });
        try {
            site.writeInto(site.staging);
        } catch (...) {
            ::_exit(2);
        }
        ::_exit(0);
    }
    int status = 0;
    EXPECT_EQ(::waitpid(child, &status, 0), child);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(ServicePackageCrashTests, aRunAfterAKillCompletesThePackage) {
    // How many calls a whole write makes.
    int total = 0;
    {
        testing::PackageSite counting;
        testing::ScopedSystemCallHook hook([&](posix::SystemCall, std::string_view) {
            ++total;
            return 0;
        });
        counting.writeInto(counting.staging);
    }
    ASSERT_GT(total, 20);
    const int trials = std::min(crashTrials(), total);
    std::set<std::string> leftBehind;
    for (int trial = 0; trial < trials; ++trial) {
        const int killAt = static_cast<int>(static_cast<long long>(trial) * total / trials);
        testing::PackageSite site;
        ASSERT_EQ(writeInChild(site, killAt), 9) << "call " << killAt;
        if (std::filesystem::exists(site.staging)) {
            for (const std::string& name : testing::entriesOf(site.staging)) {
                if (name.starts_with(".prepare-")) leftBehind.insert(name);
            }
        }
        Bytes manifest;
        EXPECT_EQ(testing::outcomeOf([&] { manifest = site.writeInto(site.staging); }), testing::outcomes::ok) << "call " << killAt;
        EXPECT_EQ(testing::outcomeOf([&] { verifyPackage(site.staging, digest(manifest)); }), testing::outcomes::ok)
            << "call " << killAt;
    }
    // The kills did land inside publications.
    EXPECT_FALSE(leftBehind.empty());
}

}  // namespace
}  // namespace sorvanti::installation
