/*
 * Writes an unchanged package of each of three kinds and loads it back with the ID returned by the
 * write, which shows that fixtures and loaders agree before finer tests rely on them. The blocks
 * share one scratch directory but use separate subdirectories.
 */
#include <gtest/gtest.h>

#include "Fixtures/CompletePackageFixtures.h"
#include "Fixtures/ScratchDirectory.h"
#include "SorvantiAudio/Packages/PreparedCompactCompleteRelease.h"
#include "SorvantiAudio/Packages/PreparedCompleteHotelRelease.h"

namespace sorvanti {
namespace {

TEST(PackageSmoke, LoadsAll) {
    testing::ScratchDirectory scratch{"package-smoke"};
    {
        fixtures::CompletePackage package;
        const std::string id = package.write(scratch / "complete");
        const auto loaded = PreparedCompleteHotelRelease::load(scratch / "complete", id, package.hotelID);
        EXPECT_EQ(loaded.releaseID(), id);
    }
    {
        fixtures::CompactBGMPackage package;
        const std::string id = package.write(scratch / "bgm");
        const auto loaded = PreparedCompactHotelRelease::load(scratch / "bgm", id, package.hotelID);
        EXPECT_EQ(loaded.releaseID(), id);
    }
    {
        fixtures::CompactCompletePackage package;
        const std::string id = package.write(scratch / "cc");
        // The hotel ID comes from the package's music half. This block checks the number of loaded
        // rules instead of the ID.
        const auto loaded = PreparedCompactCompleteRelease::load(scratch / "cc", id, package.bgm.hotelID);
        EXPECT_EQ(loaded.rules().size(), 3u);
    }
}

}  // namespace
}  // namespace sorvanti
