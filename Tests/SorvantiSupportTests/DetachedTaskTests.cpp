/*
 * Starts tasks on detached threads and looks from inside them at the thread name and nice value
 * they received, then confirms that the calling thread kept its own nice value.
 */
#include "SorvantiSupport/DetachedTask.h"

#include <algorithm>
#include <cerrno>
#include <future>
#include <memory>
#include <string>
#include <utility>

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace sorvanti {
namespace {

struct Seen {
    std::string name;
    int nice = 0;
};

Seen runAndObserve(std::string label, TaskPriority priority) {
    // Shared: the detached thread may still be leaving set_value when the caller returns.
    auto promise = std::make_shared<std::promise<Seen>>();
    auto future = promise->get_future();
    startDetachedTask(std::move(label), priority, [promise] {
        // Fits the Linux limit of fifteen characters and a terminator; a longer label has to be
        // cut before it is set, since pthread_setname_np rejects it whole.
        char name[16] = {};
        (void)::pthread_getname_np(::pthread_self(), name, sizeof name);
        errno = 0;
        const int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
        promise->set_value(Seen{name, nice});
    });
    return future.get();
}

TEST(DetachedTaskTests, runsOnANamedThreadAtLoweredPriorityWithoutTouchingTheCaller) {
    errno = 0;
    const int callerNice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));

    Seen utility = runAndObserve("sorvanti.release-download", TaskPriority::utility);
    EXPECT_EQ(utility.name, "sorvanti.releas");
    // The expected value is never below the caller's: a caller at 0 gives 10, one already at 15
    // stays at 15.
    EXPECT_EQ(utility.nice, std::max(callerNice, 10));

    Seen background = runAndObserve("sorvanti.journal-collection", TaskPriority::background);
    EXPECT_EQ(background.nice, 19);

    EXPECT_EQ(::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())), callerNice);
}

}  // namespace
}  // namespace sorvanti
