#include <gtest/gtest.h>

#include <csignal>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "Fixtures/CrashTrials.h"
#include "Fixtures/ScratchDirectory.h"
#include "Fixtures/VaultFixture.h"
#include "PreparationSupport.h"
#include "ProgramRun.h"
#include "SorvantiSupport/FileSystem.h"
#include "SorvantiSupport/Sha256.h"
#include "TemporaryDirectory.h"

namespace sorvanti {
namespace {

using testing::contentDigest;
using testing::namesIn;
using testing::ProgramRun;
using testing::readTestFile;
using testing::RetentionLaneFixture;
using testing::statOf;
using testing::TemporaryDirectory;
using testing::userVersion;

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

// A lane of 400 events with its plan files in a scratch directory of its own, and runs of the
// helper on it killed at random moments.
class MigrationCrash : public ::testing::Test {
protected:
    void SetUp() override {
        fixture_.journal.append(400);
        files_ = testing::writeRetentionPlan(scratch_.path(), {&lane()});
        pristine_ = readTestFile(path());
    }

    const Lane& lane() const { return fixture_.lane; }
    std::string path() const { return lane().databasePath(); }
    std::vector<std::string> words(std::vector<std::string> more = {}) const {
        more.insert(more.begin(), {files_.configuration, files_.plan});
        return more;
    }

    // Kills runs of the helper with `words` at random moments, crash_.trials times. One whole run
    // first measures the span from the moment lane access begins (the lane's vault lock appears;
    // `reset` removes it) to the end; each trial then resets the lane, starts a run, kills it at a
    // moment picked evenly in that span, names the state the kill left (`examine`) and lets a
    // whole run converge from there (`converge`). Prints the span and how often each state was
    // seen.
    void killAtRandomMoments(const std::vector<std::string>& words, const std::function<void()>& reset,
                             const std::function<std::string()>& examine,
                             const std::function<void(const std::string&)>& converge) {
        SCOPED_TRACE(crash_.seedTrace());
        TemporaryDirectory outputs;
        const std::string lock = lane().vault + "/archive.lock";
        const auto laneAccessBegins = [&] {
            for (int i = 0; i < 60000 && !std::filesystem::exists(lock); ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            return std::filesystem::exists(lock);
        };
        std::chrono::microseconds span{};
        {
            reset();
            ProgramRun run(outputs, words, std::nullopt, SORVANTI_HELPER_RETENTIONRUN);
            ASSERT_TRUE(laneAccessBegins());
            const auto begun = std::chrono::steady_clock::now();
            run.wait();
            span = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - begun);
            converge("uninterrupted");
        }

        std::map<std::string, int> seen;
        for (int trial = 0; trial < crash_.trials && !HasFailure(); ++trial) {
            reset();
            const auto delay = std::chrono::microseconds(crash_.pick(static_cast<std::uint64_t>(span.count()) + 1) - 1);
            ProgramRun run(outputs, words, std::nullopt, SORVANTI_HELPER_RETENTIONRUN);
            if (laneAccessBegins()) {
                std::this_thread::sleep_for(delay);
                ::kill(run.pid(), SIGKILL);
            }
            run.wait();
            const std::string state = examine();
            ++seen[state];
            converge(state);
        }
        std::cout << "kills spread over " << span.count() / 1000 << " ms\n";
        for (const auto& [state, count] : seen) std::cout << state << ": " << count << "\n";
    }

    // The journal as SetUp made it, at schema 1 and without a rollback journal, and an empty vault.
    void startAfresh() const {
        std::filesystem::remove_all(lane().vault);
        ::mkdir(lane().vault.c_str(), 0700);
        std::filesystem::remove(path() + "-journal");
        testing::writeTestFile(path(), pristine_);
    }
    // One whole run of the helper with `more` after the plan files.
    testing::ProgramOutput runHelper(std::vector<std::string> more) const {
        TemporaryDirectory outputs;
        return ProgramRun(outputs, words(std::move(more)), std::nullopt, SORVANTI_HELPER_RETENTIONRUN).wait();
    }
    // The one line a whole run printed.
    static J resultLine(const testing::ProgramOutput& output) {
        return J::parse(output.out.substr(0, output.out.size() - 1));
    }
    // The response bundle whose reply archives events 1..64 of an empty vault, as a file.
    std::string firstBundle() const {
        const J request = testing::retentionLaneRequest(lane().binding, fixture_.journal.sourceKey(),
                                                        fixture_.journal.anchor(), 0);
        const std::string path = (scratch_ / "bundle.json").string();
        testing::writeTestFile(path, testing::retentionResponseBundle(testing::retentionRequest({request}),
                                                                      {testing::BundleLane{"song", fixture_.reply(1, 64)}})
                                         .text());
        return path;
    }
    // The vault's archive files and pointer (testing::archiveFiles), each by its SHA-256, so that a
    // difference reads short.
    static std::map<std::string, std::string> digestsOf(const std::map<std::string, std::string>& files) {
        std::map<std::string, std::string> digests;
        for (const auto& [name, bytes] : files) digests[name] = Sha256::hex(bytes);
        return digests;
    }
    std::map<std::string, std::string> vaultDigests() const { return digestsOf(testing::archiveFiles(lane().vault)); }
    // The publication temporaries in the vault.
    std::vector<std::string> vaultTemporaries() const {
        std::vector<std::string> found;
        for (const std::string& name : namesIn(lane().vault)) {
            if (posix::isTemporaryName(name, publicationTemporaryPrefix)) found.push_back(name);
        }
        return found;
    }

    testing::CrashTrials crash_{24};
    testing::ScratchDirectory scratch_{"sorvanti-retention-crash"};
    RetentionLaneFixture fixture_{scratch_.path()};
    testing::RetentionPlanFiles files_;
    std::string pristine_;
};

// SIGKILL at random moments of a migration, many times: the next run always finishes it, and the
// journal ends at schema 2 with the content it had, its backup and both records in the vault.
TEST_F(MigrationCrash, EveryInterruptedMigrationConverges) {
    const J digest = contentDigest(path());

    const auto reset = [&] { startAfresh(); };
    const auto finish = [&](const std::string& state) {
        TemporaryDirectory outputs;
        const auto output = ProgramRun(outputs, words(), std::nullopt, SORVANTI_HELPER_RETENTIONRUN).wait();
        ASSERT_EQ(output.exitStatus, 0) << state << ": " << output.err;
        const J result = J::parse(output.out.substr(0, output.out.size() - 1));
        EXPECT_TRUE(*result.find("state") == J::string("prepared") || *result.find("state") == J::string("alreadySchema2"))
            << output.out;
        EXPECT_FALSE(std::filesystem::exists(path() + "-journal")) << state;
        EXPECT_EQ(userVersion(path()), 2) << state;
        EXPECT_EQ(contentDigest(path()), digest) << state;
        const J prepared = J::parse(readTestFile(lane().vault + "/schema-preparation.json"));
        EXPECT_EQ(*prepared.find("beforeSHA256"), J::string(Sha256::hex(pristine_))) << state;
        EXPECT_EQ(*prepared.find("afterSHA256"), J::string(Sha256::hex(readTestFile(path())))) << state;
        EXPECT_EQ(*prepared.find("original"), digest) << state;
    };
    killAtRandomMoments(words(), reset, [&] { return checkKilledState(lane(), pristine_, digest); }, finish);
}

// SIGKILL at random moments of a restore, many times: a killed run leaves the migrated journal or
// the restored one, and at most its temporary copy beside it; the next run restores the lane,
// removes that copy, and the vault keeps the migrated journal under its final name.
TEST_F(MigrationCrash, EveryInterruptedRestoreConverges) {
    testing::migrateLane(lane());
    const std::string migrated = readTestFile(path());
    const std::string keptName = "schema2-before-restore-" + Sha256::hex(migrated) + ".sqlite";
    std::map<std::string, std::string> vault;  // what the migration left, the lock file aside
    for (const std::string& name : namesIn(lane().vault)) {
        if (name != "archive.lock") vault[name] = readTestFile(lane().vault + "/" + name);
    }

    const auto reset = [&] {
        std::filesystem::remove(lane().vault + "/archive.lock");
        std::filesystem::remove(lane().vault + "/" + keptName);
        testing::writeTestFile(path(), migrated);
    };
    // The vault holds what the migration left, and the migrated journal under its final name if
    // anything; the journal directory the journal, its lock and at most one restore temporary.
    const auto vaultIsWhole = [&] {
        for (const std::string& name : namesIn(lane().vault)) {
            EXPECT_EQ(statOf(lane().vault + "/" + name).st_nlink, 1u) << name;
            if (name == keptName) {
                EXPECT_EQ(readTestFile(lane().vault + "/" + name), migrated);
            } else if (name != "archive.lock") {
                ASSERT_TRUE(vault.contains(name)) << name;
                EXPECT_EQ(readTestFile(lane().vault + "/" + name), vault.at(name)) << name;
            }
        }
    };
    const auto examine = [&] {
        vaultIsWhole();
        std::string state = readTestFile(path()) == migrated ? "migrated journal" : "restored journal";
        if (state == "restored journal") {
            EXPECT_EQ(readTestFile(path()), pristine_);
        }
        for (const std::string& name : namesIn(lane().journal)) {
            if (name == "events.sqlite" || name == "journal.lock") continue;
            EXPECT_TRUE(posix::isTemporaryName(name, restoreTemporaryPrefix)) << name;
            state += ", temporary left";
        }
        return state;
    };
    const auto converge = [&](const std::string& state) {
        TemporaryDirectory outputs;
        const auto output =
            ProgramRun(outputs, words({"restore"}), std::nullopt, SORVANTI_HELPER_RETENTIONRUN).wait();
        ASSERT_EQ(output.exitStatus, 0) << state << ": " << output.err;
        const J result = J::parse(output.out.substr(0, output.out.size() - 1));
        const J& laneState = *result.find("lanes")->asArray()->front().find("result")->find("state");
        EXPECT_TRUE(laneState == J::string("restored") || laneState == J::string("alreadyRestored")) << output.out;
        EXPECT_EQ(readTestFile(path()), pristine_) << state;
        EXPECT_EQ(namesIn(lane().journal), (std::vector<std::string>{"events.sqlite", "journal.lock"})) << state;
        vaultIsWhole();
        EXPECT_TRUE(std::filesystem::exists(lane().vault + "/" + keptName)) << state;
    };
    killAtRandomMoments(words({"restore"}), reset, examine, converge);
}

// A run killed between writing a vault document's temporary and renaming it leaves the
// temporary; the next run removes it under the vault's lock and does the work in full. Killed at
// the rename of the current pointer (reply import) and of the compaction progress (maintenance).
TEST_F(MigrationCrash, AKillBeforeAVaultDocumentIsRenamedLeavesATemporaryTheNextRunRemoves) {
    const std::string bundle = firstBundle();
    const std::map<std::string, std::string> imported = digestsOf(testing::expectedArchiveFiles(
        (scratch_ / "expected").string(), lane(), fixture_.journal.sourceKey(), {fixture_.reply(1, 64)}));

    EXPECT_EQ(runHelper({"import", bundle, "kill-before-rename", "current.json"}).exitStatus, -1);
    EXPECT_EQ(vaultTemporaries().size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(lane().vault + "/current.json"));
    const auto prepared = runHelper({"import", bundle});
    ASSERT_EQ(prepared.exitStatus, 0) << prepared.err;
    EXPECT_EQ(*resultLine(prepared).find("state"), J::string("prepared"));
    EXPECT_EQ(vaultDigests(), imported);
    EXPECT_EQ(userVersion(path()), 2);

    // The vault proves events 1..64 and the journal is at schema 2: one batch to compact.
    const std::string progress = lane().vault + "/maintenance-current.json";
    EXPECT_EQ(runHelper({"maintain", "kill-before-rename", "maintenance-current.json"}).exitStatus, -1);
    EXPECT_EQ(vaultTemporaries().size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(progress));
    const auto maintained = runHelper({"maintain"});
    ASSERT_EQ(maintained.exitStatus, 0) << maintained.err;
    const J report = resultLine(maintained);
    const J& result = *report.find("lanes")->asArray()->front().find("result");
    EXPECT_EQ(*result.find("state"), J::string("vaultCaughtUp")) << maintained.out;
    EXPECT_EQ(*result.find("throughSequence"), J::number(std::int64_t{64}));
    EXPECT_EQ(*J::parse(readTestFile(progress)).find("throughSequence"), J::number(std::int64_t{64}));
    EXPECT_EQ(vaultTemporaries(), std::vector<std::string>{});
}

// SIGKILL at random moments of a reply import with its migration, many times: a killed run
// leaves only whole files under final names in the vault and at most the temporary of the
// current pointer; the next run ends with the archive, the pointer and the migrated journal, and
// no temporary.
TEST_F(MigrationCrash, EveryInterruptedImportConverges) {
    const std::string bundle = firstBundle();
    const std::map<std::string, std::string> imported = digestsOf(testing::expectedArchiveFiles(
        (scratch_ / "expected").string(), lane(), fixture_.journal.sourceKey(), {fixture_.reply(1, 64)}));
    const J digest = contentDigest(path());

    const auto reset = [&] { startAfresh(); };
    const auto examine = [&] {
        const std::vector<std::string> temporaries = vaultTemporaries();
        EXPECT_LE(temporaries.size(), 1u);
        for (const auto& [name, sha] : vaultDigests()) {
            if (posix::isTemporaryName(name, publicationTemporaryPrefix)) continue;
            EXPECT_EQ(statOf(lane().vault + "/" + name).st_nlink, 1u) << name;
            const auto expected = imported.find(name);
            EXPECT_NE(expected, imported.end()) << name;
            if (expected != imported.end()) {
                EXPECT_EQ(sha, expected->second) << name;
            }
        }
        return temporaries.empty() ? std::string("no temporary") : std::string("temporary left");
    };
    const auto converge = [&](const std::string& state) {
        const auto output = runHelper({"import", bundle});
        ASSERT_EQ(output.exitStatus, 0) << state << ": " << output.err;
        EXPECT_EQ(*resultLine(output).find("state"), J::string("prepared")) << state;
        EXPECT_EQ(vaultDigests(), imported) << state;
        EXPECT_EQ(userVersion(path()), 2) << state;
        EXPECT_EQ(contentDigest(path()), digest) << state;
    };
    killAtRandomMoments(words({"import", bundle}), reset, examine, converge);
}

}  // namespace
}  // namespace sorvanti
