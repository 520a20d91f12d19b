// The real program's installation commands: only the bundle's own program may prepare, a held
// lease is reported at once, and a result is printed in the plain profile. These take this
// user's real leases, so they run one at a time with every other test that does.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "Fixtures/ProcessRun.h"
#include "Fixtures/UserLeaseTurn.h"
#include "InstallationSite.h"

namespace sorvanti {
namespace {

namespace fs = std::filesystem;

struct InstallationProgramTest : ::testing::Test {
    testing::UserLeaseTurn turn;
    testing::InstallationSite site;

    void SetUp() override { ASSERT_TRUE(turn.leasesFree()) << "another holder keeps this user's leases"; }

    testing::ProcessOutput run(const std::string& command, const std::optional<std::string>& argumentZero) const {
        testing::ProcessOptions options;
        options.argumentZero = argumentZero;
        return testing::runProcess(site.scratch.path(), SORVANTI_PROGRAM,
                                   {command, site.credentialFile.string(), site.installations, site.bundle}, options);
    }
};

TEST_F(InstallationProgramTest, aProgramThatIsNotTheBundlesOwnIsRefused) {
    // This build itself, and a copy of another bundle's program.
    testing::writeTestFile(site.scratch / "other" , "#!/bin/sh\n# another bundle's device sync\n", 0755);
    for (const std::optional<std::string>& zero :
         {std::optional<std::string>(), std::optional<std::string>((site.scratch / "other").string())}) {
        const testing::ProcessOutput output = run("--prepare-installation", zero);
        EXPECT_EQ(output.exitStatus, 1);
        EXPECT_EQ(output.out, "");
        EXPECT_EQ(output.err, "installation_preparation_invalidBundle\n");
    }
    EXPECT_FALSE(fs::exists(site.installations));
}

TEST_F(InstallationProgramTest, aHeldLeaseIsOwnerBusyAndAFreeOnePrintsTheResult) {
    {
        const installation::Lease service("service");
        const testing::ProcessOutput busy = run("--prepare-installation", site.ownProgram);
        EXPECT_EQ(busy.exitStatus, 1);
        EXPECT_EQ(busy.out, "");
        EXPECT_EQ(busy.err, "installation_preparation_ownerBusy\n");
    }
    const testing::ProcessOutput output = run("--prepare-installation-and-report", site.ownProgram);
    EXPECT_EQ(output.exitStatus, 0) << output.err;
    EXPECT_EQ(output.err, "");
    const JsonObjectReader result = JsonObjectReader::parse(output.out);
    EXPECT_EQ(result.string("state"), "waitingForCompleteRelease");
    EXPECT_EQ(result.object("handoff").int64("planVersion"), 1);
    // The plain profile escapes every "/".
    EXPECT_NE(output.out.find("\"siteRoot\":\"" + std::string("\\/")), std::string::npos) << output.out;
    EXPECT_TRUE(output.out.ends_with("}\n"));
}

}  // namespace
}  // namespace sorvanti
