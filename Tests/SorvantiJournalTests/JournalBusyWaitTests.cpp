#include <gtest/gtest.h>

#include <stdexcept>

#include "Fixtures/HeldSleep.h"
#include "SorvantiJournal/JournalBusyWait.h"

namespace sorvanti {
namespace {

TEST(JournalBusyWaitTest, OnlyBusyAndLockedStorageErrorsAreWaits) {
    struct Case {
        std::exception_ptr error;
        bool busy;
    };
    const auto storage = [](std::int32_t code) { return std::make_exception_ptr(JournalError::makeStorage(code)); };
    const std::vector<Case> cases = {
        {storage(5), true},
        {storage(6), true},
        {storage(261), true},  // busy recovery
        {storage(517), true},  // busy snapshot
        {storage(262), true},  // locked shared cache
        {storage(10), false},
        {storage(11), false},
        {storage(14), false},
        {std::make_exception_ptr(JournalError(JournalError::Case::capacityReached)), false},
        {std::make_exception_ptr(JournalError(JournalError::Case::alreadyOpen)), false},
        {std::make_exception_ptr(std::runtime_error("storage(5)")), false},
        {nullptr, false},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(JournalBusyWait::isBusy(cases[i].error), cases[i].busy) << i;
    }
}

// run() repeats the attempt after each busy refusal and returns its result; any other error
// passes at once; once stopped, a busy refusal passes on without a pause.
TEST(JournalBusyWaitTest, RunRepeatsBusyAttemptsUntilTheyEndOrTheWaitIsStopped) {
    const auto sleep = testing::HeldSleep::make();
    JournalBusyWait wait(sleep->function());
    int attempts = 0;
    EXPECT_EQ(wait.run([&] {
        if (++attempts <= 3) throw JournalError::makeStorage(attempts == 2 ? 6 : 5);
        return attempts;
    }),
              4);
    EXPECT_EQ(sleep->durations(), std::vector<double>(3, JournalBusyWait::pauseSeconds));

    attempts = 0;
    EXPECT_THROW(wait.run([&] {
        ++attempts;
        throw JournalError::makeStorage(10);
    }),
                 JournalError);
    EXPECT_EQ(attempts, 1);
    EXPECT_EQ(sleep->calls(), 3);

    // A stop ends a pause under way: the refusal after it is the outcome.
    sleep->hold();
    sleep->onSleep([&](int) { wait.stop(); });
    attempts = 0;
    try {
        wait.run([&]() -> int {
            ++attempts;
            throw JournalError::makeStorage(5);
        });
        ADD_FAILURE() << "no error";
    } catch (const JournalError& error) {
        EXPECT_EQ(error, JournalError::makeStorage(5));
    }
    EXPECT_EQ(attempts, 1);
    EXPECT_TRUE(wait.stopped());
    EXPECT_FALSE(wait.pause());
    EXPECT_EQ(sleep->calls(), 4);
}

}  // namespace
}  // namespace sorvanti
