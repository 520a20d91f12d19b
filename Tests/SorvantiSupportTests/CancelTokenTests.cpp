/*
 * Checks that cancelling a source reaches its tokens and their copies, and that it ends a sleep in
 * another thread early.
 */
#include "SorvantiSupport/CancelToken.h"

#include <future>
#include <limits>
#include <thread>

#include <gtest/gtest.h>

#include "SorvantiSupport/Error.h"

namespace sorvanti {
namespace {

// The exception thrown in the sleeping thread is stored in the future and rethrown by get().
// Without the wake-up, get() would block for the full hour.
TEST(CancelTokenTests, aLongSleepEndsWithCancellationWhenCancelled) {
    CancelSource source;
    std::promise<void> started;
    auto running = started.get_future();
    auto sleeper = std::async(std::launch::async, [&, token = source.token()] {
        started.set_value();
        sleepFor(3600.0, token);
    });
    running.wait();
    EXPECT_TRUE(source.cancel());
    // Only the call that actually cancels returns true.
    EXPECT_FALSE(source.cancel());
    EXPECT_THROW(sleeper.get(), CancellationError);

    CancelSource forever;
    auto infinite = std::async(std::launch::async, [token = forever.token()] {
        sleepFor(std::numeric_limits<double>::infinity(), token);
    });
    forever.cancel();
    EXPECT_THROW(infinite.get(), CancellationError);
}

TEST(CancelTokenTests, tokensReportTheirSourceAndShortSleepsReturn) {
    CancelToken never;
    EXPECT_FALSE(never.isCancelled());
    EXPECT_NO_THROW(never.throwIfCancelled());
    EXPECT_NO_THROW(sleepFor(0.001, never));
    // Negative and NaN durations return without an error, like a finished sleep.
    EXPECT_NO_THROW(sleepFor(-1.0, never));
    EXPECT_NO_THROW(sleepFor(std::numeric_limits<double>::quiet_NaN(), never));

    CancelSource source;
    CancelToken token = source.token();
    CancelToken copy = token;
    EXPECT_FALSE(copy.isCancelled());
    source.cancel();
    EXPECT_TRUE(source.isCancelled());
    EXPECT_TRUE(copy.isCancelled());
    EXPECT_THROW(copy.throwIfCancelled(), CancellationError);
    // Even a sleep of zero length checks the token.
    EXPECT_THROW(sleepFor(0.0, copy), CancellationError);
}

}  // namespace
}  // namespace sorvanti
