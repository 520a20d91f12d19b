#include <gtest/gtest.h>

#include <csignal>

#include <unistd.h>

#include "Fixtures/ProcessRun.h"
#include "SorvantiPlayer/PlayerSignals.h"

namespace sorvanti {
namespace {

// The signals go to the whole process, as a service manager sends them; the watcher takes them
// and the process goes on.
TEST(PlayerSignals, TermAndIntBecomeAStopRequestThatStays) {
    for (int number : {SIGTERM, SIGINT}) {
        PlayerSignals signals;
        EXPECT_FALSE(signals.requested());
        ASSERT_EQ(::kill(::getpid(), number), 0);
        EXPECT_TRUE(testing::eventually([&] { return signals.requested(); })) << number;
        ASSERT_EQ(::kill(::getpid(), number), 0);
        EXPECT_TRUE(signals.requested());
    }
}

TEST(PlayerSignals, WithoutAWatcherOnlyRequestSetsTheFlag) {
    PlayerSignals signals(PlayerSignals::Watching::none);
    EXPECT_FALSE(signals.requested());
    signals.request();
    signals.request();
    EXPECT_TRUE(signals.requested());
}

}  // namespace
}  // namespace sorvanti
