#include <gtest/gtest.h>

#include "Fixtures/ScratchDirectory.h"
#include "Fixtures/VaultFixture.h"
#include "SorvantiStartup/MaintenancePlan.h"

namespace sorvanti {
namespace {

// The retention fixtures stand in for the plan reader: their lanes must be the ones it builds.
TEST(RetentionFixtureTest, LanesAreThoseOfTheWrittenPlan) {
    testing::ScratchDirectory scratch{"sorvanti-retention-fixture"};
    testing::RetentionLaneFixture song{scratch.path(), "song"};
    testing::RetentionLaneFixture chime{scratch.path(), "chime"};
    const auto files = testing::writeRetentionPlan(scratch.path(), {&song.lane, &chime.lane});
    EXPECT_EQ(planLanes(files.plan, configuration(files.configuration)), (std::vector<Lane>{song.lane, chime.lane}));
}

}  // namespace
}  // namespace sorvanti
