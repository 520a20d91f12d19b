/*
 * Runs a table of duration triples through the policy's constructor, which must either keep all
 * three values unchanged or throw a failure that asks for attention; each row's flag chooses which
 * of the two is checked.
 */
#include "SorvantiDelivery/Download/DevicePollingPolicy.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "SorvantiDelivery/Download/DeviceDownloadFailure.h"

namespace sorvanti {
namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double infinity = std::numeric_limits<double>::infinity();

TEST(DevicePollingPolicyTests, boundsAreInclusiveAndEverythingElseNeedsAttention) {
    struct Row {
        DevicePollingPolicy::Durations durations;
        bool valid;
    };
    // Each rejected row breaks one rule: 3601 is paired with a maximum of 86400 so that the
    // initial retry's own limit has to refuse it, while 4.5 fails for being below the initial
    // retry of 5.
    const Row rows[] = {
        {{60, 5, 300}, true},
        {{15, 5, 300}, true},
        {{1, 1, 1}, true},
        {{86400, 3600, 86400}, true},
        {{0.5, 5, 300}, false},
        {{86400.5, 5, 300}, false},
        {{60, 0.999, 300}, false},
        {{60, 3601, 86400}, false},
        {{60, 5, 4.5}, false},
        {{60, 5, 86401}, false},
        {{nan, 5, 300}, false},
        {{60, nan, 300}, false},
        {{60, 5, nan}, false},
        {{infinity, 5, 300}, false},
        {{60, -infinity, 300}, false},
        {{60, 5, infinity}, false},
    };
    for (const Row& row : rows) {
        const auto& d = row.durations;
        SCOPED_TRACE(::testing::Message() << d.interval << ", " << d.initialRetry << ", " << d.maximumRetry);
        if (row.valid) {
            DevicePollingPolicy policy(d);
            EXPECT_EQ(policy.interval(), d.interval);
            EXPECT_EQ(policy.initialRetry(), d.initialRetry);
            EXPECT_EQ(policy.maximumRetry(), d.maximumRetry);
            continue;
        }
        try {
            DevicePollingPolicy policy(d);
            // Reached only if the constructor did not throw. The failure is non-fatal, so the
            // remaining rows still run.
            ADD_FAILURE() << "accepted";
        } catch (const DeviceDownloadFailure& failure) {
            EXPECT_EQ(failure.errorCase(), DeviceDownloadFailure::Case::requiresAttention);
        }
    }
}

}  // namespace
}  // namespace sorvanti
