#include <gtest/gtest.h>

#include <csignal>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <thread>

#include "Fixtures/CrashTrials.h"
#include "Fixtures/ScratchDirectory.h"
#include "Fixtures/VaultFixture.h"
#include "PreparationSupport.h"
#include "ProgramRun.h"
#include "SorvantiSupport/Sha256.h"
#include "TemporaryDirectory.h"

namespace sorvanti {
namespace {

using testing::contentDigest;
using testing::ProgramRun;
using testing::readTestFile;
using testing::RetentionLaneFixture;
using testing::TemporaryDirectory;
using testing::userVersion;

int trials() { return static_cast<int>(testing::environmentNumber("SORVANTI_CRASH_TRIALS", 24)); }

// What a killed run may leave: the journal untouched, a transaction in flight (a rollback journal
// beside it) or the committed schema 2 with the same content; in the vault only whole files under
// their final names, each with one name, and never a temporary file. Returns the state's name.
std::string checkKilledState(const Lane& lane, const std::string& pristine, const J& digest) {
    const std::string backup = "schema1-" + Sha256::hex(pristine) + ".sqlite";
    for (const auto& entry : std::filesystem::directory_iterator(lane.vault)) {
        const std::string name = entry.path().filename();
        struct stat record {};
        ::lstat(entry.path().c_str(), &record);
        EXPECT_EQ(record.st_nlink, 1u) << name;
        EXPECT_TRUE(name == "archive.lock" || name == backup || name == "schema1-backup.json" ||
                    name == "schema-preparation.json")
            << name;
        if (name == backup) {
            EXPECT_EQ(readTestFile(entry.path()), pristine);
        } else if (name.ends_with(".json")) {
            EXPECT_TRUE(J::parse(readTestFile(entry.path())).isObject()) << name;
        }
    }
    const std::string path = lane.databasePath();
    if (std::filesystem::exists(path + "-journal")) return "transaction in flight";
    if (readTestFile(path) == pristine) return "journal untouched";
    EXPECT_EQ(userVersion(path), 2);
    EXPECT_EQ(contentDigest(path), digest);
    return "committed";
}

// SIGKILL at random moments of a migration, many times: the next run always finishes it, and the
// journal ends at schema 2 with the content it had, its backup and both records in the vault.
TEST(MigrationCrash, EveryInterruptedMigrationConverges) {
    TemporaryDirectory outputs;
    testing::ScratchDirectory scratch{"sorvanti-migration-crash"};
    RetentionLaneFixture fixture{scratch.path()};
    fixture.journal.append(400);
    const Lane& lane = fixture.lane;
    const auto files = testing::writeRetentionPlan(scratch.path(), {&lane});
    const std::vector<std::string> words = {files.configuration, files.plan};
    const std::string path = lane.databasePath();
    const std::string pristine = readTestFile(path);
    const J digest = contentDigest(path);

    const auto reset = [&] {
        std::filesystem::remove_all(lane.vault);
        ::mkdir(lane.vault.c_str(), 0700);
        std::filesystem::remove(path + "-journal");
        testing::writeTestFile(path, pristine);
    };
    const auto finish = [&](const std::string& state) {
        const auto output = ProgramRun(outputs, words, std::nullopt, SORVANTI_HELPER_RETENTIONMIGRATION).wait();
        ASSERT_EQ(output.exitStatus, 0) << state << ": " << output.err;
        const J result = J::parse(output.out.substr(0, output.out.size() - 1));
        EXPECT_TRUE(*result.find("state") == J::string("prepared") || *result.find("state") == J::string("alreadySchema2"))
            << output.out;
        EXPECT_FALSE(std::filesystem::exists(path + "-journal")) << state;
        EXPECT_EQ(userVersion(path), 2) << state;
        EXPECT_EQ(contentDigest(path), digest) << state;
        const J prepared = J::parse(readTestFile(lane.vault + "/schema-preparation.json"));
        EXPECT_EQ(*prepared.find("beforeSHA256"), J::string(Sha256::hex(pristine))) << state;
        EXPECT_EQ(*prepared.find("afterSHA256"), J::string(Sha256::hex(readTestFile(path)))) << state;
        EXPECT_EQ(*prepared.find("original"), digest) << state;
    };

    // The kills are spread over the span from the moment the lane's vault lock appears (lane
    // access has begun) to the end of a whole run.
    const std::string lock = lane.vault + "/archive.lock";
    const auto laneAccessBegins = [&] {
        for (int i = 0; i < 60000 && !std::filesystem::exists(lock); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return std::filesystem::exists(lock);
    };
    std::chrono::microseconds span{};
    {
        ProgramRun run(outputs, words, std::nullopt, SORVANTI_HELPER_RETENTIONMIGRATION);
        ASSERT_TRUE(laneAccessBegins());
        const auto begun = std::chrono::steady_clock::now();
        run.wait();
        span = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - begun);
        finish("uninterrupted");
    }

    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<std::int64_t> delay(0, span.count());
    std::map<std::string, int> seen;
    for (int trial = 0; trial < trials() && !HasFailure(); ++trial) {
        reset();
        ProgramRun run(outputs, words, std::nullopt, SORVANTI_HELPER_RETENTIONMIGRATION);
        if (laneAccessBegins()) {
            std::this_thread::sleep_for(std::chrono::microseconds(delay(random)));
            ::kill(run.pid(), SIGKILL);
        }
        run.wait();
        const std::string state = checkKilledState(lane, pristine, digest);
        ++seen[state];
        finish(state);
    }
    std::cout << "kills spread over " << span.count() / 1000 << " ms\n";
    for (const auto& [state, count] : seen) std::cout << state << ": " << count << "\n";
}

}  // namespace
}  // namespace sorvanti
