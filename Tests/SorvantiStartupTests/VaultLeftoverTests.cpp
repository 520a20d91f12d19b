// A run killed between writing and renaming a vault document leaves its ".startup-" temporary.
// Every later run that writes the vault under its lock removes it before it looks at the vault,
// and only it; the request mode only reads, so it leaves it.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "Fixtures/ScratchDirectory.h"
#include "Fixtures/VaultFixture.h"
#include "PreparationSupport.h"
#include "SorvantiStartup/Preparation.h"
#include "SorvantiStartup/PrivateFiles.h"
#include "SorvantiSupport/FileSystem.h"

namespace sorvanti {
namespace {

using testing::readTestFile;
using testing::RetentionLaneFixture;
using testing::statOf;

// Vault entries that are not a publication temporary, though close to one: each stays as it is.
const std::vector<std::string> otherNames = {".startup-abc12", ".startup-abc1234", ".startup-ab_12c",
                                             "startup-abc123", ".startup-abc123.json", ".prepare-Ab12Cd",
                                             ".restore-Ab12Cd"};

// As a killed run leaves it: mkstemp's name beside the target, part of the document written.
std::string leaveTemporary(const std::string& vault) {
    posix::TemporaryFile left = posix::createTemporaryFile(vault + "/" + std::string(publicationTemporaryPrefix));
    posix::writeAll(left.descriptor.get(), "{\"sche", 6);
    return left.path.string();
}

struct LaneSite {
    testing::ScratchDirectory scratch{"sorvanti-vault-leftovers"};
    RetentionLaneFixture song{scratch.path()};

    const Lane& lane() const { return song.lane; }
    std::string bundleWith(const J& reply) const {
        const J request = testing::retentionLaneRequest(song.lane.binding, song.journal.sourceKey(),
                                                        song.journal.anchor(), 0);
        const std::string path = (scratch / "bundle.json").string();
        testing::writeTestFile(path, testing::retentionResponseBundle(testing::retentionRequest({request}),
                                                                      {testing::BundleLane{"song", reply}})
                                         .text());
        return path;
    }
};

TEST(VaultLeftovers, EveryRunThatWritesTheVaultRemovesAKilledRunsTemporaryAndNothingElse) {
    struct Run {
        const char* name;
        std::function<void(LaneSite&)> prepare;           // the lane as the run finds it
        std::function<std::string(LaneSite&)> run;        // the run; its result's state
        std::string state;
        bool removes;
    };
    const auto stateOf = [](const J& result) { return *result.find("state")->asString(); };
    const Run runs[] = {
        {"preparation request", [](LaneSite& site) { site.song.journal.append(70); },
         [](LaneSite& site) { return *preparationRequest({site.lane()}).find("kind")->asString(); },
         "retentionPreparationRequest", false},
        {"reply import", [](LaneSite& site) { site.song.journal.append(70); },
         [&](LaneSite& site) {
             return stateOf(prepareRetention({site.lane()}, site.bundleWith(site.song.reply(1, 64))));
         },
         "prepared", true},
        {"restore",
         [](LaneSite& site) {
             site.song.journal.append(50);
             testing::migrateLane(site.lane());
         },
         [&](LaneSite& site) { return stateOf(restorePreparation({site.lane()})); }, "restored", true},
        {"maintenance",
         [](LaneSite& site) {
             site.song.journal.append(128, 600);
             site.song.archive(1, 64);
             site.song.archive(65, 128);
             site.song.journal.migrateToSchema2();
         },
         [&](LaneSite& site) { return stateOf(site.lane().maintain()); }, "batchBudgetReached", true},
    };
    for (const Run& r : runs) {
        LaneSite site;
        r.prepare(site);
        const std::string& vault = site.lane().vault;
        std::vector<ino_t> inodes;
        for (const std::string& name : otherNames) {
            testing::writeTestFile(vault + "/" + name, name);
            inodes.push_back(statOf(vault + "/" + name).st_ino);
        }
        const std::string left = leaveTemporary(vault);

        EXPECT_EQ(r.run(site), r.state) << r.name;
        EXPECT_EQ(std::filesystem::exists(left), !r.removes) << r.name;
        for (std::size_t i = 0; i < otherNames.size(); ++i) {
            const std::string path = vault + "/" + otherNames[i];
            ASSERT_TRUE(std::filesystem::exists(path)) << r.name << ": " << otherNames[i];
            EXPECT_EQ(readTestFile(path), otherNames[i]) << r.name;
            EXPECT_EQ(statOf(path).st_ino, inodes[i]) << r.name;
        }
    }
}

}  // namespace
}  // namespace sorvanti
