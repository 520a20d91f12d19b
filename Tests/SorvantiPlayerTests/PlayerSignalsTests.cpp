#include <gtest/gtest.h>

#include <csignal>

#include <unistd.h>

#include "Fixtures/ProcessRun.h"
#include "SorvantiPlayer/PlayerSignals.h"

namespace sorvanti {
namespace {

// Whether a stop signal sent to this process waits, not yet taken by a watcher (this thread
// holds both signals once a watcher was made).
bool stopPending() {
    sigset_t pending;
    sigemptyset(&pending);
    ::sigpending(&pending);
    return sigismember(&pending, SIGTERM) == 1 || sigismember(&pending, SIGINT) == 1;
}

// The signals go to the whole process, as a service manager sends them; the watcher takes them
// and the process goes on. Each watcher takes both of its signals before it goes, so none is
// left for the next one, whenever the watcher gets to run.
TEST(PlayerSignals, TermAndIntBecomeAStopRequestThatStays) {
    for (int number : {SIGTERM, SIGINT}) {
        ASSERT_FALSE(stopPending()) << number;
        PlayerSignals signals;
        EXPECT_FALSE(signals.requested());
        ASSERT_EQ(::kill(::getpid(), number), 0);
        EXPECT_TRUE(testing::eventually([&] { return signals.requested(); })) << number;
        ASSERT_EQ(::kill(::getpid(), number), 0);
        EXPECT_TRUE(testing::eventually([] { return !stopPending(); })) << number;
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
